// morvex-cli: the headless front end. It runs the same device queue as the windows and
// presents the engine's events (runevent.h) as they arrive.

#include "account.h"
#include "cliargs.h"
#include "historycmd.h"
#include "presenter.h"
#include "signals.h"
#include "station.h"
#include "upgrade.h"

#include "devicesearch.h"
#include "portnames.h"
#include "sessionrecord.h"
#include "versionquery.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QSerialPortInfo>
#include <QTimer>
#include <cstdio>
#include <cstring>

using namespace cli;

namespace {

enum Exit { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2, ExitUnconfirmed = 3 };

bool traceOn = false;
Presenter *diagnostics = nullptr;  // set once in main, before any worker starts

// Diagnostics go to standard error (in JSON, as objects on standard output); the engine's
// debug lines only with --trace.
void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg && !traceOn)
        return;
    const char *category = context.category && std::strcmp(context.category, "default") != 0 ? context.category : nullptr;
    if (diagnostics) {
        diagnostics->log(category, message);
        return;
    }
    if (category)
        std::fprintf(stderr, "%s: %s\n", category, message.toLocal8Bit().constData());
    else
        std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

int runVersion(const Options &o, Presenter &presenter)
{
    const Target device{o.linkMode() == 1 ? o.port : o.ip, o.linkMode() == 2};
    morvex::SessionRecorder recorder;
    if (!o.recordFile.isEmpty()) {
        QString error;
        if (!recorder.open(o.recordFile, recordingHeader(o, device, QString(), QStringLiteral("version")), &error)) {
            // Its path was looked at before the start line: what is wrong now ends the run.
            presenter.problem(QStringLiteral("cannot write the recording %1: %2").arg(o.recordFile, error),
                              morvex::Cause::of(morvex::Cause::Why::Usage, error));
            presenter.done("failure", device.name);
            return ExitUsage;
        }
    }
    const auto finish = [&](const char *result, int status) {
        if (!o.recordFile.isEmpty())
            recorder.end(result);
        presenter.done(result, device.name);
        return status;
    };
    morvex::DeviceSpec spec;
    spec.link = device.network ? morvex::LinkKind::Network : morvex::LinkKind::Serial;
    spec.name = device.name;
    spec.baudRate = o.baudRate;
    spec.frame = o.frame;
    const morvex::VersionAnswer answer = askVersion(spec, o.recordFile.isEmpty() ? nullptr : &recorder);
    morvex::RunEvent e;
    e.deviceName = device.name;
    e.link = spec.link;
    if (!answer.opened) {
        e.kind = morvex::RunEvent::Kind::Error;
        e.text = QString::fromLatin1(answer.openError);
        e.cause = answer.cause;
        presenter.event(e);
        return finish("failure", ExitFailure);
    }
    if (answer.text.isEmpty()) {
        presenter.problem(QStringLiteral("the device gave no version"), answer.cause);
        return finish("unconfirmed", ExitUnconfirmed);
    }
    e.kind = morvex::RunEvent::Kind::Version;
    e.text = answer.text;
    presenter.event(e);
    return finish("success", ExitSuccess);
}

int runDiscover(const Options &o, Presenter &presenter)
{
    morvex::DeviceSearch search;
    QString error;
    if (!search.start(&error)) {
        presenter.problem(error);
        presenter.done("failure");
        return ExitFailure;
    }
    // Each device once, however often it answers.
    QObject::connect(&search, &morvex::DeviceSearch::found, &search,
                     [&presenter](const QString &address) { presenter.foundDevice(address); });
    if (search.wait(o.waitMs).isEmpty()) {
        std::fputs("no device answered\n", stderr);
        presenter.done("failure");
        return ExitFailure;
    }
    presenter.done("success");
    return ExitSuccess;
}

int runPorts(Presenter &presenter)
{
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        presenter.port(info.portName(), info.description(), morvex::serialByIdNames(info.systemLocation()));
    return ExitSuccess;
}

}  // namespace

int main(int argc, char *argv[])
{
    startProgramClock();
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Morvex"));
    QCoreApplication::setApplicationName(QStringLiteral("morvex"));
    qInstallMessageHandler(messageHandler);

    const QStringList args = app.arguments().mid(1);
    if (!args.isEmpty() && args.first() == QLatin1String("station"))
        return runStation(args.mid(1));
    const ParseResult parsed = parse(args);
    if (!parsed.error.isEmpty()) {
        makePresenter(styleFor(wantsJson(args), stdout), stdout, stderr, 1)->usage(parsed.error, parsed.errorCode);
        return ExitUsage;
    }
    const Options &o = parsed.options;
    if (o.command == Command::Help) {
        std::fputs(usageText, stdout);
        return ExitSuccess;
    }
    if (o.command == Command::ShowVersion) {
        std::printf("%s\n", versionText);
        return ExitSuccess;
    }
    if (o.trace) {
        traceOn = true;
        QLoggingCategory::setFilterRules(QStringLiteral("morvex.wire.debug=true\nmorvex.discovery.debug=true"));
    }

    // Only an upgrade draws a board; the other commands' lines are plain on a terminal too.
    Style style = styleFor(o.json, stdout);
    if (style == Style::Terminal && o.command != Command::Upgrade)
        style = Style::Plain;
    const std::unique_ptr<Presenter> presenter = makePresenter(style, stdout, stderr, std::max(1, int(o.targets.size())));
    presenter->setSerialSettings(o.baudRate, morvex::frameBytes(o.frame));
    Presenter &reporter = *presenter;
    // What the command line names is checked before the start line: a command that cannot
    // be run as given is one usage line. Stop signals are heard from here on, also while a
    // password pipe is waited for.
    StopSignals stopSignals;
    UpgradeSetup setup;
    QString unusable;
    if (o.command == Command::Upgrade) {
        if (!stopSignals.install()) {
            reporter.usage(QStringLiteral("cannot watch for signals"));
            return ExitUsage;
        }
        if (!prepareUpgrade(o, &setup, &unusable)) {
            if (StopSignals::caught())
                return 128 + StopSignals::caught();
            reporter.usage(unusable);
            return ExitUsage;
        }
    }
    if (o.command == Command::Version && !o.recordFile.isEmpty() && !recordPathUsable(o.recordFile, &unusable)) {
        reporter.usage(unusable);
        return ExitUsage;
    }
    if (o.command == Command::Upgrade || o.command == Command::Version || o.command == Command::Discover) {
        RunInfo info;
        info.command = args.first();
        for (const Target &t : o.targets)
            info.devices << t.name;
        info.files = o.files;
        info.jobs = o.jobs;
        reporter.begin(info);
    }
    // Diagnostics join the output from the start line on (before it, standard error).
    diagnostics = presenter.get();
    int code = ExitSuccess;
    switch (o.command) {
    case Command::Upgrade: code = runUpgrades(o, setup, reporter, stopSignals); break;
    case Command::Version: code = runVersion(o, reporter); break;
    case Command::Discover: code = runDiscover(o, reporter); break;
    case Command::Ports: code = runPorts(reporter); break;
    case Command::Account: code = runAccount(o); break;
    case Command::History: code = runHistory(o); break;
    case Command::Inventory: code = runInventory(o); break;
    case Command::Bundle: code = runBundle(o.bundle); break;
    case Command::Help:
    case Command::ShowVersion: break;
    }
    diagnostics = nullptr;  // the reporter goes before the application does
    return code;
}
