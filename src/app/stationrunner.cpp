#include "stationrunner.h"

#include "bundle.h"

#include <QFileInfo>

namespace st = morvex::station;

StationRunner::StationRunner(StationRunnerSetup given) : setup(std::move(given))
{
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
    if (!st::prepareRelease(setup.files, setup.release, &setup.plan, &bundle, &error)) {
        emit refused(error);
        return;
    }
    if (!setup.reportPath.isEmpty() && !report.open(setup.reportPath, &error)) {
        emit refused(error);
        return;
    }
    context.host = setup.plan.host;
    context.operatorName = setup.operatorName;
    context.release = setup.plan.release;
    context.releaseSha256 = setup.plan.releaseSha256;

    station = std::make_unique<st::Station>(setup.plan);
    connect(station.get(), &st::Station::slotChanged, this, &StationRunner::slotChanged);
    connect(station.get(), &st::Station::notice, this, &StationRunner::notice);
    connect(station.get(), &st::Station::unitDone, this, [this](const st::UnitVerdict &v) {
        QString why;
        if (!setup.reportPath.isEmpty() && !report.add(v, context, &why))
            emit notice(why);
        emit unitDone(v);
        askTotals();
    });
    connect(station.get(), &st::Station::finished, this, [this] {
        askTotals();
        emit finished();
    });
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
    disconnect(station.get(), nullptr, this, nullptr);
    station->stop();
    station.reset();
}
