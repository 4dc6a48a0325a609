// How each serial procedure meets a device that misbehaves: silence (the attempt counts),
// "send again" (status 0x01) and its limit, refusals and missing echoes judged by block
// index, the cases that end with no message, the restart flag, the target numbers in the
// preparation frames, and the blocks at the edges of an image.

#include "testmain.h"
#include "serialrig.h"

#include <QtTest>
#include <vector>

using namespace rig;
using devsim::FaultKind;
using devsim::Target;
using morvex::RunOutcome;

// Runs the serial upgrade against a simulated device and checks what it reports and which frames
// it sends. Each test builds its own SerialRig, adds its faults to the device before the run,
// writes an image under a chosen file name, and then judges the RunRecord that comes back: texts,
// outcome, progress values and captured frames. No fault carries over from one row to the next,
// because the rig lives for one row. The file name selects the procedure, and the image size
// decides how many blocks there are and which one is last. The largest group of cases sits in one
// static table that is walked by row index, while the other tests keep their rows in Qt Test data
// functions.
Q_DECLARE_METATYPE(morvex::RunOutcome)

namespace {

const QString updateFailed = QStringLiteral("error update failed");
// Rows expect this text when a device did answer but the block was refused or came back without
// its echo. The rows with a silent device expect updateFailed instead.
const QString sendTimeout = QStringLiteral("error send timeout");
// Expected for main images only, and followed by the version line, while the other parts end with
// the shorter success text.
const QString mainSuccess = QStringLiteral("info update successful, wait restart");
const QString version = QStringLiteral("version MCU: V1.02.03");
const QString success = QStringLiteral("info update successful!");
// Closes the expected texts of every row in the table, after success and failure alike.
const QString over = QStringLiteral("sendOver");

// Negative, so it cannot collide with a block index, which starts at 0.
constexpr int commandsCount = -1;  // in FaultCase::counts: the number of command frames

// An aggregate filled by position: the rows list their values in field order, so moving or
// inserting a field shifts the meaning of every row. Only restartLines may be left out, which is
// why it comes last.
struct FaultCase {
    const char *name;
    const char *file;
    // Fixes the index of the last block. With the 1024-byte blocks of a main image, 5000 bytes
    // give blocks 0 to 4, the last holding 904 bytes; SIL_L blocks hold 256 bytes, so 600 bytes
    // end at block 2.
    int size;
    // 1 gives command frames of 13 bytes, 2 gives frames of 18 bytes, with different head bytes
    // and checksum rules (see targetNumber_data).
    int frameMode;
    // Multiplies the waits of the upgrade. A small value keeps the unanswered cases short, but it
    // also shortens the time in which a genuine reply has to arrive.
    double timeScale;
    // Several faults may hit the same reply: the rows for a refused last block with a wrong
    // checksum add one fault for the status and one for the checksum. An empty list means that the
    // device behaves and the image itself is the problem.
    std::vector<devsim::Fault> faults;
    QStringList texts;                  // every signal but the progress values, in order
    // Only the blocks named here are counted. An entry of 0 for the following block proves that
    // the upgrade stopped and did not carry on past the fault.
    std::vector<std::pair<int, int>> counts;  // block index (or commandsCount) -> frames sent
    // Compared separately because the texts alone do not settle it: a run that shows nothing but
    // sendOver is Unconfirmed when an EDID frame is refused, yet Success when the frame is taken
    // after four "send again" replies.
    RunOutcome outcome;
    // An exact number, so a row that leaves it at 0 also checks that no such line appears. In the
    // MCU rows it equals the number of "send again" replies that were acted on: 4 or 5.
    int restartLines = 0;               // debug lines "restart"
};

// The fault has no limit on its count, so a retry never gets through. A block of -1 ties it to no
// particular index.
devsim::Fault silence(Target t, int block = -1) { return fault(t, FaultKind::Silence, -1, block); }
// The arguments are not in the order that fault() takes them: value comes first here and last
// there. For example, status(Target::Block, 1, 4, 7) answers 0x01 to the first four frames of
// block 7, and the fifth gets a normal reply.
devsim::Fault status(Target t, int value, int count = -1, int block = -1)
{
    return fault(t, FaultKind::Status, count, block, value);
}
devsim::Fault noEcho(Target t, int block = -1) { return fault(t, FaultKind::NoEcho, -1, block); }
// With a count of 1 only the first reply is damaged, so a procedure that sends the block again
// succeeds on the second frame. Left at -1, every reply to the target is damaged.
devsim::Fault badChecksum(Target t, int count = -1, int block = -1)
{
    return fault(t, FaultKind::WrongChecksum, count, block);
}

// Both faults_data() and faults() read this table, the first for names and the second by index. It
// is a function-local static, built on first use and unchanged afterwards, so an index handed over
// between them still means the same row.
const std::vector<FaultCase> &faultCases()
{
    // Rows on either side of a limit come in pairs. For "main: block 7 again", 9000 bytes make
    // blocks 0 to 8. After four 0x01 replies the fifth frame is taken and the run succeeds; after
    // five, the fifth frame is answered 0x01 as well and the run fails. Block 7 is sent five times
    // in both rows, so the frame count alone does not tell them apart: the outcome, the texts and,
    // in the failing row, the zero frames of block 8 do.
    static const std::vector<FaultCase> cases = {
        // Preparation
        {"main: never answers", "MCU_MAIN_V1.bin", 3000, 1, 0.02, {silence(Target::Any)},
         {updateFailed, over}, {{commandsCount, 10}}, RunOutcome::Failure},
        {"main: step 1 unanswered", "MCU_MAIN_V1.bin", 3000, 2, 0.05, {silence(Target::Prepare1)},
         {over}, {{commandsCount, 2}}, RunOutcome::Unconfirmed},
        {"secondary: step 1 unanswered", "MCU_SUB_3_V1.bin", 3000, 1, 0.05, {silence(Target::Prepare1)},
         {over}, {{commandsCount, 2}}, RunOutcome::Unconfirmed},
        {"fpga: never answers", "FPGA_1_V2.bin", 3000, 2, 0.2, {silence(Target::Any)},
         {updateFailed, over}, {{commandsCount, 10}}, RunOutcome::Failure},
        {"sil_h: never answers", "SIL_H_a.bin", 3000, 1, 0.05, {silence(Target::Any)},
         {updateFailed, over}, {{commandsCount, 10}}, RunOutcome::Failure},
        {"main: preparation refused", "MCU_MAIN_V1.bin", 3000, 1, 1.0, {status(Target::Prepare, 1)},
         {"error receive data error", over}, {{commandsCount, 1}}, RunOutcome::Failure},
        {"secondary: preparation refused", "MCU_OUT_2_a.bin", 3000, 2, 1.0, {status(Target::Prepare, 1)},
         {"error receive data error", over}, {{commandsCount, 1}}, RunOutcome::Failure},
        {"fpga: preparation refused", "FPGA_1_V2.bin", 3000, 1, 1.0, {status(Target::Prepare, 1)},
         {"error receive error", over}, {{commandsCount, 1}}, RunOutcome::Failure},
        {"edid: preparation refused", "EDID_a.bin", 100, 2, 1.0, {status(Target::Prepare, 1)},
         {"error receive error", over}, {{commandsCount, 1}}, RunOutcome::Failure},
        {"sil_l: preparation refused", "SIL_L_a.bin", 3000, 1, 1.0, {status(Target::Prepare, 1)},
         {"error receive error", over}, {{commandsCount, 1}}, RunOutcome::Failure},

        // Silence at a block: 4 attempts for block 0, 10 later; the secondary blocks 0-2 get one
        {"main: block 0 unanswered", "MCU_MAIN_V1.bin", 5000, 2, 0.05, {silence(Target::Block, 0)},
         {updateFailed, over}, {{0, 4}}, RunOutcome::Failure},
        {"main: block 3 unanswered", "MCU_MAIN_V1.bin", 5000, 1, 0.05, {silence(Target::Block, 3)},
         {updateFailed, over}, {{3, 10}, {4, 0}}, RunOutcome::Failure},
        {"main: last block 0 unanswered", "MCU_MAIN_V1.bin", 500, 1, 0.05, {silence(Target::Block, 0)},
         {updateFailed, over}, {{0, 4}, {commandsCount, 2}}, RunOutcome::Failure},
        {"secondary: block 0 unanswered", "MCU_SUB_3_V1.bin", 5000, 2, 0.1, {silence(Target::Block, 0)},
         {updateFailed, over}, {{0, 1}}, RunOutcome::Failure},
        {"secondary: block 2 unanswered", "MCU_IN_3_V1.bin", 5000, 1, 0.1, {silence(Target::Block, 2)},
         {updateFailed, over}, {{2, 1}}, RunOutcome::Failure},
        {"edid: frame unanswered", "EDID_a.bin", 100, 2, 0.1, {silence(Target::Block)},
         {updateFailed, over}, {{0, 10}}, RunOutcome::Failure},

        // "Send again": four times and then taken, the fifth ends the upgrade
        {"main: block 7 again x4", "MCU_MAIN_V1.bin", 9000, 2, 0.1, {status(Target::Block, 1, 4, 7)},
         {mainSuccess, version, over}, {{7, 5}}, RunOutcome::Success, 4},
        {"main: block 7 again x5", "MCU_MAIN_V1.bin", 9000, 1, 0.1, {status(Target::Block, 1, 5, 7)},
         {updateFailed, over}, {{7, 5}, {8, 0}}, RunOutcome::Failure, 5},
        {"main: block 1 again is taken", "MCU_MAIN_V1.bin", 4000, 2, 0.1, {status(Target::Block, 1, -1, 1)},
         {mainSuccess, version, over}, {{1, 1}}, RunOutcome::Success},
        {"main: last block 4 again x4", "MCU_MAIN_V1.bin", 5000, 1, 0.1, {status(Target::LastBlock, 1, 4)},
         {mainSuccess, version, over}, {{4, 5}}, RunOutcome::Success, 4},
        {"main: last block 4 again x5", "MCU_MAIN_V1.bin", 5000, 2, 0.1, {status(Target::LastBlock, 1, 5)},
         {updateFailed, over}, {{4, 5}}, RunOutcome::Failure, 5},
        {"secondary: block 1 again x4", "MCU_SUB_3_V1.bin", 4000, 1, 0.1, {status(Target::Block, 1, 4, 1)},
         {success, over}, {{1, 5}}, RunOutcome::Success, 4},
        {"secondary: block 1 again x5", "MCU_SUB_3_V1.bin", 4000, 2, 0.1, {status(Target::Block, 1, 5, 1)},
         {updateFailed, over}, {{1, 5}, {2, 0}}, RunOutcome::Failure, 5},
        {"fpga: block 4 again x4", "FPGA_1_V2.bin", 6000, 1, 1.0, {status(Target::Block, 1, 4, 4)},
         {success, over}, {{4, 5}}, RunOutcome::Success},
        {"fpga: block 4 again x5", "FPGA_1_V2.bin", 6000, 2, 1.0, {status(Target::Block, 1, 5, 4)},
         {updateFailed, over}, {{4, 5}, {5, 0}}, RunOutcome::Failure},
        {"fpga: last block again x5", "FPGA_1_V2.bin", 2000, 2, 1.0, {status(Target::LastBlock, 1, 5)},
         {updateFailed, over}, {{1, 5}}, RunOutcome::Failure},
        {"edid: again x4", "EDID_a.bin", 100, 1, 1.0, {status(Target::Block, 1, 4)},
         {over}, {{0, 5}}, RunOutcome::Success},
        {"edid: again x5", "EDID_a.bin", 100, 2, 1.0, {status(Target::Block, 1, 5)},
         {updateFailed, over}, {{0, 5}}, RunOutcome::Failure},
        {"sil_l: block 0 again is taken", "SIL_L_a.bin", 600, 1, 1.0, {status(Target::Block, 1, -1, 0)},
         {success, over}, {{0, 1}, {1, 1}}, RunOutcome::Success},
        {"sil_l: last block again x4", "SIL_L_a.bin", 600, 2, 1.0, {status(Target::LastBlock, 1, 4)},
         {success, over}, {{2, 5}}, RunOutcome::Success},
        {"sil_l: last block again x5", "SIL_L_a.bin", 600, 1, 1.0, {status(Target::LastBlock, 1, 5)},
         {updateFailed, over}, {{2, 5}}, RunOutcome::Failure},
        {"sil_h: block 1 again x4", "SIL_H_a.bin", 5000, 2, 1.0, {status(Target::Block, 1, 4, 1)},
         {success, over}, {{1, 5}}, RunOutcome::Success},
        {"sil_h: block 1 again x5", "SIL_H_a.bin", 5000, 1, 1.0, {status(Target::Block, 1, 5, 1)},
         {updateFailed, over}, {{1, 5}, {2, 0}}, RunOutcome::Failure},

        // Refusals and missing echoes, by block index; the ones that end with no message
        {"main: block 1 refused is taken", "MCU_MAIN_V1.bin", 6000, 1, 0.1, {status(Target::Block, 5, -1, 1)},
         {mainSuccess, version, over}, {{1, 1}}, RunOutcome::Success},
        {"main: block 2 without echo is taken", "MCU_MAIN_V1.bin", 6000, 2, 0.1, {noEcho(Target::Block, 2)},
         {mainSuccess, version, over}, {{2, 1}}, RunOutcome::Success},
        {"main: block 4 refused", "MCU_MAIN_V1.bin", 6000, 2, 0.1, {status(Target::Block, 5, -1, 4)},
         {updateFailed, over}, {{4, 1}, {5, 0}}, RunOutcome::Failure},
        {"main: last block 4 refused", "MCU_MAIN_V1.bin", 5000, 1, 0.1, {status(Target::LastBlock, 5)},
         {over}, {{4, 1}, {commandsCount, 2}}, RunOutcome::Unconfirmed},
        {"main: last block 1 refused", "MCU_MAIN_V1.bin", 2000, 2, 0.1, {status(Target::LastBlock, 5)},
         {mainSuccess, version, over}, {{1, 1}}, RunOutcome::Success},
        {"main: last block with a wrong checksum", "MCU_MAIN_V1.bin", 5000, 1, 0.1,
         {badChecksum(Target::LastBlock)}, {mainSuccess, version, over}, {{4, 1}}, RunOutcome::Success},
        // A damaged reply to the last block: the device is restarting, whatever it says
        {"main: last block 4 refused, wrong checksum", "MCU_MAIN_V1.bin", 5000, 2, 0.1,
         {status(Target::LastBlock, 5), badChecksum(Target::LastBlock)}, {mainSuccess, version, over}, {{4, 1}},
         RunOutcome::Success},
        {"main: last block 4 again, wrong checksum", "MCU_MAIN_V1.bin", 5000, 1, 0.1,
         {status(Target::LastBlock, 1), badChecksum(Target::LastBlock)}, {mainSuccess, version, over}, {{4, 1}},
         RunOutcome::Success},
        {"main: block 1 with a wrong checksum is sent again", "MCU_MAIN_V1.bin", 5000, 2, 0.1,
         {badChecksum(Target::Block, 1, 1)}, {mainSuccess, version, over}, {{1, 2}}, RunOutcome::Success},
        {"secondary: block 1 with a wrong checksum is judged", "MCU_SUB_3_V1.bin", 5000, 1, 0.1,
         {badChecksum(Target::Block, 1, 1)}, {success, over}, {{1, 1}}, RunOutcome::Success},
        {"secondary: block 1 refused", "MCU_SUB_3_V1.bin", 5000, 2, 0.1, {status(Target::Block, 5, -1, 1)},
         {updateFailed, over}, {{1, 1}, {2, 0}}, RunOutcome::Failure},
        {"secondary: last block 4 refused", "MCU_SUB_3_V1.bin", 5000, 1, 0.1, {status(Target::LastBlock, 5)},
         {over}, {{4, 1}}, RunOutcome::Unconfirmed},
        {"secondary: last block 0 refused", "MCU_SUB_3_V1.bin", 1000, 2, 0.1, {status(Target::LastBlock, 5)},
         {success, over}, {{0, 1}}, RunOutcome::Success},
        {"fpga: block 4 refused", "FPGA_1_V2.bin", 6000, 1, 1.0, {status(Target::Block, 2, -1, 4)},
         {sendTimeout, over}, {{4, 1}, {5, 0}}, RunOutcome::Failure},
        {"fpga: block 1 without echo", "FPGA_1_V2.bin", 6000, 2, 1.0, {noEcho(Target::Block, 1)},
         {sendTimeout, over}, {{1, 1}}, RunOutcome::Failure},
        {"fpga: last block refused", "FPGA_1_V2.bin", 6000, 2, 1.0, {status(Target::LastBlock, 2)},
         {over}, {{5, 1}}, RunOutcome::Unconfirmed},
        {"edid: refused", "EDID_a.bin", 100, 1, 1.0, {status(Target::Block, 3)},
         {over}, {{0, 1}}, RunOutcome::Unconfirmed},
        {"edid: without echo", "EDID_a.bin", 100, 2, 1.0, {noEcho(Target::Block)},
         {over}, {{0, 1}}, RunOutcome::Unconfirmed},
        {"sil_l: block 1 without echo", "SIL_L_a.bin", 600, 2, 1.0, {noEcho(Target::Block, 1)},
         {over}, {{1, 1}, {2, 0}}, RunOutcome::Unconfirmed},
        {"sil_l: block 0 refused", "SIL_L_a.bin", 600, 1, 1.0, {status(Target::Block, 2, -1, 0)},
         {over}, {{0, 1}, {1, 0}}, RunOutcome::Unconfirmed},
        {"sil_h: block 6 without echo", "SIL_H_a.bin", 16000, 2, 1.0, {noEcho(Target::Block, 6)},
         {sendTimeout, over}, {{6, 1}, {7, 0}}, RunOutcome::Failure},
        {"sil_h: block 1 refused", "SIL_H_a.bin", 5000, 1, 1.0, {status(Target::Block, 2, -1, 1)},
         {sendTimeout, over}, {{1, 1}}, RunOutcome::Failure},
        {"sil_h: last block refused", "SIL_H_a.bin", 5000, 2, 1.0, {status(Target::LastBlock, 2)},
         {over}, {{2, 1}}, RunOutcome::Unconfirmed},

        // EDID: more than one frame holds
        // Refused before its preparation command: nothing is sent.
        {"edid: 257 bytes", "EDID_a.bin", 257, 2, 1.0, {},
         {"error image too large", over}, {{commandsCount, 0}, {0, 0}}, RunOutcome::Failure},
    };
    return cases;
}

}  // namespace

