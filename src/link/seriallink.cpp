#include "seriallink.h"

#include "lowlatency.h"
#include "serialport.h"

#include <cerrno>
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

bool SerialLink::openDevice(Cause *cause)
{
    hungUp = false;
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
        // The adapter was pulled, or the other end of a pseudo-terminal closed.
        hungUp = e == EIO || e == ENXIO || e == ENODEV || e == EBADF;
        if (why)
            *why = qt_error_string(e);
        return -1;
    }
    return done;
}

}  // namespace morvex
