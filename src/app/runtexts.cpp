/*
 * Turns numbers and an event's image position into short display strings; whole-number division
 * cuts sizes down instead of rounding them.
 */
#include "runtexts.h"

#include <QFileInfo>

namespace morvex {

QString sizeText(qint64 bytes)
{
    if (bytes < 0)
        return QString();
    // The next unit takes over only from ten of it: 10239 stays "10239 B", 10240 becomes "10 KiB".
    if (bytes < 10 * 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 10 * 1024 * 1024)
        return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
}

QString speedText(double bytesPerSecond)
{
    if (bytesPerSecond >= 1024.0 * 1024.0)
        return QStringLiteral("%1 MiB/s").arg(bytesPerSecond / (1024.0 * 1024.0), 0, 'f', 1);
    return QStringLiteral("%1 KiB/s").arg(bytesPerSecond / 1024.0, 0, 'f', 1);
}

QString durationText(qint64 seconds)
{
    // Minutes are not carried into hours: 3725 seconds give "62:05".
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString imagePlace(const RunEvent &e)
{
    return QStringLiteral("%1 (%2/%3)").arg(QFileInfo(e.file).fileName()).arg(e.image + 1).arg(e.imageCount);
}

}  // namespace morvex
