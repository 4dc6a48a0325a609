/*
 * Keeps one row of state per device and shows it as a table. A run begins with queue(), which
 * resets the chosen rows and records their names in order; present() then turns each event's place
 * in that order back into a row and updates its cells. Image results add up in the row's flags and
 * tallies, and the device's closing event words its result from them, so events must be presented
 * in the order they came. Counts, rows to run again and interrupted names are read from the same
 * row state. Views learn of a change through dataChanged, sent by changed().
 */
#include "devicemodel.h"

#include "runtexts.h"

#include <QBrush>
#include <QColor>
#include <QFileInfo>

using morvex::ImageResult;
using morvex::LinkKind;
using morvex::RunEvent;

namespace {

const QColor failureColour(0xc0, 0x00, 0x00);
const QColor warningColour(0xa0, 0x60, 0x00);
const QColor successColour(0x00, 0x80, 0x00);

// Link and part must both match. The answer decides whether the row's moduleClock runs for this
// image, and a running clock is what later marks the load as a timed one.
bool isModuleLoad(const RunEvent &e)
{
    return e.link == LinkKind::Network && e.part == QLatin1String("IP_MODULE");
}

}  // namespace

DeviceModel::DeviceModel(QObject *parent) : QAbstractTableModel(parent) {}

int DeviceModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(rows.size());
}

int DeviceModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant DeviceModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows.size()))
        return QVariant();
    const Row &row = rows[size_t(index.row())];
    const int column = index.column();
    switch (role) {
    // The device column takes its name and tip from the row itself; the other columns read their
    // cell, whose tip falls back on its text when empty.
    case Qt::DisplayRole:
        return column == DeviceColumn ? row.spec.name : row.cells[column].text;
    case Qt::ToolTipRole:
        if (column == DeviceColumn)
            return row.toolTip;
        return row.cells[column].tip.isEmpty() ? row.cells[column].text : row.cells[column].tip;
    case Qt::CheckStateRole:
        return column == DeviceColumn ? QVariant(row.ticked ? Qt::Checked : Qt::Unchecked) : QVariant();
    case Qt::ForegroundRole:
        if (column != ResultColumn || !row.hasResult)
            return QVariant();
        // The order matters: failure wins over the warning colour, and stoppedBefore has to be
        // tested before the last line, since such a device can end with the result Skipped and
        // would otherwise be shown in the success colour.
        if (row.result == ImageResult::Failure)
            return QBrush(failureColour);
        if (row.result == ImageResult::Interrupted || row.result == ImageResult::Unconfirmed || row.stoppedBefore)
            return QBrush(warningColour);
        return QBrush(successColour);
    case ProgressValueRole:
        return row.progress;
    case ProgressMaximumRole:
        return row.progressMax;
    case StoppableRole:
        return row.inRun && !row.ended;
    default:
        return QVariant();
    }
}

QVariant DeviceModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case DeviceColumn: return tr("Device");
    case VersionColumn: return tr("Version");
    case ImageColumn: return tr("Image");
    case ProgressColumn: return tr("Progress");
    case SpeedColumn: return tr("Speed");
    case TimeLeftColumn: return tr("Time left");
    case StateColumn: return tr("State");
    case ResultColumn: return tr("Result");
    default: return QVariant();
    }
}

Qt::ItemFlags DeviceModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == DeviceColumn)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

bool DeviceModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || index.column() != DeviceColumn || role != Qt::CheckStateRole)
        return false;
    // Goes through setTicked so that a click in the view and a call from code send the same
    // signals.
    setTicked(index.row(), value.toInt() == Qt::Checked);
    return true;
}

// ---- The list ----

int DeviceModel::add(const morvex::DeviceSpec &spec, bool listedPort, const QString &toolTip)
{
    const int r = int(rows.size());
    beginInsertRows(QModelIndex(), r, r);
    Row row;
    row.spec = spec;
    row.listedPort = listedPort;
    row.toolTip = toolTip;
    rows.push_back(row);
    endInsertRows();
    return r;
}

