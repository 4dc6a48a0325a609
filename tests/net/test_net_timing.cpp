// How long a network load waits for a device that takes the load command and then says
// nothing: 50000 ms (the device's documented silence, written here as a literal), run
// scaled down, then "time out!". The connection may not close sooner after the command
// went (both stamped by the worker's own link), nor the run end much later.

#include "testmain.h"
#include "skip.h"
#include "devsim.h"
#include "netfixture.h"
#include "sendthread.h"
#include "sessionrecord.h"
#include "timetable.h"
#include "timing.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

using namespace nettest;

class TestNetTiming : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    SmbServer smbd;
    const QByteArray password = "timing-Pw";

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        if (!place().ownNamespace)
            MORVEX_SKIP_MISSING("no network namespace of our own: port 8000 would be the machine's");
        if (const QString missing = smbdMissing(); !missing.isEmpty())
            MORVEX_SKIP_MISSING(missing);
        QVERIFY2(smbd.start(dir.filePath(QStringLiteral("smb")), password), qPrintable(smbd.logTail()));
    }

    void cleanupTestCase() { smbd.stop(); }

    void silentLoad_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("frameMode");
        QTest::newRow("main, 13-byte command") << QStringLiteral("MCU_MAIN_V1.bin") << 1;
        QTest::newRow("fpga, 18-byte command") << QStringLiteral("FPGA_2_a.bin") << 2;
    }

    void silentLoad()
    {
        QFETCH(QString, file);
        QFETCH(int, frameMode);
        const double scale = 0.1;  // 50000 ms become 5000 ms

        devsim::Config config;
        config.shareDir = smbd.shareDir();
        config.loadFault = devsim::LoadFault::Silence;
        devsim::Device device(config);
        QVERIFY(device.startTcp(QHostAddress(place().address), 8000));
        const QString image = dir.filePath(file);
        QVERIFY(writeFile(image, patternedImage(4000, uint(frameMode))));

        SendThread worker;
        Recorder record;
        record.attach(worker);
        prepareNetworkRun(worker, image, frameMode, password);
        const QString recording = dir.filePath(QStringLiteral("silent-%1.jsonl").arg(frameMode));
        morvex::SessionRecorder recorder;
        QString recordError;
        QVERIFY2(recorder.open(recording, morvex::SessionRecorder::header(QStringLiteral("test"), QStringLiteral("load")),
                               &recordError),
                 qPrintable(recordError));
        worker.setSessionRecorder(&recorder);
        morvex::times::setTimeScaleForTests(scale);
        worker.start();
        // The silence starts when the command is there (after the logon and the copy).
        QVERIFY(device.waitForFrames(1, 20000));
        QElapsedTimer clock;
        clock.start();
        const bool ended = worker.wait(60000);  // only catches a hang
        const qint64 elapsed = clock.elapsed();
        morvex::times::setTimeScaleForTests(1.0);
        QVERIFY2(ended, "the run did not end");

        QCOMPARE(device.loadCommands().size(), 1);
        const QStringList lines = record.lines();
        QVERIFY2(lines.contains(QStringLiteral("error time out!")), qPrintable(lines.join(QLatin1Char('|'))));
        QCOMPARE(lines.last(), QStringLiteral("over"));

        // The silence, from the command's write to the connection's close: a silence of
        // 45000 ms falls short.
        recorder.end("test");
        const QList<timing::LinkEvent> events = timing::readRecording(recording);
        int command = -1;
        for (int i = 0; i < events.size(); ++i)
            if (events.at(i).ev == QLatin1String("sent"))
                command = i;
        QVERIFY2(command >= 0, "the recording has no load command");
        int closed = command + 1;
        while (closed < events.size() && events.at(closed).ev != QLatin1String("close"))
            ++closed;
        QVERIFY2(closed < events.size(), "the recording has no close after the load command");
        TIMING_VERIFY_AT_LEAST(events.at(command).atMs, events.at(closed).atMs, 50000 * scale,
                               QStringLiteral("the close after the load command"));
        // On the same stamps, room for a loaded machine; a silence of 60000 ms falls outside.
        const qint64 silence = events.at(closed).atMs - events.at(command).atMs;
        const qint64 high = qint64(50000 * scale * 1.08) + 400;
        QVERIFY2(silence <= high, qPrintable(QStringLiteral("closed %1 ms after the load command, expected at most %2 ms")
                                                 .arg(silence).arg(high)));
        // The run's end, on the test's clock: only a hang.
        QVERIFY2(elapsed < 30000, qPrintable(QStringLiteral("the run ended %1 ms after the device had the command").arg(elapsed)));
    }
};

static int runTest(int argc, char **argv)
{
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    TestNetTiming test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_net_timing, runTest)

#include "test_net_timing.moc"
