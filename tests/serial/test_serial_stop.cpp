// A stop request ends a serial upgrade wherever it waits: at once, with the line and the
// image closed, no error text, one sendOver last, and the outcome Interrupted. The waits
// here are the real ones (seconds to a minute), not scaled.

#include "serialrig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>
#include <QThread>

using namespace rig;
using devsim::FaultKind;
using devsim::Target;


class SerialStopTest : public QObject
{
    Q_OBJECT

private slots:
    void stopEndsTheWait_data()
    {
        QTest::addColumn<QString>("image");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("target");
        QTest::addColumn<int>("skip");
        QTest::addColumn<int>("stopAfterMs");
        QTest::addColumn<QString>("stage");
        // A silent device: each wait is seconds long (5000 ms for the main preparation,
        // 500 ms x 10 for the FPGA's, 60000 ms for SIL_L's first block).
        QTest::newRow("main, preparation") << "MCU_MAIN_V1.bin" << 3000 << int(Target::Prepare) << 0 << 700
                                           << "preparation step 1 of 2";
        QTest::newRow("FPGA, preparation") << "FPGA_1_V1.bin" << 3000 << int(Target::Prepare) << 0 << 1200
                                           << "preparation command";
        QTest::newRow("SIL_L, first block") << "SIL_L_V1.bin" << 3000 << int(Target::Block) << 0 << 700
                                            << "block 1 of 12";
        QTest::newRow("main, restart wait") << "MCU_MAIN_V1.bin" << 2048 << -1 << 0 << 3500
                                            << "the device's restart";
    }

    void stopEndsTheWait()
    {
        QFETCH(QString, image);
        QFETCH(int, size);
        QFETCH(int, target);
        QFETCH(int, skip);
        QFETCH(int, stopAfterMs);
        QFETCH(QString, stage);

        SerialRig r;
        if (target >= 0) {
            devsim::Fault silent = fault(Target(target), FaultKind::Silence);
            silent.skip = skip;
            r.addFaults({silent});
        }
        const QString path = r.writeImage(image, imageBytes(size));
        const int onLineBefore = descriptorCount(r.pty);  // the simulated device's own
        qint64 stopToEnd = -1;
        QString stageAtEnd;
        SendThread *running = nullptr;
        r.onWorker = [&](SendThread &w) { running = &w; };
        const RunRecord record = r.run(path, 2, 1.0, {}, [&] {
            SendThread &worker = *running;
            QThread::msleep(stopAfterMs);
            QElapsedTimer clock;
            clock.start();
            worker.requestStop();
            QVERIFY(worker.wait(10000));
            stopToEnd = clock.elapsed();
            stageAtEnd = worker.lastStage();
        });

        // A wait of seconds ends within a tenth of a second of the request (a little more
        // here for a loaded machine).
        QVERIFY2(stopToEnd >= 0 && stopToEnd < 400, qPrintable(QString::number(stopToEnd)));
        QCOMPARE(record.outcome, morvex::RunOutcome::Interrupted);
        QCOMPARE(stageAtEnd, stage);
        QCOMPARE(record.events.filter(QStringLiteral("sendOver")).size(), 1);
        QCOMPARE(record.events.last(), QStringLiteral("sendOver"));
        QVERIFY2(record.events.filter(QStringLiteral("error")).isEmpty(), qPrintable(record.events.join('|')));
        QCOMPARE(descriptorCount(path), 0);
        QCOMPARE(descriptorCount(r.pty), onLineBefore);
    }

    // The image is closed after every outcome, not only after an interruption.
    void imageClosedAfterEveryOutcome_data()
    {
        QTest::addColumn<int>("target");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("expected");
        QTest::newRow("success") << -1 << 0 << int(morvex::RunOutcome::Success);
        QTest::newRow("no answer at preparation") << int(Target::Prepare) << int(FaultKind::Silence)
                                                  << int(morvex::RunOutcome::Failure);
        QTest::newRow("refused block") << int(Target::Block) << int(FaultKind::NoEcho) << int(morvex::RunOutcome::Failure);
        QTest::newRow("hang-up") << int(Target::Block) << int(FaultKind::HangUp) << int(morvex::RunOutcome::Failure);
    }

    void imageClosedAfterEveryOutcome()
    {
        QFETCH(int, target);
        QFETCH(int, kind);
        QFETCH(int, expected);
        SerialRig r;
        if (target >= 0)
            r.addFaults({fault(Target(target), FaultKind(kind))});
        const QString path = r.writeImage(QStringLiteral("FPGA_1_V1.bin"), imageBytes(5000));
        const RunRecord record = r.run(path, 2, 0.01);
        QCOMPARE(int(record.outcome), expected);
        QCOMPARE(descriptorCount(path), 0);
    }
};

QTEST_GUILESS_MAIN(SerialStopTest)
#include "test_serial_stop.moc"