void DeviceModel::remove(int r)
{
    beginRemoveRows(QModelIndex(), r, r);
    rows.erase(rows.begin() + r);
    endRemoveRows();
}

// Names serve as the key between a run and the rows, because row numbers shift when a row is
// removed. With two rows of one name the first is found.
int DeviceModel::rowOf(const QString &name) const
{
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].spec.name == name)
            return int(i);
    return -1;
}

void DeviceModel::setTicked(int r, bool ticked)
{
    // An unchanged tick sends nothing, so a tickChanged handler may set the same value again
    // without starting a loop.
    if (rows[size_t(r)].ticked == ticked)
        return;
    rows[size_t(r)].ticked = ticked;
    changed(r, DeviceColumn, DeviceColumn);
    emit tickChanged(r, ticked);
}

QList<int> DeviceModel::tickedRows() const
{
    QList<int> ticked;
    for (int r = 0; r < int(rows.size()); ++r)
        if (rows[size_t(r)].ticked)
            ticked << r;
    return ticked;
}

void DeviceModel::setToolTip(int r, const QString &tip)
{
    if (rows[size_t(r)].toolTip == tip)
        return;
    rows[size_t(r)].toolTip = tip;
    changed(r, DeviceColumn, DeviceColumn);
}

bool DeviceModel::isRunning(int r) const
{
    return rows[size_t(r)].inRun && !rows[size_t(r)].ended;
}

void DeviceModel::setCell(int r, int column, const QString &text, const QString &tip)
{
    Cell &cell = rows[size_t(r)].cells[column];
    if (cell.text == text && cell.tip == tip)
        return;
    cell.text = text;
    cell.tip = tip;
    changed(r, column, column);
}

// No roles are passed, which tells views that every role of these cells may have changed; colour,
// progress and stoppable state are refreshed along with the text.
void DeviceModel::changed(int r, int first, int last)
{
    emit dataChanged(index(r, first), index(r, last));
}

// ---- Versions ----

void DeviceModel::versionAsked(int r)
{
    // A count and not a flag, as queries for one row may overlap: with two in flight the first
    // answer leaves 1, and versionPending stays true until the second. Each call needs exactly one
    // versionAnswered.
    ++rows[size_t(r)].versionQueries;
    setCell(r, VersionColumn, tr("asking..."));
}

void DeviceModel::versionAnswered(int r, const QString &text, const QString &whyNone)
{
    --rows[size_t(r)].versionQueries;
    if (!text.isEmpty())
        setCell(r, VersionColumn, text);
    else
        setCell(r, VersionColumn, tr("no answer"), whyNone);
}

// ---- The run ----

void DeviceModel::queue(const QList<int> &runRows, bool moduleImage)
{
    // Rows left out of the new run only lose inRun. They keep their result and cells, so an
    // earlier failure is still offered by rowsToRunAgain although counts no longer includes it.
    runNames.clear();
    for (Row &row : rows)
        row.inRun = false;
    for (const int r : runRows) {
        Row &row = rows[size_t(r)];
        runNames << row.spec.name;
        row.inRun = true;
        row.ended = false;
        row.started = false;
        row.hasResult = false;
        row.details.clear();
        row.failed = row.interrupted = row.stoppedBefore = false;
        row.loaded = row.upToDate = 0;
        row.progress = 0;
        row.progressMax = 1;
        row.moduleClock.invalidate();
        // The version is not cleared, since it still describes the device until a newer one is
        // read. These cells are written directly, without setCell, and the single changed() at the
        // end of the loop announces the whole row.
        for (const int c : {ImageColumn, SpeedColumn, TimeLeftColumn, ResultColumn})
            row.cells[c] = Cell{};
        // Said before it starts: the network module's load takes its time whatever the size.
        row.cells[StateColumn] = Cell{moduleImage && row.spec.link == LinkKind::Network
                                          ? tr("queued: the network module's load takes about 3.5 minutes")
                                          : tr("queued"),
                                      QString()};
        changed(r, 0, ColumnCount - 1);
    }
}

