#pragma once
// The station behind the station window, on a thread of its own: it checks the release
// (a bundle is opened and verified whole), opens the report, runs the station and keeps
// its records there (report, metrics, --on-unit), so the window's thread never waits for
// a device, a file, a command or the history. Everything it tells the window arrives queued.

#include "records.h"
#include "release.h"
#include "station.h"
#include "stationoptions.h"

#include <QObject>
#include <memory>

Q_DECLARE_METATYPE(morvex::station::StationTotals)

struct StationRunnerSetup {
    morvex::station::StationPlan plan;        // the slots and the station's rules
    morvex::station::StationOptions options;  // the release, the records
};

class StationRunner : public QObject
{
    Q_OBJECT

public:
    explicit StationRunner(StationRunnerSetup setup);
    ~StationRunner() override;

    // Each runs on the runner's thread; call them queued.
    Q_INVOKABLE void begin();
    Q_INVOKABLE void input(const QString &line);
    Q_INVOKABLE void stop();
    Q_INVOKABLE void askTotals();
    // Ends the station at once: units being loaded are interrupted and waited for.
    Q_INVOKABLE void shutdown();

signals:
    // The station could not start: the release or the report refused.
    void refused(const QString &why);
    void running(const QString &release);
    void slotChanged(const morvex::station::SlotView &view);
    void unitDone(const morvex::station::UnitVerdict &verdict);
    void totals(const morvex::station::StationTotals &totals);
    void notice(const QString &text);
    void finished();

private:
    StationRunnerSetup setup;
    std::unique_ptr<morvex::bundle::Bundle> bundle;
    std::unique_ptr<morvex::station::Station> station;
    std::unique_ptr<morvex::station::StationRecords> records;
};
