// morvex-cli station: its arguments, the release checked once, the station's records
// (report, metrics, --on-unit) and the ids input, around a morvex::station::Station.

#include "station.h"

#include "cliargs.h"
#include "presenter.h"
#include "signals.h"

#include "bundle.h"
#include "records.h"
#include "release.h"
#include "station.h"
#include "stationoptions.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>
#include <unistd.h>

namespace cli {

namespace st = morvex::station;

// Whatever can refuse to start (options, release, records, ids, signals) is tried before the
// Station exists, and each failure is reported through usage() and returns 2. After that the
// station runs inside a local event loop until it finishes.
int runStation(const QStringList &arguments)
{
    // Looked up before the options are parsed, so that a parse error already comes out in the
    // chosen style.
    const bool json = arguments.contains(QStringLiteral("--json"));
    std::unique_ptr<StationOutput> output = makeStationOutput(json, stdout);
    st::StationOptions a;
    QString error;
    if (!st::readStationOptions(arguments, st::OptionsFor::CommandLine, &a, &error)) {
        output->usage(error);
        return 2;
    }
    st::StationPlan plan = st::planFromOptions(a);
    std::unique_ptr<morvex::bundle::Bundle> bundle;
    st::ReleaseOptions release;
    release.trustKeys = a.trustKeys;
    release.allowUnsigned = a.allowUnsigned;
    if (!st::prepareRelease(a.files, release, &plan, &bundle, &error)) {
        output->usage(error);
        return 2;
    }
    // Filled after prepareRelease, which gets the plan by pointer and may still change it.
    st::RecordContext context;
    context.host = plan.host;
    context.operatorName = a.operatorName.isEmpty() ? st::loginName() : a.operatorName;
    context.release = plan.release;
    context.releaseSha256 = plan.releaseSha256;
    st::StationRecords records(a, context);
    if (!records.open(&error)) {
        output->usage(error);
        return 2;
    }
    QFile ids;
    if (!a.ids.isEmpty()) {
        const bool opened = a.ids == QLatin1String("-") ? ids.open(stdin, QIODevice::ReadOnly)
                                                         : (ids.setFileName(a.ids), ids.open(QIODevice::ReadOnly));
        if (!opened) {
            output->usage(QStringLiteral("cannot read the ids %1: %2").arg(a.ids, ids.errorString()));
            return 2;
        }
    }
    StopSignals stopSignals;
    if (!stopSignals.install()) {
        output->usage(QStringLiteral("cannot watch for signals"));
        return 2;
    }

    st::Station station(plan);
    // The lambdas hold references to output and context, which are declared before the station and
    // so outlive it.
    QObject::connect(&station, &st::Station::slotChanged, &station,
                     [&](const st::SlotView &v) { output->slotChanged(station, v); });
    QObject::connect(&station, &st::Station::runEvent, &station,
                     [&](int slot, const morvex::RunEvent &e) { output->runEvent(slot, e); });
    QObject::connect(&station, &st::Station::notice, &station, [&](const QString &text) { output->notice(text); });
    QObject::connect(&station, &st::Station::unitDone, &station,
                     [&](const st::UnitVerdict &v) { output->unitDone(station, v, context); });
    QObject::connect(&records, &st::StationRecords::notice, &station, [&](const QString &text) { output->notice(text); });
    records.follow(station);
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &station, [&] { station.stop(); });

    // The ids input: a line at a time as it comes; its end stops nothing (a file of ids
    // may be shorter than the day).
    std::unique_ptr<QSocketNotifier> reader;
    // Bytes of a line whose end has not come yet: after reading "A1\nB" the station gets "A1" and
    // "B" waits here. Decoding whole lines also keeps a UTF-8 character split between two reads
    // intact.
    QByteArray pending;
    const bool typedOnTerminal = ids.isOpen() && ::isatty(ids.handle()) == 1;
    if (ids.isOpen()) {
        reader = std::make_unique<QSocketNotifier>(ids.handle(), QSocketNotifier::Read);
        QObject::connect(reader.get(), &QSocketNotifier::activated, &station, [&] {
            char buffer[4096];
            // Read from the descriptor itself: data held in QFile's buffer would not wake the
            // notifier.
            const ssize_t n = ::read(ids.handle(), buffer, sizeof buffer);
            if (n <= 0) {
                // At its end the input stays readable, so an enabled notifier would fire without
                // pause. A last line without a newline is still handed over.
                reader->setEnabled(false);
                if (!pending.isEmpty())
                    station.takeInput(QString::fromUtf8(std::exchange(pending, QByteArray())));
                return;
            }
            pending.append(buffer, int(n));
            int end;
            while ((end = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(end);
                pending.remove(0, end + 1);
                // Comes before takeInput, which may change a slot and so redraw the board: the
                // cursor's move must be counted by then.
                if (typedOnTerminal)
                    output->typed();
                station.takeInput(QString::fromUtf8(line));
            }
        });
    }

    output->started(station, a.files);
    QEventLoop loop;
    // Queued, because a quit() called during start() would find no loop running and be lost.
    QObject::connect(&station, &st::Station::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    station.start();
    if (stopSignals.received())
        station.stop();
    if (!station.isFinished())
        loop.exec();
    // Delivers what is still queued for this thread before the records are closed and the totals
    // read.
    QCoreApplication::sendPostedEvents();
    records.finish();
    output->summary(station);
    // A signal outranks the verdicts: SIGINT gives 130 and SIGTERM 143, even when units failed.
    if (stopSignals.received())
        return stopSignals.exitStatus();
    const st::StationTotals t = station.totals();
    return t.failed > 0 || t.interrupted > 0 ? 1 : 0;
}

}  // namespace cli
