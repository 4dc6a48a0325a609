// morvex-cli station: its arguments, the release checked once, the station's records
// (report, metrics, --on-unit) and the ids input, around a morvex::station::Station.

#include "station.h"

#include "cliargs.h"
#include "presenter.h"
#include "signals.h"

#include "bundle.h"
#include "filenames.h"
#include "historystore.h"
#include "records.h"
#include "release.h"
#include "station.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QSysInfo>
#include <QTimer>
#include <unistd.h>

namespace cli {

namespace st = morvex::station;

namespace {

struct StationArgs {
    QStringList files;
    QStringList slotList;
    QString ids;
    bool startOnScan = false;
    int stopAfter = 0;
    int lockAfter = 3;
    QString operatorName;
    bool json = false;
    QString report;
    QString metrics;
    QString onUnit;
    int onUnitTimeoutMs = 30000;
    QString history;
    bool allowRepeat = false;
    int baud = 115200;
    QStringList trustKeys;
    bool allowUnsigned = false;
};

bool parseArgs(const QStringList &args, StationArgs *a, QString *error)
{
    const auto number = [&](const QString &option, const QString &text, int least, int *out) {
        bool ok = false;
        const int n = text.toInt(&ok);
        if (!ok || n < least) {
            *error = QStringLiteral("%1 takes a number from %2").arg(option).arg(least);
            return false;
        }
        *out = n;
        return true;
    };
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        const bool takesValue = arg.startsWith(QLatin1String("--"))
                                && !QStringList{QStringLiteral("--json"), QStringLiteral("--allow-repeat"),
                                                QStringLiteral("--allow-unsigned")}
                                        .contains(arg);
        if (takesValue && i + 1 >= args.size()) {
            *error = QStringLiteral("%1 needs a value").arg(arg);
            return false;
        }
        const QString value = takesValue ? args.at(++i) : QString();
        if (arg == QLatin1String("--slot"))
            a->slotList << value;
        else if (arg == QLatin1String("--ids"))
            a->ids = value;
        else if (arg == QLatin1String("--start-on")) {
            if (value != QLatin1String("answer") && value != QLatin1String("scan")) {
                *error = QStringLiteral("--start-on takes answer or scan");
                return false;
            }
            a->startOnScan = value == QLatin1String("scan");
        } else if (arg == QLatin1String("--stop-after")) {
            if (!number(arg, value, 1, &a->stopAfter))
                return false;
        } else if (arg == QLatin1String("--lock-after")) {
            if (!number(arg, value, 0, &a->lockAfter))
                return false;
        } else if (arg == QLatin1String("--on-unit-timeout")) {
            int seconds = 0;
            if (!number(arg, value, 1, &seconds))
                return false;
            a->onUnitTimeoutMs = seconds * 1000;
        } else if (arg == QLatin1String("--baud")) {
            if (!number(arg, value, 1, &a->baud))
                return false;
        } else if (arg == QLatin1String("--operator"))
            a->operatorName = value;
        else if (arg == QLatin1String("--report"))
            a->report = value;
        else if (arg == QLatin1String("--metrics"))
            a->metrics = value;
        else if (arg == QLatin1String("--on-unit"))
            a->onUnit = value;
        else if (arg == QLatin1String("--history"))
            a->history = value;
        else if (arg == QLatin1String("--trust-key"))
            a->trustKeys << value;
        else if (arg == QLatin1String("--json"))
            a->json = true;
        else if (arg == QLatin1String("--allow-repeat"))
            a->allowRepeat = true;
        else if (arg == QLatin1String("--allow-unsigned"))
            a->allowUnsigned = true;
        else if (arg.startsWith(QLatin1String("--"))) {
            *error = QStringLiteral("unknown option %1").arg(arg);
            return false;
        } else
            a->files << arg;
    }
    if (a->files.isEmpty()) {
        *error = QStringLiteral("give the release: a bundle or the images");
        return false;
    }
    if (a->slotList.isEmpty()) {
        *error = QStringLiteral("give the slots: --slot PORT|ADDRESS, once for each");
        return false;
    }
    if (a->startOnScan && a->ids.isEmpty()) {
        *error = QStringLiteral("--start-on scan needs the ids: --ids FILE|-");
        return false;
    }
    for (int i = 0; i < a->slotList.size(); ++i)
        if (a->slotList.indexOf(a->slotList.at(i)) != i) {
            *error = QStringLiteral("the slot %1 is given twice").arg(a->slotList.at(i));
            return false;
        }
    return true;
}

}  // namespace