void DeviceModel::present(const RunEvent &e, const morvex::EventTexts &t)
{
    // e.device is a place in the run, not a row number. Looking the name up for each event keeps
    // events on the right row when rows are added or removed meanwhile; an event whose device is
    // no longer listed is dropped.
    const int r = rowOf(runNames.value(e.device));
    if (r < 0)
        return;
    Row &row = rows[size_t(r)];
    const QString image = morvex::imagePlace(e);
    using K = RunEvent::Kind;
    switch (e.kind) {
    case K::ImageStarted:
        row.started = true;
        row.imageClock.start();
        row.progress = 0;
        row.progressMax = 1;
        changed(r, ProgressColumn, ProgressColumn);
        setCell(r, ImageColumn, image, e.file);
        setCell(r, SpeedColumn, QString());
        if (isModuleLoad(e)) {
            row.moduleClock.start();
            setCell(r, StateColumn, tr("loading the network module: about 3.5 minutes whatever its size"));
            setCell(r, TimeLeftColumn, morvex::durationText(moduleLoadSeconds));
        } else {
            // A clock left running from an earlier module load would make the Progress case skip
            // speed and time left for this image, and tick() would overwrite its time.
            row.moduleClock.invalidate();
            setCell(r, StateColumn, tr("starting"));
            setCell(r, TimeLeftColumn, QString());
        }
        break;
    case K::Stage:
        setCell(r, StateColumn, e.text);
        break;
    case K::Progress: {
        const morvex::BarPosition &bar = t.bar;
        // The scale is at least 1 even when the total is 0, so the bar can be drawn and its
        // percentage divided; the value is held between 0 and the total.
        row.progressMax = qMax<qint64>(1, bar.total);
        row.progress = qBound<qint64>(0, bar.value, bar.total);
        changed(r, ProgressColumn, ProgressColumn);
        if (row.moduleClock.isValid())
            break;  // a timed estimate: its pace says nothing, the countdown runs on its own
        // Blocks name no stage of their own: their progress tells of each.
        if (e.bytes > 0 && e.bytes < e.size)
            setCell(r, StateColumn, tr("sending the image"));
        const qint64 ms = row.imageClock.isValid() ? row.imageClock.elapsed() : 0;
        if (ms > 0 && e.bytes > 0) {
            // The pace is the average since the image started, not the current speed. With 50,000
            // of 200,000 bytes sent after 5,000 ms the rate is 10,000 bytes a second, and the
            // 150,000 left give 15 s; adding 0.5 before the cast rounds to the nearest second.
            // Without elapsed time or sent bytes there is no rate to divide by, so both cells stay
            // as they are.
            const double rate = double(e.bytes) * 1000.0 / double(ms);
            setCell(r, SpeedColumn, morvex::speedText(rate));
            setCell(r, TimeLeftColumn,
                    morvex::durationText(qint64(double(qMax<qint64>(0, e.size - e.bytes)) / rate + 0.5)));
        }
        break;
    }
    case K::Waiting:
        setCell(r, StateColumn, t.waiting);
        break;
    case K::Countdown:
        setCell(r, StateColumn, tr("restarting: %1 s").arg(e.secondsLeft));
        break;
    case K::Status:
        if (e.show)
            setCell(r, StateColumn, e.text);
        break;
    case K::Ok:
        setCell(r, StateColumn, e.text);
        break;
    case K::Error: {
        // The fixed text and its cause, in the row; the whole of it in the tip and the details.
        const QString full = e.cause.isSet() ? QStringLiteral("%1: %2").arg(e.text, t.cause) : e.text;
        // Tells imageDone that the result cell already holds the fixed text with its cause and
        // must not be replaced by the cause alone.
        row.failed = true;
        row.details << QStringLiteral("%1: %2").arg(image, full);
        setCell(r, StateColumn, e.text);
        setCell(r, ResultColumn, full, QStringLiteral("%1\n%2\n%3").arg(image, e.text, t.cause));
        break;
    }
    case K::Version:
        setCell(r, VersionColumn, e.text);
        break;
    case K::Interrupted:
        row.interrupted = true;
        row.details << tr("%1: interrupted at %2").arg(image, e.text)
                           + (e.deviceUntouched ? tr("; nothing reached the device") : QString());
        setCell(r, StateColumn, tr("interrupted at %1").arg(e.text));
        break;
    case K::ImageDone:
        imageDone(r, e, t, image);
        break;
    case K::DeviceDone:
        deviceDone(r, e, t);
        break;
    case K::RunDone:
        break;  // the run's, not a row's: the window takes it
    case K::Warning:
        row.details << (e.cause.isSet() ? QStringLiteral("%1: %2 (%3)").arg(image, e.text, t.cause)
                                        : QStringLiteral("%1: %2").arg(image, e.text));
        break;
    }
    // Sent after each event that found a row, whether or not it added a line to the details.
    emit detailsChanged(r);
}

