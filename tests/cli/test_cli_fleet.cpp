// One command, many devices and images: morvex-cli upgrade FILE... --port ... --ip ...
// runs every device at once on a worker of its own. A faulty device (silent, or whose
// share refuses the account) fails with its cause and holds back no other; a device
// stops at its first image that does not succeed; a stop signal stops them all. Real
// devices are simulated: pseudo-terminals, and 127.0.0.2.. of the test's own network
// namespace, each address with its own smbd and folder.

#include "testmain.h"
#include "skip.h"
#include "clitest.h"
#include "devsim.h"
#include "netfixture.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>
#include <vector>

using clitest::Run;

namespace {

const QByteArray password = "52486";

devsim::Fault fault(const QString &spec)
{
    devsim::Fault f;
    devsim::LoadFault load;
    QString error;
    devsim::parseFault(spec, &f, &load, &error);
    return f;
}

// The "done" events of one device, in order, as "file result".
QStringList doneOf(const Run &r, const QString &device)
{
    QStringList list;
    for (const QJsonObject &e : r.named(QStringLiteral("done")))
        if (e.value(QStringLiteral("device")).toString() == device)
            list << QFileInfo(e.value(QStringLiteral("file")).toString()).fileName() + QLatin1Char(' ')
                        + e.value(QStringLiteral("result")).toString();
    return list;
}

QString causeOf(const Run &r, const QString &device)
{
    for (const QJsonObject &e : r.named(QStringLiteral("error")))
        if (e.value(QStringLiteral("device")).toString() == device)
            return e.value(QStringLiteral("cause")).toString();
    return QString();
}

}  // namespace

