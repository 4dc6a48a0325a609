/*
 * Picks, sets up and opens the serial port. openSerialPort() selects the device, and
 * reopenSerialPort() relies on that choice, so it must come after it on the same port object.
 */
#include "serialport.h"

#include <QDebug>
#include <QFile>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>

#include <sys/stat.h>

namespace morvex {

static bool isCharacterDevice(const QString &name)
{
    if (!name.startsWith(QLatin1Char('/')))
        return false;
    struct stat st {};
    // stat follows links, so a /dev/serial/by-id link counts when it leads to a character device.
    return ::stat(QFile::encodeName(name).constData(), &st) == 0 && S_ISCHR(st.st_mode);
}

static void configure(QSerialPort &port, int baudRate)
{
    port.setBaudRate(baudRate, QSerialPort::AllDirections);
    port.setDataBits(QSerialPort::Data8);
}

bool openSerialPort(QSerialPort &port, const QString &name, int baudRate)
{
    if (isCharacterDevice(name))
        port.setPortName(name);
    else
        port.setPort(QSerialPortInfo(name));
    // Settings made before open() are the ones it applies; the second call sets them on the open
    // device.
    configure(port, baudRate);
    const bool ok = port.open(QIODevice::ReadWrite);
    if (ok)
        configure(port, baudRate);
    else
        qDebug().noquote() << "serial open failed:" << name << serialOpenDetail(port);
    return ok;
}

bool reopenSerialPort(QSerialPort &port, int baudRate, int pauseMs)
{
    port.close();
    QThread::msleep(static_cast<unsigned long>(pauseMs));
    const bool ok = port.open(QIODevice::ReadWrite);
    if (ok)
        configure(port, baudRate);
    return ok;
}

QString serialOpenDetail(const QSerialPort &port)
{
    QString detail = port.errorString();
    // QSerialPort also gives this error for a port that another process holds, so the group is
    // only a possible cause.
    if (port.error() == QSerialPort::PermissionError)
        detail += QStringLiteral(" (is the user in the dialout group?)");
    return detail;
}

}  // namespace morvex
