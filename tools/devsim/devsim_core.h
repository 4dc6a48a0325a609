#pragma once
// The device's state shared by its serial, TCP and discovery sides: its settings, the
// faults still to come, what it received and the image it assembled. Every side calls
// receive() with each complete frame and sends back what it returns.

#include "devsim.h"
#include "devsim_frames.h"

#include <QElapsedTimer>
#include <QMap>
#include <condition_variable>
#include <mutex>

namespace devsim {

// How one line talks: the size of its last command frame decides the checksum rule of
// its block frames and the length of every block reply.
struct Channel {
    wire::BlockShape shape = wire::BlockShape::Data;
    int commandLength = wire::longCommand;
    bool overTcp = false;
};

// What to send back for one frame, and how.
struct Reply {
    QByteArray bytes;       // empty: no reply
    QByteArray stray;       // goes before the reply
    int pieceSize = 0;      // > 0: in pieces of this size, delayMs apart
    int delayMs = 0;
    int shortBytes = -1;    // >= 0: only this many bytes of the reply, then silence
    bool hangUp = false;
    int holdMs = 0;         // held this long before any of it goes
    bool noUnit = false;    // units come and go, and none is in place: nothing happens
    wire::Parsed parsed;
};

class Core
{
public:
    Core();

    Reply receive(const QByteArray &frame, Channel &channel);
    void log(const char *direction, const QByteArray &bytes, const Channel &channel) const;

    Config config() const;
    void setConfig(const Config &config);
    void addFault(const Fault &fault);
    void clearFaults();

    QList<Frame> frames() const;
    void clearFrames();
    bool waitForFrames(int n, int timeoutMs) const;
    QByteArray loadedImage(bool trimmed) const;
    bool lastBlockSeen() const;
    bool imageMatches(const QByteArray &image) const;
    QList<QByteArray> loadCommands() const;
    // The texts of each load dialogue as the device wrote them, one entry a write.
    void noteLoadWrite(int dialogue, const QByteArray &text);
    QList<QList<QByteArray>> loadWrites() const;
    void countDiscovery();
    int discoveryRequests() const;
    // The network load dialogue wrote its "ok!": a complete load (target 0x04: the main
    // microcontroller).
    void networkLoadDone(int targetCode);
    QList<UnitStatus> takeUnitChanges();
    UnitStatus currentUnit();

private:
    struct ActiveFault {
        Fault fault;
        int seen = 0;
        int applied = 0;
        int unit = 0;  // a fault of this unit alone, gone with it (0: the device's)
    };
    // The unit in place (units on), and the timeline that brings and takes units.
    struct UnitNow {
        int number = 0;         // 0: none yet, or the line stays empty
        bool present = false;
        qint64 sinceMs = 0;     // when it came, or when the last one left
        int loads = 0;
        bool blank = false;     // still silent to version requests
        bool leaving = false;   // until-loaded: leaves at the next version request
        bool attemptOpen = false;  // a load began and has not completed (yet)
        int versionsInRow = 0;  // version requests since the last frame of a load
        UnitSettings settings;
    };
    void loadComplete(bool mainMcu);
    void advanceUnits(qint64 nowMs);
    void unitArrives(qint64 atMs);
    void unitLeaves(qint64 atMs);
    void applyUnitSettings();
    UnitStatus unitStatus(UnitStatus::State state, qint64 atMs) const;
    int slotNumber() const;
    QByteArray buildReply(const QByteArray &frame, const wire::Parsed &p, const Channel &channel) const;
    bool matches(const Fault &f, const wire::Parsed &p) const;
    void applyFault(const Fault &f, const wire::Parsed &p, const Channel &channel, Reply &reply) const;

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    QElapsedTimer clock;
    Config cfg;
    QList<ActiveFault> faults;
    QList<Frame> received;
    QList<QByteArray> loads;
    QList<QList<QByteArray>> writes;  // by load dialogue
    QMap<int, QByteArray> blocks;  // the last load, by block index
    bool lastSeen = false;
    int discoveries = 0;
    bool loadIsMain = false;   // the last preparation was the main microcontroller's
    bool loadCounted = false;  // that load's completion was counted
    Config base;               // as set, before any unit's settings
    bool unitsStarted = false;
    UnitNow unit;
    QList<UnitStatus> unitChanges;
};

}  // namespace devsim
