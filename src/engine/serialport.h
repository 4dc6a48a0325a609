#pragma once
// The one place that selects, configures and opens a serial port for every user.

#include <QString>

class QSerialPort;

namespace morvex {

// Selects the port by the name the system lists (ttyUSB0), or, on Linux, by an absolute
// path to a character device (/dev/serial/by-id/..., /dev/pts/N); sets the baud rate for
// both directions and 8 data bits (no parity, one stop bit, no flow control stay as the
// defaults), and opens it for reading and writing. A name that is neither leaves the port
// without a device, and the open fails. Returns whether the port is open.
bool openSerialPort(QSerialPort &port, const QString &name, int baudRate);

// The device's restart: closes the port, waits pauseMs, opens it again with the same
// settings. Returns whether it is open again.
bool reopenSerialPort(QSerialPort &port, int baudRate, int pauseMs);

// Technical detail of the last failure, for the debug log and the command line only.
QString serialOpenDetail(const QSerialPort &port);

}  // namespace morvex
