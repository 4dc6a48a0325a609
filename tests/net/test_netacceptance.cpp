// Each network procedure, through SendThread::run, against the simulated device on TCP
// port 8000 and a real smbd serving the device's share.

#include "testmain.h"
#include "skip.h"
#include "devsim.h"
#include "netfixture.h"
#include "sendthread.h"
#include "sessionrecord.h"
#include "timetable.h"

#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace nettest;

// Drives whole upgrades and judges each by three traces: the event lines and outcome of the
// worker, the file left on the share, and the command frame the device received. In a run the
// worker copies the image to the share and sends the load command; the device's reports come back
// as events, which Recorder turns into the compared lines. One server and one simulated device
// serve all tests, so the share's files and the device's settings carry over from row to row. init
// resets the settings, and a test that takes the device down has to start another on port 8000.
class NetAcceptanceTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Members are destroyed in reverse order: the device, then the server, then dir, which removes
    // the folder the share lies in.
    SmbServer smbd;
    std::unique_ptr<devsim::Device> device;
    const QByteArray password = "acceptance-Pw";

    // Reads smbd.shareDir(), so it is called only after the server has been started with its
    // folder.
    devsim::Config deviceConfig() const
    {
        devsim::Config c;
        c.shareDir = smbd.shareDir();
        c.progressReports = 4;
        c.progressIntervalMs = 30;
        c.moduleRestartMs = 300;
        return c;
    }

    // One complete run with a fresh worker and recorder. On a hang it returns a single line that
    // matches no expected list and leaves *outcome as the caller set it.
    QStringList run(const QString &image, int frameMode, morvex::RunOutcome *outcome)
    {
        SendThread worker;
        Recorder record;
        // Attached before start, because the first event, "info loading... show", is itself
        // checked.
        record.attach(worker);
        prepareNetworkRun(worker, image, frameMode, password);
        worker.start();
        if (!worker.wait(120000))
            return {QStringLiteral("run did not end")};
        *outcome = record.outcome();
        return record.lines();
    }

    // "size v" / "info load ok close" pairs with rising values, as the device reports.
    static bool risingReports(const QStringList &middle, int threshold)
    {
        // Below every valid report, so a first "size 0" still counts as rising.
        int last = -1;
        for (int i = 0; i < middle.size(); ++i) {
            const QString &line = middle.at(i);
            if (line == QLatin1String("info load ok close")) {
                // A close needs a report before it, and that report must have reached the
                // threshold. With threshold 200, "size 150" followed by the close fails, while
                // "size 250" followed by it passes.
                if (i == 0 || last < threshold)
                    return false;
                continue;
            }
            if (!line.startsWith(QLatin1String("size ")) || line.mid(5).toInt() <= last)
                return false;
            last = line.mid(5).toInt();
        }
        // Still -1 when there was no size line at all: an empty list is not accepted.
        return last >= 0;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Without a namespace the tests can still run on the machine's own port 8000, provided
        // nobody listens there.
        if (!place().ownNamespace && !portFree(place().address, 8000))
            MORVEX_SKIP_MISSING("port 8000 of the machine is taken and there is no network namespace of our own");
        if (const QString missing = smbdMissing(); !missing.isEmpty())
            MORVEX_SKIP_MISSING(missing);
        QVERIFY2(smbd.start(dir.filePath(QStringLiteral("smb")), password), qPrintable(smbd.logTail()));
        device = std::make_unique<devsim::Device>(deviceConfig());
        QVERIFY(device->startTcp(QHostAddress(place().address), 8000));
        // Shrinks the worker's waits to a hundredth: the 50000 ms it gives a silent device become
        // 500 ms. It is set once here and holds for all the tests.
        morvex::times::setTimeScaleForTests(0.01);
    }

    void cleanupTestCase()
    {
        device.reset();
        smbd.stop();
    }

    void init()
    {
        // Runs before every data row, so a fault or restart time set by one row does not reach the
        // next.
        device->setConfig(deviceConfig());
    }

    void procedureLoadsImage_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<int>("frameMode");
        QTest::addColumn<QString>("shareName");
        QTest::addColumn<int>("targetCode");
        QTest::addColumn<int>("targetIndex");
        // Each image kind runs with both command lengths. The expected index is the number in the
        // file name, 2 for FPGA_2 and 3 for MCU_SUB_3, and 0 where the kind has none.
        for (int mode : {1, 2}) {
            const QByteArray m = mode == 1 ? " 13" : " 18";
            QTest::newRow("main" + m) << "MCU_MAIN_V1.2.bin" << mode << "firmware_mcu.bin" << 4 << 0;
            QTest::newRow("SIL_L" + m) << "SIL_L-9396.bin" << mode << "firmware_9396.bin" << 5 << 0;
            QTest::newRow("FPGA" + m) << "FPGA_2_top.bin" << mode << "firmware_fpga.bin" << 6 << 2;
            QTest::newRow("coprocessor" + m) << "MCU_SUB_3_v12.bin" << mode << "firmware_coprocessor.bin" << 9 << 3;
        }
    }

    void procedureLoadsImage()
    {
        QFETCH(QString, fileName);
        QFETCH(int, frameMode);
        QFETCH(QString, shareName);
        QFETCH(int, targetCode);
        QFETCH(int, targetIndex);
        const int size = 20000;
        // The seed differs between the two frame modes, which write to the same share name; a file
        // left by the 13-byte row therefore cannot pass for the copy of the 18-byte row.
        const QByteArray image = patternedImage(size, uint(qHash(fileName) + frameMode));
        QVERIFY(writeFile(dir.filePath(fileName), image));
        // The device outlives the row, so the check is for one command more than before, not for a
        // total of one.
        const int commandsBefore = device->loadCommands().size();

        morvex::RunOutcome outcome{};
        const QStringList lines = run(dir.filePath(fileName), frameMode, &outcome);

        QVERIFY(readFile(smbd.shareDir() + '/' + shareName) == image);
        QCOMPARE(device->loadCommands().size(), commandsBefore + 1);
        const QByteArray command = device->loadCommands().last();
        // Offset the two layouts are read from: the target code is at byte 3 and the index at byte
        // 10 of the 13-byte command, at bytes 4 and 11 of the 18-byte one.
        const int h = frameMode == 1 ? 2 : 3;
        QCOMPARE(command.size(), frameMode == 1 ? 13 : 18);
        QCOMPARE(int(quint8(command.at(h + 1))), targetCode);
        QCOMPARE(int(quint8(command.at(h + 8))), targetIndex);

        // One opening line, at least one report and the four closing lines; the slices below rely
        // on this minimum.
        QVERIFY2(lines.size() >= 6, qPrintable(lines.join('|')));
        QCOMPARE(lines.first(), QStringLiteral("info loading... show"));
        // The last size is the image plus 2048, here 22048.
        QCOMPARE(lines.mid(lines.size() - 4),
                 QStringList({QStringLiteral("size %1").arg(size + 2048), "ok Upgrade successful",
                              "info  close", "over"}));
        // Cuts off the first line and the last four: of 10 lines, those at index 1 to 5 remain.
        // The threshold is 20000 / 100 = 200.
        QVERIFY2(risingReports(lines.mid(1, lines.size() - 5), size / 100), qPrintable(lines.join('|')));
        QCOMPARE(outcome, morvex::RunOutcome::Success);
    }

    // A network load recorded, then played back by morvex-devsim --replay in the device's
    // place: the same signals and outcome, and the share copy checked against the record.
    void recordedLoadReplays()
    {
        const QString fileName = QStringLiteral("FPGA_2_replay.bin");
        const QByteArray image = patternedImage(20000, 7);
        QVERIFY(writeFile(dir.filePath(fileName), image));
        const QString file = dir.filePath(QStringLiteral("load.jsonl"));

        // Like run, but with a session recorder, or nullptr for none. Recording and replay both go
        // through it with the same image and frame mode, so their lines can be compared one to
        // one.
        const auto upgrade = [&](morvex::SessionRecorder *recorder, morvex::RunOutcome *outcome) {
            SendThread worker;
            Recorder record;
            record.attach(worker);
            prepareNetworkRun(worker, dir.filePath(fileName), 2, password);
            worker.setSessionRecorder(recorder);
            worker.start();
            if (!worker.wait(60000))
                return QStringList{QStringLiteral("run did not end")};
            *outcome = record.outcome();
            return record.lines();
        };

        morvex::SessionRecorder recorder;
        QJsonObject header = morvex::SessionRecorder::header(QStringLiteral("test"), QStringLiteral("upgrade"));
        header.insert(QStringLiteral("link"), QStringLiteral("network"));
        header.insert(QStringLiteral("address"), place().address);
        header.insert(QStringLiteral("frame_mode"), 2);
        QString error;
        QVERIFY2(recorder.open(file, header, &error), qPrintable(error));
        morvex::RunOutcome recordedOutcome{};
        const QStringList recorded = upgrade(&recorder, &recordedOutcome);
        // Ends the recording before the replay process is given the same file to read.
        recorder.end("success");
        QCOMPARE(recordedOutcome, morvex::RunOutcome::Success);

        // The replay takes port 8000 in the simulated device's place.
        device.reset();
        QProcess replay;
        replay.start(QStringLiteral(MORVEX_DEVSIM_EXE),
                     {QStringLiteral("--replay"), file, QStringLiteral("--tcp"), place().address + QStringLiteral(":8000"),
                      QStringLiteral("--share-dir"), smbd.shareDir()});
        // The second run starts only once the process has printed its "tcp: " line.
        QVERIFY(replay.waitForStarted(10000) && replay.waitForReadyRead(10000));
        QVERIFY(replay.readLine().startsWith("tcp: "));
        morvex::RunOutcome replayedOutcome{};
        const QStringList replayed = upgrade(nullptr, &replayedOutcome);
        QVERIFY(replay.waitForFinished(15000));
        const QByteArray err = replay.readAllStandardError();
        // Started again ahead of the comparisons, since a failing QCOMPARE returns at once and
        // init needs a device for the next row.
        device = std::make_unique<devsim::Device>(deviceConfig());
        QVERIFY(device->startTcp(QHostAddress(place().address), 8000));

        QCOMPARE(replayed, recorded);
        QCOMPARE(replayedOutcome, recordedOutcome);
        // The replay's own verdict reaches the test only as its exit code; what it wrote to stderr
        // becomes the failure text.
        QVERIFY2(replay.exitCode() == 0, err.constData());
    }

    void networkModule_data()
    {
        QTest::addColumn<int>("restartMs");
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("module restarts and answers") << 300 << true;
        QTest::newRow("module never answers again") << 600000 << false;
    }

    void networkModule()
    {
        QFETCH(int, restartMs);
        QFETCH(bool, confirmed);
        devsim::Config c = deviceConfig();
        c.moduleRestartMs = restartMs;
        device->setConfig(c);
        const int size = 30000;
        const QByteArray image = patternedImage(size, 77);
        const QString path = dir.filePath(QStringLiteral("IP_MODULE_R2.bin"));
        QVERIFY(writeFile(path, image));

        // Keeps the expected debug line out of the log, and also fails the test if that line never
        // comes.
        QTest::ignoreMessage(QtDebugMsg, "true");
        morvex::RunOutcome outcome{};
        const QStringList lines = run(path, 1, &outcome);
        QVERIFY(readFile(smbd.shareDir() + QStringLiteral("/firmware.bin")) == image);
        // Byte 3 is the target code of the 13-byte command, as in procedureLoadsImage.
        QCOMPARE(int(quint8(device->loadCommands().last().at(3))), 0x03);

        QCOMPARE(lines.first(), QStringLiteral("info loading... show"));
        QCOMPARE(lines.count(QStringLiteral("info load ok close")), 1);
        // Unlike the other loads, no "info  close" comes before "over". A module that answers
        // gives "size 32048", the success line and "over"; one that stays away gives no message in
        // between, and the outcome is Unconfirmed rather than an error.
        QStringList tail{QStringLiteral("size %1").arg(size + 2048)};
        if (confirmed)
            tail << QStringLiteral("ok Upgrade successful");
        tail << QStringLiteral("over");
        QCOMPARE(lines.mid(lines.size() - tail.size()), tail);
        QCOMPARE(outcome, confirmed ? morvex::RunOutcome::Success : morvex::RunOutcome::Unconfirmed);

        // Put the device back on its port for what follows.
        device->stop();
        device = std::make_unique<devsim::Device>(deviceConfig());
        QVERIFY(device->startTcp(QHostAddress(place().address), 8000));
    }

    void deviceFaults_data()
    {
        // The enum travels as an int and is cast back in deviceFaults, which spares registering it
        // as a metatype.
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("lastMessage");
        QTest::newRow("end text in capitals") << int(devsim::LoadFault::Capitals) << "ok Upgrade successful";
        QTest::newRow("two reports in one chunk") << int(devsim::LoadFault::TwoReports) << "ok Upgrade successful";
        QTest::newRow("ok! and a line break") << int(devsim::LoadFault::TrailingNewline) << "error time out!";
        QTest::newRow("device closes early") << int(devsim::LoadFault::CloseEarly) << "error time out!";
        QTest::newRow("silent device") << int(devsim::LoadFault::Silence) << "error time out!";
    }

    void deviceFaults()
    {
        QFETCH(int, fault);
        QFETCH(QString, lastMessage);
        devsim::Config c = deviceConfig();
        c.loadFault = devsim::LoadFault(fault);
        device->setConfig(c);
        const QString path = dir.filePath(QStringLiteral("MCU_MAIN_fault.bin"));
        QVERIFY(writeFile(path, patternedImage(5000, 5)));
        morvex::RunOutcome outcome{};
        const QStringList lines = run(path, 2, &outcome);
        QStringList messages;
        for (const QString &line : lines)
            if (line.startsWith(QLatin1String("ok ")) || line.startsWith(QLatin1String("error ")))
                messages << line;
        // Compares the whole list, so a second message, such as a success after the timeout, fails
        // too. "info load ok close" is not collected, as it starts with "info".
        QCOMPARE(messages, QStringList{lastMessage});
        QCOMPARE(lines.mid(lines.size() - 2), QStringList({"info  close", "over"}));
    }
};

static int runTest(int argc, char **argv)
{
    // Comes before QCoreApplication, which may start threads, while the namespace needs a process
    // with just one.
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    NetAcceptanceTest test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_net_acceptance, runTest)

#include "test_netacceptance.moc"
