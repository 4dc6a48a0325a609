#include "slot.h"

#include "historywriter.h"
#include "runadmission.h"
#include "seriallink.h"
#include "versionquery.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <algorithm>

namespace morvex::station {

Poller::Poller(DeviceSpec device, int connectMs) : device(std::move(device)), connectMs(connectMs)
{
}

Poller::~Poller() = default;

void Poller::poll()
{
    if (device.link == LinkKind::Network) {
        const VersionAnswer answer = askVersion(device, nullptr, nullptr, connectMs);
        emit answered(answer.opened && !answer.text.isEmpty());
        return;
    }
    // Opening a serial port (its lock file, its settings, a flush) cost most of what an
    // empty slot spends asking every half second, so the line stays open between requests.
    if (!line) {
        auto opened = std::make_unique<SerialLink>(device.name, device.baudRate);
        Cause why;
        if (!opened->open(&why)) {
            emit answered(false);
            return;
        }
        line = std::move(opened);
    }
    // A reply that came after its request's wait is not this request's answer.
    line->take();
    const VersionAnswer answer = askVersionOn(*line, device.frame);
    if (!line->isUsable())
        line.reset();  // the adapter was pulled: it is opened again at the next request
    emit answered(!answer.text.isEmpty());
}

void Poller::release()
{
    line.reset();
    emit released();
}

Slot::Slot(Station &station, int index, DeviceSpec device)
    : station(station), index(index), device(std::move(device))
{
    view.slot = index;
    view.port = this->device.name;
    poller = new Poller(this->device, station.plan().connectMs);
    poller->moveToThread(&thread);
    connect(&thread, &QThread::finished, poller, &QObject::deleteLater);
    connect(poller, &Poller::answered, this, &Slot::answered, Qt::QueuedConnection);
    connect(poller, &Poller::released, this, &Slot::lineReleased, Qt::QueuedConnection);
    pollTimer.setSingleShot(true);
    connect(&pollTimer, &QTimer::timeout, this, &Slot::pollNow);
    if (!station.plan().historyPath.isEmpty()) {
        history = makeHistoryWriter(station.plan().historyPath, station.plan().tool, station.plan().frontEnd,
                                    this->device.frame, this,
                                    [this](const QString &text) { emit this->station.notice(text); });
    }
}

Slot::~Slot()
{
    queue.reset();
    thread.quit();
    thread.wait();
}

void Slot::start()
{
    thread.start();
    if (station.plan().startOnScan) {
        setState(SlotState::Scan);
        return;
    }
    setState(SlotState::Waiting);
    schedulePoll();
}

void Slot::setState(SlotState state)
{
    view.state = state;
    if (state != SlotState::Loading) {
        view.image = 0;
        view.imageCount = 0;
        view.percent = 0;
        view.part.clear();
    }
    if (state == SlotState::Waiting || (state == SlotState::Scan && currentUnit.isEmpty()))
        view.unit.clear();
    emit station.slotChanged(view);
}

void Slot::schedulePoll()
{
    if (stopped || polling)
        return;
    const qint64 since = lastPoll.isValid() ? lastPoll.elapsed() : station.plan().pollMs;
    pollTimer.start(int(std::max<qint64>(0, station.plan().pollMs - since)));
}

void Slot::pollNow()
{
    if (stopped || polling)
        return;
    pollTimer.stop();
    polling = true;
    lastPoll.start();
    QMetaObject::invokeMethod(poller, "poll", Qt::QueuedConnection);
}

void Slot::answered(bool present)
{
    polling = false;
    if (stopped)
        return;
    misses = present ? 0 : misses + 1;
    switch (view.state) {
    case SlotState::Waiting:
        if (present) {
            unitInPlace();
            return;
        }
        break;
    case SlotState::Scan:
    case SlotState::Remove:
    case SlotState::Pass:
    case SlotState::Fail:
        // Gone: two requests in a row without an answer (a line that went away answers none).
        if (misses >= 2) {
            unitGone();
            return;
        }
        break;
    case SlotState::Loading:
    case SlotState::Locked:
        return;
    }
    schedulePoll();
}

void Slot::unitGone()
{
    misses = 0;
    currentUnit.clear();
    setState(station.plan().startOnScan ? SlotState::Scan : SlotState::Waiting);
    if (!station.plan().startOnScan)
        schedulePoll();
    else if (!pendingId.isEmpty())
        begin(std::exchange(pendingId, QString()));
}

void Slot::unitInPlace()
{
    if (!station.plan().idsGiven) {
        begin(station.makeId(index));
        return;
    }
    if (!pendingId.isEmpty()) {
        begin(std::exchange(pendingId, QString()));
        return;
    }
    // The unit answers; its id comes from the scanner. Its removal is still watched.
    setState(SlotState::Scan);
    schedulePoll();
}

void Slot::giveId(const QString &id)
{
    if (stopped)
        return;
    if (view.state == SlotState::Scan) {
        begin(id);
        return;
    }
    if (!pendingId.isEmpty())
        emit station.notice(QStringLiteral("slot %1: the id %2 replaces %3 for its next unit").arg(index + 1).arg(id, pendingId));
    pendingId = id;
}

bool Slot::unlock()
{
    if (view.state != SlotState::Locked)
        return false;
    failsInRow = 0;
    // The unit on the fixture when it locked is not loaded again: it has to leave first.
    misses = 0;
    setState(SlotState::Remove);
    schedulePoll();
    return true;
}

void Slot::begin(const QString &id)
{
    if (!station.mayBegin()) {
        pendingId = id;  // kept: the station ends before this unit begins
        return;
    }
    pollTimer.stop();
    currentUnit = id;
    view.unit = id;
    unitClock.start();
    images.clear();
    imageResults.clear();
    deviceEnd = RunEvent{};
    interruptedAt.clear();
    QString why;
    if (station.isDuplicate(index, id, &why)) {
        UnitVerdict v;
        v.result = QStringLiteral("fail");
        v.cause = Cause::of(Cause::Why::DuplicateUnit, why);
        verdict(v);
        return;
    }
    view.imageCount = int(station.plan().images.size());
    setState(SlotState::Loading);
    // The poller may be asking the unit right now, or hold the line open: the load opens
    // the line once the poller has closed it.
    starting = true;
    QMetaObject::invokeMethod(poller, "release", Qt::QueuedConnection);
}

void Slot::lineReleased()
{
    if (!std::exchange(starting, false) || stopped)
        return;
    QueuePlan plan;
    const StationPlan &sp = station.plan();
    DeviceSpec d = device;
    d.unit = currentUnit;
    plan.devices << d;
    plan.images = sp.images;
    plan.sha256s = sp.sha256s;
    plan.bundle = sp.bundle;
    plan.requiresMcu = sp.requiresMcu;
    plan.shareAccountGiven = sp.shareAccountGiven;
    plan.shareUser = sp.shareUser;
    plan.sharePassword = sp.sharePassword;
    queue = std::make_unique<DeviceQueue>(plan);
    queue->addHooks(history.get());
    connect(queue.get(), &DeviceQueue::event, this, &Slot::event);
    connect(queue.get(), &DeviceQueue::finished, this, &Slot::loaded, Qt::QueuedConnection);
    queue->start();
}

void Slot::event(const RunEvent &e)
{
    emit station.runEvent(index, e);
    switch (e.kind) {
    case RunEvent::Kind::ImageStarted:
        view.image = e.image + 1;
        view.imageCount = e.imageCount;
        view.part = e.part;
        view.percent = 0;
        emit station.slotChanged(view);
        break;
    case RunEvent::Kind::Progress: {
        const BarPosition bar = barPosition(e);
        const int percent = bar.total > 0 ? int(bar.value * 100 / bar.total) : 0;
        if (percent != view.percent) {
            view.percent = percent;
            emit station.slotChanged(view);
        }
        break;
    }
    case RunEvent::Kind::Interrupted:
        interruptedAt = e.text;
        break;
    case RunEvent::Kind::ImageDone:
        images << ImageVerdict{QFileInfo(e.file).fileName(), QLatin1String(resultName(e.result)), e.versionAfter,
                               e.elapsedMs};
        imageResults << e.result;
        break;
    case RunEvent::Kind::DeviceDone:
        deviceEnd = e;
        break;
    default:
        break;
    }
}

void Slot::loaded()
{
    if (!queue)
        return;
    QCoreApplication::sendPostedEvents(this);  // the queue's last events come first
    queue.reset();
    // The verdict comes from the queue's events: each image's end and the device's.
    const RunEvent &end = deviceEnd;
    UnitVerdict v;
    bool pass = imageResults.size() == station.plan().images.size();
    for (ImageResult r : imageResults)
        pass = pass && r == ImageResult::Success;
    if (pass) {
        v.result = QStringLiteral("pass");
    } else if (end.result == ImageResult::Interrupted || stopped) {
        v.result = QStringLiteral("interrupted");
        v.stage = interruptedAt;
        v.cause = end.cause.isSet() ? end.cause : Cause::of(Cause::Why::Stopped, interruptedAt);
    } else {
        v.result = QStringLiteral("fail");
        v.cause = end.cause.isSet() ? end.cause : Cause::of(Cause::Why::Refused, QStringLiteral("the load"));
    }
    verdict(v);
}

void Slot::verdict(UnitVerdict v)
{
    v.slot = index;
    v.port = device.name;
    v.unit = currentUnit;
    v.ended = QDateTime::currentDateTimeUtc();
    v.elapsedMs = unitClock.elapsed();
    v.images = images;
    const bool failed = v.result == QLatin1String("fail");
    failsInRow = failed ? failsInRow + 1 : 0;
    view.code = failed ? QLatin1String(v.cause.code()) : QString();
    if (v.result != QLatin1String("interrupted"))
        setState(failed ? SlotState::Fail : SlotState::Pass);
    station.verdictGiven(v);
    if (stopped) {
        station.slotIdle();
        return;
    }
    const int lockAfter = station.plan().lockAfter;
    if (failed && lockAfter > 0 && failsInRow >= lockAfter) {
        setState(SlotState::Locked);
        emit station.notice(QStringLiteral("check the fixture and the adapter of slot %1").arg(index + 1));
        return;
    }
    misses = 0;
    setState(SlotState::Remove);
    // Nothing is left to wait for: the unit is asked at once, so the first of the two
    // unanswered requests that tell it has left goes as soon as it may.
    pollNow();
}

void Slot::stop()
{
    if (stopped)
        return;
    stopped = true;
    pollTimer.stop();
    if (queue) {
        queue->stopAll();  // the verdict (interrupted) follows, then the slot is idle
        return;
    }
    if (std::exchange(starting, false)) {
        // Not a frame went to the unit: it has no verdict, and the slot shows none.
        currentUnit.clear();
        setState(station.plan().startOnScan ? SlotState::Scan : SlotState::Waiting);
    }
    station.slotIdle();
}

}  // namespace morvex::station
