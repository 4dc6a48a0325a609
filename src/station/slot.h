#pragma once
// One slot of a station: its state machine on the station's thread, its version requests
// on a thread of its own (a request may wait for a reply or a connection), its loads in a
// device queue of its own.

#include "station.h"

#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

namespace morvex {
class HistoryWriter;
class Link;
}

namespace morvex::station {

// Asks the slot's device for its version, on the slot's own thread. A serial line stays
// open from one request to the next, until the slot takes it for a load.
class Poller : public QObject
{
    Q_OBJECT
public:
    Poller(DeviceSpec device, int connectMs);
    ~Poller() override;
    Q_INVOKABLE void poll();
    // Closes the line, after any request on its way: the load may open it.
    Q_INVOKABLE void release();
signals:
    void answered(bool present);
    void released();
private:
    const DeviceSpec device;
    const int connectMs;
    std::unique_ptr<Link> line;  // the serial line between requests
};

class Slot : public QObject
{
    Q_OBJECT
public:
    Slot(Station &station, int index, DeviceSpec device);
    ~Slot() override;

    void start();
    // An id for this slot from the input: taken now when the slot waits for one, kept for
    // the next unit otherwise.
    void giveId(const QString &id);
    bool unlock();
    void stop();

    SlotState state() const { return view.state; }
    bool waitsForId() const { return view.state == SlotState::Scan; }
    bool isLoading() const { return view.state == SlotState::Loading; }
    bool isIdle() const { return stopped && !queue; }
    // The unit on the slot now (from its id until it leaves); empty when none.
    QString unit() const { return currentUnit; }
    const SlotView &slotView() const { return view; }

private:
    void setState(SlotState state);
    // The next version request, pollMs after the last one was sent (at once when that one
    // took longer: two unanswered forms wait 300 ms each).
    void schedulePoll();
    void pollNow();
    void answered(bool present);
    void unitInPlace();
    void begin(const QString &id);
    // The poller has let go of the line: the unit's load starts.
    void lineReleased();
    void event(const RunEvent &e);
    void loaded();
    void verdict(UnitVerdict v);
    void unitGone();

    Station &station;
    const int index;
    const DeviceSpec device;
    SlotView view;
    QThread thread;
    Poller *poller = nullptr;
    QTimer pollTimer;
    bool polling = false;      // a request is on its way
    bool starting = false;     // a load waits for the poller to let go of the line
    QElapsedTimer lastPoll;    // when the last request was sent
    int misses = 0;            // unanswered requests in a row
    int failsInRow = 0;
    bool stopped = false;
    QString pendingId;
    QString currentUnit;
    std::unique_ptr<DeviceQueue> queue;
    std::unique_ptr<HistoryWriter> history;
    QElapsedTimer unitClock;
    QList<ImageVerdict> images;
    QList<ImageResult> imageResults;  // from the queue's image ends
    RunEvent deviceEnd;                // the queue's device end (DeviceDone)
    QString interruptedAt;
};

}  // namespace morvex::station
