#pragma once
// The one place that selects, configures and opens a serial port (the serial link,
// seriallink.h, calls it).

#include "cause.h"

#include <QString>

class QSerialPort;

namespace morvex {

// Selects the port by the name the system lists (ttyUSB0), or, on Linux, by an absolute
// path to a character device (/dev/serial/by-id/..., /dev/pts/N); sets the baud rate for
// both directions and 8 data bits (no parity, one stop bit, no flow control stay as the
// defaults), and opens it for reading and writing. A name that is neither leaves the port
// without a device, and the open fails. Returns whether the port is open.
bool openSerialPort(QSerialPort &port, const QString &name, int baudRate);

// Why the port `name` did not open: missing, not ours to open (with the group to join),
// held by another program, or the system's own words.
Cause serialOpenCause(const QSerialPort &port, const QString &name);

}  // namespace morvex
