/*
 * Carries a link over one QSerialPort: the name and rate are kept at construction, and the port is
 * opened only by openDevice().
 */
#include "seriallink.h"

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
    if (openSerialPort(port, portName, baudRate))
        return true;
    if (cause)
        *cause = serialOpenCause(port, portName);
    return false;
}

void SerialLink::closeDevice()
{
    port.close();
}

bool SerialLink::lineLost() const
{
    // A port can still count as open after its adapter was unplugged; ResourceError shows that.
    return !port.isOpen() || port.error() == QSerialPort::ResourceError;
}

}  // namespace morvex