// Closes one image: adds its line to the details and updates the tallies that deviceDone later
// reads. It leaves ended and hasResult alone, as further images may follow for the same device.
void DeviceModel::imageDone(int r, const RunEvent &e, const morvex::EventTexts &t, const QString &image)
{
    Row &row = rows[size_t(r)];
    row.moduleClock.invalidate();
    QString line = QStringLiteral("%1: %2").arg(image, t.result);
    if (e.result == ImageResult::Skipped)
        line += QStringLiteral(" (%1)").arg(t.skipReason);
    if (e.cause.isSet())
        line += QStringLiteral(": ") + t.cause;
    row.details << line;
    const QString causeTip = QStringLiteral("%1\n%2").arg(image, t.cause);
    switch (e.result) {
    case ImageResult::Success:
        ++row.loaded;
        // The last progress event may have stopped short of the total, so a successful image fills
        // the bar itself.
        row.progress = row.progressMax;
        changed(r, ProgressColumn, ProgressColumn);
        break;
    case ImageResult::Failure:
        // Refused before anything was sent: no fixed text came, the cause says why.
        if (!row.failed)
            setCell(r, ResultColumn, t.cause, causeTip);
        // Set only after the test above, which has to see whether an Error event came before. From
        // here on, a later image's cause no longer replaces the first one shown.
        row.failed = true;
        break;
    case ImageResult::Unconfirmed:
        // failed is not set here. Without a cause the cell may stay empty, and deviceDone then
        // fills in the result's name.
        if (!row.failed && e.cause.isSet())
            setCell(r, ResultColumn, t.cause, causeTip);
        break;
    case ImageResult::Interrupted:
        row.interrupted = true;
        break;
    case ImageResult::Skipped:
        if (e.reason == morvex::SkipReason::Current)
            ++row.upToDate;
        // Holds only if the stop came before any image was loaded or interrupted. After one
        // successful load, loaded is 1 and a later image skipped by the stop leaves the flag
        // unset; images skipped as current do not prevent it.
        if (e.reason == morvex::SkipReason::Stopped && !row.interrupted && row.loaded == 0)
            row.stoppedBefore = true;
        break;
    case ImageResult::WouldLoad:
        break;
    }
}

