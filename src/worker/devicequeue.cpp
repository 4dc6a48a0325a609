#include "devicequeue.h"

#include "eventreporter.h"
#include "firmwareversion.h"
#include "image.h"
#include "shareaccount.h"
#include "stoprequest.h"
#include "timetable.h"
#include "unitidentity.h"
#include "versioncheck.h"
#include "versionquery.h"

#include <QElapsedTimer>
#include <algorithm>
#include <QFileInfo>
#include <QMutex>
#include <QThread>

namespace morvex {

// One device's images, one after the other, on a thread of its own.
class DeviceRun : public QThread
{
public:
    // `borrowedStop` and `borrowedRunner` (both or neither): a caller's own, for a run on
    // the caller's thread that keeps its stop request and its share logon across runs.
    DeviceRun(DeviceQueue &q, int index, StopRequest *borrowedStop = nullptr, ImageRunner *borrowedRunner = nullptr)
        : queue(q), device(index), spec(q.plan().devices.at(index)), images(q.plan().images),
          ownStop(borrowedStop ? nullptr : std::make_unique<StopRequest>()),
          stop(borrowedStop ? *borrowedStop : *ownStop),
          ownRunner(borrowedRunner ? nullptr : std::make_unique<ImageRunner>(stop)),
          runner(borrowedRunner ? *borrowedRunner : *ownRunner),
          reporter([this](const RunEvent &e) { emit queue.event(e); })
    {
        const QueuePlan &plan = q.plan();
        runner.setDevice(spec);
        runner.setSeam(plan.seam);
        if (plan.shareAccountGiven)
            runner.useShareAccount(plan.shareUser, plan.sharePassword);
        reporter.setDevice(index, spec.name, spec.link);
        const UnitIdentity unit = unitOf(spec);
        reporter.setUnit(unit.id, unit.kind);
    }

    ~DeviceRun() override { wait(); }

    void stopImages() { stop.request(); }
    // Every image of this device is refused with `cause` before anything is sent.
    void refuseEvery(const Cause &cause) { refusal = cause; }

    // Images never begun because the run was stopped before this device's turn.
    void skipUnstarted()
    {
        for (int i = 0; i < images.size(); ++i)
            skip(i, SkipReason::Stopped);
        sendDeviceDone();
    }

    QList<ImageResult> results() const
    {
        QMutexLocker lock(&mutex);
        return imageResults;
    }
    int refusedImages() const
    {
        QMutexLocker lock(&mutex);
        return refusedCount;
    }
    int currentImages() const
    {
        QMutexLocker lock(&mutex);
        return currentCount;
    }
    RunEvent deviceEnd() const
    {
        QMutexLocker lock(&mutex);
        return ended;
    }

    // Every image of the device, on the calling thread.
    void runImages()
    {
        QElapsedTimer clock;
        clock.start();
        SkipReason skipRest = SkipReason::None;
        for (int i = 0; i < images.size(); ++i) {
            if (skipRest == SkipReason::None && stop.requested())
                skipRest = SkipReason::Stopped;
            if (skipRest != SkipReason::None) {
                skip(i, skipRest);
                continue;
            }
            if (refusal.isSet()) {
                reporter.setImage(i, images.size(), images.at(i).path, QFileInfo(images.at(i).path).size());
                RunEvent done = reporter.make(RunEvent::Kind::ImageDone);
                if (const Part *part = partOf(images.at(i)))
                    done.part = QLatin1String(part->name);
                done.dryRun = queue.plan().dryRun;
                refuse(done, refusal);
                finish(done);
                continue;
            }
            // A skipped image (the device has it) counts as loaded here.
            const ImageResult r = load(i);
            if (r != ImageResult::Success)
                skipRest = r == ImageResult::Interrupted ? SkipReason::Stopped : SkipReason::AfterFailure;
            QMutexLocker lock(&mutex);
            elapsed = clock.elapsed();
        }
        {
            QMutexLocker lock(&mutex);
            elapsed = clock.elapsed();
        }
        sendDeviceDone();
        for (QueueHooks *h : queue.hooks())
            h->deviceEnded(device);
    }

protected:
    void run() override { runImages(); }

private:
    // The image's part on this device's link, by its file name (a bundle's staged copy is
    // named as in the bundle).
    const Part *partOf(const QueueImage &image) const { return partFor(QFileInfo(image.path).fileName(), spec.link); }

