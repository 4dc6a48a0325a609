#pragma once
// Writes every load attempt of a queue (or of the window's worker) into the history: a
// "pending" row before the image's first byte, completed with its end. Each device's
// thread has its own connection. A history that cannot be opened or written never stops
// or slows a load: the reason goes to `warn`, once per kind, and the load goes on. The
// run's connections share one allowance for waiting on other programs' locks, so a file
// held elsewhere delays the whole run by at most HistoryStore::busyTimeoutMs.

#include "imagehooks.h"

#include <QDateTime>
#include <QMutex>
#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace morvex {

class HistoryLockWait;
class HistoryStore;
struct Attempt;

class HistoryWriter : public QueueHooks
{
public:
    struct Setup {
        QString path;            // the database
        QString tool;            // "morvex-cli", "morvex"
        QString frontEnd;        // "cli", "window"
        int frameSize = 18;      // 13 or 18
    };
    using Warn = std::function<void(const QString &)>;
    HistoryWriter(Setup setup, Warn warn);
    ~HistoryWriter() override;

    void beforeImage(RunEvent &started, ImageRunner &runner) override;
    bool isCurrent(const RunEvent &image, QString *why) override;
    void afterImage(const RunEvent &done, ImageRunner &runner) override;
    void deviceEnded(int device) override;
    // The frame size of the next runs (the window's choice can change between them).
    void setFrameSize(int bytes) { frameSize = bytes; }

    // The device as the history names it: a port's stable /dev/serial/by-id name where it
    // has one, else its path; an address as it is.
    static QString historyName(const RunEvent &e);

private:
    struct Open {
        std::unique_ptr<HistoryStore> store;
        qint64 row = -1;
        bool begun = false;  // a row was asked for before the image (row -1: not recorded)
        QDateTime started;
    };
    // A row for the image of `e`: this machine, this run, the device, the image.
    Attempt attemptOf(const RunEvent &e) const;
    // The device's connection, opened on its own thread; null when the history is unusable.
    HistoryStore *storeFor(int device);
    void passOn(HistoryStore *store);

    const Setup setup;
    const Warn warn;
    const QString runId;
    const std::shared_ptr<HistoryLockWait> lockWait;
    QMutex mutex;
    std::map<int, Open> devices;
    QStringList warned;
    std::atomic<int> frameSize;
};

}  // namespace morvex
