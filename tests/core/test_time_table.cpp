// The protocol's waits against the device's own numbers. The device documents every
// reply time-out and sleep; each is written here as the literal number, never through the
// constant, so that a changed entry in the table fails here first. The scale that tests
// use to run the waits short is checked in the same place.

#include "testmain.h"
#include "timetable.h"

#include <QtTest>

namespace times = morvex::times;

class TestTimeTable : public QObject
{
    Q_OBJECT

private slots:
    void entries_data()
    {
        QTest::addColumn<int>("entry");
        QTest::addColumn<int>("documented");
        // Serial exchange: the write of every frame.
        QTest::newRow("frame written") << times::writeMs << 3000;
        // Version query: the connect button's two requests, the TCP connection, and the
        // read-back after a main upgrade (0x01 0x13 twice, then 0x01 0x03).
        QTest::newRow("version request, connect button") << times::versionReplyMs << 300;
        QTest::newRow("TCP connect to port 8000") << times::connectMs << 30000;
        QTest::newRow("read-back 0x01 0x13") << times::versionAfterRestartMs << 5000;
        QTest::newRow("read-back 0x01 0x03") << times::versionLastTryMs << 2000;
        // Preparation replies.
        QTest::newRow("main/secondary step 0") << times::mainPrepareStep0Ms << 5000;
        QTest::newRow("main/secondary step 1") << times::mainPrepareStep1Ms << 20000;
        QTest::newRow("FPGA preparation") << times::fpgaPrepareMs << 500;
        QTest::newRow("EDID preparation") << times::edidPrepareMs << 1000;
        QTest::newRow("SIL_L/SIL_H preparation") << times::chipPrepareMs << 2000;
        // Block replies.
        QTest::newRow("block 0") << times::firstBlockMs << 5000;
        QTest::newRow("later blocks") << times::laterBlockMs << 3000;
        QTest::newRow("SIL_L block 0") << times::silLFirstBlockMs << 60000;
        QTest::newRow("EDID frame") << times::edidFrameMs << 1000;
        // Sleeps.
        QTest::newRow("port closed for a restart flag") << times::restartReopenMs << 1000;
        QTest::newRow("pause between preparation steps") << times::stepPauseMs << 2000;
        QTest::newRow("device restart before the read-back") << times::deviceRestartMs << 10000;
        // Network load and the network module.
        QTest::newRow("load progress silence") << times::loadProgressMs << 50000;
        // Ours, not the device's: how long the rest of a progress text cut by TCP is waited for.
        QTest::newRow("rest of a cut progress text") << times::progressRestMs << 3;
        QTest::newRow("module load command written") << times::moduleWriteMs << 30000;
        QTest::newRow("module disconnect") << times::moduleDisconnectMs << 100;
        QTest::newRow("module estimate step") << times::moduleStepMs << 220;
        QTest::newRow("module reconnection attempt") << times::moduleReconnectMs << 20;
        // Ours: the limits of every wait on the share helper, a session and the share.
        QTest::newRow("share copy asked to stop") << times::shareHelperStopMs << 2000;
        QTest::newRow("share logoff, helper at the end") << times::shareHelperExitMs << 1000;
        QTest::newRow("share helper's answer") << times::shareHelperAnswerMs << 5000;
        QTest::newRow("share logon") << times::shareLogonMs << 15000;
        QTest::newRow("share copy's open") << times::shareOpenMs << 15000;
        QTest::newRow("share copy, each 1 MiB piece") << times::shareCopyPieceMs << 30000;
        QTest::newRow("share copy's close") << times::shareCloseMs << 15000;
    }

    void entries()
    {
        QFETCH(int, entry);
        QFETCH(int, documented);
        QCOMPARE(entry, documented);
        // Unscaled, a wait is the table's value itself.
        times::setTimeScaleForTests(1.0);
        QCOMPARE(times::ms(entry), documented);
    }

    // A scaled wait never becomes 0 (which would stop waiting at all), and a scale that is
    // not positive means no scale.
    void scaling_data()
    {
        QTest::addColumn<double>("scale");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("expected");
        QTest::newRow("hundredth") << 0.01 << 60000 << 600;
        QTest::newRow("rounded") << 0.05 << 220 << 11;
        QTest::newRow("never below 1 ms") << 0.001 << 20 << 1;
        QTest::newRow("longer") << 2.0 << 500 << 1000;
        QTest::newRow("zero scale is none") << 0.0 << 5000 << 5000;
        QTest::newRow("negative scale is none") << -1.0 << 5000 << 5000;
    }

    void scaling()
    {
        QFETCH(double, scale);
        QFETCH(int, value);
        QFETCH(int, expected);
        times::setTimeScaleForTests(scale);
        const int got = times::ms(value);
        times::setTimeScaleForTests(1.0);
        QCOMPARE(got, expected);
    }

    // The share side's limits guard against a stopped process: the device's scale (0.01
    // in many tests) never shortens them, only their own.
    void shareLimitsHaveTheirOwnScale()
    {
        times::setTimeScaleForTests(0.01);
        QCOMPARE(times::shareMs(times::shareLogonMs), 15000);
        times::setShareScaleForTests(0.5);
        QCOMPARE(times::shareMs(times::shareCopyPieceMs), 15000);
        QCOMPARE(times::ms(times::loadProgressMs), 500);
        times::setShareScaleForTests(1.0);
        times::setTimeScaleForTests(1.0);
        QCOMPARE(times::shareMs(times::shareHelperAnswerMs), 5000);
    }
};

MORVEX_TEST(test_time_table, TestTimeTable)
#include "test_time_table.moc"
