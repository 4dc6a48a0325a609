// morvex-cli: the headless front end. It drives the same worker as the window and reports
// every signal as it arrives.

#include "account.h"
#include "cliargs.h"
#include "fleet.h"
#include "reporter.h"
#include "signals.h"

#include "discovery.h"
#include "image.h"
#include "portnames.h"
#include "sessionrecord.h"
#include "sendthread.h"
#include "shareaccount.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QSerialPortInfo>
#include <QTimer>
#include <QUdpSocket>
#include <cstdio>
#include <cstring>

using namespace cli;

namespace {

enum Exit { ExitSuccess = 0, ExitFailure = 1, ExitUsage = 2, ExitUnconfirmed = 3 };

bool traceOn = false;
Reporter *diagnostics = nullptr;  // set once in main, before any worker starts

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

void connectReporter(SendThread &worker, Reporter &reporter, QObject *context, Qt::ConnectionType type)
{
    QObject::connect(&worker, &SendThread::sendFileSize, context, [&](int v) { reporter.progress(v); }, type);
    QObject::connect(&worker, &SendThread::errorCause, context, [&](const QString &c) { reporter.cause(c); }, type);
    QObject::connect(&worker, &SendThread::errMessage, context,
                     [&](const char *s) { reporter.error(QString::fromUtf8(s)); }, type);
    QObject::connect(&worker, &SendThread::okMessage, context,
                     [&](const char *s) { reporter.ok(QString::fromUtf8(s)); }, type);
    QObject::connect(&worker, &SendThread::infoMessageSignal, context,
                     [&](const char *s, bool show) { reporter.status(QString::fromUtf8(s), show); }, type);
    QObject::connect(&worker, &SendThread::versionSignal, context,
                     [&](const char *s) { reporter.version(QString::fromUtf8(s)); }, type);
}

// Starts the recording the options ask for; false (after saying why) when its file
// cannot be written.
bool startRecording(const Options &o, const QString &command, morvex::SessionRecorder &recorder, SendThread &worker,
                    Reporter &reporter)
{
    if (o.recordFile.isEmpty())
        return true;
    QString error;
    const Target device{o.linkMode() == 1 ? o.port : o.ip, o.linkMode() == 2};
    if (!recorder.open(o.recordFile, recordingHeader(o, device, o.file, command), &error)) {
        reporter.usage(QStringLiteral("cannot write the recording %1: %2").arg(o.recordFile, error));
        return false;
    }
    worker.setSessionRecorder(&recorder);
    return true;
}

int runVersion(const Options &o, Reporter &reporter)
{
    SendThread worker;
    QObject context;
    connectReporter(worker, reporter, &context, Qt::DirectConnection);
    char text[64] = {};
    const qint32 frameMode = o.frameMode;
    const QString target = o.linkMode() == 1 ? o.port : o.ip;
    morvex::SessionRecorder recorder;
    if (!startRecording(o, QStringLiteral("version"), recorder, worker, reporter))
        return ExitUsage;
    const auto finish = [&](const char *result, int status) {
        if (!o.recordFile.isEmpty())
            recorder.end(result);
        reporter.done(result);
        return status;
    };
    if (worker.queryDeviceVersion(target, text, o.linkMode(), &frameMode, o.baudRate) == -1)
        return finish("failure", ExitFailure);
    if (text[0] == '\0') {
        reporter.error(QStringLiteral("the device gave no version"));
        return finish("unconfirmed", ExitUnconfirmed);
    }
    reporter.version(QString::fromUtf8(text));
    return finish("success", ExitSuccess);
}

int runDiscover(const Options &o, Reporter &reporter)
{
    namespace discovery = morvex::discovery;
    const QList<QHostAddress> local = discovery::localIPv4Addresses();
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, discovery::port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        reporter.error(QStringLiteral("cannot listen on UDP port %1: %2").arg(discovery::port).arg(socket.errorString()));
        reporter.done("failure");
        return ExitFailure;
    }
    int answered = 0;
    QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [&] {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram d = socket.receiveDatagram();
            const QString device = discovery::answerAddress(d.senderAddress(), d.data().size(), local);
            if (!device.isEmpty()) {
                reporter.device(device);
                ++answered;
            }
        }
    });
    discovery::sendSearch(socket);
    QEventLoop loop;
    QTimer::singleShot(o.waitMs, &loop, &QEventLoop::quit);
    loop.exec();
    if (answered == 0) {
        std::fputs("no device answered\n", stderr);
        reporter.done("failure");
        return ExitFailure;
    }
    reporter.done("success");
    return ExitSuccess;
}

int runPorts(Reporter &reporter)
{
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        reporter.port(info.portName(), info.description(), morvex::serialByIdNames(info.systemLocation()));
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
    const ParseResult parsed = parse(args);
    if (!parsed.error.isEmpty()) {
        Reporter(Reporter::styleFor(wantsJson(args), stdout), stdout, stderr).usage(parsed.error);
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

    Reporter reporter(Reporter::styleFor(o.json, stdout), stdout, stderr);
    diagnostics = &reporter;
    int code = ExitSuccess;
    switch (o.command) {
    case Command::Upgrade: {
        StopSignals stopSignals;
        if (!stopSignals.install()) {
            reporter.usage(QStringLiteral("cannot watch for signals"));
            code = ExitUsage;
            break;
        }
        code = runUpgrades(o, reporter, stopSignals);
        break;
    }
    case Command::Version: code = runVersion(o, reporter); break;
    case Command::Discover: code = runDiscover(o, reporter); break;
    case Command::Ports: code = runPorts(reporter); break;
    case Command::Account: code = runAccount(o); break;
    case Command::Bundle: code = runBundle(o.bundle); break;
    case Command::Help:
    case Command::ShowVersion: break;
    }
    diagnostics = nullptr;  // the reporter goes before the application does
    return code;
}
