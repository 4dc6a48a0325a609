/*
 * Finds the stable links that lead to a port and builds the text shown for it. The tool tip for a
 * QSerialPortInfo passes its node to serialByIdNames and hands the result to the plain-string
 * version.
 */
#include "portnames.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

namespace morvex {

const char serialByIdFolder[] = "/dev/serial/by-id";

QStringList serialByIdNames(const QString &systemLocation, const QString &folder)
{
    QStringList names;
    const QDir dir(folder);
    // The links themselves are wanted, not where they lead: QDir::System keeps the ones
    // that point at device nodes.
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    const QString target = QFileInfo(systemLocation).canonicalFilePath();
    // A node that is gone resolves to an empty path, and so does a dangling link; without this
    // return the two would match.
    if (target.isEmpty())
        return names;
    for (const QFileInfo &entry : entries) {
        // Both sides are fully resolved, so a link to ../../ttyUSB0 in /dev/serial/by-id matches
        // /dev/ttyUSB0. The link's own path is what gets listed.
        if (entry.isSymLink() && QFileInfo(entry.absoluteFilePath()).canonicalFilePath() == target)
            names << entry.absoluteFilePath();
    }
    return names;
}

QString portSystemLocation(const QString &name)
{
    return name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
}

QString portToolTip(const QString &description, const QString &manufacturer, const QStringList &byId)
{
    QStringList lines;
    lines << QStringLiteral("Description: %1").arg(description.isEmpty() ? QStringLiteral("unknown") : description);
    lines << QStringLiteral("Manufacturer: %1").arg(manufacturer.isEmpty() ? QStringLiteral("unknown") : manufacturer);
    if (byId.isEmpty())
        lines << QStringLiteral("No /dev/serial/by-id name");
    else
        lines << byId;
    return lines.join(QLatin1Char('\n'));
}

QString portToolTip(const QSerialPortInfo &info, const QString &folder)
{
    return portToolTip(info.description(), info.manufacturer(), serialByIdNames(info.systemLocation(), folder));
}

}  // namespace morvex
