#include "devicequeue.h"

#include "eventreporter.h"
#include "firmwareversion.h"
#include "image.h"
#include "shareaccount.h"
#include "stoprequest.h"
#include "versioncheck.h"
#include "versionquery.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QThread>

namespace morvex {

// One device's images, one after the other, on a thread of its own.
class DeviceRun : public QThread
{
public:
    DeviceRun(DeviceQueue &q, int index)
        : queue(q), device(index), spec(q.plan().devices.at(index)), images(q.plan().images),
          runner(stop), reporter([this](const RunEvent &e) { emit queue.event(e); })
    {
        const QueuePlan &plan = q.plan();
        runner.setDevice(spec);
        runner.setSeam(plan.seam);
        if (plan.shareAccountGiven)
            runner.setShareAccount(plan.shareUser, plan.sharePassword);
        reporter.setDevice(index, spec.name, spec.link);
    }

    ~DeviceRun() override { wait(); }

    void requestStop() { stop.request(); }

    // Images never begun because the run was stopped before this device's turn.
    void skipUnstarted()
    {
        for (int i = 0; i < images.size(); ++i)
            skip(i, SkipReason::Stopped);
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
    qint64 elapsedMs() const
    {
        QMutexLocker lock(&mutex);
        return elapsed;
    }
    QString version() const
    {
        QMutexLocker lock(&mutex);
        return versionText;
    }

protected:
    void run() override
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
        for (QueueHooks *h : queue.hooks())
            h->deviceEnded(device);
    }

private:
    ImageResult load(int i)
    {
        const QueueImage &image = images.at(i);
        const QString name = QFileInfo(image.path).fileName();
        reporter.setImage(i, images.size(), image.path, QFileInfo(image.path).size(), queue.plan().bundle);
        RunEvent started = reporter.make(RunEvent::Kind::ImageStarted);
        const Part *part = partFor(name, spec.link);
        if (part)
            started.part = QLatin1String(part->name);
        started.release = image.release;
        started.expectedVersion = expectedVersion(part, image.path, image.expectedVersion.isEmpty()
                                                                        ? queue.plan().expectVersion
                                                                        : image.expectedVersion);
        const QList<QueueHooks *> &hooks = queue.hooks();
        if (!hooks.isEmpty() || queue.plan().ifChanged)
            started.sha256 = sha256Of(image.path);
        reporter.send(started);

        // The checks before anything is sent: the device's version (and the history) say
        // whether the image is needed at all, and whether it would take the device back.
        RunEvent done = reporter.make(RunEvent::Kind::ImageDone);
        done.part = started.part;
        done.sha256 = started.sha256;
        done.release = started.release;
        done.expectedVersion = started.expectedVersion;
        if (!checkBefore(started, done, part)) {
            finish(done);
            const bool goesOn = done.result == ImageResult::Skipped || done.result == ImageResult::WouldLoad;
            return goesOn ? ImageResult::Success : done.result;
        }

        for (QueueHooks *h : hooks)
            h->beforeImage(started, runner);
        QElapsedTimer clock;
        clock.start();
        const ImageOutcome out = runner.run(image.path, reporter);
        ImageResult result = resultOf(out.outcome);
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
    // refused as older than the device's firmware or outside what the release requires, or
    // a dry run's verdict).
    bool checkBefore(const RunEvent &started, RunEvent &done, const Part *part)
    {
        const QueuePlan &plan = queue.plan();
        const bool requirement = !plan.requiresMcu.isEmpty() && started.image == 0;
        if (!part || (!plan.ifChanged && !plan.noDowngrade && !plan.dryRun && !requirement))
            return true;
        const bool askDevice = requirement || plan.dryRun
            || (part->reportsVersion && !started.expectedVersion.isEmpty() && (plan.ifChanged || plan.noDowngrade));
        std::optional<FirmwareVersion> device;
        if (askDevice) {
            const VersionAnswer answer = askVersion(spec, runner.recorder(), &stop);
            if (!answer.opened) {
                refuse(done, answer.cause);
                return false;
            }
            done.versionBefore = answer.text;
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
        if (plan.ifChanged && !part->reportsVersion && !started.sha256.isEmpty()) {
            for (QueueHooks *h : queue.hooks()) {
                if (h->isCurrent(started)) {
                    done.result = ImageResult::Skipped;
                    done.reason = SkipReason::Current;
                    return false;
                }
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
            const bool ok = runner.shareLogon(account.user, account.password, &why);
            runner.shareLogoff();
            if (!ok)
                return why;
        }
        return {};
    }

    void refuse(RunEvent &done, const Cause &cause)
    {
        done.result = ImageResult::Failure;
        done.refused = cause.why != Cause::Why::NotFound && cause.why != Cause::Why::OpenFailed
            && cause.why != Cause::Why::PermissionDenied && cause.why != Cause::Why::PortBusy;
        done.cause = cause;
    }

    void finish(const RunEvent &done)
    {
        {
            QMutexLocker lock(&mutex);
            imageResults << done.result;
            if (done.refused)
                ++refusedCount;
            if (!done.versionAfter.isEmpty())
                versionText = done.versionAfter;
            else if (!done.versionBefore.isEmpty() && versionText.isEmpty())
                versionText = done.versionBefore;
        }
        reporter.send(done);
        for (QueueHooks *h : queue.hooks())
            h->afterImage(done, runner);
    }

    static QString sha256Of(const QString &path)
    {
        const std::unique_ptr<Image> image = Image::open(path, nullptr);
        return image ? QString::fromLatin1(image->sha256Hex()) : QString();
    }

    void skip(int i, SkipReason why)
    {
        const QueueImage &image = images.at(i);
        reporter.setImage(i, images.size(), image.path, QFileInfo(image.path).size(), queue.plan().bundle);
        RunEvent done = reporter.make(RunEvent::Kind::ImageDone);
        done.result = ImageResult::Skipped;
        done.reason = why;
        // Its part too: a skipped image's done says what it was for, as every image's does.
        if (const Part *part = partFor(QFileInfo(image.path).fileName(), spec.link))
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
    StopRequest stop;
    ImageRunner runner;
    EventReporter reporter;

    mutable QMutex mutex;
    QList<ImageResult> imageResults;
    int refusedCount = 0;
    qint64 elapsed = 0;
    QString versionText;
};

DeviceQueue::DeviceQueue(QueuePlan plan, QObject *parent)
    : QObject(parent), queuePlan(std::move(plan))
{
    qRegisterMetaType<morvex::RunEvent>();
    for (int i = 0; i < queuePlan.devices.size(); ++i) {
        runs.push_back(std::make_unique<DeviceRun>(*this, i));
        connect(runs.back().get(), &QThread::finished, this, [this, i] { deviceOver(i); }, Qt::QueuedConnection);
    }
}

DeviceQueue::~DeviceQueue()
{
    for (auto &run : runs)
        run->requestStop();
    runs.clear();  // each waits for its thread
}

void DeviceQueue::start()
{
    startMore();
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
        runs[size_t(i)]->requestStop();
    if (running == 0)
        startMore();
}

void DeviceQueue::stopDevice(int device)
{
    if (device < 0 || device >= int(runs.size()))
        return;
    runs[size_t(device)]->requestStop();
}

QueueSummary DeviceQueue::summary() const
{
    QueueSummary s;
    s.devices = int(runs.size());
    for (const auto &run : runs) {
        for (const ImageResult r : run->results())
            ++s.counts[int(r)];
        s.refused += run->refusedImages();
    }
    return s;
}

QList<ImageResult> DeviceQueue::results(int device) const
{
    return runs.at(size_t(device))->results();
}

qint64 DeviceQueue::elapsedMs(int device) const
{
    return runs.at(size_t(device))->elapsedMs();
}

QString DeviceQueue::lastVersion(int device) const
{
    return runs.at(size_t(device))->version();
}

}  // namespace morvex