class TestSerialFaults : public QObject
{
    Q_OBJECT

private slots:
    // Passes just the row number, because a FaultCase is not registered as a metatype and could
    // not be fetched from a column. The case name becomes the data tag, so a single case can be
    // run by name.
    void faults_data()
    {
        QTest::addColumn<int>("row");
        for (int i = 0; i < int(faultCases().size()); ++i)
            QTest::newRow(faultCases()[i].name) << i;
    }

    // Applies one table row. The comparisons run from the visible texts down to the frame counts,
    // and the first one that fails ends the row.
    void faults()
    {
        QFETCH(int, row);
        const FaultCase &c = faultCases()[row];
        SerialRig rig;
        for (const devsim::Fault &f : c.faults)
            rig.device.addFault(f);
        const RunRecord r = rig.run(rig.writeImage(c.file, imageBytes(c.size)), c.frameMode, c.timeScale);

        QCOMPARE(r.texts(), c.texts);
        QCOMPARE(r.outcome, c.outcome);
        // Goes through the listed counts only; a block that was sent but is not listed here does
        // not fail the row.
        for (const auto &[index, expected] : c.counts) {
            // A command is a frame that is not a block. In a main run the count also tells how far
            // it got: both preparation steps make 2, and the 0x13 command that follows the last
            // block makes 3. A refused last block 4 therefore expects 2.
            const int sent = index == commandsCount ? commands(r.frames).size() : countBlock(r.frames, index);
            QVERIFY2(sent == expected, qPrintable(QStringLiteral("%1 frames of %2, expected %3")
                                                      .arg(sent)
                                                      .arg(index == commandsCount ? QStringLiteral("commands")
                                                                                  : QStringLiteral("block %1").arg(index))
                                                      .arg(expected)));
        }
        QCOMPARE(r.debugLines.count(QStringLiteral("restart")), c.restartLines);
        // Progress never goes back, except when a preparation step is asked again.
        const QList<int> p = r.progress();
        // Equal neighbours pass, since a repeated preparation step reports its value again.
        // Starting at 1 leaves an empty or single-value list with nothing to compare.
        for (int i = 1; i < p.size(); ++i)
            QVERIFY(p[i] >= p[i - 1]);
    }

