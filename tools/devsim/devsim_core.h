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

private:
    struct ActiveFault {
        Fault fault;
        int seen = 0;
        int applied = 0;
    };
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
};

}  // namespace devsim
