#pragma once
// How a serial port is told apart from its neighbours: besides its kernel name (ttyUSB0,
// which follows the plugging order) the adapter's description, maker and the stable
// links udev makes for it in /dev/serial/by-id. Shared by the window's port list and
// `morvex-cli ports`.

#include <QString>
#include <QStringList>

class QSerialPortInfo;

namespace morvex {

extern const char serialByIdFolder[];  // "/dev/serial/by-id"

// The links in `folder` that lead to the device node `systemLocation`, as full paths,
// sorted. Empty when there are none or the folder does not exist (no USB adapter plugged).
QStringList serialByIdNames(const QString &systemLocation, const QString &folder = QString::fromLatin1(serialByIdFolder));

// The device node of a port given by name (ttyUSB0) or path (/dev/pts/3, a by-id link).
QString portSystemLocation(const QString &name);

// The text a person reads to recognise a port: description, manufacturer, by-id names.
QString portToolTip(const QString &description, const QString &manufacturer, const QStringList &byId);
QString portToolTip(const QSerialPortInfo &info, const QString &folder = QString::fromLatin1(serialByIdFolder));

}  // namespace morvex
