/*
 * Works out what the simulated device answers and keeps the record that tests read back. A
 * received frame is recorded, checked, applied to the load in progress, given a regular reply and
 * then passed through the active faults; the caller gets a description of what to send and when.
 * One mutex guards the state: the public calls take it, and the helpers for units, faults and
 * replies expect it to be held already. Units come and go without a timer of their own, because
 * calls that depend on them first bring the schedule up to the present.
 */
#include "devsim_core.h"

#include <QScopeGuard>

#include <cstdio>

namespace devsim {

using wire::Kind;

Core::Core()
{
    // Unit schedules, frame times and log lines are all read from this clock, so it has to run
    // before the first setConfig() places a unit.
    clock.start();
}

static bool isBlock(Kind k)
{
    return k == Kind::DataBlock || k == Kind::EdidBlock || k == Kind::ChipBlock || k == Kind::LargeBlock;
}

// Reads the configuration and the unit in place, so the caller must hold the mutex.
void Core::log(const char *direction, const QByteArray &bytes, const Channel &channel) const
{
    // Block frames are long: their head and checksum say enough.
    const QByteArray shown = bytes.size() <= 32
                                 ? wire::hex(bytes)
                                 : wire::hex(bytes.left(8)) + " .. " + wire::hex(bytes.right(1))
                                       + " (" + QByteArray::number(bytes.size()) + " bytes)";
    QByteArray who = cfg.name.isEmpty() ? QByteArray() : "device " + cfg.name.toUtf8() + ' ';
    if (cfg.units.enabled)
        who += unit.present ? "unit " + unitStatus(UnitStatus::State::Present, 0).id().toUtf8() + ' '
                            : QByteArray("no unit ");
    std::fprintf(stderr, "%8lld %s%s %s %s\n", static_cast<long long>(clock.elapsed()), who.constData(),
                 channel.overTcp ? "tcp" : "serial", direction, shown.constData());
    std::fflush(stderr);
}

Reply Core::receive(const QByteArray &frame, Channel &channel)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Comes first, so that the frame is credited to the unit in place now and not to one whose
    // time has run out.
    advanceUnits(clock.elapsed());
    const wire::Parsed p = wire::parse(frame, channel.shape);
    // The mode follows from the command length noted on the channel: 1 for short commands, 2
    // otherwise. A block frame is therefore judged by the command that came before it.
    const int frameMode = channel.commandLength == wire::shortCommand ? 1 : 2;
    Frame record;
    record.bytes = frame;
    record.atMs = clock.elapsed();
    record.checksumOk = p.kind == Kind::Load || wire::checksumValid(frame, frameMode);
    record.overTcp = channel.overTcp;
    record.unit = cfg.units.enabled && unit.present ? unit.number : 0;
    received.append(record);
    if (p.kind == Kind::Load)
        loads.append(frame);
    if (cfg.frameLog)
        log(record.checksumOk ? "rx" : "rx (bad checksum)", frame, channel);
    // Frames that go unanswered below count for waiters too. A waiter needs the mutex to go on, so
    // it wakes up to the state this frame leaves behind, not to a half-processed one.
    arrived.notify_all();

    Reply reply;
    reply.parsed = p;
    // An empty slot of the fixture: the bytes go nowhere.
    if (cfg.units.enabled && !unit.present) {
        reply.noUnit = true;
        return reply;
    }
    // A device ignores what it cannot trust.
    if (!record.checksumOk)
        return reply;

    if (p.headerLength > 0) {
        channel.commandLength = frame.size();
        if (wire::shapeAfter(p, &channel.shape)) {
            blocks.clear();  // a preparation starts a new load
            lastSeen = false;
            loadIsMain = p.c1 == 0x08;
            loadCounted = false;
            unit.attemptOpen = true;
        }
        if (p.kind == Kind::Load)
            unit.attemptOpen = true;
    } else if (isBlock(p.kind)) {
        // Stored before any fault is applied, so a block whose reply is spoiled is kept all the
        // same, and sending it again overwrites the entry with the same index.
        blocks[p.blockIndex] = frame.mid(p.payloadOffset, p.payloadSize);
        if (p.lastBlock)
            lastSeen = true;
    }

