#include "historycmd.h"

#include "eventjson.h"
#include "historystore.h"
#include "portnames.h"

#include <QFileInfo>
#include <QJsonObject>
#include <QJsonValue>

#include <cstdio>
#include <cwchar>

namespace cli {

namespace {

using morvex::Attempt;
using morvex::HistoryStore;

constexpr int exitRead = 0;     // read, even when nothing was recorded yet
constexpr int exitUnread = 1;   // the history exists and cannot be read

void put(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

void warn(const QString &text)
{
    std::fprintf(stderr, "morvex-cli: %s\n", text.toUtf8().constData());
}

QString path(const Options &o)
{
    return o.historyFile.isEmpty() ? HistoryStore::defaultPath() : o.historyFile;
}

// Opens the history for reading. False with *status set when there is nothing to show:
// no file yet (status 0, said on standard error) or a file that cannot be read (1).
std::unique_ptr<HistoryStore> openForReading(const Options &o, int *status)
{
    const QString file = path(o);
    const QFileInfo info(file);
    if (!info.exists() && !info.isSymLink()) {
        warn(QStringLiteral("history %1: no such file: nothing was recorded yet").arg(file));
        *status = exitRead;
        return nullptr;
    }
    QString warning;
    auto store = HistoryStore::open(file, &warning, HistoryStore::Access::Read);
    if (!store) {
        warn(warning);
        *status = exitUnread;
    }
    return store;
}

// Columns on a terminal: how wide a text shows (wide glyphs take two columns).
int shownWidth(const QString &s)
{
    int width = 0;
    for (const uint c : s.toUcs4()) {
        const int w = ::wcwidth(wchar_t(c));
        width += w < 0 ? 1 : w;
    }
    return width;
}

// A table cell: one line, no control characters.
QString cell(QString s)
{
    for (QChar &c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char(' ');
    return s;
}

// The table's columns, widened to fit what they show; lines written one at a time.
class Table
{
public:
    explicit Table(const QStringList &headers)
    {
        for (const QString &h : headers)
            widths << shownWidth(h);
    }
    void fit(const QStringList &cells)
    {
        for (int c = 0; c < cells.size() && c < widths.size(); ++c)
            widths[c] = qMax(widths[c], shownWidth(cells.at(c)));
    }
    void line(const QStringList &cells) const
    {
        QString text;
        for (int c = 0; c < cells.size(); ++c) {
            text += cells.at(c);
            if (c + 1 < cells.size())
                text += QString(widths[c] - shownWidth(cells.at(c)) + 2, QLatin1Char(' '));
        }
        while (text.endsWith(QLatin1Char(' ')))
            text.chop(1);
        put(text.toUtf8() + '\n');
    }

private:
    QVector<int> widths;
};

void printTable(const QStringList &headers, const QList<QStringList> &rows)
{
    Table table(headers);
    for (const QStringList &row : rows)
        table.fit(row);
    table.line(headers);
    for (const QStringList &row : rows)
        table.line(row);
}

QString shownTime(const QDateTime &t)
{
    return t.isValid() ? t.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : QString();
}

QString shownDuration(qint64 ms)
{
    return ms < 0 ? QString() : QStringLiteral("%1 s").arg(double(ms) / 1000.0, 0, 'f', 1);
}

QJsonValue jsonText(const QString &s)
{
    return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s);
}

QJsonValue jsonNumber(qint64 n)
{
    return n < 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(double(n));
}

QJsonValue jsonTime(const QDateTime &t)
{
    return t.isValid() ? QJsonValue(t.toUTC().toString(Qt::ISODateWithMs)) : QJsonValue(QJsonValue::Null);
}

// Every field of a row, by column name, as JSON shows it ("pending" reads "did not finish").
QJsonObject toJson(const Attempt &a)
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), jsonNumber(a.id));
    o.insert(QStringLiteral("run_id"), jsonText(a.run_id));
    o.insert(QStringLiteral("started"), jsonTime(a.started));
    o.insert(QStringLiteral("ended"), jsonTime(a.ended));
    o.insert(QStringLiteral("host"), jsonText(a.host));
    o.insert(QStringLiteral("user"), jsonText(a.user));
    o.insert(QStringLiteral("tool"), jsonText(a.tool));
    o.insert(QStringLiteral("tool_version"), jsonText(a.tool_version));
    o.insert(QStringLiteral("front_end"), jsonText(a.front_end));
    o.insert(QStringLiteral("device"), jsonText(a.device));
    o.insert(QStringLiteral("link"), jsonText(a.link));
    o.insert(QStringLiteral("frame_size"), jsonNumber(a.frame_size));
    o.insert(QStringLiteral("part"), jsonText(a.part));
    o.insert(QStringLiteral("file"), jsonText(a.file));
    o.insert(QStringLiteral("size"), jsonNumber(a.size));
    o.insert(QStringLiteral("sha256"), jsonText(a.sha256));
    o.insert(QStringLiteral("release"), jsonText(a.release));
    o.insert(QStringLiteral("version_before"), jsonText(a.version_before));
    o.insert(QStringLiteral("version_after"), jsonText(a.version_after));
    o.insert(QStringLiteral("result"), jsonText(morvex::shownResult(a.result)));
    o.insert(QStringLiteral("cause_code"), jsonText(a.cause_code));
    o.insert(QStringLiteral("cause"), jsonText(a.cause));
    o.insert(QStringLiteral("blocks_sent"), jsonNumber(a.blocks_sent));
    o.insert(QStringLiteral("duration_ms"), jsonNumber(a.duration_ms));
    o.insert(QStringLiteral("recording"), jsonText(a.recording));
    o.insert(QStringLiteral("unit"), jsonText(a.unit));
    o.insert(QStringLiteral("unit_kind"), jsonText(a.unit_kind));
    o.insert(QStringLiteral("device_version"), jsonText(a.device_version));
    return o;
}

