/*
 * Turns each verdict into a unit's JSON and passes it on: StationRecords::follow hooks the
 * station's signals, and a verdict goes to the report, then the metrics, then the command's queue.
 * The report must be opened before the first verdict arrives. The metrics are not kept up to date
 * piece by piece but rebuilt whole from the station each time. UnitCommand holds one process at
 * most; the end of one run starts the next from the queue, and finish() drains that queue before
 * the last metrics are written.
 */
#include "records.h"

#include "csvfield.h"
#include "eventjson.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSaveFile>
#include <QTimer>
#include <pwd.h>
#include <unistd.h>

namespace morvex::station {

QString loginName()
{
    // The entry lives in storage that a later lookup may overwrite, so the name is copied out at
    // once.
    if (const passwd *pw = ::getpwuid(::geteuid()))
        return QString::fromLocal8Bit(pw->pw_name);
    return QString::number(::geteuid());
}

// Release, code, cause, stage and an image's version are left out when they are not set, so a
// reader must expect missing keys rather than empty ones. The CSV report turns a missing key into
// an empty field.
QJsonObject unitJson(const UnitVerdict &v, const RecordContext &c)
{
    QJsonObject o{{QStringLiteral("event"), QStringLiteral("unit")},
                  {QStringLiteral("slot"), v.slot + 1},
                  {QStringLiteral("port"), v.port},
                  {QStringLiteral("unit"), v.unit},
                  {QStringLiteral("result"), v.result},
                  {QStringLiteral("elapsed_ms"), v.elapsedMs},
                  {QStringLiteral("time"), v.ended.toString(Qt::ISODateWithMs)},
                  {QStringLiteral("host"), c.host},
                  {QStringLiteral("operator"), c.operatorName},
                  {QStringLiteral("release_sha256"), c.releaseSha256}};
    if (!c.release.isEmpty())
        o.insert(QStringLiteral("release"), c.release);
    if (v.cause.isSet()) {
        o.insert(QStringLiteral("code"), QLatin1String(v.cause.code()));
        o.insert(QStringLiteral("cause"), v.cause.text());
    }
    if (!v.stage.isEmpty())
        o.insert(QStringLiteral("stage"), v.stage);
    QJsonArray images;
    for (const ImageVerdict &i : v.images) {
        QJsonObject image{{QStringLiteral("file"), i.file}, {QStringLiteral("result"), i.result},
                          {QStringLiteral("elapsed_ms"), i.elapsedMs}};
        if (!i.version.isEmpty())
            image.insert(QStringLiteral("version"), i.version);
        images << image;
    }
    o.insert(QStringLiteral("images"), images);
    return o;
}

// Each name but "images" is also the key by which add() looks up its value in the unit's JSON, so
// a column renamed here alone would come out empty. The order is that of both header and lines. An
// interruption's stage has no column and appears only in the JSON forms.
QStringList Report::csvColumns()
{
    return {QStringLiteral("time"),   QStringLiteral("host"),      QStringLiteral("slot"),
            QStringLiteral("port"),   QStringLiteral("unit"),      QStringLiteral("operator"),
            QStringLiteral("release"), QStringLiteral("release_sha256"), QStringLiteral("result"),
            QStringLiteral("code"),   QStringLiteral("cause"),     QStringLiteral("elapsed_ms"),
            QStringLiteral("images")};
}

bool Report::open(const QString &path, QString *error)
{
    csv = path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive);
    file.setFileName(path);
    // A missing file and an empty one both count as fresh and get the header; a report carried on
    // from an earlier run does not get a second one.
    const bool fresh = !file.exists() || QFileInfo(path).size() == 0;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        *error = QStringLiteral("cannot write the report %1: %2").arg(path, file.errorString());
        return false;
    }
    if (csv && fresh) {
        QStringList header = csvColumns();
        file.write(header.join(QLatin1Char(',')).toUtf8() + '\n');
        file.flush();
    }
    return true;
}

