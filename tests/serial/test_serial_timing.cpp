// How long the serial procedures wait for a device that does not answer, and the main
// microcontroller's version read-back after its restart. The waits are the device's
// documented numbers, written here as literals (reply time-out x attempts + pauses), and
// run scaled down: a run must take at least the scaled sum of its waits, and not much
// more. Each attempt's own wait is read from the times at which the worker's link wrote
// the frames (its own stamps, never when the simulated device got round to reading them).

#include "testmain.h"
#include "serialrig.h"
#include "timing.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <QtTest>

using namespace rig;
using devsim::FaultKind;
using devsim::Target;
using timing::LinkEvent;

namespace {

const QString over = QStringLiteral("sendOver");
const QString updateFailed = QStringLiteral("error update failed");
const QString waitRestart = QStringLiteral("info update successful, wait restart");

// The run as a whole, on the test's clock around it: its waits, and a margin for the work
// (pseudo-terminal, threads, a machine loaded many times over) that is still far below
// what one unscaled time-out would add. Each wait's own lower bound is checked apart.
void checkTotal(qint64 elapsed, double waited)
{
    TIMING_VERIFY_AT_LEAST(0, elapsed, waited, QStringLiteral("the run's end"));
    const qint64 high = qint64(waited * 1.5) + 1000;
    QVERIFY2(elapsed <= high, qPrintable(QStringLiteral("%1 ms, expected at most %2 ms").arg(elapsed).arg(high)));
}

// Version requests (0x01 0x13 or 0x01 0x03) among the frames sent, in order.
QList<LinkEvent> versionRequests(const QList<LinkEvent> &frames, int code)
{
    QList<LinkEvent> out;
    for (const LinkEvent &f : frames) {
        const int h = f.bytes.size() == 13 ? 2 : f.bytes.size() == 18 ? 3 : -1;
        if (h > 0 && f.bytes.at(h) == 0x01 && f.bytes.at(h + 1) == char(code))
            out << f;
    }
    return out;
}

// The frames that a silent row leaves unanswered: command frames, or the block frames of
// one index.
QList<LinkEvent> silentFrames(const QList<LinkEvent> &frames, int block)
{
    QList<LinkEvent> out;
    for (const LinkEvent &f : frames) {
        if (block < 0 ? !isBlock(f.bytes) : isBlock(f.bytes) && blockIndex(f.bytes) == block)
            out << f;
    }
    return out;
}

// Every gap between consecutive frames of `list` lasts at least `ms` (scaled), except after
// a frame that is `heard`: bytes came while it waited.
void checkGaps(const QList<LinkEvent> &list, double ms, const char *what, const QList<bool> &heard = {})
{
    for (int i = 1; i < list.size(); ++i)
        if (!heard.value(i - 1))
            TIMING_VERIFY_AT_LEAST(list[i - 1].atMs, list[i].atMs, ms, QStringLiteral("%1 %2").arg(QLatin1String(what)).arg(i + 1));
}

// For each frame of `sent` (frames as recorded in `events`), whether the worker took bytes
// from the line before it sent the next frame. A silent device sends none, but a late reply
// to an earlier frame the worker gave up on (a preparation step's wait scaled to a few
// milliseconds is easily missed on a loaded machine) does, and that ends the wait at once:
// bytes that are not this frame's sealed reply fail the attempt.
QList<bool> heardAfter(const QList<LinkEvent> &events, const QList<LinkEvent> &sent)
{
    QList<bool> heard;
    int at = 0;
    for (int k = 0; k < sent.size(); ++k) {
        while (at < events.size() && !(events[at].ev == QLatin1String("sent") && events[at].atMs == sent[k].atMs
                                       && events[at].bytes == sent[k].bytes))
            ++at;
        bool bytes = false;
        for (int j = at + 1; j < events.size() && events[j].ev != QLatin1String("sent"); ++j)
            bytes = bytes || (events[j].ev == QLatin1String("received") && !events[j].bytes.isEmpty());
        heard << bytes;
        ++at;
    }
    return heard;
}

struct SilentCase {
    const char *name;
    const char *file;
    int size;
    Target silent;      // what the device leaves unanswered
    int block;          // -1: the preparation's command frames; else that block's frames
    int attempts;       // frames sent before the procedure gives up
    int replyMs;        // each attempt's reply time-out
    int pausesMs;       // sleeps on the way
    double scale;       // chosen so that a run takes about two and a half seconds
};

const SilentCase silentCases[] = {
    {"main: preparation step 0", "MCU_MAIN_V1.bin", 3000, Target::Any, -1, 10, 5000, 0, 0.05},
    // Step 0 and step 1 answered, 2000 ms apart; block 0 gets four tries.
    {"main: block 0", "MCU_MAIN_V1.bin", 3000, Target::Block, 0, 4, 5000, 2000, 0.1},
    {"secondary: preparation step 0", "MCU_SUB_3_V1.bin", 3000, Target::Any, -1, 10, 5000, 0, 0.05},
    {"fpga: preparation", "FPGA_1_V2.bin", 3000, Target::Any, -1, 10, 500, 0, 0.5},
    {"edid: preparation", "EDID_a.bin", 100, Target::Any, -1, 10, 1000, 0, 0.25},
    // The chip's first block waits a minute for each of its four tries.
    {"sil_l: block 0", "SIL_L_a.bin", 600, Target::Block, 0, 4, 60000, 0, 0.01},
    {"sil_h: preparation", "SIL_H_a.bin", 3000, Target::Any, -1, 10, 2000, 0, 0.125},
};

struct ReadBackCase {
    const char *name;
    int unanswered;     // version requests the device leaves unanswered before it answers
    bool lineGone;      // the line is gone when the port is opened again after the restart
    QStringList texts;  // after "update successful, wait restart"
    int requests13, requests03;
    int waitedMs;       // pause + restart + every unanswered request's time-out
};

// Pause between the steps 2000 ms, restart 10000 ms; 0x01 0x13 waits 5000 ms (twice),
// 0x01 0x03 2000 ms (up to ten times).
const ReadBackCase readBackCases[] = {
    {"0x01 0x13 answered the second time", 1, false, {"version MCU: V1.02.03"}, 2, 0, 2000 + 10000 + 5000},
    {"0x01 0x13 ignored twice, 0x01 0x03 answered", 2, false, {"version MCU: V1.02"}, 2, 1,
     2000 + 10000 + 2 * 5000},
    {"0x01 0x03 answered the tenth time", 11, false, {"version MCU: V1.02"}, 2, 10,
     2000 + 10000 + 2 * 5000 + 9 * 2000},
    {"nothing answered", -1, false, {"error query timeout"}, 2, 10, 2000 + 10000 + 2 * 5000 + 10 * 2000},
    {"the line does not come back", 0, true, {"error open serial error"}, 0, 0, 2000 + 10000},
};

}  // namespace

