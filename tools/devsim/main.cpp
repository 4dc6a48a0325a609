// morvex-devsim: the simulated device, for trying the program or a serial tool by hand.

#include "devsim.h"
#include "replay.h"
#include "smbdserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <QRegularExpression>

#include <csignal>
#include <sys/resource.h>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// Carries a signal from the handler into ordinary code. main() fills it before it installs the
// handler; the read end then goes to the replay or to the event loop's notifier.
int signalPipe[2] = {-1, -1};

// Does no more than write one byte, because a handler may only use async-signal-safe calls, and
// quitting a Qt application is not one. The byte's value does not matter, only that the pipe
// becomes readable.
void onSignal(int)
{
    const char c = 's';
    (void)!::write(signalPipe[1], &c, 1);
}

// "K@VALUE" aims a value at device K (from 1), "uK@VALUE" at the K-th unit of every
// device (--units), "K@uJ@VALUE" at unit J of device K alone; a plain value goes to every
// device and every unit.
struct Aim {
    int device = 0;  // 0: every one; -1: no such device
    // -1 when the text named unit 0, or a number too large for an int; callers refuse it through
    // aimProblem() or a check of their own.
    int unit = 0;    // 0: every unit (or no units)
};

Aim aimOf(const QString &text, int count, QString *value, bool unitsToo = true)
{
    static const QRegularExpression aimed(QStringLiteral("^(?:(\\d+)@)?(?:u(\\d+)@)?(.*)$"));
    // The empty second group keeps the numbering, so the value is group 3 in both patterns. A
    // "u3@" is not split off here but stays part of the value.
    static const QRegularExpression deviceOnly(QStringLiteral("^(?:(\\d+)@)?()(.*)$"));
    const QRegularExpressionMatch m = (unitsToo ? aimed : deviceOnly).match(text);
    Aim aim;
    *value = m.captured(3);
    if (!m.captured(1).isEmpty()) {
        // Digits that do not fit an int convert to 0, which the range check turns into -1 like any
        // other number outside 1 to count.
        const int k = m.captured(1).toInt();
        aim.device = k >= 1 && k <= count ? k : -1;
    }
    if (!m.captured(2).isEmpty())
        aim.unit = m.captured(2).toInt() >= 1 ? m.captured(2).toInt() : -1;
    return aim;
}

void announce(const QString &line)
{
    // Flushed at once: a script reading a pipe waits for this line before it goes on.
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

}  // namespace

