// Every serial procedure loads an image end to end through SendThread::run against the
// simulated device, in 13- and 18-byte frame modes: the preparation frames byte for
// byte, the first and last block frames (index bytes, last-block bit, padding, checksum),
// the image the device assembled, and the exact sequence of signals.

#include "testmain.h"
#include "serialrig.h"
#include "timing.h"

#include <QtTest>

using namespace rig;

namespace {

struct PartCase {
    const char *name;
    const char *file;
    int size;
    double timeScale;       // the main and secondary procedures sleep between steps
    int payload;
    int headLength;         // bytes before the payload: 4, or 5 with a kind byte
    const char *prepare13[2];
    const char *prepare18[2];
    const char *firstHead;
    const char *lastHead;
    QList<int> prepareProgress;
    QStringList endTexts;
};

const QString mainVersion = QStringLiteral("version MCU: V1.02.03");

const PartCase parts[] = {
    {"main", "MCU_MAIN_V1.bin", 300 * 1024 + 100, 0.1, 1024, 4,
     {"A5 5B 08 07 00*8 F1", "A5 5B 08 08 00*8 F0"},
     {"50 56 54 08 07 00*12 09", "50 56 54 08 08 00*12 0A"},
     "FE EF 00 00", "FE EF 81 2C",  // block 300, the last
     {1024, 2048}, {"info update successful, wait restart", mainVersion}},
    {"secondary", "MCU_SUB_3_V102.bin", 4500, 0.1, 1024, 4,
     {"A5 5B F8 07 03 00*7 FE", "A5 5B F8 08 03 00*7 FD"},
     {"50 56 54 F8 07 03 00*11 FC", "50 56 54 F8 08 03 00*11 FD"},
     "FE EF 00 00", "FE EF 80 04",
     {1024, 2048}, {"info update successful!"}},
    {"fpga", "FPGA_1_V2.bin", 3000, 1.0, 1024, 4,
     {"A5 5B F8 0B 01 00*7 FC", nullptr},
     {"50 56 54 F8 0B 01 00*11 FE", nullptr},
     "FE EF 00 00", "FE EF 80 02",
     {2048}, {"info update successful!"}},
    {"edid", "EDID_a.bin", 128, 1.0, 256, 5,
     {"A5 5B 03 08 00*8 F5", nullptr},
     {"50 56 54 03 08 00*12 05", nullptr},
     "FE EF 80 00 00", "FE EF 80 00 00",
     {2048}, {}},
    {"sil_l", "SIL_L_a.bin", 70000, 1.0, 256, 5,
     {"A5 5B F8 09 FF 00*7 00", nullptr},
     {"50 56 54 F8 09 FF 00*11 FA", nullptr},
     "FE EF 05 00 00", "FE EF 85 01 11",  // block 273, the last
     {2048}, {"info update successful!"}},
    {"sil_h", "SIL_H_a.bin", 5000, 1.0, 2048, 5,
     {"A5 5B F8 09 FF 00*7 00", nullptr},
     {"50 56 54 F8 09 FF 00*11 FA", nullptr},
     "FE EF 00 00 00", "FE EF 80 00 02",
     {2048}, {"info update successful!"}},
};

QStringList expectedEvents(const PartCase &p)
{
    QStringList out;
    for (int v : p.prepareProgress)
        out << QStringLiteral("progress %1").arg(v);
    const int blocks = qMax(1, (p.size + p.payload - 1) / p.payload);
    for (int k = 0; k < blocks; ++k)
        out << QStringLiteral("progress %1").arg(2048 + qMin((k + 1) * p.payload, p.size));
    out << p.endTexts << QStringLiteral("sendOver");
    return out;
}

}  // namespace

class TestSerialLoad : public QObject
{
    Q_OBJECT

private slots:
    void load_data()
    {
        QTest::addColumn<int>("part");
        QTest::addColumn<int>("frameMode");
        for (int i = 0; i < int(std::size(parts)); ++i) {
            QTest::addRow("%s, 13-byte", parts[i].name) << i << 1;
            QTest::addRow("%s, 18-byte", parts[i].name) << i << 2;
        }
    }

