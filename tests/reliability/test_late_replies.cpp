// A device that stops for a while in the middle of a load and then carries on: the block
// waiting for its reply times out and goes again, the reply to its first copy comes while
// the second copy waits, and the reply to the second copy comes while the next block
// waits. The run must take the first late reply as the block's answer, pass over the
// second one, and load the image unchanged.

#include "testmain.h"
#include "serialrig.h"

#include <QtTest>

using namespace rig;
using devsim::FaultKind;
using devsim::Target;
using morvex::RunOutcome;

namespace {

// Half the real waits: a later block waits 3000 ms, here 1500 ms; the device stalls
// 4500 ms, here 2250 ms: past one wait and short of two, by 750 ms either way. The host's
// wait starts after its send, once the block has been written, and on a loaded machine
// that can be a few hundred milliseconds later; at a tenth of the waits the 150 ms margins
// were overrun (a late reply taken within the first wait).
constexpr double scale = 0.5;
constexpr int stallMs = int(4500 * scale);

}  // namespace

class TestLateReplies : public QObject
{
    Q_OBJECT

private slots:
    void stalledBlock_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("frameMode");
        QTest::addColumn<int>("stalled");  // the index of the block that stalls
        QTest::addColumn<QStringList>("texts");

        const QStringList fpgaOk{QStringLiteral("info update successful!"), QStringLiteral("sendOver")};
        const QStringList mainOk{QStringLiteral("info update successful, wait restart"),
                                 QStringLiteral("version MCU: V1.02.03"), QStringLiteral("sendOver")};
        // 5000 bytes: blocks 0 to 4 of 1024 bytes. The rows stall later blocks, which wait
        // 3000 ms (block 0 waits 5000 ms).
        QTest::newRow("fpga, block 1") << "FPGA_1_V2.bin" << 1 << 1 << fpgaOk;
        QTest::newRow("fpga, block 3") << "FPGA_1_V2.bin" << 2 << 3 << fpgaOk;
        QTest::newRow("fpga, last block") << "FPGA_1_V2.bin" << 1 << 4 << fpgaOk;
        QTest::newRow("main, block 1") << "MCU_MAIN_V1.bin" << 2 << 1 << mainOk;
        QTest::newRow("main, block 2") << "MCU_MAIN_V1.bin" << 1 << 2 << mainOk;
        QTest::newRow("main, last block") << "MCU_MAIN_V1.bin" << 2 << 4 << mainOk;
    }

    void stalledBlock()
    {
        QFETCH(QString, file);
        QFETCH(int, frameMode);
        QFETCH(int, stalled);
        QFETCH(QStringList, texts);

        SerialRig rig;
        rig.device.addFault(fault(Target::Block, FaultKind::Stall, 1, stalled, stallMs));
        // The reply to the second copy is held a little too (1000 ms, scaled), so that it
        // comes while the next block waits and not before that block has left: otherwise
        // the engine drops it unread, and the case is not made.
        devsim::Fault second = fault(Target::Block, FaultKind::Stall, 1, stalled, int(1000 * scale));
        second.skip = 1;
        rig.device.addFault(second);
        const QByteArray image = imageBytes(5000, stalled);
        const RunRecord r = rig.run(rig.writeImage(file, image), frameMode, scale);

        QCOMPARE(r.texts(), texts);
        QCOMPARE(r.outcome, RunOutcome::Success);
        // The stalled block went twice, every other block once: the second late reply was
        // not taken for the next block's answer (which would have sent that one again).
        for (int i = 0; i < 5; ++i)
            QCOMPARE(countBlock(r.frames, i), i == stalled ? 2 : 1);
        QCOMPARE(blocks(r.frames).size(), 6);
        QVERIFY(rig.device.lastBlockSeen());
        QVERIFY(rig.device.imageMatches(image));
    }
};

MORVEX_TEST(test_late_replies, TestLateReplies)
#include "test_late_replies.moc"
