#include "seriallink.h"

#include "lowlatency.h"
#include "serialport.h"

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
    if (openSerialPort(port, portName, baudRate)) {
        // A USB adapter would otherwise hold each short reply up to 16 ms, once per block.
        requestLowLatency(int(port.handle()), &latency);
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
    return !port.isOpen() || port.error() == QSerialPort::ResourceError;
}

}  // namespace morvex
