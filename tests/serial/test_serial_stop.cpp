// A stop request ends a serial upgrade wherever it waits: at once, with the line and the
// image closed, no error text, one sendOver last, and the outcome Interrupted. The waits
// here are the real ones (seconds to a minute), not scaled.

#include "testmain.h"
#include "serialrig.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTest>
#include <QThread>

#include <atomic>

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
        QTest::addColumn<int>("stopAfterMs");  // into the stage's wait
        QTest::addColumn<QString>("stage");
        // A silent device: each wait is seconds long (5000 ms for the main preparation,
        // 500 ms x 10 for the FPGA's, 60000 ms for SIL_L's first block).
        QTest::newRow("main, preparation") << "MCU_MAIN_V1.bin" << 3000 << int(Target::Prepare) << 0 << 300
                                           << "preparation step 1 of 2";
        QTest::newRow("FPGA, preparation") << "FPGA_1_V1.bin" << 3000 << int(Target::Prepare) << 0 << 1200
                                           << "preparation command";
        QTest::newRow("SIL_L, first block") << "SIL_L_V1.bin" << 3000 << int(Target::Block) << 0 << 300
                                            << "block 1 of 12";
        QTest::newRow("main, restart wait") << "MCU_MAIN_V1.bin" << 2048 << -1 << 0 << 300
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
        SendThread *running = nullptr;
        std::atomic<bool> inStage{false};
        r.onWorker = [&](SendThread &w) {
            running = &w;
            QObject::connect(&w, &SendThread::runEvent, &w, [&](const morvex::RunEvent &e) {
                if (e.kind == morvex::RunEvent::Kind::Stage && e.text == stage)
                    inStage = true;
            }, Qt::DirectConnection);
        };
        const RunRecord record = r.run(path, 2, 1.0, {}, [&] {
            SendThread &worker = *running;
            // The run reaches the stage whose wait is stopped (a block says so by its frame
            // alone); then time passes on purpose, so that the stop comes inside that wait
            // of seconds, not before its frame.
            const bool aBlock = stage.startsWith(QLatin1String("block "));
            QElapsedTimer reached;
            reached.start();
            while (!inStage && reached.elapsed() < 30000) {
                if (aBlock && !blocks(r.device.frames()).isEmpty())
                    inStage = true;
                else
                    QThread::msleep(5);
            }
            if (!inStage)
                worker.requestStop();
            QVERIFY2(inStage, qPrintable(QStringLiteral("the run never reached ") + stage));
            QThread::msleep(stopAfterMs);
            QElapsedTimer clock;
            clock.start();
            worker.requestStop();
            QVERIFY(worker.wait(10000));
            stopToEnd = clock.elapsed();
        });

        // A wait of seconds ends within a tenth of a second of the request (a little more
        // here for a loaded machine).
        QVERIFY2(stopToEnd >= 0 && stopToEnd < 400, qPrintable(QString::number(stopToEnd)));
        QCOMPARE(record.outcome, morvex::RunOutcome::Interrupted);
        QCOMPARE(record.stage, stage);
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

    // A run stopped while the device holds back its reply: the reply reaches the line
    // after the port was closed, and waits there. The next run opens the port with those
    // bytes waiting and loads its image without taking them for an answer: one
    // preparation command and every block once (a late block reply read as the answer to
    // the preparation would have a wrong checksum, and the command would go again).
    void runAfterAStoppedOne_data()
    {
        QTest::addColumn<int>("target");
        QTest::addColumn<int>("frameMode");
        QTest::newRow("preparation, 18-byte frames") << int(Target::Prepare) << 2;
        QTest::newRow("first block, 18-byte frames") << int(Target::Block) << 2;
        QTest::newRow("first block, 13-byte frames") << int(Target::Block) << 1;
    }

    void runAfterAStoppedOne()
    {
        QFETCH(int, target);
        QFETCH(int, frameMode);
        SerialRig r;
        r.addFaults({fault(Target(target), FaultKind::Stall, 1, -1, 400)});
        const QByteArray content = imageBytes(5000, 3);
        const QString path = r.writeImage(QStringLiteral("FPGA_1_V1.bin"), content);
        const int frames = target == int(Target::Prepare) ? 1 : 2;
        SendThread *running = nullptr;
        r.onWorker = [&](SendThread &w) { running = &w; };
        const RunRecord stopped = r.run(path, frameMode, 1.0, {}, [&] {
            QVERIFY(r.device.waitForFrames(frames, 5000));
            running->requestStop();
            QVERIFY(running->wait(5000));
        });
        QCOMPARE(stopped.outcome, morvex::RunOutcome::Interrupted);
        // The held reply goes out 400 ms after its frame, to a line nobody has open.
        QElapsedTimer clock;
        clock.start();
        const auto replied = [&] {
            const QList<devsim::LineTiming> t = r.device.lineTimings();
            return t.size() >= frames && t.at(frames - 1).replyWrittenNs >= 0;
        };
        while (!replied() && clock.elapsed() < 5000)
            QThread::msleep(10);
        QVERIFY2(replied(), "the held reply never went out");

        r.onWorker = {};
        const RunRecord next = r.run(path, frameMode, 0.05);
        QVERIFY2(next.outcome == morvex::RunOutcome::Success, qPrintable(next.texts().join('|')));
        QVERIFY(r.device.imageMatches(content));
        QCOMPARE(commands(next.frames).size(), 1);
        QCOMPARE(blocks(next.frames).size(), 5);
    }
};

MORVEX_TEST(test_serial_stop, SerialStopTest)
#include "test_serial_stop.moc"