    // The restart flag: the port is closed and reopened after 1000 ms (scaled) and the
    // same step asked again, with its progress value again.
    void restartFlag_data()
    {
        QTest::addColumn<QString>("file");
        // Carried as an int and cast back in restartFlag(), so that the enum needs no metatype.
        QTest::addColumn<int>("target");  // devsim::Target
        QTest::addColumn<int>("count");
        // Only the start of the progress list, up to the first data block. Each ask of a step
        // reports that step's value again.
        QTest::addColumn<QList<int>>("progressHead");
        QTest::addColumn<QList<int>>("commandSteps");  // second code byte of each command sent

        // One restart at step 0 makes two asks, so 1024 and 0x07 appear twice. Step 1 adds 2048,
        // and the single block of 976 bytes brings it to 2048 + 976 = 3024. The 0x13 command goes
        // out after the block.
        QTest::newRow("main, step 0") << "MCU_MAIN_V1.bin" << int(Target::Prepare) << 1
                                      << QList<int>{1024, 1024, 2048, 3024} << QList<int>{0x07, 0x07, 0x08, 0x13};
        // Two restarts make three asks of step 1. Step 0 is not repeated: the upgrade resumes at
        // the step that was interrupted.
        QTest::newRow("main, step 1") << "MCU_MAIN_V1.bin" << int(Target::Prepare1) << 2
                                      << QList<int>{1024, 2048, 2048, 2048, 3024}
                                      << QList<int>{0x07, 0x08, 0x08, 0x08, 0x13};
        // Like the main image but without the closing 0x13 command, so the list ends at 0x08.
        QTest::newRow("secondary, step 0") << "MCU_SUB_3_V1.bin" << int(Target::Prepare) << 1
                                           << QList<int>{1024, 1024, 2048, 3024} << QList<int>{0x07, 0x07, 0x08};
        // There is one preparation step here, and it reports 2048 straight away. Three restarts
        // make four asks, which is still within the five that a step is given.
        QTest::newRow("fpga") << "FPGA_1_V2.bin" << int(Target::Prepare) << 3
                              << QList<int>{2048, 2048, 2048, 2048, 3024} << QList<int>{0x0B, 0x0B, 0x0B, 0x0B};
        // The EDID image of 100 bytes goes in one frame: 2048 + 100 = 2148.
        QTest::newRow("edid") << "EDID_a.bin" << int(Target::Prepare) << 1 << QList<int>{2048, 2048, 2148}
                              << QList<int>{0x08, 0x08};
        QTest::newRow("sil_h") << "SIL_H_a.bin" << int(Target::Prepare) << 1 << QList<int>{2048, 2048, 3024}
                               << QList<int>{0x09, 0x09};
    }

