/*
 * Prepares a release, opens the records and then drives one station, passing its signals on.
 * begin() leads either to refused(), with no station made, or to running() and later finished().
 * Until the station exists, input(), stop() and askTotals() do nothing. shutdown() takes
 * everything down and is also what the destructor relies on.
 */
#include "stationrunner.h"

#include "bundle.h"

#include <QFileInfo>

namespace st = morvex::station;

StationRunner::StationRunner(StationRunnerSetup given) : setup(std::move(given))
{
    // Queued connections copy their arguments into events, which Qt can do only for types it
    // knows.
    qRegisterMetaType<st::StationTotals>();
    qRegisterMetaType<st::SlotView>();
    qRegisterMetaType<st::UnitVerdict>();
}

StationRunner::~StationRunner()
{
    shutdown();
}

void StationRunner::begin()
{
    QString error;
    st::ReleaseOptions release;
    release.trustKeys = setup.options.trustKeys;
    release.allowUnsigned = setup.options.allowUnsigned;
    if (!st::prepareRelease(setup.options.files, release, &setup.plan, &bundle, &error)) {
        emit refused(error);
        return;
    }
    st::RecordContext context;
    context.host = setup.plan.host;
    context.operatorName = setup.options.operatorName.isEmpty() ? st::loginName() : setup.options.operatorName;
    context.release = setup.plan.release;
    context.releaseSha256 = setup.plan.releaseSha256;
    records = std::make_unique<st::StationRecords>(setup.options, context);
    if (!records->open(&error)) {
        records.reset();
        emit refused(error);
        return;
    }
    connect(records.get(), &st::StationRecords::notice, this, &StationRunner::notice);

    station = std::make_unique<st::Station>(setup.plan);
    connect(station.get(), &st::Station::slotChanged, this, &StationRunner::slotChanged);
    connect(station.get(), &st::Station::notice, this, &StationRunner::notice);
    connect(station.get(), &st::Station::unitDone, this, [this](const st::UnitVerdict &v) {
        emit unitDone(v);
        askTotals();
    });
    // The records and the connections are in place before start(), so nothing the station reports
    // from then on is missed.
    records->follow(*station);
    connect(station.get(), &st::Station::finished, this, [this] {
        records->finish();
        askTotals();
        emit finished();
    });
    // Sent before start(), so a listener hears of the run before its first slot changes. A release
    // without a name is announced by its number of images.
    emit running(setup.plan.release.isEmpty() ? QStringLiteral("%1 image(s)").arg(setup.plan.images.size())
                                              : setup.plan.release);
    station->start();
    askTotals();
}

void StationRunner::input(const QString &line)
{
    if (station)
        station->takeInput(line);
}

void StationRunner::stop()
{
    if (station)
        station->stop();
}

void StationRunner::askTotals()
{
    if (station)
        emit totals(station->totals());
}

void StationRunner::shutdown()
{
    if (!station)
        return;
    // Cut off first, so that stopping does not set off the finished handler; the records are
    // finished directly below instead.
    disconnect(station.get(), nullptr, this, nullptr);
    station->stop();
    if (records)
        records->finish();
    // The records follow the station, so they go before it. With both pointers empty, a second
    // call returns at the top.
    records.reset();
    station.reset();
}
