#pragma once
// The device's end of a pseudo-terminal pair, served by a worker thread.

#include "devsim_core.h"

#include <QList>
#include <QString>
#include <atomic>
#include <mutex>
#include <thread>

namespace devsim {

// A new pseudo-terminal (its device side, grantpt/unlockpt done; -1 when there is none)
// whose number no program can still be after: one that a simulator let go in the last
// seconds, or that a lock file names, is passed over. Its line's path goes into `name`
// (empty when it has none).
int openFreshMaster(char *name, size_t size);
// Notes that this line was let go, so that its number is passed over for a while.
void noteLineFreed(const QString &path);

class SerialSide
{
public:
    explicit SerialSide(Core &core);
    ~SerialSide();

    QString start();  // the terminal's path, empty on failure
    void stop();
    QString path() const;
    bool running() const { return worker.joinable() && !ended; }
    QList<LineTiming> timings() const;

private:
    void serve();
    void deliver(const Reply &reply, LineTiming timing);
    bool writeAll(const QByteArray &bytes);
    bool sleepUntil(qint64 deadlineNs);  // false when stopping
    qint64 handOver(qint64 dueNs) const;  // the adapter's next tick at or after dueNs
    void hangUp();
    qint64 byteNs() const;
    qint64 now() const;  // nanoseconds since start()

    Core &core;
    Channel channel;
    int master = -1;
    int keptSlave = -1;   // keeps the line up while the engine closes and reopens it
    int wake[2] = {-1, -1};
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    QString slavePath;
    int baud = 0;
    int latencyMs = 0;
    qint64 epochNs = 0;
    mutable std::mutex timingMutex;
    // Held while the line hangs up: its path is shown while it is open, never after.
    mutable std::mutex hangUpMutex;
    QList<LineTiming> lineTimings;
};

}  // namespace devsim