    reply.bytes = buildReply(frame, p, channel);
    // An until-loaded unit, asked its version after its loads, is taken away once it has
    // answered (or not, when it cannot). A version request while a load is open means that
    // load was given up (a failed image ends the unit's run): it leaves then too, as an
    // operator takes a failed unit away. So does a unit loaded fewer times than it expects
    // whose run ended between images (the rest skipped after a failure): between two images
    // it hears two version requests (the read-back and the next image's check), so a third
    // in a row is a station polling for its removal.
    unit.versionsInRow = p.kind == Kind::Version ? unit.versionsInRow + 1 : 0;
    // Runs on both the empty-reply return and the normal one. It is declared after the lock and so
    // destroyed before it, which means the unit leaves with the mutex still held and only after
    // the reply was built from its settings.
    const auto leave = qScopeGuard([&] {
        const bool untilLoaded = unit.settings.presentMs.value_or(0) < 0;
        const bool runOver = unit.loads > 0 && unit.versionsInRow >= 3;
        if (p.kind == Kind::Version && unit.present && untilLoaded && (unit.leaving || unit.attemptOpen || runOver))
            unitLeaves(record.atMs);
    });
    // Faults change only a reply that exists: a frame that gets none uses up neither the skip nor
    // the count of a fault.
    if (reply.bytes.isEmpty())
        return reply;
    const QByteArray clean = reply.bytes;
    for (ActiveFault &a : faults) {
        if (!matches(a.fault, p))
            continue;
        // The first `skip` matches pass untouched, then `count` matches are faulted; a negative
        // count sets no limit. With skip 2 and count 1, the third matching frame is faulted and
        // the fourth is answered normally. Several faults can act on one reply, in list order.
        if (a.seen < a.fault.skip) {
            ++a.seen;
            continue;
        }
        if (a.fault.count >= 0 && a.applied >= a.fault.count)
            continue;
        ++a.applied;
        applyFault(a.fault, p, channel, reply);
    }
    // The load is complete when its last block is taken (as it was sent, with no fault
    // changing the reply) and every block before it came.
    if (isBlock(p.kind) && p.lastBlock && !loadCounted && !reply.hangUp && reply.bytes == clean
        && blocks.firstKey() == 0 && blocks.lastKey() == blocks.size() - 1) {
        loadCounted = true;
        loadComplete(loadIsMain);
    }
    if (cfg.frameLog && !reply.hangUp)
        log("tx", reply.stray + (reply.shortBytes >= 0 ? reply.bytes.left(reply.shortBytes) : reply.bytes), channel);
    return reply;
}

// A command's reply is as long as the command and echoes its header and the two bytes after it;
// the rest starts as zeros. An empty result means that the device stays silent.
QByteArray Core::buildReply(const QByteArray &frame, const wire::Parsed &p, const Channel &channel) const
{
    const int mode = channel.commandLength == wire::shortCommand ? 1 : 2;
    if (p.headerLength > 0) {
        const int h = p.headerLength;
        QByteArray r(frame.size(), '\0');
        for (int i = 0; i < h + 2; ++i)
            r[i] = frame[i];
        if (p.kind == Kind::Version) {
            if ((p.c2 == 0x13 && !cfg.answerVersion13) || (p.c2 == 0x03 && !cfg.answerVersion03) || unit.blank)
                return {};
            // The numbers sit two bytes apart with zeros between them: version 1.2.3 is written as
            // 1, 0, 2, 0, 3. A 0x03 request gets only the first two numbers.
            r[h + 2] = static_cast<char>(cfg.versionMajor);
            r[h + 4] = static_cast<char>(cfg.versionMinor);
            if (p.c2 == 0x13)
                r[h + 6] = static_cast<char>(cfg.versionPatch);
        } else if (p.kind != Kind::Prepare) {
            return {};  // status 0 and no restart flag stay 0x00 in a preparation reply
        }
        wire::seal(r, mode);
        return r;
    }
    if (!isBlock(p.kind))
        return {};
    // A block's reply takes its length from the channel's last command, not from the much longer
    // block frame.
    QByteArray r(channel.commandLength, '\0');
    const int echoed = p.kind == Kind::DataBlock ? 4 : 5;
    for (int i = 0; i < echoed; ++i)
        r[i] = frame[i];
    wire::seal(r, mode);  // status byte (4 or 5) stays 0x00: taken
    return r;
}