    ImageResult load(int i)
    {
        const QueueImage &image = images.at(i);
        const QString name = QFileInfo(image.path).fileName();
        reporter.setImage(i, images.size(), image.path, QFileInfo(image.path).size(), queue.plan().bundle);
        RunEvent started = reporter.make(RunEvent::Kind::ImageStarted);
        const Part *part = partOf(image);
        if (part)
            started.part = QLatin1String(part->name);
        started.release = image.release;
        started.expectedVersion = expectedVersion(part, image.path, image.expectedVersion.isEmpty()
                                                                        ? queue.plan().expectVersion
                                                                        : image.expectedVersion);
        // A name that selects no procedure, or a test's seam that does no work, loads
        // nothing: the hooks keep no record of it.
        static const QList<QueueHooks *> none;
        const bool works = part && !(queue.plan().seam && queue.plan().seam->procedure);
        const QList<QueueHooks *> &hooks = works ? queue.hooks() : none;
        if (!hooks.isEmpty() || queue.plan().ifChanged)
            started.sha256 = queue.sha256Of(image, stop);
        started.dryRun = queue.plan().dryRun;
        reporter.send(started);

        // The checks before anything is sent: the device's version (and the history) say
        // whether the image is needed at all, and whether it would take the device back.
        RunEvent done = reporter.make(RunEvent::Kind::ImageDone);
        done.part = started.part;
        done.sha256 = started.sha256;
        done.release = started.release;
        done.expectedVersion = started.expectedVersion;
        done.dryRun = queue.plan().dryRun;
        if (!checkBefore(started, done, part)) {
            finish(done);
            const bool goesOn = done.result == ImageResult::Skipped || done.result == ImageResult::WouldLoad;
            return goesOn ? ImageResult::Success : done.result;
        }

        for (QueueHooks *h : hooks)
            h->beforeImage(started, runner);
        QElapsedTimer clock;
        clock.start();
        ImageOutcome out = runner.load(image.path, reporter);
        ImageResult result = resultOf(out.outcome);
        if (result == ImageResult::Success && queue.plan().netReadBack && spec.link == LinkKind::Network && part
            && part->procedure == Procedure::NetMainMcu)
            readBackOverNetwork(out);
        result = resultOf(out.outcome);
        if (result == ImageResult::Interrupted) {
            RunEvent e = reporter.make(RunEvent::Kind::Interrupted);
            e.text = out.stage;
            e.cause = out.cause;
            e.deviceUntouched = stages::deviceUntouched(out.stage);
            // Every block was confirmed: only the restart or the read-back was cut short.
            e.afterLoad = out.reachedSuccess;
            reporter.send(e);
        }
        done.result = result;
        done.cause = out.cause;
        done.refused = out.refused;
        done.versionAfter = reporter.lastVersion();
        done.elapsedMs = clock.elapsed();
        done.blocksSent = reporter.blocksConfirmed();
        done.recording = started.recording;
        done.deviceVersion = started.deviceVersion;
        if (result == ImageResult::Success) {
            const Cause mismatch = versionCheck(done.expectedVersion, done.versionAfter, name);
            if (mismatch.isSet()) {
                done.result = ImageResult::Unconfirmed;
                done.cause = mismatch;
            }
        }
        finish(done);
        return done.result;
    }