bool Report::add(const UnitVerdict &v, const RecordContext &c, QString *error)
{
    QJsonObject o = unitJson(v, c);
    // Every line of the report is a unit, so the event's name would say nothing here.
    o.remove(QStringLiteral("event"));
    QByteArray line;
    if (csv) {
        // Each image as FILE:RESULT[:VERSION], separated by spaces.
        QStringList images;
        for (const ImageVerdict &i : v.images)
            images << (i.version.isEmpty() ? QStringLiteral("%1:%2").arg(i.file, i.result)
                                           : QStringLiteral("%1:%2:%3").arg(i.file, i.result, i.version));
        QByteArrayList fields;
        for (const QString &column : csvColumns()) {
            const QJsonValue value = column == QLatin1String("images") ? QJsonValue(images.join(QLatin1Char(' ')))
                                                                        : o.value(column);
            // JSON numbers are doubles, and printing one directly would give 1234567 ms as
            // 1.23457e+06; through qint64 it stays 1234567. A key the unit lacks is no double and
            // gives an empty string, which keeps the later columns in place.
            fields << csvField(value.isDouble() ? QString::number(qint64(value.toDouble())) : value.toString());
        }
        line = fields.join(',');
    } else {
        line = jsonLine(o, {QStringLiteral("time"), QStringLiteral("host"), QStringLiteral("slot"),
                            QStringLiteral("port"), QStringLiteral("unit"), QStringLiteral("result")});
    }
    line += '\n';
    // The order matters: flush() hands Qt's buffer to the system, and only then can fdatasync()
    // push it to the disk. A short write or a failure at either step fails the line.
    if (file.write(line) != line.size() || !file.flush() || ::fdatasync(file.handle()) != 0) {
        *error = QStringLiteral("cannot write the report %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    return true;
}

QByteArray metricsText(const Station &station)
{
    QByteArray t;
    const auto label = [](const QString &text) {
        QString s = text;
        // Backslashes go first: a"b becomes a\"b, whereas the other order would double the
        // backslash just added and leave the quote bare.
        s.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
        return s.toUtf8();
    };
    t += "# HELP morvex_station_units_total Units given a verdict, by slot and result.\n"
         "# TYPE morvex_station_units_total counter\n";
    const QList<SlotView> views = station.views();
    for (const SlotView &v : views) {
        // Both results are written for each slot, even at 0, so a series exists before its first
        // unit.
        int passed = 0;
        int failed = 0;
        station.slotTotals(v.slot, &passed, &failed);
        const QByteArray slot = QByteArray::number(v.slot + 1);
        t += "morvex_station_units_total{slot=\"" + slot + "\",port=\"" + label(v.port) + "\",result=\"pass\"} "
             + QByteArray::number(passed) + '\n';
        t += "morvex_station_units_total{slot=\"" + slot + "\",port=\"" + label(v.port) + "\",result=\"fail\"} "
             + QByteArray::number(failed) + '\n';
    }
    t += "# HELP morvex_station_slot_state 1 for the slot's state now, 0 for the others.\n"
         "# TYPE morvex_station_slot_state gauge\n";
    // Each slot gets one series per state, taken by number from 0 to slotStates - 1, so
    // SlotState's values must run without gaps for the names and the comparison to hold.
    for (const SlotView &v : views)
        for (int s = 0; s < slotStates; ++s)
            t += "morvex_station_slot_state{slot=\"" + QByteArray::number(v.slot + 1) + "\",state=\""
                 + stateName(SlotState(s)) + "\"} " + (int(v.state) == s ? "1" : "0") + '\n';
    const StationTotals totals = station.totals();
    t += "# HELP morvex_station_units_per_hour Verdicts per hour since the station started.\n"
         "# TYPE morvex_station_units_per_hour gauge\n"
         "morvex_station_units_per_hour "
         + QByteArray::number(totals.unitsPerHour(), 'f', 2) + '\n';
    t += "# HELP morvex_station_first_pass_yield Units that passed at their first attempt, of the units seen.\n"
         "# TYPE morvex_station_first_pass_yield gauge\n"
         "morvex_station_first_pass_yield "
         + QByteArray::number(totals.firstPassYield(), 'f', 4) + '\n';
    return t;
}

bool writeMetrics(const QString &path, const QByteArray &text, QString *error)
{
    // QSaveFile writes a temporary file in the same folder and renames it onto the name:
    // the collector never reads half a file.
    QSaveFile file(path);
    // Only commit() renames. If an earlier step fails, the temporary file is dropped and the
    // previous metrics stay as they were.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        *error = QStringLiteral("cannot write the metrics %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

UnitCommand::UnitCommand(QString command, int timeoutMs, QObject *parent)
    : QObject(parent), command(std::move(command)), timeoutMs(timeoutMs)
{
}

UnitCommand::~UnitCommand()
{
    if (process) {
        process->kill();
        process->waitForFinished(1000);
    }
}

bool UnitCommand::isIdle() const
{
    return !process && queued.isEmpty();
}

// Starts the run at once when nothing is running; otherwise the entry waits until ended() calls
// next(). The JSON goes in as one compact line closed by a newline.
void UnitCommand::run(const QJsonObject &unit)
{
    queued << QJsonDocument(unit).toJson(QJsonDocument::Compact) + '\n';
    if (!process)
        next();
}

void UnitCommand::next()
{
    if (queued.isEmpty()) {
        emit idle();
        return;
    }
    const QByteArray input = queued.takeFirst();
    // Kept for the failure message, since the input itself leaves the queue here.
    unitOfRun = QJsonDocument::fromJson(input).object().value(QStringLiteral("unit")).toString();
    timedOut = false;
    process = new QProcess(this);
    // What the command says on standard error appears on the station's own; its standard output is
    // thrown away.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this](int code, QProcess::ExitStatus status) { ended(code, int(status)); });
    // A process that fails to start never emits finished(), so the run is ended from here; other
    // errors are left to finished(). Status -1 lies outside QProcess::ExitStatus and marks this
    // case for ended().
    connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            ended(-1, -1);
    });
    // The process is the timer's context, so the timer goes when that object is deleted.
    QTimer::singleShot(timeoutMs, process, [this] {
        timedOut = true;
        process->kill();
    });
    process->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    process->write(input);
    // Closing the channel gives the command an end of input, without which one that reads to the
    // end would wait until its time-out.
    process->closeWriteChannel();
}

void UnitCommand::ended(int exitCode, int status)
{
    // A run can be reported by more than one path; the first clears the pointer and a later call
    // finds nothing to do.
    if (!process)
        return;
    QString problem;
    // The time-out is tested before the signal because a killed process also counts as CrashExit,
    // and the message should give the cause.
    if (status == -1)
        problem = QStringLiteral("could not be started: %1").arg(process->errorString());
    else if (timedOut)
        problem = QStringLiteral("was ended after its time-out of %1 ms").arg(timeoutMs);
    else if (status == QProcess::CrashExit)
        problem = QStringLiteral("ended by a signal");
    else if (exitCode != 0)
        problem = QStringLiteral("exited with status %1").arg(exitCode);
    // This may run inside one of the process's own signals, so the object is deleted later, not
    // here. The pointer is cleared before next(), which sets it to the following run.
    process->deleteLater();
    process = nullptr;
    if (!problem.isEmpty())
        emit failed(QStringLiteral("--on-unit for the unit %1 %2").arg(unitOfRun, problem));
    next();
}

void UnitCommand::finish()
{
    // Each run ends through finished(), which waitForFinished() emits.
    while (process) {
        // The run is remembered because ended(), called during the wait, may already have put the
        // next queued one in its place; the loop then goes on with that one.
        QProcess *p = process;
        // The timer set in next() needs the event loop, which does not turn during this wait, so
        // the time-out is applied here by hand.
        if (!p->waitForFinished(timeoutMs)) {
            timedOut = true;
            p->kill();
            p->waitForFinished(1000);
        }
        // Still the same process means that no signal ended it, even after the kill; ending it
        // here keeps the loop from waiting on it forever.
        if (process == p)
            ended(-1, int(QProcess::CrashExit));
    }
}

StationRecords::StationRecords(const StationOptions &options, RecordContext context, QObject *parent)
    : QObject(parent), reportPath(options.report), metricsPath(options.metrics), recordContext(std::move(context))
{
    // Without a command onUnit stays null, which is how follow() and finish() know to skip it.
    if (!options.onUnit.isEmpty()) {
        onUnit = std::make_unique<UnitCommand>(options.onUnit, options.onUnitTimeoutMs);
        connect(onUnit.get(), &UnitCommand::failed, this, &StationRecords::notice);
    }
}

StationRecords::~StationRecords() = default;

bool StationRecords::open(QString *error)
{
    return reportPath.isEmpty() || report.open(reportPath, error);
}

void StationRecords::follow(const Station &s)
{
    // Only the address is kept, and finish() reads the station once more, so the station must
    // still exist then.
    station = &s;
    connect(&s, &Station::slotChanged, this, [this](const SlotView &v) {
        // A load's progress changes no state: the metrics follow its start alone.
        if (v.state != SlotState::Loading || v.image == 0)
            writeMetrics();
    });
    connect(&s, &Station::unitDone, this, [this](const UnitVerdict &v) {
        QString why;
        // A report that cannot be written gives a notice and no more: the metrics and the command
        // still follow. The command is started last, so a line that was written is already on the
        // disk when it runs.
        if (!reportPath.isEmpty() && !report.add(v, recordContext, &why))
            emit notice(why);
        writeMetrics();
        if (onUnit)
            onUnit->run(unitJson(v, recordContext));
    });
}

void StationRecords::finish()
{
    if (onUnit)
        onUnit->finish();
    writeMetrics();
}

void StationRecords::writeMetrics()
{
    QString why;
    // Does nothing before follow() has set the station or when no path was given. The full name is
    // needed because this method hides the free function of the same name.
    if (station && !metricsPath.isEmpty() && !morvex::station::writeMetrics(metricsPath, metricsText(*station), &why))
        emit notice(why);
}

}  // namespace morvex::station