    void load()
    {
        QFETCH(int, part);
        QFETCH(int, frameMode);
        const PartCase &p = parts[part];
        SerialRig rig;
        const QByteArray image = imageBytes(p.size, part);
        const RunRecord r = rig.run(rig.writeImage(p.file, image), frameMode, p.timeScale);

        QCOMPARE(r.events, expectedEvents(p));
        QCOMPARE(r.outcome, morvex::RunOutcome::Success);

        // Preparation frames exactly; the main procedure then asks for the version.
        QList<QByteArray> expectedCommands;
        for (const char *hex : frameMode == 1 ? p.prepare13 : p.prepare18)
            if (hex)
                expectedCommands << fromHex(hex);
        if (QByteArray(p.name) == "main")
            expectedCommands << fromHex(frameMode == 1 ? "A5 5B 01 13 00*8 EC" : "50 56 54 01 13 00*12 0E");
        QCOMPARE(commands(r.frames), expectedCommands);

        // The microcontrollers pause 2000 ms between the preparation steps; the main one
        // gives the device 10000 ms to restart before it asks for the version (scaled). On
        // the worker's own stamps of its writes.
        const QList<timing::LinkEvent> sentFrames = timing::sentFrames(r.linkEvents);
        QCOMPARE(sentFrames.size(), r.frames.size());
        const auto at = [&](int i) { return sentFrames.at(i).atMs; };
        if (p.prepareProgress.size() == 2)
            TIMING_VERIFY_AT_LEAST(at(0), at(1), 2000 * p.timeScale, QStringLiteral("preparation step 2"));
        if (QByteArray(p.name) == "main")
            TIMING_VERIFY_AT_LEAST(at(sentFrames.size() - 2), at(sentFrames.size() - 1), 10000 * p.timeScale,
                                   QStringLiteral("the version request after the restart"));

        // Blocks in order; only the last carries the last-block bit. A reply that comes
        // after its wait (a slow machine, a sanitizer) makes the worker send the same block
        // again: a block repeated is the very frame just sent, never another one.
        QList<QByteArray> sent;
        int resent = 0;
        for (const QByteArray &block : blocks(r.frames)) {
            if (!sent.isEmpty() && block == sent.last())
                ++resent;
            else
                sent << block;
        }
        const int n = qMax(1, (p.size + p.payload - 1) / p.payload);
        QCOMPARE(sent.size(), n);
        QVERIFY2(resent < n, qPrintable(QStringLiteral("%1 blocks sent again for %2").arg(resent).arg(n)));
        for (int k = 0; k < n; ++k) {
            QCOMPARE(sent[k].size(), p.headLength + p.payload + 1);
            QCOMPARE(blockIndex(sent[k]), k);
            QCOMPARE(isLastBlock(sent[k]), k == n - 1);
            QVERIFY2(sealed(sent[k], frameMode), qPrintable(QStringLiteral("block %1").arg(k)));
        }
        const QByteArray first = sent.first();
        const QByteArray last = sent.last();
        QCOMPARE(first.left(p.headLength), fromHex(p.firstHead));
        QCOMPARE(last.left(p.headLength), fromHex(p.lastHead));
        const int tail = p.size - (n - 1) * p.payload;
        QCOMPARE(last.mid(p.headLength, tail), image.right(tail));
        QCOMPARE(last.mid(p.headLength + tail, p.payload - tail), QByteArray(p.payload - tail, '\0'));
        if (n > 1)
            QCOMPARE(first.mid(p.headLength, p.payload), image.left(p.payload));

        QVERIFY(rig.device.lastBlockSeen());
        QVERIFY(rig.device.imageMatches(image));
    }

    // The SIL_L procedure says which chip it loads before anything else; the main and
    // secondary ones write "restart" only when the device asks for a block again.
    void debugLines()
    {
        SerialRig rig;
        RunRecord r = rig.run(rig.writeImage("SIL_L_a.bin", imageBytes(300)), 2, 1.0);
        QCOMPARE(r.debugLines, QStringList{"update 9396s"});
        r = rig.run(rig.writeImage("SIL_H_a.bin", imageBytes(300)), 2, 1.0);
        QCOMPARE(r.debugLines, QStringList{});
    }

    // A device that comes back with another version than the image's name gives: the
    // protocol's texts as always, the load unconfirmed, and a warning naming both versions
    // as the event right before the image's end (the window shows it in a box of its own).
    void anotherVersionIsWarnedOf()
    {
        SerialRig rig;
        const RunRecord r = rig.run(rig.writeImage("MCU_MAIN_V1.4.7.bin", imageBytes(3000)), 2, 0.02);
        QVERIFY2(r.texts().contains(mainVersion), qPrintable(r.texts().join('|')));
        QCOMPARE(r.outcome, morvex::RunOutcome::Unconfirmed);
        using Kind = morvex::RunEvent::Kind;
        int warning = -1, done = -1;
        for (int i = 0; i < r.runEvents.size(); ++i) {
            if (r.runEvents[i].kind == Kind::Warning)
                warning = i;
            else if (r.runEvents[i].kind == Kind::ImageDone)
                done = i;
        }
        QVERIFY2(warning >= 0 && warning + 1 == done,
                 qPrintable(QStringLiteral("warning at %1, the image's end at %2").arg(warning).arg(done)));
        QCOMPARE(r.runEvents[warning].cause.why, morvex::Cause::Why::VersionMismatch);
        QVERIFY2(r.runEvents[warning].text.contains(QLatin1String("V1.02.03"))
                     && r.runEvents[warning].text.contains(QLatin1String("1.4.7")),
                 qPrintable(r.runEvents[warning].text));
    }
};

MORVEX_TEST(test_serial_load, TestSerialLoad)
#include "test_serial_load.moc"