// A row as one JSON line, its fields in the order of `columns`.
void putJson(const QJsonObject &o, const QStringList &columns)
{
    put(morvex::jsonLine(o, columns) + '\n');
}

// A CSV line of the object's fields in the order of `columns` (null: an empty field).
void putCsv(const QStringList &columns, const QJsonObject &o)
{
    QByteArray line;
    for (int i = 0; i < columns.size(); ++i) {
        if (i > 0)
            line += ',';
        const QJsonValue v = o.value(columns.at(i));
        line += csvField(v.isDouble() ? QString::number(qint64(v.toDouble())) : v.toString());
    }
    put(line + "\r\n");
}

void putCsvHeader(const QStringList &columns)
{
    QByteArray line;
    for (int i = 0; i < columns.size(); ++i)
        line += (i > 0 ? "," : "") + csvField(columns.at(i));
    put(line + "\r\n");
}

// Warnings met while reading: said, and the status they give.
int finish(HistoryStore &store)
{
    const QStringList warnings = store.takeWarnings();
    for (const QString &w : warnings)
        warn(w);
    return warnings.isEmpty() ? exitRead : exitUnread;
}

// Where a port's name leads once links are followed (a /dev/serial/by-id name to its node);
// empty for what is no file here (an address, an adapter not plugged in).
QString deviceNode(const QString &name)
{
    if (name.isEmpty())
        return QString();
    for (const QString &path : {name, morvex::portSystemLocation(name)}) {
        const QString node = QFileInfo(path).canonicalFilePath();
        if (!node.isEmpty())
            return node;
    }
    return QString();
}

// The history's devices that `given` names: the same text, a path that ends in it at a
// '/' (pts/27 names /dev/pts/27, ttyUSB0 names /dev/ttyUSB0), or the same device node
// (a port given by its path names the rows stored under its /dev/serial/by-id name, and
// back).
QStringList devicesNamed(const QString &given, const QStringList &known)
{
    const QString givenNode = deviceNode(given);
    QStringList found;
    for (const QString &stored : known) {
        const bool pathEnd = !given.startsWith(QLatin1Char('/')) && stored.startsWith(QLatin1Char('/'))
            && stored.endsWith(QLatin1Char('/') + given);
        if (stored == given || pathEnd || (!givenNode.isEmpty() && deviceNode(stored) == givenNode))
            found << stored;
    }
    return found;
}

}  // namespace

int runHistory(const Options &o)
{
    int status = exitRead;
    auto store = openForReading(o, &status);
    if (!store) {
        if (o.csv && status == exitRead)
            putCsvHeader(morvex::attemptColumns());
        return status;
    }
    morvex::HistoryFilter filter;
    if (!o.historyDevice.isEmpty()) {
        const QStringList known = store->devices();
        filter.devices = devicesNamed(o.historyDevice, known);
        if (filter.devices.isEmpty()) {
            warn(known.isEmpty() ? QStringLiteral("no attempt on %1: the history %2 has none on any device")
                                       .arg(o.historyDevice, store->path())
                                 : QStringLiteral("no attempt on %1; the devices in the history: %2")
                                       .arg(o.historyDevice, known.join(QLatin1String(", "))));
            if (o.csv)
                putCsvHeader(morvex::attemptColumns());
            std::fflush(stdout);
            return finish(*store);
        }
    }
    filter.unit = o.historyUnit;
    filter.part = o.historyPart;
    filter.since = o.historySince;
    filter.result = o.historyResult;
    filter.limit = o.historyLimit;
    // The rows are streamed, never held: a history of any length takes the same memory.
    // A table is read twice, once for its columns' widths, in one read transaction that
    // sees the same rows both times.
    const QStringList columns = morvex::attemptColumns();
    if (o.json) {
        store->forEachRow(filter, [&](const Attempt &a) {
            putJson(toJson(a), columns);
            return true;
        });
    } else if (o.csv) {
        putCsvHeader(columns);
        store->forEachRow(filter, [&](const Attempt &a) {
            putCsv(columns, toJson(a));
            return true;
        });
    } else if (store->beginReading()) {
        const auto cells = [](const Attempt &a) {
            return QStringList{QString::number(a.id), shownTime(a.started), cell(a.device), cell(a.part),
                               cell(a.file), morvex::shownResult(a.result), cell(a.version_after),
                               shownDuration(a.duration_ms), cell(a.cause)};
        };
        const QStringList headers{QStringLiteral("ID"), QStringLiteral("STARTED (UTC)"), QStringLiteral("DEVICE"),
                                  QStringLiteral("PART"), QStringLiteral("FILE"), QStringLiteral("RESULT"),
                                  QStringLiteral("VERSION"), QStringLiteral("TIME"), QStringLiteral("CAUSE")};
        Table table(headers);
        bool any = false;
        store->forEachRow(filter, [&](const Attempt &a) {
            table.fit(cells(a));
            any = true;
            return true;
        });
        if (any) {
            table.line(headers);
            store->forEachRow(filter, [&](const Attempt &a) {
                table.line(cells(a));
                return true;
            });
        }
        store->endReading();
    }
    std::fflush(stdout);
    return finish(*store);
}