// The row's result is the engine's one result for the device; a failure's fixed text and
// cause stay as they were shown.
void DeviceModel::deviceDone(int r, const RunEvent &e, const morvex::EventTexts &t)
{
    Row &row = rows[size_t(r)];
    // Set before any signal below goes out, so that a view or slot asking isRunning or
    // StoppableRole already sees the device as ended.
    row.ended = true;
    row.hasResult = true;
    row.result = e.result;
    row.moduleClock.invalidate();
    setCell(r, SpeedColumn, QString());
    setCell(r, TimeLeftColumn, QString());
    if (!e.versionAfter.isEmpty())
        setCell(r, VersionColumn, e.versionAfter);
    setCell(r, StateColumn, t.result);
    // Skipped alone is not an interruption: a device whose images were all current falls through
    // to the last branch. There loaded 0 and upToDate 2 give "up to date: nothing loaded", while 2
    // and 1 give "success: 2 image(s) loaded, 1 up to date".
    if (e.result == ImageResult::Interrupted || (e.result == ImageResult::Skipped && row.stoppedBefore)) {
        setCell(r, ResultColumn,
                row.stoppedBefore ? tr("interrupted before it began: nothing was sent")
                                  : tr("interrupted: the device may need the image loaded again"));
    } else if (e.result == ImageResult::Unconfirmed) {
        if (row.cells[ResultColumn].text.isEmpty())
            setCell(r, ResultColumn, QLatin1String(morvex::resultName(ImageResult::Unconfirmed)));
    } else if (e.result != ImageResult::Failure) {
        // "Only when changed": images the device already had are not loaded again.
        QString text = row.loaded == 0 && row.upToDate > 0 ? tr("up to date: nothing loaded")
                                                           : tr("success: %1 image(s) loaded").arg(row.loaded);
        if (row.loaded > 0 && row.upToDate > 0)
            text += tr(", %1 up to date").arg(row.upToDate);
        setCell(r, ResultColumn, text);
    }
    // Needed even when setCell found the same text: the result's colour depends on hasResult and
    // result, and the stop column's role on ended, none of which setCell announces.
    changed(r, ResultColumn, StopColumn);
    emit deviceEnded(r);
}

void DeviceModel::tick()
{
    for (int r = 0; r < int(rows.size()); ++r) {
        const Row &row = rows[size_t(r)];
        if (!row.moduleClock.isValid())
            continue;
        // After 65,400 ms the division gives 65 whole seconds and 145 are left. A load that
        // outlasts the estimate stays at 0 until its image or device ends and the clock is
        // invalidated.
        const qint64 left = qMax<qint64>(0, moduleLoadSeconds - row.moduleClock.elapsed() / 1000);
        setCell(r, TimeLeftColumn, morvex::durationText(left));
    }
}

DeviceModel::Counts DeviceModel::counts() const
{
    // Each row of the run falls into exactly one count, so the five add up to the run's devices.
    // An unconfirmed result counts as failed here, although it is painted in the warning colour
    // and rowsToRunAgain does not pick it.
    Counts c;
    for (const Row &row : rows) {
        if (!row.inRun)
            continue;
        if (!row.ended) {
            ++(row.started ? c.running : c.waiting);
        } else if (row.result == ImageResult::Failure || row.result == ImageResult::Unconfirmed) {
            ++c.failed;
        } else if (row.result == ImageResult::Interrupted || row.stoppedBefore) {
            ++c.interrupted;
        } else {
            ++c.done;
        }
    }
    return c;
}

QList<int> DeviceModel::rowsToRunAgain() const
{
    QList<int> again;
    for (int r = 0; r < int(rows.size()); ++r) {
        const Row &row = rows[size_t(r)];
        // Tests hasResult and not inRun, so results of earlier runs are included. queue() clears
        // hasResult, which keeps a device out of the list while it is waiting or running.
        if (row.hasResult
            && (row.result == ImageResult::Failure || row.result == ImageResult::Interrupted || row.stoppedBefore))
            again << r;
    }
    return again;
}

QStringList DeviceModel::interruptedNames() const
{
    QStringList names;
    // Reads the flags and not the final result, so a device is named as soon as its interruption
    // is reported, even before it has ended.
    for (const Row &row : rows)
        if (row.inRun && (row.interrupted || row.stoppedBefore))
            names << row.spec.name;
    return names;
}

QStringList DeviceModel::details(int r) const
{
    const Row &row = rows.at(size_t(r));
    QStringList lines{row.spec.name};
    if (!row.toolTip.isEmpty())
        lines << row.toolTip;
    return lines + row.details;
}