    // False when the image is not to be loaded: `done` then says why (skipped as current,
    // refused as older than the device's firmware or outside what the release requires, a
    // device that does not answer, or a dry run's verdict).
    //
    // Every check asks the device now, over its own link: nothing is skipped on what an
    // earlier answer or this machine's history says about a line whose unit may have been
    // changed or gone since. A history-based skip (parts that report no version) needs the
    // operator's unit id, and a history row of that unit made while it reported the version
    // it reports now.
    bool checkBefore(RunEvent &started, RunEvent &done, const Part *part)
    {
        const QueuePlan &plan = queue.plan();
        const bool requirement = !plan.requiresMcu.isEmpty() && started.image == 0;
        const bool unitGiven = !spec.unit.isEmpty();
        if (!part || (!plan.ifChanged && !plan.noDowngrade && !plan.dryRun && !requirement && !unitGiven))
            return true;
        const bool mustAnswer = plan.ifChanged || plan.dryRun;
        const bool askDevice = mustAnswer || requirement || unitGiven
            || (part->reportsVersion && !started.expectedVersion.isEmpty() && plan.noDowngrade);
        std::optional<FirmwareVersion> device;
        if (askDevice) {
            const VersionAnswer answer = askVersion(spec, runner.recorder(), &stop);
            if (stop.requested()) {
                done.result = ImageResult::Interrupted;
                done.cause = Cause::of(Cause::Why::Stopped, QStringLiteral("the version request"));
                return false;
            }
            if (!answer.opened || (mustAnswer && answer.text.isEmpty())) {
                Cause why = answer.cause;
                if (!why.isSet())
                    why = Cause::of(Cause::Why::NoReply, QStringLiteral("the version request"));
                refuse(done, why);
                return false;
            }
            done.versionBefore = answer.text;
            done.deviceVersion = answer.text;
            started.deviceVersion = answer.text;
            device = FirmwareVersion::parse(answer.text);
        }
        if (requirement) {
            const auto range = VersionRange::parse(plan.requiresMcu);
            if (!device || !range || !range->contains(*device)) {
                refuse(done, Cause::of(Cause::Why::Requirement,
                                       device ? QStringLiteral("the device has %1; the release requires %2")
                                                    .arg(done.versionBefore, plan.requiresMcu)
                                              : QStringLiteral("the device gave no version; the release requires %1")
                                                    .arg(plan.requiresMcu)));
                return false;
            }
        }
        const auto expected = FirmwareVersion::parse(started.expectedVersion);
        if (part->reportsVersion && device && expected) {
            const int order = compare(*expected, *device);
            if (plan.ifChanged && order == 0) {
                done.result = ImageResult::Skipped;
                done.reason = SkipReason::Current;
                return false;
            }
            if (plan.noDowngrade && order < 0) {
                refuse(done, Cause::of(Cause::Why::Downgrade,
                                       QStringLiteral("the device has %1, newer than the image's %2; nothing was sent "
                                                      "(--no-downgrade)")
                                           .arg(done.versionBefore, expected->text())));
                return false;
            }
        }
        if (plan.ifChanged && !part->reportsVersion) {
            if (!unitGiven) {
                warn(QStringLiteral("no unit id: this machine's history cannot tell which unit is on %1; %2 is loaded")
                         .arg(spec.name, QFileInfo(started.file).fileName()));
            } else if (!started.sha256.isEmpty()) {
                QString why;
                for (QueueHooks *h : queue.hooks()) {
                    if (h->isCurrent(started, &why)) {
                        done.result = ImageResult::Skipped;
                        done.reason = SkipReason::Current;
                        return false;
                    }
                }
                if (!why.isEmpty())
                    warn(QStringLiteral("%1 is loaded: %2").arg(QFileInfo(started.file).fileName(), why));
            }
        }
        if (plan.dryRun) {
            const Cause problem = dryRunChecks(started, *part);
            if (problem.isSet()) {
                done.result = ImageResult::Failure;
                done.cause = problem;
                done.refused = problem.why == Cause::Why::ImageProblem;
            } else {
                done.result = ImageResult::WouldLoad;
            }
            return false;
        }
        return true;
    }

