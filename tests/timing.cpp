/*
 * Measures the gap between two sender stamps and reads such stamps back from a recording that
 * holds one JSON object per line. readRecording yields the events in file order, sentFrames
 * narrows them to writes, and their atMs values are the kind of input shortfall takes.
 */
#include "timing.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

namespace timing {

QString shortfall(qint64 earlierMs, qint64 laterMs, double leastMs, const QString &what)
{
    const qint64 gap = laterMs - earlierMs;
    // The fraction goes before the allowance: a leastMs of 100.7 passes from a gap of 98 ms.
    if (gap >= qint64(std::floor(leastMs)) - roundingMs)
        return {};
    return QStringLiteral("%1: %2 ms after the one before, expected at least %3 ms (stamped by the sender)")
        .arg(what)
        .arg(gap)
        .arg(leastMs);
}

QList<LinkEvent> readRecording(const QString &path)
{
    QList<LinkEvent> out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    while (!file.atEnd()) {
        const QJsonObject o = QJsonDocument::fromJson(file.readLine()).object();
        // A line that does not parse gives an empty object, so it is skipped here as well.
        if (!o.contains(QLatin1String("ev")) || !o.contains(QLatin1String("t_ms")))
            continue;
        LinkEvent e;
        e.ev = o.value(QLatin1String("ev")).toString();
        e.bytes = QByteArray::fromHex(o.value(QLatin1String("hex")).toString().toLatin1());
        e.atMs = qint64(o.value(QLatin1String("t_ms")).toDouble());
        out << e;
    }
    return out;
}

QList<LinkEvent> sentFrames(const QList<LinkEvent> &events)
{
    QList<LinkEvent> out;
    for (const LinkEvent &e : events)
        if (e.ev == QLatin1String("sent"))
            out << e;
    return out;
}

}  // namespace timing
