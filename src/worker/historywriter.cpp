#include "historywriter.h"

#include "historystore.h"
#include "unitidentity.h"

#include <QFileInfo>
#include <QUuid>

namespace morvex {

HistoryWriter::HistoryWriter(Setup s, Warn w)
    : setup(std::move(s)), warn(std::move(w)), runId(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      lockWait(std::make_shared<HistoryLockWait>(HistoryStore::busyTimeoutMs)), frameSize(setup.frameSize)
{
}

HistoryWriter::~HistoryWriter() = default;

QString HistoryWriter::historyName(const RunEvent &e)
{
    return linkIdentity(e.link, e.deviceName);
}

HistoryStore *HistoryWriter::storeFor(int device)
{
    QMutexLocker lock(&mutex);
    Open &open = devices[device];
    if (!open.store) {
        lock.unlock();
        QString why;
        std::unique_ptr<HistoryStore> store = HistoryStore::open(setup.path, &why, HistoryStore::Access::Write, lockWait);
        lock.relock();
        if (!store) {
            if (!warned.contains(why)) {
                warned << why;
                lock.unlock();
                warn(QStringLiteral("the history is not written: %1").arg(why));
            }
            return nullptr;
        }
        devices[device].store = std::move(store);
    }
    return devices[device].store.get();
}

void HistoryWriter::passOn(HistoryStore *store)
{
    for (const QString &w : store->takeWarnings()) {
        QMutexLocker lock(&mutex);
        if (warned.contains(w))
            continue;
        warned << w;
        lock.unlock();
        warn(QStringLiteral("the history is not written: %1").arg(w));
    }
}

Attempt HistoryWriter::attemptOf(const RunEvent &e) const
{
    Attempt a = attemptHere();
    a.run_id = runId;
    a.tool = setup.tool;
    a.tool_version = QStringLiteral(MORVEX_VERSION);
    a.front_end = setup.frontEnd;
    a.device = historyName(e);
    a.link = QLatin1String(linkName(e.link));
    if (e.link == LinkKind::Serial)
        a.frame_size = frameSize;
    a.part = e.part;
    a.file = QFileInfo(e.file).fileName();
    a.size = e.size;
    a.sha256 = e.sha256;
    a.release = e.release;
    a.recording = e.recording;
    a.unit = e.unit;
    a.unit_kind = e.unitKind;
    a.device_version = e.deviceVersion;
    return a;
}

void HistoryWriter::beforeImage(RunEvent &started, ImageRunner &)
{
    HistoryStore *store = storeFor(started.device);
    if (!store)
        return;
    const Attempt a = attemptOf(started);
    const qint64 row = store->begin(a);
    passOn(store);
    QMutexLocker lock(&mutex);
    devices[started.device].row = row;
    devices[started.device].begun = true;
    devices[started.device].started = a.started;
}

bool HistoryWriter::isCurrent(const RunEvent &image, QString *why)
{
    HistoryStore *store = storeFor(image.device);
    if (!store)
        return false;
    // Only the operator's id names a unit: an adapter or an address is passed from unit
    // to unit on a production line.
    const bool current = image.unitKind == QLatin1String("unit_id")
        && store->unitHas(image.unit, image.part, image.sha256, image.deviceVersion, why);
    passOn(store);
    return current;
}

void HistoryWriter::afterImage(const RunEvent &done, ImageRunner &)
{
    // Images skipped after another did not succeed were never attempted, and a dry run
    // attempts nothing.
    if ((done.result == ImageResult::Skipped && done.reason != SkipReason::Current)
        || done.result == ImageResult::WouldLoad || done.dryRun)
        return;
    HistoryStore *store = storeFor(done.device);
    if (!store)
        return;
    qint64 row;
    bool begun;
    {
        QMutexLocker lock(&mutex);
        row = devices[done.device].row;
        begun = devices[done.device].begun;
        devices[done.device].row = -1;
        devices[done.device].begun = false;
    }
    // A row that could not be begun was reported as not recorded: it stays so, rather than
    // appearing at the end with a start that is not the attempt's.
    if (begun && row < 0)
        return;
    Attempt a = attemptOf(done);
    if (!begun)  // nothing was begun (a check before sending ended it): one row now
        row = store->begin(a);
    a.ended = QDateTime::currentDateTimeUtc();
    a.result = QLatin1String(resultName(done.result));
    a.version_before = done.versionBefore;
    a.version_after = done.versionAfter;
    a.cause_code = QLatin1String(done.cause.code());
    a.cause = done.cause.text();
    a.blocks_sent = done.blocksSent;
    a.duration_ms = done.elapsedMs;
    store->complete(row, a);
    passOn(store);
}

void HistoryWriter::deviceEnded(int device)
{
    // The connection belongs to this thread: it closes here.
    std::unique_ptr<HistoryStore> store;
    QMutexLocker lock(&mutex);
    auto it = devices.find(device);
    if (it != devices.end())
        store = std::move(it->second.store);
    lock.unlock();
}

}  // namespace morvex