    // The device's one result, worked out here once and carried to every front end.
    void sendDeviceDone()
    {
        RunEvent e = reporter.make(RunEvent::Kind::DeviceDone);
        e.image = -1;
        e.imageCount = images.size();
        e.size = 0;
        {
            QMutexLocker lock(&mutex);
            e.result = deviceResult(imageResults);
            e.file = firstBad.file;
            e.cause = firstBad.cause;
            e.refused = firstBad.refused;
            e.part = firstBad.part;
            e.elapsedMs = elapsed;
            e.versionAfter = versionText;
            e.imagesLoaded = int(std::count(imageResults.cbegin(), imageResults.cend(), ImageResult::Success));
            ended = e;
        }
        reporter.send(e);
    }

    // The first image of the device that did not succeed, which the device's end names.
    void noteEnd(const RunEvent &done)
    {
        const bool bad = done.result == ImageResult::Failure || done.result == ImageResult::Interrupted
            || done.result == ImageResult::Unconfirmed;
        if (bad && firstBad.file.isEmpty())
            firstBad = done;
    }

    void warn(const QString &text)
    {
        RunEvent e = reporter.make(RunEvent::Kind::Warning);
        e.text = text;
        reporter.send(e);
    }

    // After the device's "ok!" the main microcontroller restarts into the new firmware: it
    // is given its restart, then asked for its version (a new connection each time) until
    // it answers, as the serial procedure reads it back. No answer leaves the load
    // unconfirmed; a stop, interrupted.
    void readBackOverNetwork(ImageOutcome &out)
    {
        RunEvent stage = reporter.make(RunEvent::Kind::Stage);
        stage.text = QStringLiteral("the device's restart");
        reporter.send(stage);
        const int restartMs = times::ms(times::netRestartMs);
        const int seconds = std::max(1, times::netRestartMs / 1000);
        for (int left = seconds; left > 0; --left) {
            reporter.countdown(left);
            if (!stop.sleep(restartMs / seconds)) {
                stoppedAt(out, stage.text);
                return;
            }
        }
        stage.text = QStringLiteral("the version read-back");
        reporter.send(stage);
        QElapsedTimer waited;
        waited.start();
        const int within = times::ms(times::netVersionWithinMs);
        const int every = times::ms(times::netVersionEveryMs);
        Cause last;
        int attempts = 0;
        while (true) {
            QElapsedTimer attempt;
            attempt.start();
            ++attempts;
            const int left = int(std::max<qint64>(1, within - waited.elapsed()));
            const VersionAnswer answer = askVersion(spec, runner.recorder(), &stop, std::min(left, times::connectMs));
            if (stop.requested()) {
                stoppedAt(out, stage.text);
                return;
            }
            if (!answer.text.isEmpty()) {
                reporter.version(answer.text.toLatin1().constData());
                return;
            }
            last = answer.cause;
            const qint64 rest = every - attempt.elapsed();
            if (waited.elapsed() + std::max<qint64>(0, rest) >= within)
                break;
            if (rest > 0 && !stop.sleep(int(rest))) {
                stoppedAt(out, stage.text);
                return;
            }
        }
        out.outcome = RunOutcome::Unconfirmed;
        out.cause = Cause::of(Cause::Why::NoReply, QStringLiteral("the version read-back after the restart"),
                              last.isSet() ? last.text() : QString());
        out.cause.attempts = attempts;
        out.cause.timeoutMs = times::netVersionEveryMs;
    }

    void stoppedAt(ImageOutcome &out, const QString &stage)
    {
        out.outcome = RunOutcome::Interrupted;
        out.stage = stage;
        out.cause = Cause::of(Cause::Why::Stopped, stage);
    }