class TestCliFleet : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;

    // A network device: the load dialogue on ADDRESS:8000 and its own smbd on ADDRESS:445.
    struct NetDevice {
        std::unique_ptr<nettest::SmbServer> share = std::make_unique<nettest::SmbServer>();
        std::unique_ptr<devsim::Device> device;
    };

    bool startNet(NetDevice &d, const QString &address, const QByteArray &itsPassword, devsim::LoadFault load = {})
    {
        if (!d.share->start(dir.filePath(QStringLiteral("smb-") + address), itsPassword, address))
            return false;
        devsim::Config config;
        config.shareDir = d.share->shareDir();
        config.loadFault = load;
        d.device = std::make_unique<devsim::Device>(config);
        return d.device->startTcp(QHostAddress(address));
    }

    QString image(const QString &name, int size, quint32 seed, QByteArray *content)
    {
        const QString path = dir.filePath(name);
        *content = clitest::pattern(size, seed);
        clitest::writeFile(path, *content);
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        const QString passwordPath = dir.filePath(QStringLiteral("password"));
        QVERIFY(clitest::writeFile(passwordPath, password + '\n'));
        QFile::setPermissions(passwordPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // Four serial and four network devices, one of each faulty: every healthy one gets the
    // whole image and succeeds, the faulty ones fail with their own causes.
    void mixedFleetWithFaultyDevices()
    {
        if (!nettest::place().ownNamespace)
            MORVEX_SKIP_MISSING("no network namespace of our own: one smbd per loopback address needs it");
        if (const QString missing = nettest::smbdMissing(); !missing.isEmpty())
            MORVEX_SKIP_MISSING(missing);
        std::vector<std::unique_ptr<devsim::Device>> serial;
        QStringList args{QStringLiteral("upgrade")};
        QByteArray content;
        args << image(QStringLiteral("FPGA_1_V4.bin"), 20000, 41, &content);
        QStringList ports;
        for (int i = 0; i < 4; ++i) {
            serial.push_back(std::make_unique<devsim::Device>());
            ports << serial.back()->startSerial();
            QVERIFY(!ports.last().isEmpty());
            args << QStringLiteral("--port") << ports.last();
        }
        serial[2]->addFault(fault(QStringLiteral("any:silence")));
        std::vector<NetDevice> net(4);
        QStringList addresses;
        for (int i = 0; i < 4; ++i) {
            addresses << QStringLiteral("127.0.0.%1").arg(i + 2);
            // The third device's share knows another password: the account is refused.
            QVERIFY(startNet(net[i], addresses.last(), i == 2 ? QByteArray("other") : password));
            args << QStringLiteral("--ip") << addresses.last();
        }
        args << QStringLiteral("--share-password-file") << dir.filePath(QStringLiteral("password"))
             << QStringLiteral("--json");

        const Run r = clitest::runCli(args, 120000);
        QCOMPARE(r.exitCode, 1);
        for (int i = 0; i < 4; ++i) {
            const bool faulty = i == 2;
            QCOMPARE(doneOf(r, ports[i]), QStringList{faulty ? "FPGA_1_V4.bin failure" : "FPGA_1_V4.bin success"});
            QCOMPARE(doneOf(r, addresses[i]), QStringList{faulty ? "FPGA_1_V4.bin failure" : "FPGA_1_V4.bin success"});
            if (faulty) {
                QCOMPARE(causeOf(r, ports[i]), QStringLiteral("no reply to the preparation command after 10 attempts of 500 ms"));
                QVERIFY(causeOf(r, addresses[i]).startsWith(QStringLiteral("the share at 127.0.0.4 refused the account root")));
                // Nothing of the others' blocks reached the silent one: it saw its ten tries.
                QCOMPARE(serial[i]->frames().size(), 10);
                QVERIFY(net[i].device->loadCommands().isEmpty());
                QVERIFY(!QFileInfo::exists(net[i].share->shareDir() + QStringLiteral("/firmware_fpga.bin")));
                continue;
            }
            QVERIFY(causeOf(r, ports[i]).isEmpty());
            QVERIFY(serial[i]->imageMatches(content));
            QCOMPARE(net[i].device->loadCommands().size(), 1);
            QCOMPARE(nettest::readFile(net[i].share->shareDir() + QStringLiteral("/firmware_fpga.bin")), content);
        }
        // The silent device holds back no other: every healthy one was done long before
        // its ten tries of 500 ms were.
        qint64 silentEnd = 0, healthyEnd = 0;
        for (const QJsonObject &e : r.named(QStringLiteral("done"))) {
            const qint64 t = e.value(QStringLiteral("t_ms")).toVariant().toLongLong();
            if (e.value(QStringLiteral("device")).toString() == ports[2])
                silentEnd = t;
            else if (e.value(QStringLiteral("result")).toString() == QLatin1String("success"))
                healthyEnd = qMax(healthyEnd, t);
        }
        QVERIFY2(healthyEnd < silentEnd - 2000, qPrintable(QStringLiteral("%1 %2").arg(healthyEnd).arg(silentEnd)));
        const QJsonObject summary = r.events.last();
        QCOMPARE(summary.value(QStringLiteral("event")).toString(), QStringLiteral("summary"));
        QCOMPARE(summary.value(QStringLiteral("devices")).toInt(), 8);
        QCOMPARE(summary.value(QStringLiteral("success")).toInt(), 6);
        QCOMPARE(summary.value(QStringLiteral("failure")).toInt(), 2);
        QCOMPARE(summary.value(QStringLiteral("skipped")).toInt(), 0);
        // Every event but the run's start and summary says whose it is.
        QCOMPARE(r.events.first().value(QStringLiteral("event")).toString(), QStringLiteral("start"));
        for (int i = 1; i + 1 < r.events.size(); ++i)
            QVERIFY2(r.events[i].contains(QStringLiteral("device")), qPrintable(QJsonDocument(r.events[i]).toJson()));
    }

    // Two images on each device, in the order given; where the first fails the second is
    // never tried. Plain lines carry the device, and the table at the end the results.
    void imagesInOrderAndSkippedAfterAFailure()
    {
        QByteArray first, second;
        const QString a = image(QStringLiteral("FPGA_1_A.bin"), 6000, 51, &first);
        const QString b = image(QStringLiteral("FPGA_1_B.bin"), 4000, 52, &second);
        std::vector<std::unique_ptr<devsim::Device>> devices;
        QStringList args{QStringLiteral("upgrade"), a, b};
        QStringList ports;
        for (int i = 0; i < 3; ++i) {
            devices.push_back(std::make_unique<devsim::Device>());
            ports << devices.back()->startSerial();
            args << QStringLiteral("--port") << ports.last();
        }
        // The second device refuses the first image's fourth block.
        devices[1]->addFault(fault(QStringLiteral("block:status=2:index=3")));
        // The fourth hangs up (its terminal goes away for good) in the middle of it. It
        // runs as a program of its own: the command started from this process would hold
        // a copy of an in-process device's terminal, which would then never hang up.
        QProcess hangingUp;
        hangingUp.start(QStringLiteral(MORVEX_DEVSIM_PATH), {QStringLiteral("--fault"), QStringLiteral("block:hangup:skip=2")});
        QByteArray announced;
        while (!announced.contains('\n') && hangingUp.waitForReadyRead(10000))
            announced += hangingUp.readAllStandardOutput();
        QVERIFY2(announced.startsWith("serial: "), announced.constData());
        ports << QString::fromLocal8Bit(announced.mid(8).trimmed());
        args << QStringLiteral("--port") << ports.last();
        const auto stopHangingUp = qScopeGuard([&] {
            hangingUp.terminate();
            hangingUp.waitForFinished(5000);
        });

        const Run json = clitest::runCli(args + QStringList{QStringLiteral("--json")}, 120000);
        QVERIFY2(json.exitCode == 1, qPrintable(QStringLiteral("exit status %1 (-1: it crashed or hung); its standard error:\n%2")
                                                     .arg(json.exitCode).arg(QString::fromLocal8Bit(json.err))));
        QCOMPARE(doneOf(json, ports[0]), (QStringList{"FPGA_1_A.bin success", "FPGA_1_B.bin success"}));
        QCOMPARE(doneOf(json, ports[1]), (QStringList{"FPGA_1_A.bin failure", "FPGA_1_B.bin skipped"}));
        QCOMPARE(doneOf(json, ports[3]), (QStringList{"FPGA_1_A.bin failure", "FPGA_1_B.bin skipped"}));
        QCOMPARE(causeOf(json, ports[3]), QStringLiteral("the line closed during block 3 of 6"));
        // The last load a device saw is the second image, whole: the first went before it.
        QVERIFY(devices[0]->imageMatches(second));
        QVERIFY(devices[2]->imageMatches(second));
        const QJsonObject summary = json.events.last();
        QCOMPARE(summary.value(QStringLiteral("success")).toInt(), 4);
        QCOMPARE(summary.value(QStringLiteral("failure")).toInt(), 2);
        QCOMPARE(summary.value(QStringLiteral("skipped")).toInt(), 2);
        // The failed device never saw a preparation for the second image: its last load
        // is still the first, cut at the refused block.
        QVERIFY(!devices[1]->lastBlockSeen());

        const Run plain = clitest::runCli(args, 120000);
        QCOMPARE(plain.exitCode, 1);
        const QString out = QString::fromUtf8(plain.out);
        const QString name1 = ports[1].mid(5);  // "pts/N"
        QVERIFY2(out.contains(QStringLiteral("[%1] result: failure for FPGA_1_A.bin (1/2)").arg(name1)), plain.out.constData());
        QVERIFY2(out.contains(QStringLiteral("[%1] result: skipped for FPGA_1_B.bin (2/2)").arg(name1)), plain.out.constData());
        // The hung-up device's terminal is gone; the table's rows of the other three:
        for (int i = 0; i < 3; ++i) {
            // A device that stopped names the image it stopped at.
            const QRegularExpression row(QStringLiteral("^%1 +%2 +%3 +\\d+\\.\\d s +-%4$")
                                             .arg(QRegularExpression::escape(ports[i]),
                                                  i == 1 ? QStringLiteral("0/2") : QStringLiteral("2/2"),
                                                  i == 1 ? QStringLiteral("failure") : QStringLiteral("success"),
                                                  i == 1 ? QStringLiteral(" +FPGA_1_A\\.bin") : QString()),
                                         QRegularExpression::MultilineOption);
            QVERIFY2(row.match(out).hasMatch(), plain.out.constData());
        }
    }

    // --jobs 1: one device after the other, never two at once; --record DIR: one
    // session file per device and image, each a whole session of its own.
    void jobsAndRecordings()
    {
        QByteArray content;
        const QString path = image(QStringLiteral("FPGA_1_D.bin"), 3000, 71, &content);
        const QString folder = dir.filePath(QStringLiteral("sessions"));
        std::vector<std::unique_ptr<devsim::Device>> devices;
        QStringList args{QStringLiteral("upgrade"), path, path, QStringLiteral("--jobs"), QStringLiteral("1"),
                         QStringLiteral("--record"), folder, QStringLiteral("--json")};
        QStringList ports;
        for (int i = 0; i < 3; ++i) {
            devices.push_back(std::make_unique<devsim::Device>());
            ports << devices.back()->startSerial();
            args << QStringLiteral("--port") << ports.last();
        }
        const Run r = clitest::runCli(args, 60000);
        QCOMPARE(r.exitCode, 0);
        // Each device's events lie wholly after the previous device's last one.
        qint64 previousEnd = -1;
        for (const QString &port : ports) {
            qint64 first = -1, last = -1;
            for (const QJsonObject &e : r.events) {
                if (e.value(QStringLiteral("device")).toString() != port)
                    continue;
                const qint64 t = e.value(QStringLiteral("t_ms")).toVariant().toLongLong();
                first = first < 0 ? t : first;
                last = t;
            }
            QVERIFY(first >= previousEnd);
            previousEnd = last;
        }
        const QStringList files = QDir(folder).entryList({QStringLiteral("*.jsonl")}, QDir::Files, QDir::Name);
        QCOMPARE(files.size(), 6);
        for (const QString &port : ports) {
            for (int n = 1; n <= 2; ++n) {
                const QString name = QStringLiteral("%1-%2-FPGA_1_D.jsonl").arg(port.mid(5).replace(QLatin1Char('/'), QLatin1Char('-'))).arg(n);
                QVERIFY2(files.contains(name), qPrintable(files.join(QLatin1Char(' '))));
                const QList<QByteArray> lines = nettest::readFile(QDir(folder).filePath(name)).trimmed().split('\n');
                const QJsonObject header = QJsonDocument::fromJson(lines.first()).object();
                QCOMPARE(header.value(QStringLiteral("port")).toString(), port);
                QCOMPARE(QJsonDocument::fromJson(lines.last()).object().value(QStringLiteral("result")).toString(),
                         QStringLiteral("success"));
            }
        }
    }

    // On a terminal: one line per device, redrawn in place; the messages go above it, and
    // the table after it.
    void terminalBoard()
    {
        QByteArray content;
        const QString path = image(QStringLiteral("FPGA_1_E.bin"), 8000, 81, &content);
        std::vector<std::unique_ptr<devsim::Device>> devices;
        QStringList ports;
        for (int i = 0; i < 2; ++i) {
            devices.push_back(std::make_unique<devsim::Device>());
            ports << devices.back()->startSerial();
        }
        devices[1]->addFault(fault(QStringLiteral("block:status=2:index=2")));
        QString command = QStringLiteral(MORVEX_CLI_PATH " upgrade ") + path;
        for (const QString &p : ports)
            command += QStringLiteral(" --port ") + p;
        QProcess script;  // script(1) gives the command a pseudo-terminal of its own
        script.start(QStringLiteral("script"), {QStringLiteral("-qefc"), command, QStringLiteral("/dev/null")});
        const Run r = clitest::finish(script, 60000);
        QCOMPARE(r.exitCode, 1);
        const QByteArray up = "\033[2A";
        QVERIFY2(r.out.count(up) >= 3, r.out.constData());
        // The board as last drawn: a line per device in the order given, then the table.
        const QByteArray last = r.out.mid(r.out.lastIndexOf(up) + up.size());
        const QList<QByteArray> lines = last.split('\n');
        QVERIFY2(lines.size() > 4, last.constData());
        QVERIFY2(lines[0].contains(ports[0].mid(5).toUtf8()) && lines[0].contains("100%") && lines[0].contains("success"),
                 lines[0].constData());
        QVERIFY2(lines[1].contains(ports[1].mid(5).toUtf8()) && lines[1].contains("failure"), lines[1].constData());
        QVERIFY(last.contains("device "));
        QVERIFY(r.out.contains("[" + ports[1].mid(5).toUtf8() + "] error: "));
    }

    // SIGINT during a fleet run stops every device, serial and network alike.
    void interruptionStopsEveryDevice()
    {
        QByteArray content;
        const QString path = image(QStringLiteral("FPGA_1_C.bin"), 64 * 1024, 61, &content);
        devsim::Config paced;
        paced.baudRate = 115200;
        std::vector<std::unique_ptr<devsim::Device>> devices;
        QStringList args{QStringLiteral("upgrade"), path, QStringLiteral("--json")};
        QStringList names;
        for (int i = 0; i < 3; ++i) {
            devices.push_back(std::make_unique<devsim::Device>(paced));
            names << devices.back()->startSerial();
            args << QStringLiteral("--port") << names.last();
        }
        NetDevice net;
        const QString netMissing = nettest::place().ownNamespace
                                 ? nettest::smbdMissing()
                                 : QStringLiteral("no network namespace of our own: the network device needs 127.0.0.9:445");
        if (!netMissing.isEmpty())
            MORVEX_PART_MISSING("the network device: " + netMissing);
        const bool withNet = netMissing.isEmpty();
        if (withNet) {
            QVERIFY(startNet(net, QStringLiteral("127.0.0.9"), password, devsim::LoadFault::Silence));
            names << QStringLiteral("127.0.0.9");
            args << QStringLiteral("--ip") << names.last() << QStringLiteral("--share-password-file")
                 << dir.filePath(QStringLiteral("password"));
        }

        QProcess cli;
        cli.start(QStringLiteral(MORVEX_CLI_PATH), args);
        for (const auto &d : devices)
            QVERIFY(d->waitForFrames(6, 30000));
        if (withNet)
            QTRY_COMPARE_WITH_TIMEOUT(net.device->loadCommands().size(), 1, 30000);
        QList<qint64> lastFrame;  // per device, its clock at the signal is no earlier than this
        for (const auto &d : devices)
            lastFrame << d->frames().last().atMs;
        ::kill(pid_t(cli.processId()), SIGINT);
        const Run r = clitest::finish(cli, 10000);
        QCOMPARE(r.exitCode, 130);
        // Time passing on purpose: anything still on its way arrives.
        QTest::qWait(1200);
        for (int i = 0; i < int(devices.size()); ++i) {
            for (const devsim::Frame &f : devices[i]->frames())
                QVERIFY(f.atMs <= lastFrame[i] + 1000);
            QVERIFY(!devices[i]->lastBlockSeen());
        }
        for (const QString &name : names)
            QCOMPARE(doneOf(r, name), QStringList{"FPGA_1_C.bin interrupted"});
        const QJsonObject summary = r.events.last();
        QCOMPARE(summary.value(QStringLiteral("interrupted")).toInt(), names.size());
        QCOMPARE(summary.value(QStringLiteral("devices")).toInt(), names.size());
    }
};

static int runTest(int argc, char **argv)
{
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    TestCliFleet test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_cli_fleet, runTest)

#include "test_cli_fleet.moc"
