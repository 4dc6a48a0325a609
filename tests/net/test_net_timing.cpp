// How long a network load waits for a device that takes the load command and then says
// nothing: 50000 ms (the device's documented silence, written here as a literal), run
// scaled down, then "time out!". The run may not end sooner, nor much later.

#include "testmain.h"
#include "skip.h"
#include "devsim.h"
#include "netfixture.h"
#include "sendthread.h"
#include "timetable.h"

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

        // The silence, and room for the logoff and a loaded machine; a silence of 45000 or
        // 60000 ms falls outside.
        const qint64 low = qint64(50000 * scale * 0.97);
        const qint64 high = qint64(50000 * scale * 1.08) + 400;
        QVERIFY2(elapsed >= low && elapsed <= high,
                 qPrintable(QStringLiteral("%1 ms, expected %2 to %3 ms").arg(elapsed).arg(low).arg(high)));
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