    // What a real run would check before its first frame, sending nothing: the image, and
    // over the network the share logon (the line itself was opened by the version request).
    Cause dryRunChecks(const RunEvent &started, const Part &part)
    {
        Cause why;
        const std::unique_ptr<Image> image = Image::open(started.file, &why);
        if (!image)
            return why;
        if (image->size() == 0)
            return Cause::of(Cause::Why::ImageProblem, QStringLiteral("%1 is empty").arg(image->fileName()));
        if (image->size() > part.maxBytes)
            return Cause::of(Cause::Why::ImageProblem, QStringLiteral("an image of %1 bytes; the %2 takes at most %3")
                                                           .arg(image->size())
                                                           .arg(QLatin1String(part.name))
                                                           .arg(part.maxBytes));
        if (spec.link == LinkKind::Network) {
            const QueuePlan &plan = queue.plan();
            const ShareAccount account = plan.shareAccountGiven ? ShareAccount{plan.shareUser, plan.sharePassword}
                                                                : loadShareAccount();
            const bool ok = runner.logOn(account.user, account.password, &why);
            runner.logOff();
            if (!ok)
                return why;
        }
        return {};
    }

    void refuse(RunEvent &done, const Cause &cause)
    {
        done.result = ImageResult::Failure;
        // A device that cannot be reached or does not answer failed; it was not refused.
        static const Cause::Why unreachable[] = {
            Cause::Why::NotFound, Cause::Why::OpenFailed, Cause::Why::PermissionDenied, Cause::Why::PortBusy,
            Cause::Why::NoReply, Cause::Why::LineClosed, Cause::Why::WriteFailed, Cause::Why::BadChecksum,
            Cause::Why::WrongShape};
        done.refused = std::find(std::begin(unreachable), std::end(unreachable), cause.why) == std::end(unreachable);
        done.cause = cause;
    }

    void finish(const RunEvent &done)
    {
        {
            QMutexLocker lock(&mutex);
            imageResults << done.result;
            noteEnd(done);
            if (done.refused)
                ++refusedCount;
            if (done.reason == SkipReason::Current)
                ++currentCount;
            if (!done.versionAfter.isEmpty())
                versionText = done.versionAfter;
            else if (!done.versionBefore.isEmpty() && versionText.isEmpty())
                versionText = done.versionBefore;
        }
        reporter.send(done);
        if (done.part.isEmpty() || (queue.plan().seam && queue.plan().seam->procedure))
            return;  // nothing was loaded (see load())
        for (QueueHooks *h : queue.hooks())
            h->afterImage(done, runner);
    }

    void skip(int i, SkipReason why)
    {
        const QueueImage &image = images.at(i);
        reporter.setImage(i, images.size(), image.path, QFileInfo(image.path).size(), queue.plan().bundle);
        RunEvent done = reporter.make(RunEvent::Kind::ImageDone);
        done.result = ImageResult::Skipped;
        done.reason = why;
        // Its part too: a skipped image's done says what it was for, as every image's does.
        if (const Part *part = partOf(image))
            done.part = QLatin1String(part->name);
        {
            QMutexLocker lock(&mutex);
            imageResults << ImageResult::Skipped;
        }
        reporter.send(done);
        for (QueueHooks *h : queue.hooks())
            h->afterImage(done, runner);
    }

    DeviceQueue &queue;
    const int device;
    const DeviceSpec spec;
    const QList<QueueImage> images;
    std::unique_ptr<StopRequest> ownStop;
    StopRequest &stop;
    std::unique_ptr<ImageRunner> ownRunner;
    ImageRunner &runner;
    EventReporter reporter;

    Cause refusal;