class TestSerialTiming : public QObject
{
    Q_OBJECT

private slots:
    // A device that never answers: every attempt waits its full time-out, and the run
    // ends with "update failed" when the attempts are used up.
    void silentDevice_data()
    {
        QTest::addColumn<int>("row");
        for (int i = 0; i < int(std::size(silentCases)); ++i)
            QTest::newRow(silentCases[i].name) << i;
    }

    void silentDevice()
    {
        QFETCH(int, row);
        const SilentCase &c = silentCases[row];
        SerialRig rig;
        rig.device.addFault(fault(c.silent, FaultKind::Silence, -1, c.block));
        const QString image = rig.writeImage(QLatin1String(c.file), imageBytes(c.size, row));
        QElapsedTimer clock;
        clock.start();
        const RunRecord r = rig.run(image, 1 + row % 2, c.scale);
        const qint64 elapsed = clock.elapsed();

        QCOMPARE(r.texts(), (QStringList{updateFailed, over}));
        const QList<LinkEvent> unanswered = silentFrames(timing::sentFrames(r.linkEvents), c.block);
        QCOMPARE(unanswered.size(), c.attempts);
        const QList<bool> heard = heardAfter(r.linkEvents, unanswered);
        checkGaps(unanswered, c.replyMs * c.scale, "attempt", heard);
        const int waitedWhole = int(heard.count(false));
        QVERIFY2(waitedWhole >= 1, "every attempt ended by bytes from a device that was to stay silent");
        checkTotal(elapsed, (double(waitedWhole) * c.replyMs + c.pausesMs) * c.scale);
    }