// Goes from options to a Config for each device, then to the devices, their listeners and the
// event loop, with a recorded session branching off early. Bad options and lines, addresses or
// ports that cannot be opened end with 2; a failed pipe or smbd start ends with 1.
int main(int argc, char **argv)
{
    // A device has a processor of its own: where it may (as root), the simulator and every
    // thread it starts go ahead of the host's work, so that a loaded machine delays the
    // host and not the device's replies.
    (void)::setpriority(PRIO_PROCESS, 0, -10);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("morvex-devsim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MORVEX_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A simulated Morvex device. It opens a pseudo-terminal and prints its path as\n"
        "\"serial: /dev/pts/N\"; point the program (or any serial tool: 8 data bits, no\n"
        "parity, one stop bit) at that path. With --tcp it also listens on a loopback\n"
        "address for version frames and the network load dialogue, and with --discovery\n"
        "it answers search datagrams on UDP port 30600. With --smbd a throwaway smbd serves\n"
        "the share \"upgrade\" on the --tcp address (port 445, account root / 52486), so\n"
        "that morvex-cli --ip ADDRESS runs a whole network upgrade. It runs until SIGINT\n"
        "or SIGTERM.\n\n"
        "With --count N it runs N devices, each with its own pseudo-terminal (and, with\n"
        "--tcp, its own address: the given one, then the next ones up), printed one a\n"
        "line as \"serial K: /dev/pts/N\" and \"tcp K: ADDRESS:PORT\". A --fault,\n"
        "--firmware-version or --reply-latency value written K@VALUE applies to device K\n"
        "alone (from 1), a plain value to every device: --fault 2@block:silence.\n"
        "--version-after-load A.B.C: the version reported after a complete load of the main\n"
        "microcontroller (the device never sees the image's name).\n\n"
        "Example:\n"
        "  morvex-devsim --firmware-version 1.2.3 --tcp 127.0.0.2 --share-dir /srv/upgrade \\\n"
        "                --fault block:status=1:count=2 --frame-log\n"
        "  unshare --net sh -c 'ip link set lo up; morvex-devsim --tcp 127.0.0.2 --smbd'\n\n")
        + devsim::faultSpecHelp() + QLatin1Char('\n') + devsim::unitsSpecHelp()
        + QStringLiteral(
            "\nReplay (--replay FILE): the device's half of a recorded session. A serial session\n"
            "is played on a pseudo-terminal, a network session on --tcp ADDRESS[:PORT], one\n"
            "connection for each recorded tcp \"open\", in turn. When the host's bytes match the\n"
            "next \"sent\" event, the \"received\" events after it are written with their\n"
            "recorded spacing (never later). Recorded closes and reopens are expected; on TCP\n"
            "a \"close\" right after received bytes is the device closing. \"share_copy\" is\n"
            "skipped, or checked (size, SHA-256) against --share-dir. Other bytes print\n"
            "\"replay diverged at event K: ...\" (with the byte's offset, expected and received\n"
            "values) on standard error; the device stops answering and exits 1 once the host\n"
            "lets go. Played to its end, it exits 0 once the host lets go.\n"
            "The file is JSON lines: a header\n"
            "  {\"morvex_session\":1,\"command\":\"upgrade\"|\"version\",\"link\":\"serial\"|\"network\",\n"
            "   \"port\":...,\"baud\":...|\"address\":...,\"frame_mode\":1|2,\"image\":{...}}\n"
            "then one event a line, numbered from 1: {\"t_ms\":N,\"ev\":E,\"channel\":C,...} with\n"
            "E open | sent (hex) | received (hex) | reopen | close | share_copy (file, size,\n"
            "sha256) | end (result), C serial | tcp | smb; hex is lowercase without spaces.\n"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption frameLog(QStringLiteral("frame-log"),
                                      QStringLiteral("Print every frame received and sent, as hex, on standard error."));
    const QCommandLineOption version(QStringLiteral("firmware-version"),
                                     QStringLiteral("The firmware version the device reports (default 1.2.3)."),
                                     QStringLiteral("[K@][uK@]A.B.C"));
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
                                   QStringLiteral("[K@][uK@]SPEC"));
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
                                    QStringLiteral("Play a recorded session back as the device (see above); exits "
                                                   "0 when it was played to its end, 1 when the host diverged."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption replyLatency(QStringLiteral("reply-latency"),
                                          QStringLiteral("Hold each burst the device sends on the serial line "
                                                         "until the next multiple of MS ms on its clock, as a USB "
                                                         "serial adapter's latency timer does (default 0)."),
                                          QStringLiteral("[K@]MS"));
    const QCommandLineOption count(QStringLiteral("count"),
                                   QStringLiteral("Run N devices (default 1); see above for aiming options at one."),
                                   QStringLiteral("N"));
    const QCommandLineOption smbdOption(QStringLiteral("smbd"),
                                        QStringLiteral("Serve the share \"upgrade\" (the --share-dir folder, else a "
                                                       "temporary one) with a throwaway smbd on the --tcp address, "
                                                       "port 445; removed again on exit. Needs root and samba."));
    const QCommandLineOption versionAfter(QStringLiteral("version-after-load"),
                                          QStringLiteral("The version the device reports after a complete load of "
                                                         "the main microcontroller, serial or network (default: "
                                                         "it keeps its version)."),
                                          QStringLiteral("[K@][uK@]A.B.C"));
    const QCommandLineOption units(QStringLiteral("units"),
                                   QStringLiteral("Units come and go on each device's line, as on a production "
                                                  "fixture (see above)."),
                                   QStringLiteral("[K@]SPEC"));
    parser.addOptions({frameLog, version, versionAfter, units, only03, baud, tcp, discovery, discoveryBytes, shareDir, fault,
                       moduleRestart, noSerial, replay, count, replyLatency, smbdOption});
    // Does not return for --help, --version or an unknown option: it prints its text and ends the
    // process.
    parser.process(app);

    // Returns the exit code along with printing, so that a check can end main() with "return
    // usageError(...)".
    const auto usageError = [](const QString &text) {
        std::fprintf(stderr, "morvex-devsim: %s\n", qPrintable(text));
        return 2;
    };

    // The settings all devices have in common. They have to be complete before configs is filled
    // below, since each device starts from a copy; later changes to this object would reach none
    // of them.
    devsim::Config config;
    config.frameLog = parser.isSet(frameLog);
    config.answerVersion13 = !parser.isSet(only03);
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
    // Comes before the handlers, which write to it, and before the replay branch, which needs its
    // read end as well.
    if (::pipe(signalPipe) != 0)
        return 1;
    // The braces zero the mask and the flags. Without SA_RESTART, a blocking system call may come
    // back with EINTR when a signal arrives.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    // A replay takes over the whole run and returns from here. Options read further down, such as
    // --count, --units and --fault, have no part in it; of those read above, it uses the share
    // folder.
    if (parser.isSet(replay)) {
        devsim::replay::Session session;
        QString error;
        if (!devsim::replay::loadSession(parser.value(replay), &session, &error))
            return usageError(QStringLiteral("%1: %2").arg(parser.value(replay), error));
        devsim::replay::RunOptions options;
        options.shareDir = config.shareDir;
        // No notifier exists on this path, so the replay gets the read end of the signal pipe
        // itself.
        options.stopFd = signalPipe[0];
        if (parser.isSet(tcp)) {
            const QString spec = parser.value(tcp);
            const int colon = spec.lastIndexOf(QLatin1Char(':'));
            options.tcpAddress = colon > 0 ? spec.left(colon) : spec;
            bool ok = true;
            if (colon > 0)
                options.tcpPort = spec.mid(colon + 1).toUShort(&ok);
            // An empty port or one above 65535 clears ok. Host names fail too: QHostAddress parses
            // literal addresses only and does no lookup.
            if (!ok || QHostAddress(options.tcpAddress).protocol() != QAbstractSocket::IPv4Protocol)
                return usageError(QStringLiteral("--tcp takes ADDRESS[:PORT]"));
        }
        return devsim::replay::run(session, options, announce);
    }

    int devices = 1;
    if (parser.isSet(count)) {
        bool ok = false;
        devices = parser.value(count).toInt(&ok);
        if (!ok || devices < 1 || devices > 250)
            return usageError(QStringLiteral("--count takes a number from 1 to 250"));
        // Discovery is started on the first device only, further down, and its UDP port is fixed.
        if (devices > 1 && parser.isSet(discovery))
            return usageError(QStringLiteral("--discovery serves one device; leave out --count"));
    }
    const bool several = devices > 1;
    // Declared ahead of the devices, so it is destroyed after them, on the early returns as well.
    std::unique_ptr<devsim::SmbdServer> smbd;
    if (parser.isSet(smbdOption)) {
        if (!parser.isSet(tcp))
            return usageError(QStringLiteral("--smbd goes with --tcp ADDRESS"));
        if (several)
            return usageError(QStringLiteral("--smbd serves one device; leave out --count"));
        smbd = std::make_unique<devsim::SmbdServer>();
        // prepareShare() returns the folder to use, which may differ from the one given. It has to
        // run before config is copied for the devices, or they would keep the old path.
        config.shareDir = smbd->prepareShare(config.shareDir);
    }
    // One entry for each device, index k standing for device k + 1 on the command line. Device
    // faults are gathered apart from the configs because they are added once the devices exist.
    QVector<devsim::Config> configs(devices, config);
    QVector<QList<devsim::Fault>> faults(devices);
    for (int k = 0; k < devices; ++k)
        configs[k].name = several ? QString::number(k + 1) : QString();
    // --units first: a value aimed at a unit needs them.
    for (const QString &text : parser.values(units)) {
        QString spec;
        // Units cannot be aimed at here, since this option is what defines them; false leaves any
        // "uK@" in the spec for parseUnits() to judge.
        const Aim aim = aimOf(text, devices, &spec, false);
        if (aim.device < 0)
            return usageError(QStringLiteral("--units takes [K@]SPEC with K a device from 1 to --count"));
        for (int k = 0; k < devices; ++k) {
            QString error;
            // The spec is parsed once for each device it applies to, straight into that device's
            // own units. "2@SPEC" with three devices touches configs[1] alone.
            if ((aim.device == 0 || aim.device == k + 1) && !devsim::parseUnits(spec, &configs[k].units, &error))
                return usageError(error);
        }
    }
    // Applies a value to every device (or the one aimed at), or to a unit's settings there.
    const auto apply = [&](const Aim &aim, const std::function<void(devsim::Config &)> &toDevice,
                           const std::function<void(devsim::UnitSettings &)> &toUnit) {
        // Aims must have been checked before this. A device of -1 would match no device and drop
        // the value silently, and a unit of -1 would be taken for a plain value and go to the
        // whole device. With three devices, "u2@" reaches unit 2 of each, and "3@u2@" only that of
        // configs[2].
        for (int k = 0; k < devices; ++k) {
            if (aim.device != 0 && aim.device != k + 1)
                continue;
            if (aim.unit > 0)
                toUnit(configs[k].units.one[aim.unit]);
            else
                toDevice(configs[k]);
        }
    };
    // What is wrong with an aim, empty when nothing is.
    const auto aimProblem = [&](const Aim &aim, const QString &option) {
        // The order decides which message is shown when several things are wrong: the device
        // first, then the unit's number, then the lack of --units.
        if (aim.device < 0)
            return QStringLiteral("%1: K@ names a device from 1 to --count").arg(option);
        if (aim.unit < 0)
            return QStringLiteral("%1: units are counted from u1").arg(option);
        if (aim.unit > 0 && !parser.isSet(units))
            return QStringLiteral("%1: uK@ aims at a unit; give --units too").arg(option);
        return QString();
    };
    // Both options share one syntax and differ only in where the numbers go, which the flag
    // selects.
    for (const auto &[option, afterLoad] : {std::make_pair(&version, false), std::make_pair(&versionAfter, true)}) {
        for (const QString &text : parser.values(*option)) {
            QString value;
            const Aim aim = aimOf(text, devices, &value);
            const QString name = QStringLiteral("--") + option->names().first();
            if (!aimProblem(aim, name).isEmpty())
                return usageError(aimProblem(aim, name));
            devsim::VersionNumbers v{};
            // Stops at the first bad version, before any device has been created, so nothing has
            // to be undone.
            if (!devsim::parseVersionText(value, &v))
                return usageError(QStringLiteral("%1 takes [K@][uK@]A.B.C with numbers from -128 to 255").arg(name));
            apply(
                aim,
                [&](devsim::Config &c) {
                    if (afterLoad) {
                        c.versionAfterLoad = v;
                    } else {
                        // The version in use is kept as three separate numbers, the one after a
                        // load as a whole; v holds major, minor and patch in that order.
                        c.versionMajor = v[0];
                        c.versionMinor = v[1];
                        c.versionPatch = v[2];
                    }
                },
                [&](devsim::UnitSettings &u) { (afterLoad ? u.afterLoad : u.version) = v; });
        }
    }
    for (const QString &text : parser.values(replyLatency)) {
        QString value;
        const Aim aim = aimOf(text, devices, &value);
        bool ok = false;
        const int ms = value.toInt(&ok);
        // Latency belongs to the device's line and not to a unit, so any "uK@" is refused, with or
        // without --units.
        if (aim.device < 0 || aim.unit != 0 || !ok || ms < 0)
            return usageError(QStringLiteral("--reply-latency takes [K@]MS, a number of milliseconds"));
        // The empty unit function would throw if it were called. It cannot be, because the check
        // above lets only unit 0 through.
        apply(aim, [&](devsim::Config &c) { c.replyLatencyMs = ms; }, {});
    }
    for (const QString &text : parser.values(fault)) {
        QString spec;
        const Aim aim = aimOf(text, devices, &spec);
        if (!aimProblem(aim, QStringLiteral("--fault")).isEmpty())
            return usageError(QStringLiteral("bad fault \"%1\": %2").arg(text, aimProblem(aim, QStringLiteral("--fault"))));
        devsim::Fault f;
        // parseFault() fills just one of f and loadFault, so the other keeps its default and must
        // not be used below.
        devsim::LoadFault loadFault = devsim::LoadFault::None;
        QString error;
        if (!devsim::parseFault(spec, &f, &loadFault, &error))
            return usageError(error);
        // Finds out which of the two was filled. It trims and ignores case just as parseFault()
        // does; if the two ever differed, "LOAD:capitals" could end up as a default fault that
        // silences every frame.
        const bool load = spec.trimmed().startsWith(QLatin1String("load:"), Qt::CaseInsensitive);
        // Frame faults add up, while a load fault replaces the one before it. With load:capitals
        // followed by 2@load:none, device 2 ends its load dialogue normally and the others write
        // capitals.
        for (int k = 0; k < devices; ++k) {
            if (aim.device != 0 && aim.device != k + 1)
                continue;
            if (aim.unit > 0 && load)
                configs[k].units.one[aim.unit].loadFault = loadFault;
            else if (aim.unit > 0)
                configs[k].units.one[aim.unit].faults << f;
            else if (load)
                configs[k].loadFault = loadFault;
            else
                faults[k] << f;
        }
    }

    // Devices are created only now, with their finished settings: a change to configs after this
    // point would not be an option's way to reach them.
    std::vector<std::unique_ptr<devsim::Device>> sims;
    for (int k = 0; k < devices; ++k) {
        sims.push_back(std::make_unique<devsim::Device>(configs[k]));
        // These are the faults aimed at a whole device. Those of a single unit already went in
        // with the config, under that unit's number.
        for (const devsim::Fault &f : faults[k])
            sims.back()->addFault(f);
    }
    // "serial: ..." for one device, "serial 2: ..." for each of several.
    const auto label = [&](const char *what, int k) {
        return several ? QStringLiteral("%1 %2").arg(QLatin1String(what)).arg(k + 1) : QString::fromLatin1(what);
    };

    // With --no-serial and neither --tcp nor --discovery the devices still run until a signal
    // comes, but have no way to be reached.
    if (!parser.isSet(noSerial)) {
        for (int k = 0; k < devices; ++k) {
            const QString path = sims[k]->startSerial();
            // An empty path is how startSerial() reports that it failed. One failure ends the
            // program, even when earlier devices already have their line.
            if (path.isEmpty())
                return usageError(QStringLiteral("could not open a pseudo-terminal"));
            std::printf("%s: %s\n", qPrintable(label("serial", k)), qPrintable(path));
        }
    }
    if (parser.isSet(tcp)) {
        const QString spec = parser.value(tcp);
        QString host = spec;
        quint16 port = 8000;
        const int colon = spec.lastIndexOf(QLatin1Char(':'));
        // As in a replay, the last colon separates the port, and port 8000 stays when there is
        // none. Port text that is no number from 0 to 65535 is refused.
        if (colon > 0) {
            bool ok = false;
            port = spec.mid(colon + 1).toUShort(&ok);
            host = spec.left(colon);
            if (!ok)
                return usageError(QStringLiteral("--tcp takes ADDRESS[:PORT]"));
        }
        const QHostAddress first(host);
        // Has to come before the addition below, which works on the IPv4 address as a number.
        if (first.protocol() != QAbstractSocket::IPv4Protocol)
            return usageError(QStringLiteral("--tcp takes an IPv4 ADDRESS[:PORT]"));
        for (int k = 0; k < devices; ++k) {
            const QHostAddress address(first.toIPv4Address() + quint32(k));
            if (!sims[k]->startTcp(address, port))
                return usageError(QStringLiteral("cannot listen on %1:%2").arg(address.toString()).arg(port));
            std::printf("%s: %s:%u\n", qPrintable(label("tcp", k)), qPrintable(address.toString()), port);
        }
        // --smbd was refused above without --tcp or with several devices, so this is the place
        // where it starts, and the first address is the only one.
        if (smbd) {
            // Standard output is buffered when it goes to a pipe. This lets a reader see the
            // serial and tcp lines while smbd is still starting.
            std::fflush(stdout);
            QString error;
            if (!smbd->start(first.toString(), 445, &error)) {
                std::fprintf(stderr, "morvex-devsim: %s\n", qPrintable(error));
                return 1;
            }
            std::printf("smbd: %s:445 share upgrade at %s (pid %lld, folder %s)\n", qPrintable(first.toString()),
                        qPrintable(smbd->shareFolder()), smbd->pid(), qPrintable(smbd->folder()));
        }
    }
    if (parser.isSet(discovery)) {
        const QHostAddress address(parser.value(discovery));
        // The null test comes first, so text that is no address never reaches startDiscovery().
        // The front device is the only one here, as --count above 1 was refused with --discovery.
        if (address.isNull() || !sims.front()->startDiscovery(address))
            return usageError(QStringLiteral("cannot bind UDP %1:30600").arg(parser.value(discovery)));
        std::printf("discovery: %s:30600\n", qPrintable(address.toString()));
    }
    // The lines above went out with plain printf; without this, a script on a pipe could wait for
    // them as long as the event loop runs.
    std::fflush(stdout);

    // Turns the handler's byte into a normal quit inside the event loop. A signal that came during
    // the setup is not lost: its byte waits in the pipe and ends the loop soon after it starts.
    // Nobody reads the byte, which does no harm as the first one already quits.
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);

    // Each unit's coming and going, one line each, as it happens.
    const auto printUnits = [&] {
        // Runs once before the loop, on every tick of the timer and once after the loop. Lines are
        // in order within a device; between devices, those of one tick come in device order and
        // not by time.
        for (auto &sim : sims)
            for (const devsim::UnitStatus &change : sim->takeUnitChanges())
                announce(change.line());
    };
    QTimer unitClock;
    if (parser.isSet(units)) {
        printUnits();
        QObject::connect(&unitClock, &QTimer::timeout, printUnits);
        // The devices are polled, so a change is printed up to about 20 ms after it happened, or
        // later when the loop is busy.
        unitClock.start(20);
    }

    const int result = app.exec();
    // Changes since the last tick go first, so that a unit's arrival is printed ahead of the line
    // that says it was stopped.
    if (parser.isSet(units)) {
        printUnits();
        for (auto &sim : sims) {
            // A copy: setting Stopped changes only the line printed here, not the device. Units
            // that have already left get no such line.
            devsim::UnitStatus now = sim->currentUnit();
            if (now.state == devsim::UnitStatus::State::Present) {
                now.state = devsim::UnitStatus::State::Stopped;
                announce(now.line());
            }
        }
    }
    // Every device is stopped explicitly while all of them, and smbd if there is one, still exist;
    // their destruction follows when main() returns.
    for (auto &sim : sims)
        sim->stop();
    return result;
}
