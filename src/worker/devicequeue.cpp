#include "devicequeue.h"

#include "eventreporter.h"
#include "stoprequest.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QThread>

namespace morvex {

namespace {
ImageResult resultOf(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Success: return ImageResult::Success;
    case RunOutcome::Failure: return ImageResult::Failure;
    case RunOutcome::Unconfirmed: return ImageResult::Unconfirmed;
    case RunOutcome::Interrupted: return ImageResult::Interrupted;
    }
    return ImageResult::Failure;
}
}  // namespace

// One device's images, one after the other, on a thread of its own.
class DeviceRun : public QThread
{
public:
    DeviceRun(DeviceQueue &q, int index)
        : queue(q), spec(q.plan().devices.at(index)), images(q.plan().images),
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
    bool anyRefused() const
    {
        QMutexLocker lock(&mutex);
        return refused;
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
            const ImageResult r = load(i);
            if (r != ImageResult::Success)
                skipRest = r == ImageResult::Interrupted ? SkipReason::Stopped : SkipReason::AfterFailure;
            QMutexLocker lock(&mutex);
            elapsed = clock.elapsed();
        }
        QMutexLocker lock(&mutex);
        elapsed = clock.elapsed();
    }

private:
    ImageResult load(int i)
    {
        const QueueImage &image = images.at(i);
        const QString name = QFileInfo(image.path).fileName();
        reporter.setImage(i, images.size(), image.path, QFileInfo(image.path).size());
        RunEvent started = reporter.make(RunEvent::Kind::ImageStarted);
        const Part *part = partFor(name, spec.link);
        if (part)
            started.part = QLatin1String(part->name);
        reporter.send(started);
        QueueHooks *hooks = queue.hooks();
        if (hooks)
            hooks->beforeImage(started, runner);

        QElapsedTimer clock;
        clock.start();
        const ImageOutcome out = runner.run(image.path, reporter);
        const ImageResult result = resultOf(out.outcome);
        if (result == ImageResult::Interrupted) {
            RunEvent e = reporter.make(RunEvent::Kind::Interrupted);
            e.text = out.stage;
            e.cause = out.cause;
            e.deviceUntouched = stages::deviceUntouched(out.stage);
            // Every block was confirmed: only the restart or the read-back was cut short.
            e.afterLoad = out.reachedSuccess;
            reporter.send(e);
        }
        RunEvent done = reporter.make(RunEvent::Kind::ImageDone);
        done.part = started.part;
        done.result = result;
        done.cause = out.cause;
        done.refused = out.refused;
        done.versionAfter = reporter.lastVersion();
        done.elapsedMs = clock.elapsed();
        done.blocksSent = reporter.blocksConfirmed();
        {
            QMutexLocker lock(&mutex);
            imageResults << result;
            refused = refused || out.refused;
            if (!done.versionAfter.isEmpty())
                versionText = done.versionAfter;
        }
        reporter.send(done);
        if (hooks)
            hooks->afterImage(done, runner);
        return result;
    }

    void skip(int i, SkipReason why)
    {
        const QueueImage &image = images.at(i);
        reporter.setImage(i, images.size(), image.path, QFileInfo(image.path).size());
        RunEvent done = reporter.make(RunEvent::Kind::ImageDone);
        done.result = ImageResult::Skipped;
        done.reason = why;
        {
            QMutexLocker lock(&mutex);
            imageResults << ImageResult::Skipped;
        }
        reporter.send(done);
    }

    DeviceQueue &queue;
    const DeviceSpec spec;
    const QList<QueueImage> images;
    StopRequest stop;
    ImageRunner runner;
    EventReporter reporter;

    mutable QMutex mutex;
    QList<ImageResult> imageResults;
    bool refused = false;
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
        s.anyRefused = s.anyRefused || run->anyRefused();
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