int runStation(const QStringList &arguments)
{
    const bool json = arguments.contains(QStringLiteral("--json"));
    std::unique_ptr<StationOutput> output = makeStationOutput(json, stdout);
    StationArgs a;
    QString error;
    if (!parseArgs(arguments, &a, &error)) {
        output->usage(error);
        return 2;
    }
    st::StationPlan plan;
    plan.idsGiven = !a.ids.isEmpty();
    plan.startOnScan = a.startOnScan;
    plan.stopAfter = a.stopAfter;
    plan.lockAfter = a.lockAfter;
    plan.allowRepeat = a.allowRepeat;
    plan.host = QSysInfo::machineHostName();
    plan.historyPath = a.history.isEmpty() ? morvex::HistoryStore::defaultPath() : a.history;
    for (const QString &slot : a.slotList) {
        morvex::DeviceSpec d;
        d.link = morvex::isDottedIPv4(slot) ? morvex::LinkKind::Network : morvex::LinkKind::Serial;
        d.name = slot;
        d.baudRate = a.baud;
        plan.slotList << d;
    }
    std::unique_ptr<morvex::bundle::Bundle> bundle;
    st::ReleaseOptions release;
    release.trustKeys = a.trustKeys;
    release.allowUnsigned = a.allowUnsigned;
    if (!st::prepareRelease(a.files, release, &plan, &bundle, &error)) {
        output->usage(error);
        return 2;
    }
    st::Report report;
    if (!a.report.isEmpty() && !report.open(a.report, &error)) {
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

    st::RecordContext context;
    context.host = plan.host;
    context.operatorName = a.operatorName.isEmpty() ? st::loginName() : a.operatorName;
    context.release = plan.release;
    context.releaseSha256 = plan.releaseSha256;

    st::Station station(plan);
    std::unique_ptr<st::UnitCommand> onUnit;
    if (!a.onUnit.isEmpty()) {
        onUnit = std::make_unique<st::UnitCommand>(a.onUnit, a.onUnitTimeoutMs);
        QObject::connect(onUnit.get(), &st::UnitCommand::failed, &station,
                         [&](const QString &text) { output->notice(text); });
    }
    const auto metrics = [&] {
        QString why;
        if (!a.metrics.isEmpty() && !st::writeMetrics(a.metrics, st::metricsText(station), &why))
            output->notice(why);
    };
    QObject::connect(&station, &st::Station::slotChanged, &station, [&](const st::SlotView &v) {
        output->slotChanged(station, v);
        if (v.state != st::SlotState::Loading || v.image == 0)
            metrics();
    });
    QObject::connect(&station, &st::Station::runEvent, &station,
                     [&](int slot, const morvex::RunEvent &e) { output->runEvent(slot, e); });
    QObject::connect(&station, &st::Station::notice, &station, [&](const QString &text) { output->notice(text); });
    QObject::connect(&station, &st::Station::unitDone, &station, [&](const st::UnitVerdict &v) {
        output->unitDone(station, v, context);
        QString why;
        if (!a.report.isEmpty() && !report.add(v, context, &why))
            output->notice(why);
        metrics();
        if (onUnit)
            onUnit->run(st::unitJson(v, context));
    });
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &station, [&] { station.stop(); });

    // The ids input: a line at a time as it comes; its end stops nothing (a file of ids
    // may be shorter than the day).
    std::unique_ptr<QSocketNotifier> reader;
    QByteArray pending;
    const bool typedOnTerminal = ids.isOpen() && ::isatty(ids.handle()) == 1;
    if (ids.isOpen()) {
        reader = std::make_unique<QSocketNotifier>(ids.handle(), QSocketNotifier::Read);
        QObject::connect(reader.get(), &QSocketNotifier::activated, &station, [&] {
            char buffer[4096];
            const ssize_t n = ::read(ids.handle(), buffer, sizeof buffer);
            if (n <= 0) {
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
                if (typedOnTerminal)
                    output->typed();
                station.takeInput(QString::fromUtf8(line));
            }
        });
    }

    output->started(station, a.files);
    QEventLoop loop;
    QObject::connect(&station, &st::Station::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    station.start();
    if (stopSignals.received())
        station.stop();
    if (!station.isFinished())
        loop.exec();
    QCoreApplication::sendPostedEvents();
    if (onUnit)
        onUnit->finish();
    metrics();
    output->summary(station);
    if (stopSignals.received())
        return stopSignals.exitStatus();
    const st::StationTotals t = station.totals();
    return t.failed > 0 || t.interrupted > 0 ? 1 : 0;
}

}  // namespace cli