bool Core::matches(const Fault &f, const wire::Parsed &p) const
{
    const bool block = isBlock(p.kind);
    // A block index narrows any target to that block, so even a fault aimed at Any then no longer
    // matches commands.
    if (f.blockIndex >= 0 && (!block || p.blockIndex != f.blockIndex))
        return false;
    switch (f.target) {
    case Target::Any:
        return true;
    case Target::Version:
        return p.kind == Kind::Version;
    case Target::Prepare:
        return p.kind == Kind::Prepare;
    case Target::Prepare1:
        return p.kind == Kind::Prepare && p.c2 == 0x08 && (p.c1 == 0x08 || p.c1 == 0xF8);
    case Target::Block:
        return block;
    case Target::LastBlock:
        return block && p.lastBlock;
    }
    return false;
}

// Some faults only set fields of the reply for the sender to act on, others change its bytes.
// Those that return early skip the sealing at the end.
void Core::applyFault(const Fault &f, const wire::Parsed &p, const Channel &channel, Reply &reply) const
{
    const int mode = channel.commandLength == wire::shortCommand ? 1 : 2;
    QByteArray &r = reply.bytes;
    const bool command = p.headerLength > 0;
    switch (f.kind) {
    case FaultKind::Silence:
        r.clear();
        return;
    case FaultKind::HangUp:
        reply.hangUp = true;
        return;
    case FaultKind::Stall:
        // Stalls add up when several apply to one reply, whereas the piece size and delay below
        // are simply replaced by the later fault.
        reply.holdMs += qMax(0, f.value);
        return;
    case FaultKind::WrongChecksum:
        r[r.size() - 1] = static_cast<char>(r.at(r.size() - 1) + 1);
        return;
    case FaultKind::StrayBytes:
        reply.stray = QByteArray("\x5B\xEF\x00\x13", 4);  // holds no header pair
        return;
    case FaultKind::Pieces:
        reply.pieceSize = qMax(1, f.pieceSize);
        reply.delayMs = qMax(0, f.delayMs);
        return;
    case FaultKind::ShortReply:
        // At least one byte is always missing: a 13-byte reply with a piece size of 20 is cut to
        // 12.
        reply.shortBytes = qBound(0, f.pieceSize, r.size() - 1);
        return;
    case FaultKind::NoEcho:
        // Changes the last echoed byte: the second one after the header for a command, byte 3 of a
        // data block's four, or byte 4 of the five in other block replies.
        if (command)
            r[p.headerLength + 1] = static_cast<char>(r.at(p.headerLength + 1) + 1);
        else
            r[p.kind == Kind::DataBlock ? 3 : 4] = static_cast<char>(r.at(p.kind == Kind::DataBlock ? 3 : 4) + 1);
        break;
    case FaultKind::Status:
        // The status follows the echoed bytes, except for chip blocks, where values other than 1
        // go into byte 2, over the echo.
        if (command)
            r[p.headerLength + 2] = static_cast<char>(f.value);
        else if (p.kind == Kind::DataBlock)
            r[4] = static_cast<char>(f.value);
        else if (p.kind == Kind::ChipBlock && f.value == 1) {
            r[2] = 0x00;  // "send again": index high byte echoed, then 0x01
            r[4] = 0x01;
        } else if (p.kind == Kind::ChipBlock)
            r[2] = static_cast<char>(f.value);
        else
            r[5] = static_cast<char>(f.value);
        break;
    case FaultKind::RestartFlag:
        if (p.kind != Kind::Prepare)
            return;
        r[p.headerLength + 3] = static_cast<char>(0x80);
        break;
    }
    // Sealed again so that the changed content arrives with a fitting checksum and the host has to
    // notice the fault itself.
    wire::seal(r, mode);
}

Config Core::config() const
{
    // Returns the values in force now: the version may come from the unit in place or from a
    // finished load, not from the last setConfig().
    std::lock_guard<std::mutex> lock(mutex);
    return cfg;
}

void Core::setConfig(const Config &config)
{
    std::lock_guard<std::mutex> lock(mutex);
    cfg = config;
    // `cfg` is the working copy that units and finished loads overwrite; `base` keeps the values
    // as given, for units that do not set their own.
    base = config;
    if (!cfg.units.enabled)
        return;
    if (!unitsStarted) {
        // The first unit is in place from the start.
        unitsStarted = true;
        unit = UnitNow{};
        unit.sinceMs = clock.elapsed();
        // No unit has been in place yet, so the first one is due at `sinceMs` itself and arrives
        // within this call.
        advanceUnits(unit.sinceMs);
    } else if (unit.present) {
        applyUnitSettings();
    }
}

