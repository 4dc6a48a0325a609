#pragma once
// What a station leaves for others: the unit's JSON (the event line, the report's line,
// what --on-unit reads), the report (one line per unit, flushed at each verdict), the
// metrics for node-exporter's textfile collector, and the command run after each verdict.

#include "station.h"
#include "stationoptions.h"

#include <QFile>
#include <QJsonObject>
#include <QObject>
#include <memory>

class QProcess;

namespace morvex::station {

// Who and what a record names besides the verdict.
struct RecordContext {
    QString host;
    QString operatorName;
    QString release;
    QString releaseSha256;
};

// The operator a record names when none is given: the login name of the effective user,
// else that user's number.
QString loginName();

// The unit's verdict: slot (from 1), port, unit, result, code and cause (a failure's),
// stage (an interruption's), elapsed_ms, release, images (file, result, version).
QJsonObject unitJson(const UnitVerdict &v, const RecordContext &c);

// One line per unit: CSV for a name ending .csv, JSON lines otherwise; each line is on
// the disk before the next verdict.
class Report
{
public:
    bool open(const QString &path, QString *error);
    bool add(const UnitVerdict &v, const RecordContext &c, QString *error);
    static QStringList csvColumns();

private:
    QFile file;
    bool csv = false;
};

// The Prometheus text of the station now.
QByteArray metricsText(const Station &station);
// Written to a temporary file beside `path` and renamed onto it.
bool writeMetrics(const QString &path, const QByteArray &text, QString *error);

// Runs the command after a verdict, one at a time, with the unit's JSON on its standard
// input; one that runs longer than `timeoutMs` is ended. What went wrong comes as failed().
class UnitCommand : public QObject
{
    Q_OBJECT
public:
    UnitCommand(QString command, int timeoutMs, QObject *parent = nullptr);
    ~UnitCommand() override;
    void run(const QJsonObject &unit);
    bool isIdle() const;
    // Waits for what is running and queued, each within its time-out.
    void finish();
signals:
    void failed(const QString &text);
    void idle();

private:
    void next();
    void ended(int exitCode, int status);
    const QString command;
    const int timeoutMs;
    QList<QByteArray> queued;
    QProcess *process = nullptr;
    QString unitOfRun;
    bool timedOut = false;
};

// The records a station keeps besides the history, the same for every front end: a report
// line at each verdict, the metrics after each verdict and state change, --on-unit after
// each verdict. Lives on the station's thread; what went wrong comes as notice().
class StationRecords : public QObject
{
    Q_OBJECT
public:
    StationRecords(const StationOptions &options, RecordContext context, QObject *parent = nullptr);
    ~StationRecords() override;
    // Opens the report; false with the reason.
    bool open(QString *error);
    // Records what the station gives from now on. Connect the front end's own presentation
    // first: a verdict is shown before it is recorded.
    void follow(const Station &station);
    // Waits for --on-unit's runs (each within its time-out) and writes the metrics once more.
    void finish();
    const RecordContext &context() const { return recordContext; }
signals:
    void notice(const QString &text);

private:
    void writeMetrics();
    const QString reportPath;
    const QString metricsPath;
    const RecordContext recordContext;
    Report report;
    std::unique_ptr<UnitCommand> onUnit;
    const Station *station = nullptr;
};

}  // namespace morvex::station
