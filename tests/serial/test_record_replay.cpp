// A session recorded from a real upgrade against the simulated device and played back by
// morvex-devsim --replay gives the worker the same signals and the same outcome; an image
// that differs in one byte of its second block makes the replay say so at that frame.

#include "testmain.h"
#include "serialrig.h"
#include "sessionrecord.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace rig;

namespace {

// morvex-devsim --replay FILE, with the pseudo-terminal it printed.
struct Replayer {
    QProcess process;
    QString pty;
    bool start(const QString &file)
    {
        process.start(QStringLiteral(MORVEX_DEVSIM_EXE), {QStringLiteral("--replay"), file});
        if (!process.waitForStarted(10000) || !process.waitForReadyRead(10000))
            return false;
        const QByteArray first = process.readLine().trimmed();
        pty = QString::fromLatin1(first.mid(first.indexOf(": ") + 2));
        return first.startsWith("serial: /dev/pts/");
    }
    int finish(QByteArray *err)
    {
        if (!process.waitForFinished(15000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        *err = process.readAllStandardError();
        return process.exitCode();
    }
};

// The number of the first "sent" event whose bytes begin with `head` (events count from 1
// after the header).
int sentEvent(const QString &file, const QByteArray &headHex)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    f.readLine();  // the header
    for (int n = 1; !f.atEnd(); ++n) {
        const QJsonObject e = QJsonDocument::fromJson(f.readLine()).object();
        if (e.value(QLatin1String("ev")).toString() == QLatin1String("sent")
            && e.value(QLatin1String("hex")).toString().toLatin1().startsWith(headHex))
            return n;
    }
    return -1;
}

}  // namespace

class RecordReplayTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // One upgrade against the simulated device, recorded into `file`, its time-outs scaled
    // by `scale`. The replay keeps the recorded spacing of the replies and adds its own
    // delay to each, so a reply's wait must keep room for both on a loaded machine.
    RunRecord record(const QString &name, const QByteArray &image, const QString &file, double scale)
    {
        SerialRig r;
        morvex::SessionRecorder recorder;
        QJsonObject header = morvex::SessionRecorder::header(QStringLiteral("test"), QStringLiteral("upgrade"));
        header.insert(QStringLiteral("link"), QStringLiteral("serial"));
        header.insert(QStringLiteral("port"), r.pty);
        header.insert(QStringLiteral("frame_mode"), 2);
        QString error;
        if (!recorder.open(file, header, &error))
            qFatal("%s", qPrintable(error));
        r.onWorker = [&](SendThread &w) { w.setSessionRecorder(&recorder); };
        const RunRecord result = r.run(r.writeImage(name, image), 2, scale);
        recorder.end("done");
        return result;
    }

    // The same upgrade against the replay; the replay's exit status and standard error.
    RunRecord replay(const QString &name, const QByteArray &image, const QString &file, double scale, int *status,
                     QByteArray *err)
    {
        Replayer player;
        if (!player.start(file))
            qFatal("morvex-devsim --replay did not start");
        SerialRig r;  // for its run and its folder; its own device stays unused
        const RunRecord result = r.run(r.writeImage(name, image), 2, scale, player.pty);
        *status = player.finish(err);
        return result;
    }

private slots:
    void sameSignalsOnReplay_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        // Each part's time-outs scaled so that its shortest wait for a reply stays near half
        // a second (100 ms, the EDID's at a tenth, was overrun under load): the FPGA's
        // preparation 500 ms, the EDID's 1 s, the chips' 2 s, the main's later blocks 3 s.
        QTest::addColumn<double>("scale");
        QTest::newRow("main") << "MCU_MAIN_V1.bin" << 3000 << 0.2;
        QTest::newRow("secondary") << "MCU_SUB_2_V1.bin" << 3000 << 0.2;
        QTest::newRow("FPGA") << "FPGA_1_V1.bin" << 3000 << 1.0;
        QTest::newRow("EDID") << "EDID_V1.bin" << 200 << 0.5;
        QTest::newRow("SIL_L") << "SIL_L_V1.bin" << 1000 << 0.25;
        QTest::newRow("SIL_H") << "SIL_H_V1.bin" << 5000 << 0.25;
    }

    void sameSignalsOnReplay()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(double, scale);
        const QString file = dir.filePath(name + QStringLiteral(".jsonl"));
        const QByteArray image = imageBytes(size);
        const RunRecord recorded = record(name, image, file, scale);
        QCOMPARE(recorded.outcome, morvex::RunOutcome::Success);

        int status = -1;
        QByteArray err;
        const RunRecord replayed = replay(name, image, file, scale, &status, &err);
        QCOMPARE(replayed.events, recorded.events);
        QCOMPARE(replayed.outcome, recorded.outcome);
        QVERIFY2(status == 0, err.constData());
    }

    // One byte changed in the second block: the replay stops at that frame.
    void changedImageDiverges()
    {
        const QString name = QStringLiteral("FPGA_1_V1.bin");
        const QString file = dir.filePath(QStringLiteral("diverge.jsonl"));
        QByteArray image = imageBytes(3000);
        // At half the time-outs: the preparation's reply has 250 ms, and the run's retries
        // after the divergence take 15 s.
        QCOMPARE(record(name, image, file, 0.5).outcome, morvex::RunOutcome::Success);
        const int second = sentEvent(file, "feef0001");
        QVERIFY(second > 0);

        image[1024 + 10] = char(image.at(1024 + 10) ^ 0x5A);
        int status = -1;
        QByteArray err;
        const RunRecord replayed = replay(name, image, file, 0.5, &status, &err);
        QCOMPARE(replayed.outcome, morvex::RunOutcome::Failure);
        QCOMPARE(status, 1);
        // The block's frame: FE EF, two index bytes, then the payload; byte 10 of the
        // payload is byte 14 of the frame.
        QVERIFY2(err.contains(QStringLiteral("replay diverged at event %1: byte 14 ").arg(second).toLatin1()),
                 err.constData());
    }
};

MORVEX_TEST(test_record_replay, RecordReplayTest)
#include "test_record_replay.moc"
