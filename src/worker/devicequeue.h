#pragma once
// The device queue: every device on a worker thread of its own, at most `jobs` at once,
// each device's images in order, a device stopping at its first image that does not
// succeed (the rest skipped), and all of them stopped on request. One device and one
// image is a queue of one. Everything it does leaves as RunEvents (runevent.h) through
// `event`, in order for each device; front ends present them and keep no state of their own
// about the run.

#include "imagerun.h"
#include "runevent.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <memory>
#include <vector>

namespace morvex {

class DeviceRun;

// One image of the list, as the queue loads it.
struct QueueImage {
    QString path;
    QString expectedVersion;  // what the device should report after the load; empty: from
                              // the file name, where its part reports a version
};

struct QueuePlan {
    QList<DeviceSpec> devices;
    QList<QueueImage> images;
    int jobs = 0;                  // devices at once; 0: all
    bool shareAccountGiven = false;
    QByteArray shareUser;
    QByteArray sharePassword;
    const RunSeam *seam = nullptr; // tests only
};

// The counts of a whole run, image by image.
struct QueueSummary {
    int devices = 0;
    int counts[6] = {};  // by ImageResult
    bool anyRefused = false;  // an image was refused before anything was sent
    int of(ImageResult r) const { return counts[int(r)]; }
};

// What a front end may add around each image, called on the device's own thread: a
// recording to open before the first byte and close after the last.
class QueueHooks
{
public:
    virtual ~QueueHooks() = default;
    // Before the image's first byte; `started` is the ImageStarted event.
    virtual void beforeImage(const RunEvent &started, ImageRunner &runner) { Q_UNUSED(started) Q_UNUSED(runner) }
    // After the image ended; `done` is its ImageDone event.
    virtual void afterImage(const RunEvent &done, ImageRunner &runner) { Q_UNUSED(done) Q_UNUSED(runner) }
};

class DeviceQueue : public QObject
{
    Q_OBJECT

public:
    explicit DeviceQueue(QueuePlan plan, QObject *parent = nullptr);
    ~DeviceQueue() override;  // stops every device and waits for it

    void setHooks(QueueHooks *hooks) { queueHooks = hooks; }  // not owned; before start()
    QueueHooks *hooks() const { return queueHooks; }
    const QueuePlan &plan() const { return queuePlan; }

    void start();
    // Stops every device: running ones at their next frame or inside their wait, queued
    // ones before they begin (their images skipped).
    void stopAll();
    void stopDevice(int device);
    bool isFinished() const { return done; }

    QueueSummary summary() const;
    QList<ImageResult> results(int device) const;
    qint64 elapsedMs(int device) const;
    QString lastVersion(int device) const;

signals:
    void event(const morvex::RunEvent &event);
    void deviceFinished(int device);
    void finished();

private:
    void startMore();
    void deviceOver(int device);

    QueuePlan queuePlan;
    QueueHooks *queueHooks = nullptr;
    std::vector<std::unique_ptr<DeviceRun>> runs;
    int next = 0;
    int running = 0;
    bool stopping = false;
    bool done = false;
};

}  // namespace morvex
