// The image file is closed when a serial run ends, whatever its end: the worker opens
// it for the procedure and must not leave a descriptor behind. Counted in /proc/self/fd,
// where the worker's descriptors are this process's own.

#include "testmain.h"
#include "serialrig.h"

#include <QDir>
#include <QFileInfo>
#include <QtTest>

using namespace rig;
using devsim::FaultKind;
using devsim::Target;

namespace {

struct HandleCase {
    const char *name;
    const char *file;
    int size;
    std::vector<devsim::Fault> faults;
    const char *end;        // the run's message: "ok" for the success texts
    bool noPort = false;    // the port does not exist (the image is opened first)
    bool checkOpen = false; // the run lasts: see the handle open while it runs
};

const std::vector<HandleCase> &cases()
{
    static const std::vector<HandleCase> c = {
        {"main: success", "MCU_MAIN_V1.bin", 3000, {}, "ok"},
        {"fpga: success", "FPGA_1_V2.bin", 3000, {}, "ok"},
        {"edid: success, no message", "EDID_a.bin", 100, {}, ""},
        {"main: no port", "MCU_MAIN_V1.bin", 3000, {}, "open serial error", true},
        {"main: preparation unanswered", "MCU_MAIN_V1.bin", 3000, {fault(Target::Any, FaultKind::Silence)},
         "update failed", false, true},
        {"fpga: preparation refused", "FPGA_1_V2.bin", 3000, {fault(Target::Prepare, FaultKind::Status, -1, -1, 1)},
         "receive error"},
        {"sil_h: block 1 refused", "SIL_H_a.bin", 5000, {fault(Target::Block, FaultKind::Status, -1, 1, 2)},
         "send timeout"},
        {"secondary: block 3 unanswered", "MCU_SUB_3_V1.bin", 5000, {fault(Target::Block, FaultKind::Silence, -1, 3)},
         "update failed"},
        {"sil_l: last block refused, no message", "SIL_L_a.bin", 600,
         {fault(Target::LastBlock, FaultKind::Status, -1, -1, 2)}, ""},
    };
    return c;
}

}  // namespace

class TestImageHandle : public QObject
{
    Q_OBJECT

private slots:
    void closedAfterRun_data()
    {
        QTest::addColumn<int>("row");
        for (int i = 0; i < int(cases().size()); ++i)
            QTest::newRow(cases()[i].name) << i;
    }

    void closedAfterRun()
    {
        QFETCH(int, row);
        const HandleCase &c = cases()[row];
        SerialRig rig;
        for (const devsim::Fault &f : c.faults)
            rig.device.addFault(f);
        const QString image = rig.writeImage(QLatin1String(c.file), imageBytes(c.size, row));
        QCOMPARE(descriptorCount(image), 0);

        int whileRunning = -1;
        const auto during = [&] {
            if (c.checkOpen && rig.device.waitForFrames(1, 5000))
                whileRunning = descriptorCount(image);
        };
        // Two runs in a row: a handle left by each would add up.
        for (int run = 0; run < 2; ++run) {
            const RunRecord r = rig.run(image, 1 + run, 0.01,
                                        c.noPort ? QStringLiteral("/dev/morvex-no-such-port") : QString(), during);
            const QStringList texts = r.texts();
            const QString end = QLatin1String(c.end);
            if (end == QLatin1String("ok"))
                QVERIFY2(!texts.join(QLatin1Char('|')).contains(QLatin1String("error")), qPrintable(texts.join('|')));
            else if (end.isEmpty())
                QCOMPARE(texts, QStringList{QStringLiteral("sendOver")});
            else
                QCOMPARE(texts, (QStringList{QStringLiteral("error ") + end, QStringLiteral("sendOver")}));
            QCOMPARE(descriptorCount(image), 0);
        }
        // The count sees the worker's handle while it is open.
        if (c.checkOpen)
            QCOMPARE(whileRunning, 1);
    }
};

MORVEX_TEST(test_image_handle, TestImageHandle)
#include "test_image_handle.moc"
