// morvex-devsim: the simulated device, for trying the program or a serial tool by hand.

#include "devsim.h"
#include "replay.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char c = 's';
    (void)!::write(signalPipe[1], &c, 1);
}

bool parseVersion(const QString &text, devsim::Config *config)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() < 2 || parts.size() > 3)
        return false;
    int v[3] = {0, 0, 0};
    for (int i = 0; i < parts.size(); ++i) {
        bool ok = false;
        v[i] = parts.at(i).toInt(&ok);
        if (!ok || v[i] < -128 || v[i] > 255)
            return false;
    }
    config->versionMajor = v[0];
    config->versionMinor = v[1];
    config->versionPatch = v[2];
    return true;
}

void announce(const QString &line)
{
    // Flushed at once: a script reading a pipe waits for this line before it goes on.
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("morvex-devsim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MORVEX_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A simulated Morvex device. It opens a pseudo-terminal and prints its path as\n"
        "\"serial: /dev/pts/N\"; point the program (or any serial tool: 8 data bits, no\n"
        "parity, one stop bit) at that path. With --tcp it also listens on a loopback\n"
        "address for version frames and the network load dialogue, and with --discovery\n"
        "it answers search datagrams on UDP port 30600. It runs until SIGINT or SIGTERM.\n\n"
        "Example:\n"
        "  morvex-devsim --firmware-version 1.2.3 --tcp 127.0.0.2 --share-dir /srv/upgrade \\\n"
        "                --fault block:status=1:count=2 --frame-log\n\n")
        + devsim::faultSpecHelp());
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption frameLog(QStringLiteral("frame-log"),
                                      QStringLiteral("Print every frame received and sent, as hex, on standard error."));
    const QCommandLineOption version(QStringLiteral("firmware-version"),
                                     QStringLiteral("The firmware version the device reports (default 1.2.3)."),
                                     QStringLiteral("A.B.C"));
    const QCommandLineOption only03(QStringLiteral("only-03"),
                                    QStringLiteral("Ignore the 0x01 0x13 version request (an older device)."));
    const QCommandLineOption baud(QStringLiteral("baud"),
                                  QStringLiteral("Pace the serial line at 10 bits a byte at this rate (default: no pace)."),
                                  QStringLiteral("N"));
    const QCommandLineOption tcp(QStringLiteral("tcp"),
                                 QStringLiteral("Listen for TCP on this loopback address (port 8000 unless given)."),
                                 QStringLiteral("ADDRESS[:PORT]"));
    const QCommandLineOption discovery(QStringLiteral("discovery"),
                                       QStringLiteral("Answer search datagrams on this address, UDP port 30600 "
                                                      "(a broadcast search reaches 0.0.0.0, not a unicast address)."),
                                       QStringLiteral("ADDRESS"));
    const QCommandLineOption shareDir(QStringLiteral("share-dir"),
                                      QStringLiteral("The folder that stands for the device's \"upgrade\" share."),
                                      QStringLiteral("DIR"));
    const QCommandLineOption fault(QStringLiteral("fault"), QStringLiteral("Add a fault (repeatable; see above)."),
                                   QStringLiteral("SPEC"));
    const QCommandLineOption moduleRestart(QStringLiteral("module-restart-ms"),
                                           QStringLiteral("How long the network module refuses connections after "
                                                          "its load command (default 300)."),
                                           QStringLiteral("MS"));
    const QCommandLineOption discoveryBytes(QStringLiteral("discovery-bytes"),
                                            QStringLiteral("How long the discovery answer is (default 17; "
                                                           "shorter answers are no answers)."),
                                            QStringLiteral("N"));
    const QCommandLineOption noSerial(QStringLiteral("no-serial"), QStringLiteral("Open no pseudo-terminal."));
    const QCommandLineOption replay(QStringLiteral("replay"),
                                    QStringLiteral("Play a recorded session back as the device (see below); exits "
                                                   "0 when it was played to its end, 1 when the host diverged."),
                                    QStringLiteral("FILE"));
    parser.addOptions({frameLog, version, only03, baud, tcp, discovery, discoveryBytes, shareDir, fault,
                       moduleRestart, noSerial, replay});
    parser.process(app);

    const auto usageError = [](const QString &text) {
        std::fprintf(stderr, "morvex-devsim: %s\n", qPrintable(text));
        return 2;
    };

    devsim::Config config;
    config.frameLog = parser.isSet(frameLog);
    config.answerVersion13 = !parser.isSet(only03);
    if (parser.isSet(version) && !parseVersion(parser.value(version), &config))
        return usageError(QStringLiteral("--firmware-version takes A.B.C with numbers from -128 to 255"));
    if (parser.isSet(baud)) {
        bool ok = false;
        config.baudRate = parser.value(baud).toInt(&ok);
        if (!ok || config.baudRate <= 0)
            return usageError(QStringLiteral("--baud takes a positive number"));
    }
    config.shareDir = parser.value(shareDir);
    if (parser.isSet(discoveryBytes)) {
        bool ok = false;
        config.discoveryAnswerBytes = parser.value(discoveryBytes).toInt(&ok);
        if (!ok || config.discoveryAnswerBytes < 0)
            return usageError(QStringLiteral("--discovery-bytes takes a number of bytes"));
    }
    if (parser.isSet(moduleRestart)) {
        bool ok = false;
        config.moduleRestartMs = parser.value(moduleRestart).toInt(&ok);
        if (!ok || config.moduleRestartMs < 0)
            return usageError(QStringLiteral("--module-restart-ms takes a number of milliseconds"));
    }
    if (::pipe(signalPipe) != 0)
        return 1;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    if (parser.isSet(replay)) {
        devsim::replay::Session session;
        QString error;
        if (!devsim::replay::loadSession(parser.value(replay), &session, &error))
            return usageError(QStringLiteral("%1: %2").arg(parser.value(replay), error));
        devsim::replay::RunOptions options;
        options.shareDir = config.shareDir;
        options.stopFd = signalPipe[0];
        if (parser.isSet(tcp)) {
            const QString spec = parser.value(tcp);
            const int colon = spec.lastIndexOf(QLatin1Char(':'));
            options.tcpAddress = colon > 0 ? spec.left(colon) : spec;
            bool ok = true;
            if (colon > 0)
                options.tcpPort = spec.mid(colon + 1).toUShort(&ok);
            if (!ok || QHostAddress(options.tcpAddress).protocol() != QAbstractSocket::IPv4Protocol)
                return usageError(QStringLiteral("--tcp takes ADDRESS[:PORT]"));
        }
        return devsim::replay::run(session, options, announce);
    }

    QList<devsim::Fault> faults;
    for (const QString &spec : parser.values(fault)) {
        devsim::Fault f;
        QString error;
        if (!devsim::parseFault(spec, &f, &config.loadFault, &error))
            return usageError(error);
        if (!spec.trimmed().startsWith(QLatin1String("load:"), Qt::CaseInsensitive))
            faults << f;
    }

    devsim::Device device(config);
    for (const devsim::Fault &f : faults)
        device.addFault(f);

    if (!parser.isSet(noSerial)) {
        const QString path = device.startSerial();
        if (path.isEmpty())
            return usageError(QStringLiteral("could not open a pseudo-terminal"));
        std::printf("serial: %s\n", qPrintable(path));
    }
    if (parser.isSet(tcp)) {
        const QString spec = parser.value(tcp);
        QString host = spec;
        quint16 port = 8000;
        const int colon = spec.lastIndexOf(QLatin1Char(':'));
        if (colon > 0) {
            bool ok = false;
            port = spec.mid(colon + 1).toUShort(&ok);
            host = spec.left(colon);
            if (!ok)
                return usageError(QStringLiteral("--tcp takes ADDRESS[:PORT]"));
        }
        const QHostAddress address(host);
        if (address.isNull() || !device.startTcp(address, port))
            return usageError(QStringLiteral("cannot listen on %1:%2").arg(host).arg(port));
        std::printf("tcp: %s:%u\n", qPrintable(address.toString()), port);
    }
    if (parser.isSet(discovery)) {
        const QHostAddress address(parser.value(discovery));
        if (address.isNull() || !device.startDiscovery(address))
            return usageError(QStringLiteral("cannot bind UDP %1:30600").arg(parser.value(discovery)));
        std::printf("discovery: %s:30600\n", qPrintable(address.toString()));
    }
    std::fflush(stdout);

    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    const int result = app.exec();
    device.stop();
    return result;
}
