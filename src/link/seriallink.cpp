#include "seriallink.h"

#include "lowlatency.h"
#include "serialport.h"

#include <QDebug>

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace morvex {

SerialLink::SerialLink(const QString &name, int rate)
    : portName(name), baudRate(rate)
{
}

SerialLink::~SerialLink()
{
    close();
}

namespace {
// The adapter was pulled, or the other end of a pseudo-terminal closed.
bool lineGone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}
}  // namespace

bool SerialLink::openDevice(Cause *cause)
{
    hungUp = false;
    lastEvents = 0;
    emptyReads = 0;
    if (openSerialPort(port, portName, baudRate)) {
        // A USB adapter would otherwise hold each short reply up to 16 ms, once per block.
        requestLowLatency(int(port.handle()), &latency);
        // Whatever waits in the line is from before this run: an earlier run that was
        // stopped may have left the device's late reply there, which would otherwise be
        // read as the answer to the first command.
        port.clear(QSerialPort::Input);
        return true;
    }
    if (cause)
        *cause = serialOpenCause(port, portName);
    return false;
}

void SerialLink::closeDevice()
{
    if (port.isOpen())
        restoreLatency(int(port.handle()), latency);
    latency = {};
    port.close();
}

bool SerialLink::lineLost() const
{
    return hungUp || !port.isOpen() || port.error() == QSerialPort::ResourceError;
}

qint64 SerialLink::writeAtOnce(const char *data, qint64 size, QString *why)
{
    // Bytes the port still queues go first; the port is non-blocking, so a full line
    // takes part or nothing and the port's own queue sends the rest.
    if (!port.isOpen() || port.bytesToWrite() > 0)
        return 0;
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::write(int(port.handle()), data + done, std::size_t(size - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        const int e = n < 0 ? errno : EIO;
        hungUp = lineGone(e);
        if (why)
            *why = qt_error_string(e);
        return -1;
    }
    return done;
}

bool SerialLink::waitReadable(int ms)
{
    if (!port.isOpen())
        return false;
    // Bytes the port still queues for the line go out while it waits: its own wait does that.
    if (port.bytesToWrite() > 0)
        return port.waitForReadyRead(ms);
    pollfd p{int(port.handle()), POLLIN, 0};
    const int n = ::poll(&p, 1, ms);
    lastEvents = n > 0 ? p.revents : 0;
    // Bytes, or the line went away: the read that follows tells which.
    return n > 0;
}

qint64 SerialLink::readAtOnce(char *to, qint64 max)
{
    if (!port.isOpen() || hungUp || max <= 0)
        return 0;
    for (;;) {
        const ssize_t n = ::read(int(port.handle()), to, std::size_t(max));
        if (n > 0) {
            emptyReads = 0;
            lastEvents = 0;
            return n;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && !(errno == EAGAIN || errno == EWOULDBLOCK)) {
            hungUp = lineGone(errno);
            if (!hungUp)
                qDebug().noquote() << "serial read failed:" << portName << qt_error_string(errno);
        }
        // The port reads without waiting, so nothing to read is an empty read. After a
        // wait that saw the line hung up, or three waits in a row that said there were
        // bytes, the line is gone.
        if (lastEvents & (POLLHUP | POLLERR | POLLNVAL))
            hungUp = true;
        else if (lastEvents && ++emptyReads >= 3)
            hungUp = true;
        lastEvents = 0;
        return 0;
    }
}

}  // namespace morvex