    void restartFlag()
    {
        QFETCH(QString, file);
        QFETCH(int, target);
        QFETCH(int, count);
        QFETCH(QList<int>, progressHead);
        QFETCH(QList<int>, commandSteps);
        const double scale = 0.1;
        SerialRig rig;
        rig.device.addFault(fault(Target(target), FaultKind::RestartFlag, count));
        // Each size fits in a single block of its part, so one block frame completes the image.
        // EDID needs a smaller one because its only frame holds 256 bytes.
        const int size = file.startsWith("EDID") ? 100 : 976;
        // Frame mode 2 matters here: the loop below reads the step code at a position that is
        // right only for the 18-byte frames.
        const RunRecord r = rig.run(rig.writeImage(file, imageBytes(size)), 2, scale);

        QCOMPARE(r.outcome, RunOutcome::Success);
        // Compares a prefix. If fewer values were reported, mid() returns a shorter list and the
        // comparison fails, with no read past the end.
        QCOMPARE(r.progress().mid(0, progressHead.size()), progressHead);
        QList<int> steps;
        // Filled together with steps, so one index serves both. Two equal neighbours must be at
        // least 1000 * 0.1 - 1 = 99 ms apart; the 1 ms allows for times kept in whole
        // milliseconds.
        QList<qint64> times;
        for (const devsim::Frame &f : r.frames) {
            if (!isBlock(f.bytes)) {
                // In mode 2 a command begins 50 56 54 F8 and then the step code, which puts the
                // code at index 4. A mode 1 frame has a head one byte shorter and would carry the
                // target number there.
                steps << static_cast<unsigned char>(f.bytes.at(4));
                times << f.atMs;
            }
        }
        // Checked before the times, so the repeats that the loop below looks for are known to be
        // the expected ones.
        QCOMPARE(steps, commandSteps);
        // The repeated step comes after the port was closed for the reopen pause.
        for (int i = 1; i < steps.size(); ++i)
            if (steps[i] == steps[i - 1])
                QVERIFY2(times[i] - times[i - 1] >= qint64(1000 * scale) - 1,
                         qPrintable(QStringLiteral("%1 ms between repeats").arg(times[i] - times[i - 1])));
    }