    // After the last block the device restarts; the port is opened again 10000 ms later
    // and the version asked: 0x01 0x13 twice with 5000 ms, then 0x01 0x03 with 2000 ms up
    // to ten times.
    void versionReadBack_data()
    {
        QTest::addColumn<int>("row");
        for (int i = 0; i < int(std::size(readBackCases)); ++i)
            QTest::newRow(readBackCases[i].name) << i;
    }

    void versionReadBack()
    {
        QFETCH(int, row);
        const ReadBackCase &c = readBackCases[row];
        const double scale = 0.05;
        SerialRig rig;
        if (c.unanswered != 0)
            rig.device.addFault(fault(Target::Version, FaultKind::Silence, c.unanswered));
        QString port;
        devsim::Device stranger;
        std::function<void()> during;
        if (c.lineGone) {
            // The device goes away while the worker waits for its restart: the line is
            // gone when the worker opens it again. Another device starts as soon as the
            // terminal's number is free, and gets it, as another test's device would: the
            // worker opens the line by a name that cannot lead there.
            port = rig.ownPath();
            rig.onWorker = [&rig](SendThread &worker) {
                QObject::connect(&worker, &SendThread::runEvent, &worker, [&rig](const morvex::RunEvent &e) {
                    if (e.kind == morvex::RunEvent::Kind::Status)
                        rig.unplug();
                }, Qt::DirectConnection);
            };
            during = [&] {
                QElapsedTimer freed;
                freed.start();
                while (QFileInfo::exists(rig.pty) && freed.elapsed() < 5000)
                    QThread::msleep(1);
                stranger.startSerial();
            };
        }
        const QString image = rig.writeImage(QStringLiteral("MCU_MAIN_V1.bin"), imageBytes(3000, row));
        QElapsedTimer clock;
        clock.start();
        const RunRecord r = rig.run(image, 1 + row % 2, scale, port, during);
        const qint64 elapsed = clock.elapsed();

        QCOMPARE(r.texts(), QStringList{waitRestart} + c.texts + QStringList{over});
        const QList<LinkEvent> sentFrames = timing::sentFrames(r.linkEvents);
        const QList<LinkEvent> asked13 = versionRequests(sentFrames, 0x13);
        const QList<LinkEvent> asked03 = versionRequests(sentFrames, 0x03);
        QCOMPARE(asked13.size(), c.requests13);
        QCOMPARE(asked03.size(), c.requests03);
        checkTotal(elapsed, c.waitedMs * scale);

        if (asked13.isEmpty())
            return;
        const QList<QByteArray> sent = blocks(r.frames);
        QVERIFY(isLastBlock(sent.last()));
        qint64 lastBlockAt = 0;
        for (const LinkEvent &f : sentFrames)
            if (isBlock(f.bytes))
                lastBlockAt = f.atMs;
        TIMING_VERIFY_AT_LEAST(lastBlockAt, asked13.first().atMs, 10000 * scale, QStringLiteral("0x01 0x13 after the last block"));
        checkGaps(asked13, 5000 * scale, "0x01 0x13");
        if (!asked03.isEmpty()) {
            TIMING_VERIFY_AT_LEAST(asked13.last().atMs, asked03.first().atMs, 5000 * scale, QStringLiteral("the first 0x01 0x03"));
            checkGaps(asked03, 2000 * scale, "0x01 0x03");
        }
    }
};

MORVEX_TEST(test_serial_timing, TestSerialTiming)
#include "test_serial_timing.moc"
