/*
 * Turns run events into the fixed pieces of text that the presenters print: short labels, a
 * progress line and the closing results table. The functions keep no state and write nothing; each
 * returns strings for its caller to print. The table first gathers every device's cells in all
 * their forms, then lays them out again with shorter forms until the widest line fits.
 */
#include "textlines.h"

#include <QFileInfo>
#include <QVector>

#include <algorithm>
#include <utility>

namespace cli {

QString deviceLabel(const QString &device)
{
    // Only the leading "/dev/" goes, so "/dev/serial/by-id/x" becomes "serial/by-id/x"; a network
    // address comes back as it is.
    return device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
}

QString imagePlace(const morvex::RunEvent &e)
{
    // `image` counts from 0: image 1 of 3 gives "2/3".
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
    const morvex::BarPosition bar = morvex::barPosition(e);
    // Rounded down and held to 0..100; a total of 0 gives 0 instead of a division by zero. The
    // percent follows the bar's position, not bytes over size, so the two can differ.
    const int percent = bar.total > 0 ? int(qBound<qint64>(0, bar.value * 100 / bar.total, 100)) : 0;
    return QStringLiteral("progress %1% (%2/%3 bytes)").arg(percent).arg(e.bytes).arg(e.size);
}

QString givenUnit(const morvex::RunEvent &e)
{
    // A unit of another kind counts as not given.
    return e.unitKind == QLatin1String("unit_id") ? e.unit : QString();
}

QStringList resultsTable(const morvex::RunEvent &runDone, const QStringList &stoppedAt, int columns)
{
    const std::vector<morvex::RunEvent> &devices = runDone.deviceEnds;
    // Each row's cells; the device and the version in their full and their shorter forms.
    struct Row {
        QStringList device;  // the longest first
        QString unit, images, result, time;
        QStringList version;
        QString at;
    };
    QVector<Row> rows;
    bool anyUnit = false;
    for (int d = 0; d < int(devices.size()); ++d) {
        const morvex::RunEvent &end = devices.at(size_t(d));
        Row row;
        const QString name = end.deviceName;
        row.device << name << deviceLabel(name) << QFileInfo(name).fileName();
        // Forms that come out alike are merged: "/dev/ttyUSB0" keeps two, an address one.
        row.device.removeDuplicates();
        row.device.removeAll(QString());
        if (row.device.isEmpty())
            row.device << name;
        row.unit = givenUnit(end);
        // One device with a unit id is enough to give every row the column, so this must be
        // settled before the first render.
        anyUnit = anyUnit || !row.unit.isEmpty();
        row.images = QStringLiteral("%1/%2").arg(end.imagesLoaded).arg(end.imageCount);
        row.result = QLatin1String(morvex::resultName(end.result));
        row.time = QStringLiteral("%1 s").arg(end.elapsedMs / 1000.0, 0, 'f', 1);
        const QString version = end.versionAfter;
        if (version.isEmpty())
            row.version << QStringLiteral("-");
        else
            row.version << QStringLiteral("MCU: ") + version << version;
        // Matched by position, so `stoppedAt` must follow the order of `deviceEnds`; a shorter
        // list leaves the cell empty.
        row.at = d < stoppedAt.size() ? stoppedAt.at(d) : QString();
        rows << row;
    }
    // deviceForm, versionForm: how far each column is shortened (0: full).
    const auto render = [&](int deviceForm, int versionForm) {
        QStringList head{QStringLiteral("device")};
        if (anyUnit)
            head << QStringLiteral("unit");
        head << QStringLiteral("images") << QStringLiteral("result") << QStringLiteral("time")
             << QStringLiteral("version") << QStringLiteral("stopped at");
        QVector<QStringList> cells{head};
        for (const Row &row : qAsConst(rows)) {
            // A device with fewer forms stays at its shortest.
            QStringList c{row.device.value(std::min(deviceForm, int(row.device.size()) - 1))};
            if (anyUnit)
                c << (row.unit.isEmpty() ? QStringLiteral("-") : row.unit);
            c << row.images << row.result << row.time
              << row.version.value(std::min(versionForm, int(row.version.size()) - 1)) << row.at;
            cells << c;
        }
        QVector<int> width(head.size(), 0);
        for (const QStringList &c : qAsConst(cells))
            for (int i = 0; i < c.size(); ++i)
                width[i] = std::max(width[i], int(c.at(i).size()));
        QStringList lines;
        int widest = 0;
        for (const QStringList &c : qAsConst(cells)) {
            QString line;
            // One space parts the columns; the last is not padded, so it adds no blanks to the
            // measured width.
            for (int i = 0; i < c.size(); ++i)
                line += i + 1 < c.size() ? c.at(i).leftJustified(width[i] + 1) : c.at(i);
            lines << line.trimmed();
            widest = std::max(widest, int(lines.last().size()));
        }
        return std::make_pair(lines, widest);
    };
    auto table = render(0, 0);
    // Tries (1,0), (1,1), (2,0), (2,1) and stops at the first that fits, so the version is full
    // again when the device shortens further. If none fits, the last is returned, still too wide.
    for (int form = 1; columns > 0 && table.second > columns && form <= 2; ++form) {
        table = render(form, 0);
        if (table.second > columns)
            table = render(form, 1);
    }
    return table.first;
}

}  // namespace cli
