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

namespace morvex {

Link::~Link() = default;

void Link::notify(const char *ev, const QByteArray &bytes)
{
    if (linkObserver)
        linkObserver->linkEvent(ev, channel(), bytes);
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
    opened = false;
    bool paused = true;
    ticks = std::max(ticks, 1);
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

bool Link::send(const QByteArray &bytes, int writeMs, Cause *cause)
{
    wire::sent(wireName(), bytes);
    notify("sent", bytes);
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
    const qint64 done = writeAtOnce(bytes.constData(), bytes.size(), &why);
    if (done < 0)
        return failed(why);
    if (done == bytes.size())
        return true;
    const qint64 rest = bytes.size() - done;
    if (d->write(bytes.constData() + done, rest) != rest)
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
    if (d->bytesAvailable() > 0)
        return Wait::Bytes;
    QElapsedTimer clock;
    clock.start();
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
        if (d->waitForReadyRead(slice) || d->bytesAvailable() > 0)
            return Wait::Bytes;
        // A wait that ends early with nothing to read: the line is gone, whatever its
        // error says (a hung-up pseudo-terminal reports no error at all).
        if (sliceClock.elapsed() + 5 < slice && d->bytesAvailable() == 0 && ++earlyEnds >= 3)
            return Wait::Closed;
    }
}

QByteArray Link::take(qint64 max)
{
    const QByteArray bytes = max < 0 ? device()->readAll() : device()->read(max);
    if (!bytes.isEmpty()) {
        wire::received(wireName(), bytes);
        notify("received", bytes);
    }
    return bytes;
}

BorrowedLink::BorrowedLink(QIODevice *device, const char *channel)
    : dev(device), channelName(channel)
{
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