    mutable QMutex mutex;
    QList<ImageResult> imageResults;
    int refusedCount = 0;
    int currentCount = 0;
    qint64 elapsed = 0;
    QString versionText;
    RunEvent firstBad;  // ImageDone of the first image that did not succeed
    RunEvent ended;     // DeviceDone, once sent
};

DeviceQueue::DeviceQueue(QueuePlan plan, QObject *parent)
    : QObject(parent), queuePlan(std::move(plan))
{
    qRegisterMetaType<morvex::RunEvent>();
    for (int i = 0; i < queuePlan.devices.size(); ++i) {
        runs.push_back(std::make_unique<DeviceRun>(*this, i));
        connect(runs.back().get(), &QThread::finished, this, [this, i] { deviceOver(i); }, Qt::QueuedConnection);
    }
    // One unit cannot be on two lines at once: an id given twice is a mistake in the list,
    // and loading either device could load the wrong unit's record.
    for (int i = 0; i < queuePlan.devices.size(); ++i) {
        const QString &unit = queuePlan.devices.at(i).unit;
        if (unit.isEmpty())
            continue;
        QStringList others;
        for (int j = 0; j < queuePlan.devices.size(); ++j)
            if (j != i && queuePlan.devices.at(j).unit == unit)
                others << queuePlan.devices.at(j).name;
        if (!others.isEmpty())
            runs[size_t(i)]->refuseEvery(Cause::of(
                Cause::Why::DuplicateUnit, QStringLiteral("the unit id %1 is given to %2 too; nothing was sent")
                                               .arg(unit, others.join(QLatin1String(", ")))));
    }
}

DeviceQueue::~DeviceQueue()
{
    for (auto &run : runs)
        run->stopImages();
    runs.clear();  // each waits for its thread
}

QString DeviceQueue::sha256Of(const QueueImage &image, const StopRequest &stop)
{
    const QString checked = queuePlan.sha256s.value(image.path);
    if (!checked.isEmpty())
        return checked;
    // One device reads the file while the others wait: sixteen devices reading a large
    // image at once would take sixteen times as long, and a stop would wait for all of them.
    QMutexLocker lock(&digesting);
    const auto known = digests.constFind(image.path);
    if (known != digests.constEnd())
        return *known;
    const std::unique_ptr<Image> file = Image::open(image.path, nullptr);
    const QString digest = file ? QString::fromLatin1(file->sha256Hex(&stop)) : QString();
    if (!digest.isEmpty())
        digests.insert(image.path, digest);
    return digest;
}

void DeviceQueue::start()
{
    startMore();
}

void DeviceQueue::runHere(StopRequest &stop, ImageRunner &runner)
{
    if (runs.size() != 1 || next != 0)
        return;
    runs[0] = std::make_unique<DeviceRun>(*this, 0, &stop, &runner);
    next = 1;
    runs[0]->runImages();
    done = true;
}

void DeviceQueue::startMore()
{
    const int jobs = queuePlan.jobs > 0 ? queuePlan.jobs : int(runs.size());
    while (!stopping && running < jobs && next < int(runs.size())) {
        ++running;
        runs[size_t(next++)]->start();
    }
    if (running == 0 && !done) {
        // Stopped before their turn: their images are skipped.
        for (int i = next; i < int(runs.size()); ++i)
            runs[size_t(i)]->skipUnstarted();
        next = int(runs.size());
        done = true;
        RunEvent result;
        result.kind = RunEvent::Kind::RunDone;
        result.summary = summary();
        for (const auto &run : runs)
            result.deviceEnds.push_back(run->deviceEnd());
        emit runDone(result);
        emit finished();
    }
}

void DeviceQueue::deviceOver(int device)
{
    runs[size_t(device)]->wait();
    --running;
    emit deviceFinished(device);
    startMore();
}

void DeviceQueue::stopAll()
{
    stopping = true;
    for (int i = 0; i < next; ++i)
        runs[size_t(i)]->stopImages();
    if (running == 0)
        startMore();
}

void DeviceQueue::stopDevice(int device)
{
    if (device < 0 || device >= int(runs.size()))
        return;
    runs[size_t(device)]->stopImages();
}

QueueSummary DeviceQueue::summary() const
{
    QueueSummary s;
    s.devices = int(runs.size());
    for (const auto &run : runs) {
        const QList<ImageResult> results = run->results();
        for (const ImageResult r : results)
            ++s.counts[int(r)];
        ++s.deviceCounts[int(deviceResult(results))];
        s.refused += run->refusedImages();
        s.current += run->currentImages();
    }
    return s;
}

QList<ImageResult> DeviceQueue::results(int device) const
{
    return runs.at(size_t(device))->results();
}

RunEvent DeviceQueue::deviceEnd(int device) const
{
    return runs.at(size_t(device))->deviceEnd();
}

}  // namespace morvex
