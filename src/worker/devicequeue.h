#pragma once
// The device queue: every device on a worker thread of its own, at most `jobs` at once,
// each device's images in order, a device stopping at its first image that does not
// succeed (the rest skipped), and all of them stopped on request. One device and one
// image is a queue of one. Everything it does leaves as RunEvents (runevent.h) through
// `event`, in order for each device; front ends present them and keep no state of their own
// about the run.

#include "imagehooks.h"
#include "imagerun.h"
#include "runevent.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <memory>
#include <vector>

namespace morvex {

class DeviceRun;
class StopRequest;

// One image of the list, as the queue loads it.
struct QueueImage {
    QString path;
    QString expectedVersion;  // what the device should report after the load; empty: from
                              // the plan's, or the file name's, where its part reports one
    QString release;          // the release bundle the image came from
};

struct QueuePlan {
    QList<DeviceSpec> devices;
    QList<QueueImage> images;
    int jobs = 0;                  // devices at once; 0: all
    bool shareAccountGiven = false;
    QByteArray shareUser;
    QByteArray sharePassword;
    const RunSeam *seam = nullptr; // tests only
    QString expectVersion;         // the version every image of a part that reports one
                                   // should leave (--expect-version); else the file name's
    bool ifChanged = false;        // skip an image the device already has
    bool noDowngrade = false;      // refuse an image older than the device's firmware
    bool dryRun = false;           // every check, version requests only: nothing is loaded
    QHash<QString, QString> sha256s; // images' SHA-256 (hex) by path, where already checked (a
                                   // bundle's manifest); the others are read once for the run
    QString requiresMcu;           // the main microcontroller's versions a release needs
                                   // (">=1.2.0 <3"); a device outside is refused
    QString bundle;                // the release bundle of the images, as given: their paths
                                   // are then its staged copies, named as in the bundle
    bool netReadBack = true;       // a network main microcontroller's load waits for its
                                   // restart and reads its version back; false: it ends at
                                   // the device's "ok!" (the single window's load)
};

class DeviceQueue : public QObject
{
    Q_OBJECT

public:
    explicit DeviceQueue(QueuePlan plan, QObject *parent = nullptr);
    ~DeviceQueue() override;  // stops every device and waits for it

    // Not owned; before start(); called in the order added.
    void addHooks(QueueHooks *hooks)
    {
        if (hooks)
            queueHooks << hooks;
    }
    const QList<QueueHooks *> &hooks() const { return queueHooks; }
    const QueuePlan &plan() const { return queuePlan; }

    void start();
    // The queue's run of one: its one device, every image, on the calling thread, with
    // the caller's stop request and runner (which keeps its share logon and recording).
    // Events go out through `event` on this thread; neither deviceFinished nor finished
    // is emitted. Does nothing for a plan of more than one device or a queue started.
    void runHere(StopRequest &stop, ImageRunner &runner);
    // Stops every device: running ones at their next frame or inside their wait, queued
    // ones before they begin (their images skipped).
    void stopAll();
    void stopDevice(int device);
    bool isFinished() const { return done; }

    // What the station still reads after a device ended; every other front end reads the
    // DeviceDone and RunDone events.
    QList<ImageResult> results(int device) const;
    // The device's DeviceDone event, once the device has ended (its result is
    // deviceResult() of its images'): what every front end shows as the device's result.
    RunEvent deviceEnd(int device) const;

    // The image's SHA-256 (hex): the plan's, or read from the file once for the whole run,
    // whichever device asks first (the others wait for it). Empty when the file cannot be
    // read, or when `stop` was requested while it was being read (the next asker reads it).
    QString sha256Of(const QueueImage &image, const StopRequest &stop);

signals:
    void event(const morvex::RunEvent &event);
    void deviceFinished(int device);
    // The run's result, once every device has ended, right before finished(): a RunDone
    // event with the counts and each device's end. Front ends present it and count nothing.
    void runDone(const morvex::RunEvent &result);
    void finished();

private:
    QueueSummary summary() const;
    void startMore();
    void deviceOver(int device);

    QueuePlan queuePlan;
    QList<QueueHooks *> queueHooks;
    std::vector<std::unique_ptr<DeviceRun>> runs;
    int next = 0;
    int running = 0;
    bool stopping = false;
    bool done = false;
    QMutex digesting;
    QHash<QString, QString> digests;  // by path
};

}  // namespace morvex
