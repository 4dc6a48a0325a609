#pragma once
// The seam between a procedure and the device's line. A procedure opens, closes and
// reopens the line and moves bytes only through a Link; the serial port and the TCP
// connection to port 8000 are its two implementations (seriallink.h, tcplink.h). Every
// byte passes here, so this is where the wire log writes and a recording listens, and
// where every wait looks at the run's stop request.

#include "cause.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <functional>

class QIODevice;

namespace morvex {

class StopRequest;

// The link's clock: monotonic, the same one QElapsedTimer reads.
using LinkClock = std::chrono::steady_clock;

// Hears every event of a link, in order: a session recording (sessionrecord.h).
class LinkObserver
{
public:
    virtual ~LinkObserver() = default;
    // ev: "open", "reopen", "close", "sent", "received"; bytes only for the last two.
    // `at` is when the link did it, taken by the link itself: for "sent" just before the
    // first byte is written, so that the time between two frames is the time the program
    // let pass between them, whenever anyone else gets to see them.
    virtual void linkEvent(const char *ev, const char *channel, const QByteArray &bytes, LinkClock::time_point at) = 0;
};

class Link
{
public:
    virtual ~Link();

    // The device's name as the user gave it: the port ("ttyUSB0", "/dev/serial/by-id/...")
    // or the address; the wire log and the recordings use it.
    virtual QString name() const = 0;
    // "serial" or "tcp".
    virtual const char *channel() const = 0;
    // How the wire log names the device: its name, and the port for a connection.
    virtual QString wireName() const { return name(); }

    bool open(Cause *cause);
    // Open, and the line has not gone away since.
    bool isUsable() const { return opened && !lineLost(); }
    void close();
    // The device restarts: the line is closed, left alone for pauseMs (already scaled),
    // and opened again. False when it does not open again or a stop was requested.
    bool reopen(int pauseMs, Cause *cause);
    // The same, the pause cut into `ticks` equal parts with `tick(left)` before each
    // (left = ticks, ticks - 1, ... 1): a countdown of the device's restart.
    bool reopen(int pauseMs, Cause *cause, int ticks, const std::function<void(int)> &tick);

    // Writes all of `bytes` and waits until they left (up to writeMs, already scaled). A
    // line that takes the bytes at once is not waited on at all.
    bool send(const QByteArray &bytes, int writeMs, Cause *cause);
    bool send(const char *bytes, qint64 size, int writeMs, Cause *cause);

    enum class Wait { Bytes, TimedOut, Closed, Stopped };
    // Waits up to `ms` (already scaled) for bytes not yet taken; returns at once when
    // some wait already.
    Wait waitForBytes(int ms);
    // Takes up to `max` received bytes (all with max < 0).
    QByteArray take(qint64 max = -1);
    // The same into the caller's buffer, up to `max` bytes: the number taken (0: none).
    qint64 take(char *to, qint64 max);
    // Drops what the host has already read from the line and nobody took (a reply that
    // came with more bytes than it needed); what still waits in the line stays there.
    void dropTaken();

    void setObserver(LinkObserver *o) { linkObserver = o; }
    LinkObserver *observer() const { return linkObserver; }
    void setStopRequest(const StopRequest *s) { stop = s; }
    const StopRequest *stopRequest() const { return stop; }

protected:
    virtual bool openDevice(Cause *cause) = 0;
    virtual void closeDevice() = 0;
    virtual QIODevice *device() const = 0;
    // The line went away (the adapter was pulled, the peer closed the connection).
    virtual bool lineLost() const = 0;
    // Writes what the line takes now, straight to it and without waiting, when nothing
    // is queued before it: the bytes written (0: none, the rest goes through device()),
    // or -1 when the line refused them, with the system's words in `why`.
    virtual qint64 writeAtOnce(const char *, qint64, QString *) { return 0; }
    // Waits up to `ms` for the line to have bytes, or to have gone: true when a read
    // would not wait. By default the device's own wait, which reads them into its buffer.
    virtual bool waitReadable(int ms);
    // Reads what the line holds now, beyond what device() has read into its buffer,
    // straight into `to` (up to `max` bytes) and without waiting: the bytes read (0:
    // none, or the line went away and lineLost() says so).
    virtual qint64 readAtOnce(char *, qint64) { return 0; }

private:
    void notify(const char *ev, const QByteArray &bytes = {}, LinkClock::time_point at = LinkClock::now());
    // The wire log and the recording of bytes that went or came, when either listens.
    void noteBytes(const char *ev, const char *bytes, qint64 size, LinkClock::time_point at);

    LinkObserver *linkObserver = nullptr;
    const StopRequest *stop = nullptr;
    bool opened = false;
};

// A link over a device someone else opened and will close: the public frame helpers of
// the worker take a QIODevice, and this lets them use the same exchange.
class BorrowedLink : public Link
{
public:
    BorrowedLink(QIODevice *device, const char *channel);
    ~BorrowedLink() override;
    QString name() const override;
    const char *channel() const override { return channelName; }

protected:
    bool openDevice(Cause *) override { return true; }
    void closeDevice() override {}
    QIODevice *device() const override { return dev; }
    bool lineLost() const override;

private:
    QIODevice *dev;
    const char *channelName;
};

}  // namespace morvex
