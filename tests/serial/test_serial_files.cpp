// What a serial upgrade does before it talks to the device: a missing image, a folder in
// place of one, a port the system does not have, and an image larger than the block
// index can number. Each ends with its message, nothing sent and exactly one sendOver.
// Also an image that shrinks while it is being loaded.

#include "testmain.h"
#include "serialrig.h"

#include <QtTest>

using namespace rig;
using morvex::RunOutcome;

namespace {

const char *const files[] = {"MCU_MAIN_V1.bin", "MCU_SUB_3_V1.bin", "FPGA_1_V2.bin",
                             "EDID_a.bin",      "SIL_L_a.bin",      "SIL_H_a.bin"};

constexpr qint64 MiB = 1024 * 1024;

QString sparseImage(SerialRig &rig, const QString &name, qint64 size)
{
    const QString path = rig.writeImage(name, QByteArray());
    QFile f(path);
    if (!f.resize(size))
        qFatal("cannot size %s", qPrintable(path));
    return path;
}

}  // namespace

class TestSerialFiles : public QObject
{
    Q_OBJECT

private slots:
    void beforeTheDevice_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("message");
        for (const char *file : files) {
            QTest::addRow("%s, no such file", file) << file << "missing" << "open file error";
            QTest::addRow("%s, a folder", file) << file << "folder" << "open file error";
            QTest::addRow("%s, unknown port", file) << file << "port" << "open serial error";
        }
    }

    void beforeTheDevice()
    {
        QFETCH(QString, file);
        QFETCH(QString, situation);
        QFETCH(QString, message);
        SerialRig rig;
        QString path = rig.folder() + "/" + file;
        QString port;
        if (situation == "folder")
            QVERIFY(QDir(rig.folder()).mkdir(file));
        if (situation == "port") {
            path = rig.writeImage(file, imageBytes(file.startsWith("EDID") ? 256 : 3000));
            port = QStringLiteral("ttyMORVEX9");
        }
        const RunRecord r = rig.run(path, 2, 1.0, port);
        QCOMPARE(r.events, (QStringList{"error " + message, "sendOver"}));
        QCOMPARE(r.frames.size(), 0);
        QCOMPARE(r.outcome, RunOutcome::Failure);
    }

    // The index on the wire numbers 32768 data blocks (bit 7 of its high byte marks the
    // last one) and 65536 chip or large blocks. A larger image is refused before the port
    // is opened; one of exactly that size gets as far as the port.
    void imageTooLarge_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("message");
        const QString tooLarge = QStringLiteral("image too large");
        const QString portError = QStringLiteral("open serial error");
        QTest::newRow("main, 32 MiB + 1") << "MCU_MAIN_V1.bin" << 32 * MiB + 1 << tooLarge;
        QTest::newRow("main, 32 MiB") << "MCU_MAIN_V1.bin" << 32 * MiB << portError;
        QTest::newRow("secondary, 32 MiB + 1") << "MCU_OUT_2_V1.bin" << 32 * MiB + 1 << tooLarge;
        QTest::newRow("fpga, 32 MiB + 1") << "FPGA_1_V2.bin" << 32 * MiB + 1 << tooLarge;
        QTest::newRow("fpga, 32 MiB") << "FPGA_1_V2.bin" << 32 * MiB << portError;
        QTest::newRow("sil_l, 16 MiB + 1") << "SIL_L_a.bin" << 16 * MiB + 1 << tooLarge;
        QTest::newRow("sil_l, 16 MiB") << "SIL_L_a.bin" << 16 * MiB << portError;
        QTest::newRow("sil_h, 128 MiB + 1") << "SIL_H_a.bin" << 128 * MiB + 1 << tooLarge;
        QTest::newRow("sil_h, 128 MiB") << "SIL_H_a.bin" << 128 * MiB << portError;
        // The EDID store takes one frame of 256 bytes.
        QTest::newRow("edid, 32 MiB + 1") << "EDID_a.bin" << 32 * MiB + 1 << tooLarge;
        QTest::newRow("edid, 256") << "EDID_a.bin" << qint64(256) << portError;
    }

    void imageTooLarge()
    {
        QFETCH(QString, file);
        QFETCH(qint64, size);
        QFETCH(QString, message);
        SerialRig rig;
        const QString path = sparseImage(rig, file, size);
        // The port named here does not exist: an image that passes goes no further.
        const RunRecord r = rig.run(path, 1, 1.0, QStringLiteral("ttyMORVEX9"));
        QCOMPARE(r.events, (QStringList{"error " + message, "sendOver"}));
        QCOMPARE(r.frames.size(), 0);
        QVERIFY(QFileInfo(path).size() == size);  // read as it is, never changed
    }

    void imageTooLargeSendsNothing()
    {
        SerialRig rig;
        const RunRecord r = rig.run(sparseImage(rig, "SIL_L_a.bin", 16 * MiB + 256), 2, 1.0);
        QCOMPARE(r.events, (QStringList{"error image too large", "sendOver"}));
        QCOMPARE(r.frames.size(), 0);
    }

    // The image is cut short while the device answers the second preparation step: the
    // blocks still in the file go, then the upgrade stops instead of sending zeros.
    void imageShrinksWhileLoading()
    {
        SerialRig rig;
        devsim::Fault slow = fault(devsim::Target::Prepare1, devsim::FaultKind::Pieces, 1);
        slow.pieceSize = 1;
        slow.delayMs = 30;  // the 18-byte reply takes about half a second
        rig.device.addFault(slow);
        const QString path = rig.writeImage("MCU_MAIN_V1.bin", imageBytes(5000));
        const RunRecord r = rig.run(path, 2, 0.1, QString(), [&] {
            QVERIFY(rig.device.waitForFrames(2, 20000));
            QVERIFY(QFile::resize(path, 1500));
        });
        QCOMPARE(r.events, (QStringList{"progress 1024", "progress 2048", "progress 3072",
                                        "error read file failed", "sendOver"}));
        QCOMPARE(blocks(r.frames).size(), 1);
    }
};

MORVEX_TEST(test_serial_files, TestSerialFiles)
#include "test_serial_files.moc"
