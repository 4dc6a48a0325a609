#pragma once
// A simulated device: the device half of the serial protocol on a pseudo-terminal, the
// TCP side on port 8000 of a loopback address (version frames, the network load dialogue,
// the network module's restart), and the UDP discovery answer. Tests drive the real
// engine against it; a person can run it as morvex-devsim.
//
// Its frame and checksum code is its own (devsim_frames.cpp), written apart from the
// engine's, so that one mistake cannot hide in both.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <memory>

#include "faults.h"
#include "units.h"

namespace devsim {

// One frame the device received, as it was on the wire.
struct Frame {
    QByteArray bytes;
    qint64 atMs = 0;         // milliseconds since the device started
    bool checksumOk = true;  // by the device's own rule (load commands carry none)
    bool overTcp = false;
    int unit = 0;            // the unit in place when it came (--units), 0: none or no units
};

struct Config {
    // Version bytes: the reply to 0x01 0x13 gives V<a>.<b>.<c>, to 0x01 0x03 V<a>.<b>.
    int versionMajor = 1, versionMinor = 2, versionPatch = 3;
    // When set, the version the device reports from the end of a complete load of the main
    // microcontroller on (serial: its last block taken; network: its "ok!"), as a new
    // firmware would after the restart. The device never sees the image's name.
    std::optional<VersionNumbers> versionAfterLoad;
    // Units that come and go on this device's lines (see units.h); off unless enabled.
    UnitPlan units;
    bool answerVersion13 = true;  // false: a device that only knows 0x01 0x03
    bool answerVersion03 = true;
    // Serial pacing: when > 0, bytes take 10 bits each at this rate, both ways. A frame
    // crosses the line from the moment its first bytes are read; the reply starts when
    // the frame's last byte is in and is handed over whole when its own last byte is.
    int baudRate = 0;
    // Serial: each burst the device sends is held until the next multiple of this many
    // milliseconds on the device's clock (from startSerial()), as a USB serial adapter's
    // latency timer holds what it received. 0: sent as soon as it is due.
    int replyLatencyMs = 0;
    // TCP: the folder that stands for the device's "upgrade" share; the load dialogue
    // checks the command's sum and size against the image found there.
    QString shareDir;
    LoadFault loadFault = LoadFault::None;
    int progressReports = 4;       // reports sent before the end text
    int progressIntervalMs = 5;
    // When set, every other load dialogue (the first, the third, ...) without a load fault
    // of its own coalesces its last texts as LoadFault::Coalesce does, the way a busy
    // network joins small writes. On, so that every network test meets such a chunk.
    bool coalesceSometimes = true;
    // The network module: after its load command the device restarts and refuses
    // connections for this long.
    int moduleRestartMs = 300;
    // UDP discovery: answer a search datagram with this many bytes (0: do not answer).
    int discoveryAnswerBytes = 17;
    // Every frame received and every reply, as hex on standard error, headed
    // "device NAME" when the name is set (several devices in one process).
    bool frameLog = false;
    QString name;
};

// When the serial side saw a frame and answered it, in nanoseconds on the monotonic
// clock since startSerial(): what benchmarks need to tell the line's own time from what
// the host and the kernel add.
struct LineTiming {
    qint64 frameReadNs = 0;       // the frame's first bytes were read
    qint64 frameEndNs = 0;        // its last byte is in (paced: has crossed the line)
    qint64 replyDueNs = -1;       // the reply is due to be handed over (-1: no reply)
    qint64 replyWrittenNs = -1;   // it was written to the line
};

class Device
{
public:
    explicit Device(const Config &config = {});
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Serial side: opens a pseudo-terminal pair and serves the device half on it. Returns
    // the path of the terminal the engine opens (/dev/pts/N), empty on failure.
    QString startSerial();
    // The TCP and discovery sides live in one thread of the device, started by the first
    // startTcp() or startDiscovery(): it inherits the network namespace of that caller.
    // TCP side: listens on address:port (a loopback address). Returns false on failure.
    bool startTcp(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 8000);
    // Discovery: listens on address:30600 and answers search datagrams from there.
    bool startDiscovery(const QHostAddress &address, quint16 port = 30600);
    void stop();
    // The path startSerial() returned, empty when the serial side is not running (also
    // after a HangUp fault, which ends it for good; startSerial() opens a new line).
    QString serialPath() const;

    void addFault(const Fault &fault);
    void clearFaults();
    void setConfig(const Config &config);
    Config config() const;

    // What the device received: every complete frame, in order (serial and TCP).
    QList<Frame> frames() const;
    void clearFrames();
    // The image assembled from the block frames of the last serial load (a preparation
    // frame starts a new one; a block sent again replaces the earlier copy), and whether
    // its last block arrived. The device cannot tell padding from data: the last block's
    // trailing zero bytes are dropped, so an image that ends in zeros is checked with
    // imageMatches().
    QByteArray loadedImage() const;
    bool lastBlockSeen() const;
    // True when the last load's blocks are exactly `image` followed by zero padding up to
    // the block size (and the last block arrived): the check for images ending in zeros.
    bool imageMatches(const QByteArray &image) const;
    // Search datagrams (shorter than 17 bytes) the discovery side received, answered or
    // not. Longer datagrams are other devices' answers: never answered, not counted.
    int discoveryRequests() const;
    // The load commands received over TCP.
    QList<QByteArray> loadCommands() const;
    // What the device wrote in each load dialogue, one entry a write (a reader may get
    // several writes in one read on a busy machine).
    QList<QList<QByteArray>> loadWrites() const;
    // Waits (processing nothing of the caller's) until `n` frames have arrived.
    bool waitForFrames(int n, int timeoutMs) const;
    // Whether the TCP side accepts connections now (false during a module restart).
    bool tcpListening() const;
    // Every frame of the serial side since startSerial(), in order.
    QList<LineTiming> lineTimings() const;
    // With units: each unit's comings and goings since the last call, oldest first (the
    // simulator prints them), and the unit in place now.
    QList<UnitStatus> takeUnitChanges();
    UnitStatus currentUnit() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The simulator's own checksum rule, kept apart from the engine's on purpose.
// For a frame of length L = size + 1: 13 negated sum, 18 plain sum, longer ones negated
// in frameMode 1 and plain otherwise; 0 for lengths that carry no checksum.
unsigned char checksum(const QByteArray &frameWithoutChecksum, int frameMode);

// Reads a fault as the command line writes it: TARGET:KIND[:key=value]..., e.g.
// "block:status=1:count=4", "prepare:restart:count=1", "any:silence",
// "block:hangup:skip=5", "load:capitals". A "load:" spec sets `loadFault` and leaves
// `fault` untouched.
bool parseFault(const QString &spec, Fault *fault, LoadFault *loadFault, QString *error);
QString faultSpecHelp();

}  // namespace devsim