int Core::slotNumber() const
{
    // A name that is not a positive number gives slot 1: "3" is slot 3, while an empty name or
    // "left" converts to 0.
    const int n = cfg.name.toInt();
    return n > 0 ? n : 1;
}

UnitStatus Core::unitStatus(UnitStatus::State state, qint64 atMs) const
{
    UnitStatus s;
    s.slot = slotNumber();
    s.unit = unit.number;
    s.state = state;
    s.loads = unit.loads;
    s.blank = unit.settings.blank.value_or(false);
    s.version = {cfg.versionMajor, cfg.versionMinor, cfg.versionPatch};
    s.atMs = atMs;
    return s;
}

void Core::applyUnitSettings()
{
    const UnitSettings &s = unit.settings;
    // Falls back to `base` because `cfg` may still hold the version of the unit before.
    const VersionNumbers v = s.version.value_or(VersionNumbers{base.versionMajor, base.versionMinor, base.versionPatch});
    cfg.versionMajor = v[0];
    cfg.versionMinor = v[1];
    cfg.versionPatch = v[2];
    cfg.versionAfterLoad = s.afterLoad ? s.afterLoad : base.versionAfterLoad;
    cfg.loadFault = s.loadFault.value_or(base.loadFault);
}

void Core::advanceUnits(qint64 nowMs)
{
    if (!cfg.units.enabled || !unitsStarted)
        return;
    // Catches up on all changes that have fallen due, dating each by the schedule and not by the
    // time of the call. With stays of 100 ms and gaps of 50 ms from 0, a call at 320 records
    // leaving at 100, arriving at 150, leaving at 250 and arriving at 300.
    for (;;) {
        if (unit.present) {
            const int stay = unit.settings.presentMs.value_or(-1);
            if (stay < 0 || nowMs - unit.sinceMs < stay)
                return;
            unitLeaves(unit.sinceMs + stay);
        } else {
            if (cfg.units.count > 0 && unit.number >= cfg.units.count)
                return;
            // The gap is taken from the settings of the unit that left, which stay in `unit` until
            // the next one arrives. The first unit has no gap before it.
            const qint64 due = unit.number == 0 ? unit.sinceMs : unit.sinceMs + unit.settings.absentMs.value_or(0);
            if (nowMs < due)
                return;
            unitArrives(due);
        }
    }
}

void Core::unitArrives(qint64 atMs)
{
    // Read before the reset below, which would start the numbering again.
    const int number = unit.number + 1;
    unit = UnitNow{};
    unit.number = number;
    unit.present = true;
    unit.sinceMs = atMs;
    unit.settings = cfg.units.settingsOf(number);
    unit.blank = unit.settings.blank.value_or(false);
    applyUnitSettings();
    // A new unit: nothing of the last one's load, and its own faults in place of the last one's.
    blocks.clear();
    lastSeen = false;
    loadIsMain = false;
    loadCounted = false;
    // Walks backwards so that removing an entry does not shift those still to be checked. Faults
    // added through addFault() carry unit 0 and outlast the change.
    for (int i = faults.size() - 1; i >= 0; --i)
        if (faults.at(i).unit != 0)
            faults.removeAt(i);
    for (const Fault &f : unit.settings.faults)
        faults.append(ActiveFault{f, 0, 0, number});
    unitChanges << unitStatus(UnitStatus::State::Present, atMs);
}

void Core::unitLeaves(qint64 atMs)
{
    unitChanges << unitStatus(UnitStatus::State::Removed, atMs);
    // Number and settings are left alone, since advanceUnits() needs them for the gap and for the
    // unit limit.
    unit.present = false;
    unit.leaving = false;
    unit.attemptOpen = false;
    unit.sinceMs = atMs;
}

void Core::loadComplete(bool mainMcu)
{
    if (cfg.units.enabled) {
        if (!unit.present)
            return;
        ++unit.loads;
        unit.attemptOpen = false;
        if (mainMcu)
            unit.blank = false;
        // Only marks the unit; receive() takes it away at its next version request, so that the
        // station can still read back the new version.
        if (unit.settings.presentMs.value_or(-1) < 0 && unit.loads >= unit.settings.loads.value_or(1))
            unit.leaving = true;
    }
    if (mainMcu && cfg.versionAfterLoad) {
        cfg.versionMajor = (*cfg.versionAfterLoad)[0];
        cfg.versionMinor = (*cfg.versionAfterLoad)[1];
        cfg.versionPatch = (*cfg.versionAfterLoad)[2];
    }
}

