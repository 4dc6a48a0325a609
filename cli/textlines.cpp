#include "textlines.h"

#include "devicequeue.h"

#include <QFileInfo>

namespace cli {

QString deviceLabel(const QString &device)
{
    return device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
}

QString imagePlace(const morvex::RunEvent &e)
{
    return e.imageCount > 1 ? QStringLiteral("%1/%2").arg(e.image + 1).arg(e.imageCount) : QString();
}

QString portLine(const QString &name, const QString &description, const QStringList &byId)
{
    QString text = name;
    if (!description.isEmpty())
        text += QStringLiteral("\t") + description;
    for (const QString &id : byId)
        text += QStringLiteral("\t") + id;
    return text;
}

QString progressText(const morvex::RunEvent &e)
{
    const int percent = e.total > 0 ? int(qBound<qint64>(0, e.value * 100 / e.total, 100)) : 0;
    return QStringLiteral("progress %1% (%2/%3 bytes)").arg(percent).arg(e.bytes).arg(e.size);
}

QStringList resultsTable(const morvex::DeviceQueue &queue, const QStringList &stoppedAt)
{
    using R = morvex::ImageResult;
    const auto row = [](const QString &device, const QString &images, const QString &result, const QString &time,
                        const QString &version, const QString &at) {
        return QStringLiteral("%1 %2 %3 %4 %5 %6")
            .arg(device, -24)
            .arg(images, -8)
            .arg(result, -12)
            .arg(time, -9)
            .arg(version, -16)
            .arg(at)
            .trimmed();
    };
    QStringList lines{row(QStringLiteral("device"), QStringLiteral("images"), QStringLiteral("result"),
                          QStringLiteral("time"), QStringLiteral("version"), QStringLiteral("stopped at"))};
    const QList<morvex::DeviceSpec> &devices = queue.plan().devices;
    for (int d = 0; d < devices.size(); ++d) {
        int loaded = 0;
        R worst = R::Success;
        for (const R r : queue.results(d)) {
            if (r == R::Success)
                ++loaded;
            if (r != R::Success && worst == R::Success)
                worst = r;
        }
        const QString count = QStringLiteral("%1/%2").arg(loaded).arg(queue.plan().images.size());
        const QString at = d < stoppedAt.size() ? stoppedAt.at(d) : QString();
        const QString time = QStringLiteral("%1 s").arg(queue.elapsedMs(d) / 1000.0, 0, 'f', 1);
        const QString version = queue.lastVersion(d).isEmpty() ? QStringLiteral("-")
                                                               : QStringLiteral("MCU: ") + queue.lastVersion(d);
        lines << row(devices.at(d).name, count, QLatin1String(morvex::resultName(worst)), time, version, at);
    }
    return lines;
}

}  // namespace cli
