// Signals during an upgrade, as a user or a shell sends them: SIGINT and SIGTERM stop it
// at whatever stage it is in (no frame reaches the device later than a second after the
// signal, the status is 128 + the signal, the output says where it stopped); SIGPIPE and
// SIGHUP never end it (the device gets its whole image). The real morvex-cli against
// simulated devices on pseudo-terminals and, for the network stages, on 127.0.0.2 of the
// test's own namespace with its own smbd.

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

using clitest::Run;

namespace {

devsim::Fault faultFrom(const QString &spec, devsim::LoadFault *load)
{
    devsim::Fault f;
    QString error;
    if (!spec.isEmpty())
        devsim::parseFault(spec, &f, load, &error);
    return f;
}

}  // namespace

class TestCliSignals : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;
    nettest::SmbServer share;
    bool shareUp = false;
    QString shareMissing;  // why there is no share here: a skip, or under CI a failure

    QString image(const QString &name, int size, quint32 seed, QByteArray *content = nullptr)
    {
        const QString path = dir.filePath(name);
        const QByteArray bytes = clitest::pattern(size, seed);
        clitest::writeFile(path, bytes);
        if (content)
            *content = bytes;
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        if (!nettest::place().ownNamespace)
            shareMissing = QStringLiteral("no network namespace of our own: the share needs 127.0.0.2:445");
        else
            shareMissing = nettest::smbdMissing();
        if (shareMissing.isEmpty())
            shareUp = share.start(dir.filePath(QStringLiteral("smb")), "52486", QStringLiteral("127.0.0.2"));
    }

    void stopAtEachStage_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("network");
        QTest::addColumn<QByteArray>("waitFor");  // output that marks the stage (empty: frames)
        QTest::addColumn<int>("frames");          // frames the device sees before the signal
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("json");
        QTest::addColumn<QString>("stage");

        QTest::newRow("preparation, SIGINT") << "FPGA_1_V2.bin" << 5000 << "prepare:silence" << false << QByteArray()
                                             << 3 << int(SIGINT) << true << "preparation";
        QTest::newRow("blocks, SIGTERM") << "FPGA_1_V2.bin" << 64 * 1024 << "" << false << QByteArray() << 12
                                         << int(SIGTERM) << false << "block 11 of 64";
        QTest::newRow("blocks, SIGINT, json") << "EDID_1.bin" << 200 << "block:stall=3000" << false << QByteArray() << 2
                                              << int(SIGINT) << true << "block";
        QTest::newRow("restart wait, SIGINT") << "MCU_MAIN_V2.bin" << 3000 << "" << false << QByteArray("wait restart")
                                              << 0 << int(SIGINT) << true << "the device's restart";
        // The device is never told to load a copy that was stopped, and is told so.
        QTest::newRow("network copy, SIGINT") << "FPGA_1_V2.bin" << 96 * 1024 * 1024 << "" << true
                                              << QByteArray("loading...") << 0 << int(SIGINT) << false
                                              << "the copy to the share";
        QTest::newRow("network load, SIGTERM") << "FPGA_1_V2.bin" << 40000 << "load:silence" << true
                                               << QByteArray("loading...") << 1 << int(SIGTERM) << true
                                               << "the device's load";
    }

    void stopAtEachStage()
    {
        QFETCH(QString, file);
        QFETCH(int, size);
        QFETCH(QString, fault);
        QFETCH(bool, network);
        QFETCH(QByteArray, waitFor);
        QFETCH(int, frames);
        QFETCH(int, signal);
        QFETCH(bool, json);
        QFETCH(QString, stage);
        if (network && !shareMissing.isEmpty())
            MORVEX_SKIP_MISSING(shareMissing);
        if (network)
            QVERIFY2(shareUp, qPrintable("the share on 127.0.0.2:445 did not start: " + share.logTail()));

        devsim::Config config;
        config.baudRate = 115200;  // a real line's pace: the blocks take a while
        if (network)
            config.shareDir = share.shareDir();
        devsim::LoadFault load = devsim::LoadFault::None;
        const devsim::Fault f = faultFrom(fault, &load);
        config.loadFault = load;
        devsim::Device device(config);
        if (!fault.isEmpty() && load == devsim::LoadFault::None)
            device.addFault(f);
        QStringList link;
        if (network) {
            QVERIFY(device.startTcp(QHostAddress(QStringLiteral("127.0.0.2"))));
            link = QStringList{QStringLiteral("--ip"), QStringLiteral("127.0.0.2")};
        } else {
            const QString port = device.startSerial();
            QVERIFY(!port.isEmpty());
            link = QStringList{QStringLiteral("--port"), port};
        }
        QStringList args = QStringList{QStringLiteral("upgrade"), image(file, size, 7)} + link;
        if (json)
            args << QStringLiteral("--json");

        QProcess cli;
        cli.start(QStringLiteral(MORVEX_CLI_PATH), args);
        QVERIFY(cli.waitForStarted());
        QByteArray seen;
        if (waitFor.isEmpty()) {
            QVERIFY(device.waitForFrames(frames, 30000));
        } else {
            QElapsedTimer t;
            t.start();
            while (!seen.contains(waitFor) && t.elapsed() < 30000 && cli.state() == QProcess::Running) {
                cli.waitForReadyRead(100);
                seen += cli.readAllStandardOutput();
            }
            QVERIFY2(seen.contains(waitFor), seen.constData());
            if (network && frames > 0)  // the load command is in: the device is loading
                QTRY_COMPARE_WITH_TIMEOUT(device.loadCommands().size(), frames, 30000);
        }
        // The device's clock when the signal goes: no earlier than its latest frame.
        const QList<devsim::Frame> before = device.frames();
        const int loadsBefore = device.loadCommands().size();
        QVERIFY(network || !before.isEmpty());
        QElapsedTimer sinceLast;
        sinceLast.start();
        const qint64 lastBefore = before.isEmpty() ? 0 : before.last().atMs;
        ::kill(pid_t(cli.processId()), signal);
        const qint64 signalAt = lastBefore + sinceLast.elapsed();
        QElapsedTimer ending;
        ending.start();
        Run r = clitest::finish(cli, 10000);
        r.out.prepend(seen);
        QVERIFY2(ending.elapsed() < 3000, "the run did not end soon after the signal");
        QCOMPARE(r.exitCode, 128 + signal);

        // Time passing on purpose: anything still on its way arrives.
        QTest::qWait(1200);
        if (network) {
            QCOMPARE(device.loadCommands().size(), loadsBefore);
            QCOMPARE(device.frames().size(), before.size());
        }
        for (const devsim::Frame &frame : device.frames())
            QVERIFY2(frame.atMs <= signalAt + 1000,
                     qPrintable(QStringLiteral("a frame %1 ms after the signal").arg(frame.atMs - signalAt)));

        if (json) {
            QList<QJsonObject> events;
            for (const QByteArray &line : r.out.split('\n'))
                if (!line.isEmpty())
                    events << QJsonDocument::fromJson(line).object();
            QVERIFY(!events.isEmpty());
            QCOMPARE(events.last().value(QStringLiteral("event")).toString(), QStringLiteral("done"));
            QCOMPARE(events.last().value(QStringLiteral("result")).toString(), QStringLiteral("interrupted"));
            bool stageSaid = false;
            for (const QJsonObject &e : events)
                stageSaid = stageSaid || (e.value(QStringLiteral("event")).toString() == QLatin1String("interrupted")
                                          && e.value(QStringLiteral("stage")).toString().startsWith(stage));
            QVERIFY2(stageSaid, r.out.constData());
        } else {
            // The block the signal caught depends on the moment; its form does not. Before
            // the load command the device has been sent nothing.
            const QString where = stage.startsWith(QLatin1String("block")) ? QStringLiteral("block \\d+ of 64")
                                                                          : QRegularExpression::escape(stage);
            const QString advice = network && !stage.contains(QLatin1String("load"))
                ? QStringLiteral("nothing was loaded, the device is as it was")
                : QStringLiteral("the device may need this image loaded again");
            QVERIFY2(QRegularExpression(QStringLiteral("^interrupted at %1: %2$").arg(where, advice),
                                        QRegularExpression::MultilineOption)
                         .match(QString::fromUtf8(r.err))
                         .hasMatch(),
                     r.err.constData());
            QVERIFY(r.out.endsWith("result: interrupted\n"));
            QVERIFY(!device.lastBlockSeen());
        }
    }

    // A long copy to the share is cut short: it never takes the name the device loads
    // from, and no load command follows.
    void interruptDuringCopy()
    {
        if (!shareMissing.isEmpty())
            MORVEX_SKIP_MISSING(shareMissing);
        QVERIFY2(shareUp, qPrintable("the share on 127.0.0.2:445 did not start: " + share.logTail()));
        devsim::Config config;
        config.shareDir = share.shareDir();
        devsim::Device device(config);
        QVERIFY(device.startTcp(QHostAddress(QStringLiteral("127.0.0.2"))));
        const QString path = dir.filePath(QStringLiteral("FPGA_1_BIG.bin"));
        QFile big(path);
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(200 * 1024 * 1024));  // a long copy, no disk
        big.close();
        const QString landed = share.shareDir() + QStringLiteral("/firmware_fpga.bin");
        QFile::remove(landed);  // an earlier case's

        QProcess cli;
        cli.start(QStringLiteral(MORVEX_CLI_PATH), {QStringLiteral("upgrade"), path, QStringLiteral("--ip"),
                                                    QStringLiteral("127.0.0.2"), QStringLiteral("--json")});
        QVERIFY(cli.waitForStarted());
        QByteArray seen;
        QElapsedTimer waited;
        waited.start();
        while (!seen.contains("loading...") && cli.state() == QProcess::Running && waited.elapsed() < 30000) {
            cli.waitForReadyRead(100);
            seen += cli.readAllStandardOutput();
        }
        QVERIFY2(seen.contains("loading..."), seen + cli.readAllStandardOutput());
        // The copy stops between its pieces at the first SIGINT; a second one, at once
        // behind it, ends the program without waiting even for that.
        QElapsedTimer clock;
        clock.start();
        ::kill(pid_t(cli.processId()), SIGINT);
        ::kill(pid_t(cli.processId()), SIGINT);
        const Run r = clitest::finish(cli, 20000);
        // A bound for a hang (a piece waits up to 30 s), not a speed: under a sanitizer with
        // the machine loaded the program took 1029 ms to end.
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(r.exitCode, 130);
        QVERIFY(device.loadCommands().isEmpty());
        // Cut short: the copy never took the name the device loads from, nor does it later
        // (time passing on purpose: the share server may still be finishing a request).
        QTest::qWait(500);
        QVERIFY(!QFileInfo::exists(landed));
    }

    // A reader that goes away, or a terminal that closes, is no reason to leave the device
    // with half an image: the upgrade goes on to its end and the status says how it ended.
    void outputLossDoesNotEndTheUpgrade_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGPIPE: | head -n 2") << int(SIGPIPE);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void outputLossDoesNotEndTheUpgrade()
    {
        QFETCH(int, signal);
        devsim::Config config;
        config.baudRate = 115200;
        devsim::Device device(config);
        const QString port = device.startSerial();
        QVERIFY(!port.isEmpty());
        QByteArray content;
        const QString path = image(QStringLiteral("FPGA_1_V3.bin"), 40 * 1024, 9, &content);

        QProcess run;
        if (signal == SIGPIPE) {
            // Plain progress lines once a second: head has its two lines long before the end.
            run.start(QStringLiteral("bash"),
                      {QStringLiteral("-c"), QStringLiteral("\"$0\" upgrade \"$1\" --port \"$2\" | head -n 2; "
                                                            "exit ${PIPESTATUS[0]}"),
                       QStringLiteral(MORVEX_CLI_PATH), path, port});
        } else {
            run.start(QStringLiteral(MORVEX_CLI_PATH), {QStringLiteral("upgrade"), path, QStringLiteral("--port"), port});
            QVERIFY(device.waitForFrames(8, 30000));
            ::kill(pid_t(run.processId()), SIGHUP);
        }
        const Run r = clitest::finish(run, 60000);
        QCOMPARE(r.exitCode, 0);
        if (signal == SIGPIPE)
            QCOMPARE(r.out.count('\n'), 2);
        QVERIFY(device.lastBlockSeen());
        QVERIFY(device.imageMatches(content));
    }
};

static int runTest(int argc, char **argv)
{
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    TestCliSignals test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_cli_signals, runTest)

#include "test_cli_signals.moc"