void Core::networkLoadDone(int targetCode)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A unit whose time ran out during the dialogue is removed first and gets no credit for the
    // load.
    advanceUnits(clock.elapsed());
    loadComplete(targetCode == 0x04);
}

QList<UnitStatus> Core::takeUnitChanges()
{
    std::lock_guard<std::mutex> lock(mutex);
    advanceUnits(clock.elapsed());
    QList<UnitStatus> changes;
    // Leaves the stored list empty, so a change is handed out once only.
    changes.swap(unitChanges);
    return changes;
}

UnitStatus Core::currentUnit()
{
    std::lock_guard<std::mutex> lock(mutex);
    advanceUnits(clock.elapsed());
    if (!cfg.units.enabled)
        return UnitStatus{};
    // Once the last planned unit has left, the slot is reported as Empty; before that, a gap
    // between two units is reported as Removed.
    const bool over = cfg.units.count > 0 && unit.number >= cfg.units.count;
    return unitStatus(unit.present ? UnitStatus::State::Present
                                   : over ? UnitStatus::State::Empty : UnitStatus::State::Removed,
                      clock.elapsed());
}

void Core::addFault(const Fault &fault)
{
    std::lock_guard<std::mutex> lock(mutex);
    faults.append(ActiveFault{fault, 0, 0, 0});
}

void Core::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex);
    faults.clear();
}

QList<Frame> Core::frames() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

void Core::clearFrames()
{
    std::lock_guard<std::mutex> lock(mutex);
    received.clear();
    // The load commands go with the frames, but the blocks of the current load and the dialogue
    // writes stay.
    loads.clear();
}

bool Core::waitForFrames(int n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // Tests the total stored, so frames that came before the call count as well, and clearFrames()
    // starts the count again. The result is false if the time runs out first.
    return arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received.size() >= n; });
}

QByteArray Core::loadedImage(bool trimmed) const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (blocks.isEmpty())
        return {};
    QByteArray image;
    const int lastIndex = blocks.lastKey();
    for (int i = 0; i <= lastIndex; ++i) {
        const QByteArray block = blocks.value(i);
        if (i < lastIndex || !trimmed) {
            // A missing block is filled with zeros of the first block's size, so later ones keep
            // their offsets: with 64-byte blocks 0 and 2, block 2 still starts at 128.
            image += block.isEmpty() ? QByteArray(blocks.first().size(), '\0') : block;
            continue;
        }
        int end = block.size();
        while (end > 0 && block.at(end - 1) == '\0')
            --end;
        image += block.left(end);
    }
    return image;
}

bool Core::lastBlockSeen() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return lastSeen;
}

bool Core::imageMatches(const QByteArray &image) const
{
    // loadedImage() locks the same mutex, which a thread cannot take twice, so it has to be called
    // before the lock here.
    const QByteArray loaded = loadedImage(false);
    std::lock_guard<std::mutex> lock(mutex);
    if (!lastSeen || blocks.isEmpty() || !loaded.startsWith(image))
        return false;
    for (int i = image.size(); i < loaded.size(); ++i)
        if (loaded.at(i) != '\0')
            return false;
    // The padding is shorter than a block, except for an empty image's one block.
    const int blockSize = blocks.first().size();
    // With 64-byte blocks, a 100-byte image loads as 128 bytes with 28 of padding and matches; a
    // 60-byte image followed by a second block of zeros has 68 and does not.
    return loaded.size() - image.size() < blockSize || (image.isEmpty() && loaded.size() == blockSize);
}

QList<QByteArray> Core::loadCommands() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return loads;
}

void Core::noteLoadWrite(int dialogue, const QByteArray &text)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Dialogues are numbered from 0, and one that wrote nothing keeps an empty list, so the index
    // stays the dialogue's number.
    while (writes.size() <= dialogue)
        writes.append(QList<QByteArray>());
    writes[dialogue].append(text);
}

QList<QList<QByteArray>> Core::loadWrites() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return writes;
}

void Core::countDiscovery()
{
    std::lock_guard<std::mutex> lock(mutex);
    ++discoveries;
}

int Core::discoveryRequests() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return discoveries;
}

}  // namespace devsim