int runInventory(const Options &o)
{
    int status = exitRead;
    auto store = openForReading(o, &status);
    static const QStringList inventoryColumns{"device", "part", "file", "sha256", "version", "loaded",
                                              "later_result", "later_file", "later_started", "unit"};
    if (!store) {
        if (o.csv && status == exitRead)
            putCsvHeader(inventoryColumns);
        return status;
    }
    const QList<morvex::InventoryEntry> entries =
        store->inventory(o.inventoryByUnit ? morvex::InventoryKey::Unit : morvex::InventoryKey::Device);
    // By device, the unit is the one the last success was made on, where the operator named it.
    const auto unitOf = [](const morvex::InventoryEntry &e) {
        if (!e.unit.isEmpty())
            return e.unit;
        return e.lastSuccess.unit_kind == QLatin1String("unit_id") ? e.lastSuccess.unit : QString();
    };
    const auto toJson = [&](const morvex::InventoryEntry &e) {
        QJsonObject j;
        j.insert(QStringLiteral("device"), e.device);
        j.insert(QStringLiteral("part"), e.part);
        j.insert(QStringLiteral("file"), jsonText(e.lastSuccess.file));
        j.insert(QStringLiteral("sha256"), jsonText(e.lastSuccess.sha256));
        j.insert(QStringLiteral("version"), jsonText(e.lastSuccess.version_after));
        j.insert(QStringLiteral("loaded"), jsonTime(e.lastSuccess.ended));
        j.insert(QStringLiteral("later_result"), jsonText(morvex::shownResult(e.laterFault.result)));
        j.insert(QStringLiteral("later_file"), jsonText(e.laterFault.file));
        j.insert(QStringLiteral("later_started"), jsonTime(e.laterFault.started));
        j.insert(QStringLiteral("unit"), jsonText(unitOf(e)));
        return j;
    };
    if (o.json) {
        for (const morvex::InventoryEntry &e : entries)
            putJson(toJson(e), inventoryColumns);
    } else if (o.csv) {
        putCsvHeader(inventoryColumns);
        for (const morvex::InventoryEntry &e : entries)
            putCsv(inventoryColumns, toJson(e));
    } else if (!entries.isEmpty()) {
        QList<QStringList> table;
        for (const morvex::InventoryEntry &e : entries) {
            const Attempt &ok = e.lastSuccess;
            const Attempt &fault = e.laterFault;
            const QString since = fault.id < 0 ? QString()
                                               : QStringLiteral("%1: %2 at %3")
                                                     .arg(morvex::shownResult(fault.result), cell(fault.file),
                                                          shownTime(fault.started));
            QStringList row{cell(e.device), cell(e.part), ok.id < 0 ? QStringLiteral("(none)") : cell(ok.file),
                            cell(ok.version_after), shownTime(ok.ended), ok.sha256.left(12), since};
            if (o.inventoryByUnit)
                row.prepend(e.unit.isEmpty() ? QStringLiteral("-") : cell(e.unit));
            table << row;
        }
        QStringList headers{QStringLiteral("DEVICE"), QStringLiteral("PART"), QStringLiteral("IMAGE"),
                            QStringLiteral("VERSION"), QStringLiteral("LOADED (UTC)"), QStringLiteral("SHA-256"),
                            QStringLiteral("SINCE THEN")};
        if (o.inventoryByUnit)
            headers.prepend(QStringLiteral("UNIT"));
        printTable(headers, table);
    }
    std::fflush(stdout);
    return finish(*store);
}

}  // namespace cli
