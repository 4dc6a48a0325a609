#pragma once
// The device's serial line. The only code that opens a serial port for device work
// (through openSerialPort, serialport.h).

#include "link.h"
#include "lowlatency.h"

#include <QSerialPort>

namespace morvex {

class SerialLink : public Link
{
public:
    // `port`: a listed name (ttyUSB0) or a device path (/dev/serial/by-id/..., /dev/pts/N).
    SerialLink(const QString &port, int baudRate);
    ~SerialLink() override;

    QString name() const override { return portName; }
    const char *channel() const override { return "serial"; }

protected:
    bool openDevice(Cause *cause) override;
    void closeDevice() override;
    QIODevice *device() const override { return &port; }
    bool lineLost() const override;
    qint64 writeAtOnce(const char *data, qint64 size, QString *why) override;
    // A reply is read straight from the line, past the port's buffer: a poll and one read
    // a reply, not the port's notification and two copies.
    bool waitReadable(int ms) override;
    qint64 readAtOnce(char *to, qint64 max) override;

private:
    const QString portName;
    const int baudRate;
    mutable QSerialPort port;
    LowLatencyState latency;  // the driver's flags before the port was opened
    bool hungUp = false;      // a write or a read found the line gone
    short lastEvents = 0;     // what the last wait saw on the line
    int emptyReads = 0;       // reads in a row that found nothing after a wait said there was
};

}  // namespace morvex