    // A device that asks to restart at every preparation reply is given five restarts in
    // one step, not a loop without end: six asks of the step, then "update failed". Each
    // part's time scale leaves its reply 200 ms: a reply later than its scaled limit would
    // be asked for again, a seventh ask that a loaded machine could cause.
    void endlessRestart_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<double>("scale");
        QTest::newRow("main") << "MCU_MAIN_V1.bin" << 0.04;  // 5000 ms
        QTest::newRow("fpga") << "FPGA_1_V2.bin" << 0.4;     // 500 ms
        QTest::newRow("sil_l") << "SIL_L_a.bin" << 0.1;      // 2000 ms
    }

    void endlessRestart()
    {
        QFETCH(QString, file);
        QFETCH(double, scale);
        SerialRig rig;
        // A count of -1 keeps the fault alive, so only the upgrade's own limit can end the run.
        rig.device.addFault(fault(Target::Prepare, FaultKind::RestartFlag, -1));
        const RunRecord r = rig.run(rig.writeImage(file, imageBytes(976)), 2, scale);
        QCOMPARE(r.outcome, RunOutcome::Failure);
        // Filters for the errors first, so other texts may appear during the restarts, but exactly
        // one error may.
        QCOMPARE(r.texts().filter(QStringLiteral("error")), QStringList{"error update failed"});
        QCOMPARE(r.texts().last(), QStringLiteral("sendOver"));
        // The first ask plus five restarts.
        QCOMPARE(commands(r.frames).size(), 6);
        // The step was never accepted, so no part of the image may have gone out.
        QVERIFY(blocks(r.frames).isEmpty());
    }

    // The target number sits right after the code bytes of the preparation frames.
    void targetNumber_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("frameMode");
        QTest::addColumn<QByteArray>("expected");  // the first preparation frame
        // Builds the expected first frame for a target number: head, code F8 07, the number,
        // zeros, checksum. Mode 1 comes to 4 + 1 + 7 + 1 = 13 bytes and mode 2 to 5 + 1 + 11 + 1 =
        // 18.
        const auto sub = [](int t, int mode) {
            QByteArray f = mode == 1 ? fromHex("A5 5B F8 07") : fromHex("50 56 54 F8 07");
            // The target takes a single byte on the wire.
            f += char(t);
            f += QByteArray(mode == 1 ? 7 : 11, '\0');
            unsigned sum = 0;
            for (char c : f)
                sum += static_cast<unsigned char>(c);
            // Mode 1 stores the value that brings the whole frame to 0 modulo 256, mode 2 the
            // plain sum. For target 3, mode 1 sums to 0x202 and stores 0x100 - 0x02 = 0xFE, while
            // mode 2 sums to 0x1FC and stores 0xFC. The outer % 256 turns 0x100 into 0 when the
            // sum is already a multiple of 256.
            f += char(mode == 1 ? (0x100 - sum % 256) % 256 : sum % 256);
            return f;
        };
        // Written out in full and not built by sub, so the layout and the checksum are also tested
        // against fixed bytes. In this notation 00*7 stands for seven zero bytes.
        QTest::newRow("MCU_SUB_3_V102, 13") << "MCU_SUB_3_V102.bin" << 1 << fromHex("A5 5B F8 07 03 00*7 FE");
        QTest::newRow("MCU_SUB_3_V102, 18") << "MCU_SUB_3_V102.bin" << 2 << fromHex("50 56 54 F8 07 03 00*11 FC");
        QTest::newRow("MCU_IN_3_V102") << "MCU_IN_3_V102.bin" << 1 << sub(3, 1);
        QTest::newRow("MCU_OUT_3_V102") << "MCU_OUT_3_V102.bin" << 2 << sub(3, 2);
        QTest::newRow("MCU_IN_12_a") << "MCU_IN_12_a.bin" << 2 << sub(12, 2);
        // A number directly before the extension is not taken as the target, so 0 is sent; the
        // names above have a further part after the number.
        QTest::newRow("MCU_SUB_3 (3.bin)") << "MCU_SUB_3.bin" << 1 << sub(0, 1);
        // The name is matched in lower case too, and 260 (0x104) does not fit in a byte, so only
        // its low byte 0x04 is sent.
        QTest::newRow("mcu_sub_260_a") << "mcu_sub_260_a.bin" << 1 << sub(0x04, 1);
        QTest::newRow("FPGA_1_V2, 13") << "FPGA_1_V2.bin" << 1 << fromHex("A5 5B F8 0B 01 00*7 FC");
        QTest::newRow("FPGA_1_V2, 18") << "FPGA_1_V2.bin" << 2 << fromHex("50 56 54 F8 0B 01 00*11 FE");
        // With no number in the name, the target is 0.
        QTest::newRow("FPGA_V2") << "FPGA_V2.bin" << 2 << fromHex("50 56 54 F8 0B 00 00*11 FD");
        QTest::newRow("FPGA_2 (2.bin)") << "FPGA_2.bin" << 1 << fromHex("A5 5B F8 0B 00 00*7 FD");
    }

    void targetNumber()
    {
        QFETCH(QString, file);
        QFETCH(int, frameMode);
        QFETCH(QByteArray, expected);
        SerialRig rig;
        rig.device.addFault(status(Target::Prepare, 1));  // one frame, then the run ends
        const RunRecord r = rig.run(rig.writeImage(file, imageBytes(100)), frameMode, 1.0);
        // Comparing the whole list also proves that the refused command was not repeated.
        QCOMPARE(commands(r.frames), QList<QByteArray>{expected});
    }

    // The SIL_L chip takes its time over the first block: up to 60000 ms (scaled) for each
    // wait, where every other block gets 3000 ms.
    void silLFirstBlockWait()
    {
        // The scaled limits lie on either side of the 400 ms pause set below. If block 0 had the
        // 150 ms limit of the later blocks, its reply would come too late.
        const double scale = 0.05;  // first block 3000 ms, later blocks 150 ms
        SerialRig rig;
        // A count of 1 on block 0 slows that one reply; the later blocks are answered at once and
        // stay within their 150 ms.
        devsim::Fault slow = fault(Target::Block, FaultKind::Pieces, 1, 0);
        slow.pieceSize = 9;   // half of the 18-byte reply at once, the rest 400 ms later
        slow.delayMs = 400;
        rig.device.addFault(slow);
        const RunRecord r = rig.run(rig.writeImage("SIL_L_a.bin", imageBytes(600)), 2, scale);
        QCOMPARE(r.texts(), (QStringList{success, over}));
        // One frame shows that the late half was waited for and the block was not sent again.
        QCOMPARE(countBlock(r.frames, 0), 1);
    }

    // The blocks at the edges of an image (an empty one is refused: test_image_checks):
    // exact multiples of the block, one byte over; the last block's index bytes, padding and checksum.
    void imageEdges_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("frameMode");
        // The frame's first bytes up to and including the block index. Its length matters as well,
        // because imageEdges() takes the payload to start right after it.
        QTest::addColumn<QByteArray>("lastHead");
        QTest::addColumn<QList<int>>("progress");
        QTest::addColumn<int>("lastChecksum");  // -1: not given

        // An exact multiple must not be followed by an empty block: 2048 bytes end at block 1,
        // whose high index byte carries bit 7 as the last-block mark, hence 80 01. Progress is the
        // two preparation values, then 2048 + 1024 and 2048 + 2048.
        QTest::newRow("main, 2048") << "MCU_MAIN_E.bin" << 2048 << 2 << fromHex("FE EF 80 01")
                                    << QList<int>{1024, 2048, 3072, 4096} << -1;
        // One byte over gives a second block with a single data byte, so progress rises by just 1,
        // from 3072 to 3073.
        QTest::newRow("main, 1025") << "MCU_MAIN_E.bin" << 1025 << 1 << fromHex("FE EF 80 01")
                                    << QList<int>{1024, 2048, 3072, 3073} << -1;
        QTest::newRow("secondary, one block") << "MCU_SUB_1_E.bin" << 1000 << 2 << fromHex("FE EF 80 00")
                                              << QList<int>{1024, 2048, 3048} << -1;
        QTest::newRow("fpga, 2048") << "FPGA_1_E.bin" << 2048 << 1 << fromHex("FE EF 80 01")
                                    << QList<int>{2048, 3072, 4096} << -1;
        QTest::newRow("edid, 256") << "EDID_E.bin" << 256 << 2 << fromHex("FE EF 80 00 00")
                                   << QList<int>{2048, 2304} << -1;
        // Here the index takes two bytes of its own after the third head byte. The 600 bytes split
        // into 256 + 256 + 88, so the last index is 2 and progress ends at 2560 + 88 = 2648.
        QTest::newRow("sil_l, 600") << "SIL_L_E.bin" << 600 << 1 << fromHex("FE EF 85 00 02")
                                    << QList<int>{2048, 2304, 2560, 2648} << -1;
        QTest::newRow("sil_l, 512") << "SIL_L_E.bin" << 512 << 2 << fromHex("FE EF 85 00 01")
                                    << QList<int>{2048, 2304, 2560} << -1;
        QTest::newRow("sil_h, 4096") << "SIL_H_E.bin" << 4096 << 1 << fromHex("FE EF 80 00 01")
                                     << QList<int>{2048, 4096, 6144} << -1;
        // 4097 bytes fill two blocks of 2048 and leave one byte for block 2, so progress ends at
        // 6144 + 1.
        QTest::newRow("sil_h, 4097") << "SIL_H_E.bin" << 4097 << 2 << fromHex("FE EF 80 00 02")
                                     << QList<int>{2048, 4096, 6144, 6145} << -1;
    }

    void imageEdges()
    {
        QFETCH(QString, file);
        QFETCH(int, size);
        QFETCH(int, frameMode);
        QFETCH(QByteArray, lastHead);
        QFETCH(QList<int>, progress);
        QFETCH(int, lastChecksum);
        SerialRig rig;
        const QByteArray image = imageBytes(size);
        const RunRecord r = rig.run(rig.writeImage(file, image), frameMode, file.startsWith("MCU") ? 0.1 : 1.0);

        QCOMPARE(r.outcome, RunOutcome::Success);
        // The complete list is compared here, so an extra value at the end fails as well.
        QCOMPARE(r.progress(), progress);
        const QList<QByteArray> sent = blocks(r.frames);
        // Each block reports one progress value, and so does each preparation step: two steps for
        // the MCU images, one for the others. Main with 2048 bytes gives 4 - 2 = 2 blocks. Every
        // row expects at least one, so last() below has a frame to return.
        QCOMPARE(sent.size(), progress.size() - (file.startsWith("MCU") ? 2 : 1));
        const QByteArray last = sent.last();
        QCOMPARE(last.left(lastHead.size()), lastHead);
        // The room for data in a frame is what remains after the head and the one checksum byte.
        // It is taken from the real frame, so the same lines serve every block size.
        const int payload = last.size() - lastHead.size() - 1;
        // Data bytes in the last block. For main with 1025 bytes this is 1025 - 1 * 1024 = 1, and
        // the other 1023 bytes must be zeros. An exact multiple gives a full block and no padding.
        const int tail = size - (sent.size() - 1) * payload;
        QCOMPARE(last.mid(lastHead.size(), tail), image.right(tail));
        QCOMPARE(last.mid(lastHead.size() + tail, payload - tail), QByteArray(payload - tail, '\0'));
        QVERIFY(sealed(last, frameMode));
        if (lastChecksum >= 0)
            QCOMPARE(static_cast<unsigned char>(last.back()), static_cast<unsigned char>(lastChecksum));
        // The checks above look only at the last frame; this one covers what the device received
        // in all the blocks before it.
        QVERIFY(rig.device.imageMatches(image));
    }
};

// The class is defined in a source file and uses Q_OBJECT, so its moc output has to be included
// here, after the class is complete.
MORVEX_TEST(test_serial_faults, TestSerialFaults)
#include "test_serial_faults.moc"
