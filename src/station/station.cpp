/*
 * Runs a station's slots and keeps what they share: the totals, the ids seen and passed, the
 * history's reader and the end of the run. An id typed or scanned goes through takeInput to one
 * slot. Before a load the slot asks mayBegin and then isDuplicate, and it hands its result to
 * verdictGiven. The end takes two steps: stop() tells each slot to stop, and the slots report back
 * through slotIdle(), which emits finished() once all are idle.
 */
#include "station.h"

#include "historystore.h"
#include "idinput.h"
#include "slot.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <malloc.h>

namespace morvex::station {

const char *stateName(SlotState state)
{
    switch (state) {
    case SlotState::Waiting: return "waiting";
    case SlotState::Scan: return "scan";
    case SlotState::Loading: return "loading";
    case SlotState::Pass: return "pass";
    case SlotState::Fail: return "fail";
    case SlotState::Remove: return "remove";
    case SlotState::Locked: return "locked";
    }
    return "waiting";
}

double StationTotals::unitsPerHour() const
{
    // 3600000 is an hour in milliseconds: 30 verdicts in 900000 ms give 120 an hour. Failed and
    // interrupted units count too.
    return elapsedMs > 0 ? units * 3600000.0 / double(elapsedMs) : 0.0;
}

double StationTotals::firstPassYield() const
{
    return seen > 0 ? double(passedFirst) / seen : 0.0;
}

Station::Station(StationPlan plan, QObject *parent) : QObject(parent), stationPlan(std::move(plan))
{
    // Every unit's load runs on a new thread, and glibc gives threads arenas of their own,
    // up to eight a processor: a station of 8 slots ended up with some fifteen of them,
    // each keeping memory its threads freed, and its resident size grew by about 45 KiB a
    // unit. Two arenas for the whole process hold it nearly flat (docs/performance.md);
    // the threads mostly wait on their lines, so they hardly contend for them. Set here,
    // before the first slot's thread, so that the window's station has it as well as the
    // command line's.
    mallopt(M_ARENA_MAX, 2);
    // Queued connections can carry these types only once they are registered.
    qRegisterMetaType<SlotView>();
    qRegisterMetaType<UnitVerdict>();
    // A slot's constructor already reads plan(), so the plan has to be in place by now. The index
    // i given here also picks the slot's entry in slotCounts.
    for (int i = 0; i < stationPlan.slotList.size(); ++i)
        slotList.push_back(std::make_unique<Slot>(*this, i, stationPlan.slotList.at(i)));
    slotCounts.resize(slotList.size());
}

Station::~Station()
{
    // The slots are destroyed here by hand, while the counts and id sets they may call back into
    // still exist; members declared after slotList would otherwise go before it.
    stopping = true;
    slotList.clear();
}

void Station::start()
{
    startedAt = QDateTime::currentDateTimeUtc();
    startedMs = QDateTime::currentMSecsSinceEpoch();
    for (auto &slot : slotList)
        slot->start();
}

void Station::takeInput(const QString &text)
{
    QStringList ports;
    for (const DeviceSpec &d : stationPlan.slotList)
        ports << d.name;
    const IdLine line = parseIdLine(text, ports);
    switch (line.kind) {
    case IdLine::Kind::Empty:
        return;
    case IdLine::Kind::Bad:
        emit notice(QStringLiteral("refused: %1").arg(line.problem));
        return;
    case IdLine::Kind::Unlock:
        if (!slotList.at(size_t(line.slot))->unlock())
            emit notice(QStringLiteral("slot %1 is not locked").arg(line.slot + 1));
        return;
    case IdLine::Kind::Id:
        break;
    }
    // A slot named in the line gets the id whatever its state; one that is not scanning keeps it
    // for its next unit.
    if (line.slot >= 0) {
        slotList.at(size_t(line.slot))->giveId(line.id);
        return;
    }
    QList<int> waiting;
    for (size_t i = 0; i < slotList.size(); ++i)
        if (slotList[i]->waitsForId())
            waiting << int(i);
    // Without a slot number the id is taken only when exactly one slot waits, so it cannot land on
    // the wrong unit. With slots 1 and 3 waiting it is refused and the notice lists "1, 3".
    if (waiting.size() == 1) {
        slotList.at(size_t(waiting.first()))->giveId(line.id);
        return;
    }
    QStringList names;
    for (int i : waiting)
        names << QString::number(i + 1);
    emit notice(waiting.isEmpty()
                    ? QStringLiteral("refused: \"%1\": no slot waits for an id; give SLOT ID").arg(line.id)
                    : QStringLiteral("refused: \"%1\": slots %2 wait for an id; give SLOT ID")
                          .arg(line.id, names.join(QStringLiteral(", "))));
}

void Station::stop()
{
    if (stopping)
        return;
    // Set before the slots are told, because a slot with nothing loading calls slotIdle() from
    // within its stop().
    stopping = true;
    for (auto &slot : slotList)
        slot->stop();
}

void Station::slotIdle()
{
    // A slot can report twice: when its own verdict reaches stopAfter, stop() makes it report, and
    // it reports again on returning from verdictGiven. This keeps finished() to one emission.
    if (over)
        return;
    for (auto &slot : slotList)
        if (!slot->isIdle())
            return;
    over = true;
    emit finished();
}

bool Station::mayBegin() const
{
    if (stopping)
        return false;
    if (stationPlan.stopAfter <= 0)
        return true;
    int loading = 0;
    for (const auto &slot : slotList)
        loading += slot->isLoading() ? 1 : 0;
    // Units still loading are counted as verdicts to come. With stopAfter 10, 8 verdicts and 2
    // slots loading, 8 + 2 is not below 10, so no further unit begins.
    return counts.units + loading < stationPlan.stopAfter;
}

bool Station::isDuplicate(int slot, const QString &id, QString *why)
{
    if (stationPlan.allowRepeat)
        return false;
    for (size_t i = 0; i < slotList.size(); ++i) {
        // The asking slot is left out because begin() has already made this id its current unit.
        if (int(i) != slot && slotList[i]->unit() == id) {
            *why = QStringLiteral("the unit %1 is on slot %2 now").arg(id).arg(i + 1);
            return true;
        }
    }
    // Passes at this station are known without the history, which is read only when this set does
    // not hold the id.
    bool passed = passedUnits.contains(id);
    if (!passed && !stationPlan.historyPath.isEmpty()) {
        // Passed this release: every image of the release loaded into this unit, and
        // confirmed, on this machine.
        if (HistoryStore *store = historyReader()) {
            HistoryFilter filter;
            filter.unit = id;
            filter.result = QStringLiteral("success");
            // Successes are gathered over all of the unit's attempts, so images A and B loaded in
            // separate runs count as a pass together; A alone does not.
            QSet<QString> loaded;
            for (const Attempt &a : store->rows(filter))
                loaded.insert(a.sha256);
            passed = true;
            for (const QueueImage &image : stationPlan.images)
                passed = passed && loaded.contains(stationPlan.sha256s.value(image.path));
        }
    }
    if (passed)
        *why = QStringLiteral("the unit %1 already passed release %2").arg(id, stationPlan.release.isEmpty()
                                                                                    ? stationPlan.releaseSha256.left(12)
                                                                                    : stationPlan.release);
    return passed;
}

HistoryStore *Station::historyReader()
{
    // A failed open is not remembered: reader stays null and the next call tries again, so a
    // history created later is still found.
    if (!reader && !stationPlan.historyPath.isEmpty()) {
        QString warning;
        reader = HistoryStore::open(stationPlan.historyPath, &warning, HistoryStore::Access::Read);
        // Each unit's lookups read pages of its own rows, which no later unit reads again.
        if (reader)
            reader->limitCache(256);
    }
    return reader.get();
}

QString Station::makeId(int slot)
{
    QString host = stationPlan.host;
    host.replace(QLatin1Char(' '), QLatin1Char('-'));
    HistoryStore *store = historyReader();
    for (;;) {
        ++counter;
        const QString id = QStringLiteral("%1-s%2-%3-%4")
                               .arg(host.left(24))
                               .arg(slot + 1)
                               .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmssZ")))
                               .arg(counter);
        bool known = seenUnits.contains(id);
        if (store && !known) {
            HistoryFilter filter;
            filter.unit = id;
            filter.limit = 1;
            known = !store->rows(filter).isEmpty();
        }
        if (!known)
            return id;
    }
}

void Station::verdictGiven(const UnitVerdict &given)
{
    UnitVerdict v = given;
    // Has to be asked before the insert below, which would make every unit look like a repeat.
    v.firstAttempt = !seenUnits.contains(v.unit);
    seenUnits.insert(v.unit);
    const bool pass = v.result == QLatin1String("pass");
    const bool fail = v.result == QLatin1String("fail");
    ++counts.units;
    counts.passed += pass ? 1 : 0;
    counts.failed += fail ? 1 : 0;
    counts.interrupted += pass || fail ? 0 : 1;
    // Only the first verdict counts toward the yield: a unit that fails and then passes adds 2 to
    // units, 1 to seen and nothing to passedFirst.
    if (v.firstAttempt) {
        ++counts.seen;
        counts.passedFirst += pass ? 1 : 0;
    }
    if (size_t(v.slot) < slotCounts.size()) {
        slotCounts[size_t(v.slot)].passed += pass ? 1 : 0;
        slotCounts[size_t(v.slot)].failed += fail ? 1 : 0;
    }
    if (pass)
        passedUnits.insert(v.unit);
    // Sent after the counts are updated, so a receiver that asks for totals() finds this verdict
    // in them, and before stop(), which may emit finished() at once.
    emit unitDone(v);
    if (stationPlan.stopAfter > 0 && counts.units >= stationPlan.stopAfter)
        stop();
}

StationTotals Station::totals() const
{
    StationTotals t = counts;
    // Zero until start() has run; after that it grows with each call, even once the station has
    // finished.
    t.elapsedMs = startedMs > 0 ? QDateTime::currentMSecsSinceEpoch() - startedMs : 0;
    return t;
}

QList<SlotView> Station::views() const
{
    QList<SlotView> all;
    for (const auto &slot : slotList)
        all << slot->slotView();
    return all;
}

void Station::slotTotals(int slot, int *passed, int *failed) const
{
    // A slot number out of range gives zeros instead of reading past the vector.
    const bool known = slot >= 0 && size_t(slot) < slotCounts.size();
    *passed = known ? slotCounts[size_t(slot)].passed : 0;
    *failed = known ? slotCounts[size_t(slot)].failed : 0;
}

}  // namespace morvex::station
