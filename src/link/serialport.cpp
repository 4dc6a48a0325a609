#include "serialport.h"

#include <QDebug>
#include <QFile>
#include <QSerialPort>
#include <QSerialPortInfo>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvex {

namespace {

bool isCharacterDevice(const QString &name)
{
    if (!name.startsWith(QLatin1Char('/')))
        return false;
    struct stat st {};
    return ::stat(QFile::encodeName(name).constData(), &st) == 0 && S_ISCHR(st.st_mode);
}

void configure(QSerialPort &port, int baudRate)
{
    port.setBaudRate(baudRate, QSerialPort::AllDirections);
    port.setDataBits(QSerialPort::Data8);
}

// The group that may open the port (dialout on Debian), from the device node itself.
QString owningGroup(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("dialout");
    const group *g = ::getgrgid(st.st_gid);
    return g ? QString::fromLocal8Bit(g->gr_name) : QString::number(st.st_gid);
}

}  // namespace

bool openSerialPort(QSerialPort &port, const QString &name, int baudRate)
{
    if (isCharacterDevice(name))
        port.setPortName(name);
    else
        port.setPort(QSerialPortInfo(name));
    configure(port, baudRate);
    const bool ok = port.open(QIODevice::ReadWrite);
    if (ok)
        configure(port, baudRate);
    else
        qDebug().noquote() << "serial open failed:" << name << port.errorString();
    return ok;
}

Cause serialOpenCause(const QSerialPort &port, const QString &name)
{
    const QString path = name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
    const QByteArray local = QFile::encodeName(path);
    // A folder or a file named by mistake: the driver's own words would say "no such file"
    // or "in use", neither of which is so.
    struct stat st {};
    if (::stat(local.constData(), &st) == 0 && !S_ISCHR(st.st_mode))
        return Cause::of(Cause::Why::NotFound, name,
                         S_ISDIR(st.st_mode) ? QStringLiteral("a folder, not a serial port")
                                             : QStringLiteral("not a serial port (not a character device)"));
    if (port.error() == QSerialPort::DeviceNotFoundError || ::access(local.constData(), F_OK) != 0)
        return Cause::of(Cause::Why::NotFound, name, port.errorString());
    if (port.error() == QSerialPort::PermissionError) {
        // The node is there but would not open. Not ours to open: the user lacks the
        // group; ours to open but refused all the same: another program holds it.
        if (::access(local.constData(), R_OK | W_OK) != 0) {
            const QString group = owningGroup(path);
            return Cause::of(Cause::Why::PermissionDenied, name,
                             QStringLiteral("add the user to the group that owns the port (%1): "
                                            "sudo usermod -aG %1 USER, then log in again").arg(group));
        }
        return Cause::of(Cause::Why::PortBusy, name, port.errorString());
    }
    return Cause::of(Cause::Why::OpenFailed, name, port.errorString());
}

}  // namespace morvex
