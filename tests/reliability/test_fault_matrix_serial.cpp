// Every serial procedure against every fault the simulated device can make. Whatever the
// fault, a run ends with its one message (or none), exactly one sendOver as the last
// signal, the port closed (no descriptor of ours left on the line, and the line can be
// opened again at once), and within the time-outs that the procedure's steps allow.
//
// The detailed consequences of single faults (attempt counts, frames sent again, block
// indexes) are in tests/serial; this table is about how every run ends.

#include "testmain.h"
#include "serialport.h"
#include "serialrig.h"
#include "timing.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSerialPort>
#include <QSet>
#include <QtTest>

using namespace rig;
using devsim::FaultKind;
using devsim::Target;

namespace {

constexpr double scale = 0.02;
// The stall rows race a reply against a wait, with margins of a quarter of the wait:
// at 0.1 they were 150 ms, which the start of a wait on a loaded machine overran.
constexpr double stallScale = 0.5;

// What each procedure may wait, in unscaled milliseconds: the device's documented
// numbers, written out here rather than taken from the engine's table, so that a wrong
// entry there shows as a run that ends too late.
struct Procedure {
    const char *name;
    const char *file;
    int size;
    QStringList success;   // the texts of a successful run, sendOver excluded
    int pauses;            // sleeps every run goes through once it is past the preparation
    int prepareWaits;      // every attempt of the first preparation step timing out
    int blockWaits;        // every attempt of the slowest block timing out
};

const QString updateFailed = QStringLiteral("update failed");

const std::vector<Procedure> &procedures()
{
    // Pause between the two preparation steps 2000 ms, the main controller's restart
    // 10000 ms; ten preparation attempts of 5000 ms (main, secondary), 500 ms (FPGA),
    // 1000 ms (EDID), 2000 ms (SIL_L, SIL_H); ten attempts of a later block (3000 ms),
    // of the EDID frame (1000 ms), four of the SIL_L chip's first block (60000 ms).
    static const std::vector<Procedure> p = {
        {"main", "MCU_MAIN_V1.bin", 5000,
         {"info update successful, wait restart", "version MCU: V1.02.03"}, 2000 + 10000, 10 * 5000, 10 * 3000},
        {"sub", "MCU_SUB_3_V1.bin", 5000, {"info update successful!"}, 2000, 10 * 5000, 10 * 3000},
        {"fpga", "FPGA_1_V2.bin", 5000, {"info update successful!"}, 0, 10 * 500, 10 * 3000},
        {"edid", "EDID_a.bin", 200, {}, 0, 10 * 1000, 10 * 1000},
        {"sil_l", "SIL_L_a.bin", 600, {"info update successful!"}, 0, 10 * 2000, 4 * 60000},
        {"sil_h", "SIL_H_a.bin", 5000, {"info update successful!"}, 0, 10 * 2000, 10 * 3000},
    };
    return p;
}

// What a run ends with: "ok" (the procedure's success texts), "-" (no message), or the
// error text.
constexpr const char *ok = "ok";
constexpr const char *silent = "-";

enum Wait { NoWait = 0, PrepareWait = 1, BlockWait = 2, RestartWait = 4, StallWait = 8 };

struct FaultRow {
    const char *name;
    devsim::Fault fault;
    int waits;                 // Wait flags: which time-outs the fault may use up
    const char *end[6];        // main, sub, fpga, edid, sil_l, sil_h
};

devsim::Fault make(Target t, FaultKind k, int value = 0, int count = -1, int skip = 0)
{
    devsim::Fault f = fault(t, k, count, -1, value);
    f.skip = skip;
    if (k == FaultKind::Pieces) {
        f.pieceSize = 3;
        f.delayMs = 2;
    }
    return f;
}

const std::vector<FaultRow> &faultRows()
{
    static const std::vector<FaultRow> rows = {
        {"silence", make(Target::Any, FaultKind::Silence), PrepareWait,
         {"update failed", "update failed", "update failed", "update failed", "update failed", "update failed"}},
        {"wrong checksum, preparation", make(Target::Prepare, FaultKind::WrongChecksum), NoWait,
         {"update failed", "update failed", "update failed", "update failed", "update failed", "update failed"}},
        {"wrong checksum, blocks", make(Target::Block, FaultKind::WrongChecksum), NoWait,
         {"update failed", "update failed", "update failed", "update failed", "update failed", "update failed"}},
        {"stray bytes", make(Target::Any, FaultKind::StrayBytes), NoWait, {ok, ok, ok, ok, ok, ok}},
        {"replies in pieces", make(Target::Any, FaultKind::Pieces), NoWait, {ok, ok, ok, ok, ok, ok}},
        {"no echo, preparation", make(Target::Prepare, FaultKind::NoEcho), NoWait,
         {"receive data error", "receive data error", "receive error", "receive error", "receive error",
          "receive error"}},
        {"no echo, blocks", make(Target::Block, FaultKind::NoEcho), NoWait,
         {"update failed", "update failed", "send timeout", silent, silent, "send timeout"}},
        {"status 0x02, blocks", make(Target::Block, FaultKind::Status, 2), NoWait,
         {"update failed", "update failed", "send timeout", silent, silent, "send timeout"}},
        {"restart flag", make(Target::Prepare, FaultKind::RestartFlag, 0, 1), RestartWait, {ok, ok, ok, ok, ok, ok}},
        {"status 0x01 repeated", make(Target::Block, FaultKind::Status, 1), NoWait,
         {"update failed", "update failed", "update failed", "update failed", "update failed", "update failed"}},
        // The second preparation step is the main and secondary controllers' own.
        {"hang-up at the second step", make(Target::Prepare1, FaultKind::HangUp), NoWait,
         {silent, silent, ok, ok, ok, ok}},
        {"hang-up at the first block", make(Target::Block, FaultKind::HangUp), BlockWait,
         {"update failed", "update failed", "update failed", "update failed", "update failed", "update failed"}},
        // The EDID image goes in one frame: there is no second block to hang up at.
        // The device stops 4500 ms (scaled) before one reply: longer than a later block's
        // wait (3000 ms) and shorter than two, by margins a loaded machine cannot eat at
        // the stall rows' own scale, shorter than its attempts. The block goes again and the run
        // carries on; the reply to the second copy comes while the next block waits. A
        // secondary controller gives its first three blocks one exchange each.
        {"stall at the second block", make(Target::Block, FaultKind::Stall, int(4500 * stallScale), 1, 1), StallWait,
         {ok, "update failed", ok, ok, ok, ok}},
        {"stall at the last block", make(Target::LastBlock, FaultKind::Stall, int(4500 * stallScale), 1), StallWait,
         {ok, ok, ok, ok, ok, ok}},
        {"hang-up in the middle", make(Target::Block, FaultKind::HangUp, 0, -1, 1), BlockWait,
         {"update failed", "update failed", "update failed", ok, "update failed", "update failed"}},
    };
    return rows;
}

// Descriptors of this process that refer to `path`.
QSet<QString> descriptorsOn(const QString &path)
{
    QSet<QString> out;
    const QString target = QFileInfo(path).canonicalFilePath();
    QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        if (QFile::symLinkTarget(fds.filePath(fd)) == target)
            out.insert(fd);
    return out;
}

}  // namespace

