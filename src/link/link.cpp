/*
 * Moves bytes over a device line, reporting transfers to the wire log, and transfers, openings and
 * closings to an observer. The public calls keep the opened flag and leave the line itself to a
 * subclass through its virtual methods. A caller opens the link, sends, lets waitForBytes say that
 * something came, then takes it. Taking empties the device's buffer before reading the line
 * directly, so bytes stay in order.
 */
#include "link.h"

#include "stoprequest.h"
#include "wirelog.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QElapsedTimer>
#include <QIODevice>
#include <QSerialPort>
#include <QThread>

#include <algorithm>
#include <cstring>

namespace morvex {

// Nothing is closed here: the subclass that implements closeDevice is already destroyed by now, so
// one that owns its device calls close() in its own destructor.
Link::~Link() = default;

void Link::notify(const char *ev, const QByteArray &bytes, LinkClock::time_point at)
{
    if (linkObserver)
        linkObserver->linkEvent(ev, channel(), bytes, at);
}

bool Link::open(Cause *cause)
{
    if (opened)
        return true;
    if (!openDevice(cause))
        return false;
    opened = true;
    notify("open");
    return true;
}

void Link::close()
{
    if (!opened)
        return;
    closeDevice();
    opened = false;
    notify("close");
}

bool Link::reopen(int pauseMs, Cause *cause)
{
    return reopen(pauseMs, cause, 1, {});
}

bool Link::reopen(int pauseMs, Cause *cause, int ticks, const std::function<void(int)> &tick)
{
    if (opened)
        closeDevice();
    // No close event goes out yet: the observer hears one "reopen" on success or one "close" on
    // failure.
    opened = false;
    bool paused = true;
    ticks = std::max(ticks, 1);
    // Each part is the difference of two rounded running totals: 1000 ms in 3 ticks gives 333,
    // then 666 - 333 = 333, then 1000 - 666 = 334. A stop during one part ends the loop before the
    // next tick.
    for (int left = ticks; left > 0 && paused; --left) {
        if (tick)
            tick(left);
        // The parts add up to the whole pause, whatever the rounding.
        const int part = pauseMs * (ticks - left + 1) / ticks - pauseMs * (ticks - left) / ticks;
        if (stop)
            paused = stop->sleep(part);
        else
            QThread::msleep(static_cast<unsigned long>(std::max(part, 0)));
    }
    if (!paused) {
        if (cause)
            *cause = Cause::of(Cause::Why::Stopped, QStringLiteral("the device's restart"));
        notify("close");
        return false;
    }
    if (!openDevice(cause)) {
        notify("close");
        return false;
    }
    opened = true;
    notify("reopen");
    return true;
}

void Link::noteBytes(const char *ev, const char *bytes, qint64 size, LinkClock::time_point at)
{
    const bool logged = wire::enabled();
    if (!logged && !linkObserver)
        return;
    const QByteArray copy(bytes, int(size));
    if (logged) {
        if (std::strcmp(ev, "sent") == 0)
            wire::sent(wireName(), copy);
        else
            wire::received(wireName(), copy);
    }
    notify(ev, copy, at);
}

bool Link::send(const QByteArray &bytes, int writeMs, Cause *cause)
{
    return send(bytes.constData(), bytes.size(), writeMs, cause);
}

bool Link::send(const char *bytes, qint64 size, int writeMs, Cause *cause)
{
    // The moment the frame goes, taken before anything else is done with it.
    noteBytes("sent", bytes, size, LinkClock::now());
    QIODevice *d = device();
    const auto failed = [&](const QString &why) {
        if (cause)
            *cause = Cause::of(lineLost() ? Cause::Why::LineClosed : Cause::Why::WriteFailed, {}, why);
        return false;
    };
    if (!opened)
        return failed(d->errorString());
    // Most frames go in one write to a line that has room: waiting to be told it has room
    // first would cost a wake-up on every block.
    QString why;
    const qint64 done = writeAtOnce(bytes, size, &why);
    if (done < 0)
        return failed(why);
    if (done == size)
        return true;
    // If the line took 1000 of 1024 bytes, the last 24 go into the device's queue; a link without
    // a direct write queues the whole frame.
    const qint64 rest = size - done;
    if (d->write(bytes + done, rest) != rest)
        return failed(d->errorString());
    // A serial port's bytes leave while this waits; a socket's go out with the event loop
    // that this thread does not run, so the wait is what sends them.
    QElapsedTimer clock;
    clock.start();
    while (d->bytesToWrite() > 0) {
        if (stop && stop->requested()) {
            if (cause)
                *cause = Cause::of(Cause::Why::Stopped);
            return false;
        }
        // writeMs covers the whole wait, not each slice. Running out of it, or losing the line,
        // only ends the waiting: true means the bytes were handed over, not that they left.
        const int left = int(writeMs - clock.elapsed());
        if (left <= 0 || lineLost())
            break;
        d->waitForBytesWritten(std::min(left, StopRequest::sliceMs));
    }
    return true;
}

Link::Wait Link::waitForBytes(int ms)
{
    QIODevice *d = device();
    // Bytes already buffered are reported even when a stop was requested or the line is gone.
    if (d->bytesAvailable() > 0)
        return Wait::Bytes;
    QElapsedTimer clock;
    clock.start();
    // Counts slices that ended more than 5 ms early with nothing to read: in a 100 ms slice a
    // return after 20 ms counts, one after 96 ms does not, and a slice of 5 ms or less never does.
    // Three in one call, not necessarily in a row, mean a closed line.
    int earlyEnds = 0;
    for (;;) {
        if (stop && stop->requested())
            return Wait::Stopped;
        if (!opened || lineLost())
            return d->bytesAvailable() > 0 ? Wait::Bytes : Wait::Closed;
        const qint64 left = ms - clock.elapsed();
        if (left <= 0)
            return Wait::TimedOut;
        const int slice = int(std::min<qint64>(left, StopRequest::sliceMs));
        QElapsedTimer sliceClock;
        sliceClock.start();
        if (waitReadable(slice) || d->bytesAvailable() > 0)
            return Wait::Bytes;
        // A wait that ends early with nothing to read: the line is gone, whatever its
        // error says (a hung-up pseudo-terminal reports no error at all).
        if (sliceClock.elapsed() + 5 < slice && d->bytesAvailable() == 0 && ++earlyEnds >= 3)
            return Wait::Closed;
    }
}

bool Link::waitReadable(int ms)
{
    return device()->waitForReadyRead(ms);
}

QByteArray Link::take(qint64 max)
{
    QByteArray bytes = max < 0 ? device()->readAll() : device()->read(max);
    // Then what the line itself holds, where the link reads it straight (a serial port).
    char more[4096];
    while (max < 0 || bytes.size() < max) {
        const qint64 room = max < 0 ? qint64(sizeof more) : std::min<qint64>(sizeof more, max - bytes.size());
        const qint64 n = readAtOnce(more, room);
        if (n <= 0)
            break;
        bytes.append(more, int(n));
        // A read shorter than the room offered means the line is empty for now, so another call is
        // saved; a full one may have left bytes behind.
        if (n < room)
            break;
    }
    if (!bytes.isEmpty())
        noteBytes("received", bytes.constData(), bytes.size(), LinkClock::now());
    return bytes;
}

qint64 Link::take(char *to, qint64 max)
{
    QIODevice *d = device();
    qint64 n = 0;
    if (max > 0 && d->bytesAvailable() > 0)
        n = std::max<qint64>(d->read(to, max), 0);
    // Unlike the other take, this reads the line just once, so fewer than max bytes may come; a
    // caller that needs more waits and calls again.
    if (n < max)
        n += std::max<qint64>(readAtOnce(to + n, max - n), 0);
    if (n > 0)
        noteBytes("received", to, n, LinkClock::now());
    return n;
}

void Link::dropTaken()
{
    QIODevice *d = device();
    if (d->bytesAvailable() <= 0)
        return;
    const QByteArray bytes = d->readAll();
    if (!bytes.isEmpty())
        noteBytes("received", bytes.constData(), bytes.size(), LinkClock::now());
}

BorrowedLink::BorrowedLink(QIODevice *device, const char *channel)
    : dev(device), channelName(channel)
{
    // openDevice just returns true here, so this only sets the opened flag that send and
    // waitForBytes check. No observer can be set yet, so nobody hears the open event.
    open(nullptr);
}

BorrowedLink::~BorrowedLink() = default;

QString BorrowedLink::name() const
{
    if (auto *port = qobject_cast<QSerialPort *>(dev))
        return port->portName();
    if (auto *socket = qobject_cast<QAbstractSocket *>(dev))
        return socket->peerAddress().toString();
    return QString::fromLatin1(channelName);
}

bool BorrowedLink::lineLost() const
{
    if (auto *port = qobject_cast<QSerialPort *>(dev))
        return port->error() == QSerialPort::ResourceError || !port->isOpen();
    if (auto *socket = qobject_cast<QAbstractSocket *>(dev))
        return socket->state() != QAbstractSocket::ConnectedState;
    return !dev->isOpen();
}

}  // namespace morvex
