// How the worker picks a procedure from the image's file name and link, and how every
// run ends: the share logoff/logon/logoff frame of a network run and exactly one sendOver.

#include "testmain.h"
#include "sendthread.h"

#include <QStringList>
#include <QtTest>

using morvex::Procedure;
// Registers Procedure with Qt's metatype system, which addColumn<Procedure> and QFETCH(Procedure,
// ...) need in order to carry the expected value through the data table.
Q_DECLARE_METATYPE(morvex::Procedure)

namespace {

// Records, in order, what the worker did and emitted during one run.
struct RunRecord {
    QStringList events;
};

// Runs one worker from start to end and returns its events in the order they happened. The seam's
// callbacks and both signal handlers append to the same local record. No lock is needed, because
// the record is read here only after wait() has returned.
RunRecord runWorker(const QString &path, int linkMode, bool logonSucceeds = true)
{
    RunRecord record;
    SendThread worker;
    SendThread::TestSeam seam;
    seam.procedure = [&](Procedure p) { record.events << QStringLiteral("procedure %1").arg(int(p)); };
    seam.shareLogon = [&](const QString &address, const QByteArray &user, const QByteArray &) {
        record.events << QStringLiteral("logon %1 %2").arg(address, QString::fromUtf8(user));
        return logonSucceeds;
    };
    seam.shareLogoff = [&](const QString &address) { record.events << QStringLiteral("logoff %1").arg(address); };
    // The worker gets a pointer to a local object whose callbacks refer to the local record, so
    // both must outlive the run. The wait below sees to that: the function returns only once the
    // thread has ended.
    worker.setTestSeam(&seam);
    worker.setShareAccount("root", "secret");

    // The worker object lives in the calling thread, which runs no event loop while it waits. A
    // queued delivery would never arrive, so both connections are direct and the handlers run
    // where the signal is emitted, in order with the seam's callbacks.
    QObject::connect(&worker, &SendThread::errMessage, &worker,
                     [&](const char *s) { record.events << QStringLiteral("error %1").arg(QString::fromUtf8(s)); },
                     Qt::DirectConnection);
    QObject::connect(&worker, &SendThread::sendOver, &worker,
                     [&] { record.events << QStringLiteral("sendOver"); }, Qt::DirectConnection);

    worker.setLinkMode(linkMode);
    worker.setIpAddress(QStringLiteral("127.0.0.9"));
    worker.setPortName(QStringLiteral("ttyUSB0"));
    worker.setFilePath(path);
    worker.start();
    // A worker that hangs aborts the whole program instead of failing one test, since returning
    // would destroy the record and the seam while the thread still uses them.
    if (!worker.wait(10000))
        qFatal("worker did not end");
    return record;
}

QString procedureEvent(Procedure p)
{
    return QStringLiteral("procedure %1").arg(int(p));
}

}  // namespace

class TestDispatch : public QObject
{
    Q_OBJECT

private slots:
    void pickedProcedure_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("linkMode");
        QTest::addColumn<Procedure>("expected");

        // Each row gives a path, a link mode (2 is the network, 1 serial) and the procedure
        // expected. The same name can lead elsewhere on the other link: EDID_a.bin is Edid on link
        // 1 and None on link 2.
        const struct {
            const char *path;
            int link;
            Procedure expected;
        } cases[] = {
            {"/fw/MCU_MAIN_V1.bin", 1, Procedure::MainMcu},
            {"/fw/mcu_main_v1.bin", 1, Procedure::MainMcu},       // case is not told apart
            {"/fw/MCU_SUB_3_V1.bin", 1, Procedure::SubMcu},
            {"/fw/Mcu_In_3.bin", 1, Procedure::SubMcu},
            {"/fw/MCU_OUT_2_a.bin", 1, Procedure::SubMcu},
            {"/fw/FPGA_1_V2.bin", 1, Procedure::Fpga},
            {"/fw/EDID_a.bin", 1, Procedure::Edid},
            {"/fw/SIL_L_x.bin", 1, Procedure::SilL},
            {"/fw/SIL_Lx.bin", 1, Procedure::None},               // serial needs the underscore
            {"/fw/SIL_H_x.bin", 1, Procedure::SilH},
            {"/fw/IP_MODULE_1.bin", 1, Procedure::None},          // network only
            {"/MCU_MAIN_/a.bin", 1, Procedure::None},             // only the file name counts
            {"/fw/readme.txt", 1, Procedure::None},
            {"/fw/MCU_MAIN_V1.bin", 2, Procedure::NetMainMcu},
            {"/fw/ip_module_2.bin", 2, Procedure::NetIpModule},
            {"/fw/SIL_L_x.bin", 2, Procedure::NetSilL},
            {"/fw/SIL_Lx.bin", 2, Procedure::NetSilL},            // network takes it without underscore
            {"/fw/FPGA_3_x.bin", 2, Procedure::NetFpga},
            {"/fw/MCU_SUB_3.bin", 2, Procedure::NetCoprocessor},
            {"/fw/MCU_IN_3.bin", 2, Procedure::NetCoprocessor},
            {"/fw/mcu_out_3.bin", 2, Procedure::NetCoprocessor},
            {"/fw/EDID_a.bin", 2, Procedure::None},
            {"/fw/SIL_H_x.bin", 2, Procedure::None},
            {"/FPGA_/a.bin", 2, Procedure::None},
        };
        // The link is part of the row's name because some paths appear once per link, such as
        // "/fw/MCU_MAIN_V1.bin link 1" and "/fw/MCU_MAIN_V1.bin link 2".
        for (const auto &c : cases)
            QTest::addRow("%s link %d", c.path, c.link) << QString::fromUtf8(c.path) << c.link << c.expected;
    }

    void pickedProcedure()
    {
        QFETCH(QString, path);
        QFETCH(int, linkMode);
        QFETCH(Procedure, expected);

        // The whole event list is compared, so an extra, missing or misplaced event fails too. For
        // IP_MODULE_1.bin on link 1 the list is just "sendOver"; for ip_module_2.bin on link 2 it
        // is logoff, logon, the procedure, logoff, sendOver.
        const RunRecord r = runWorker(path, linkMode);
        QStringList want;
        if (linkMode == 2)
            want << QStringLiteral("logoff 127.0.0.9") << QStringLiteral("logon 127.0.0.9 root");
        // A name that leads to no procedure still passes through the frame: on the network the
        // share is logged on and off again with nothing between.
        if (expected != Procedure::None)
            want << procedureEvent(expected);
        if (linkMode == 2)
            want << QStringLiteral("logoff 127.0.0.9");
        want << QStringLiteral("sendOver");
        QCOMPARE(r.events, want);
    }

    // After a refused logon no procedure runs and there is no second logoff, as no session was
    // opened; the error comes before the closing sendOver.
    void failedLogonReportsNetworkErrorThenEnds()
    {
        const RunRecord r = runWorker(QStringLiteral("/fw/MCU_MAIN_V1.bin"), 2, false);
        QCOMPARE(r.events, QStringList({QStringLiteral("logoff 127.0.0.9"),
                                        QStringLiteral("logon 127.0.0.9 root"),
                                        QStringLiteral("error network error!"),
                                        QStringLiteral("sendOver")}));
    }

    void anyLinkModeOtherThanTwoIsSerial()
    {
        const RunRecord r = runWorker(QStringLiteral("/fw/MCU_MAIN_V1.bin"), 7);
        QCOMPARE(r.events, QStringList({procedureEvent(Procedure::MainMcu), QStringLiteral("sendOver")}));
    }
};

MORVEX_TEST(test_dispatch, TestDispatch)
#include "test_dispatch.moc"