class TestFaultMatrixSerial : public QObject
{
    Q_OBJECT

private slots:
    void matrix_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("procedure");
        for (int r = 0; r < int(faultRows().size()); ++r)
            for (int p = 0; p < int(procedures().size()); ++p)
                QTest::addRow("%s, %s", procedures()[p].name, faultRows()[r].name) << r << p;
    }

    void matrix()
    {
        QFETCH(int, row);
        QFETCH(int, procedure);
        const FaultRow &f = faultRows()[row];
        const Procedure &p = procedures()[procedure];
        const int frameMode = 1 + (row + procedure) % 2;

        SerialRig rig;
        rig.device.addFault(f.fault);
        const QString image = rig.writeImage(p.file, imageBytes(p.size, row));
        const QSet<QString> before = descriptorsOn(rig.pty);
        // A reply in pieces comes with pauses between them: at 2 % of real time the FPGA's
        // reply wait is 10 ms, which a loaded machine overruns between two pieces. That row
        // runs at 20 %, still far under any unscaled wait.
        const double rowScale = f.fault.kind == FaultKind::Pieces ? 0.2 : f.fault.kind == FaultKind::Stall ? stallScale : scale;
        QElapsedTimer clock;
        clock.start();
        const RunRecord r = rig.run(image, frameMode, rowScale);
        const qint64 elapsed = clock.elapsed();

        QStringList expected;
        const QString end = QString::fromLatin1(f.end[procedure]);
        if (end == QLatin1String(ok))
            expected = p.success;
        else if (end != QLatin1String(silent))
            expected << QStringLiteral("error ") + end;
        expected << QStringLiteral("sendOver");
        QCOMPARE(r.texts(), expected);
        QCOMPARE(r.events.count(QStringLiteral("sendOver")), 1);
        QCOMPARE(r.events.last(), QStringLiteral("sendOver"));

        // The run's worker is gone and none of its descriptors stayed on the line.
        QVERIFY2(before.contains(descriptorsOn(rig.pty)), "a descriptor on the line was left open");
        if (f.fault.kind != FaultKind::HangUp || rig.device.serialPath() == rig.pty) {
            QSerialPort again;
            QVERIFY2(morvex::openSerialPort(again, rig.pty, 115200), "the line cannot be opened again");
        }

        int budget = 0;
        if (f.waits & PrepareWait)
            budget += p.prepareWaits;
        if (f.waits & BlockWait)
            budget += p.blockWaits;
        if (f.waits & RestartWait)
            budget += 1000;  // the port stays closed this long for a restart flag
        if (f.waits & StallWait)
            budget += 4500;  // the stalled reply
        if (end == QLatin1String(ok) || f.waits & BlockWait)
            budget += p.pauses;
        // The scaled waits, and a margin for the work itself (pseudo-terminal, thread,
        // sanitizer builds): a run that waits an unscaled time-out goes far past it.
        const qint64 allowed = qint64(budget * rowScale) + 1500;
        QVERIFY2(elapsed <= allowed,
                 qPrintable(QStringLiteral("%1 ms, allowed %2 ms").arg(elapsed).arg(allowed)));
        // A silent device uses up every wait of the preparation: a run cannot end sooner.
        if (f.fault.kind == FaultKind::Silence) {
            // On the test's clock, started before the run: it cannot come out short.
            TIMING_VERIFY_AT_LEAST(0, elapsed, budget * rowScale * 0.97, QStringLiteral("the run's end"));
        }
    }
};

MORVEX_TEST(test_fault_matrix_serial, TestFaultMatrixSerial)
#include "test_fault_matrix_serial.moc"
