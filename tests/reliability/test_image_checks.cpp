// What an image must be is checked before anything goes to the device, on both links: a
// regular file (a FIFO or a device is refused at once, never waited on), readable, not
// empty, and within what its part can take. A refusal sends nothing, touches neither the
// port's device nor the share, and ends with its text and one sendOver.

#include "testmain.h"
#include "runrecorder.h"
#include "serialrig.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace rig;

class ImageChecksTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // The image of a case: bytes of `size`, or a FIFO ("fifo"), or a link to /dev/zero.
    QString make(const QString &name, const QString &kind, int size)
    {
        const QString path = dir.filePath(name);
        QFile::remove(path);
        if (kind == QLatin1String("fifo")) {
            if (::mkfifo(QFile::encodeName(path).constData(), 0600) != 0)
                qFatal("mkfifo");
        } else if (kind == QLatin1String("zero")) {
            QFile::link(QStringLiteral("/dev/zero"), path);
        } else {
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write(imageBytes(size)) != size)
                qFatal("cannot write %s", qPrintable(path));
        }
        return path;
    }

    static void table()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("text");
    }

private slots:
    void serialRefusals_data()
    {
        table();
        QTest::newRow("main, empty") << "MCU_MAIN_empty.bin" << "file" << 0 << "empty image";
        QTest::newRow("FPGA, empty") << "FPGA_1_empty.bin" << "file" << 0 << "empty image";
        QTest::newRow("SIL_L, empty") << "SIL_L_empty.bin" << "file" << 0 << "empty image";
        QTest::newRow("SIL_H, empty") << "SIL_H_empty.bin" << "file" << 0 << "empty image";
        QTest::newRow("secondary, empty") << "MCU_SUB_1_empty.bin" << "file" << 0 << "empty image";
        QTest::newRow("EDID, empty") << "EDID_empty.bin" << "file" << 0 << "empty image";
        // The EDID store takes one frame of 256 bytes: 257 is refused before its
        // preparation command, not after.
        QTest::newRow("EDID, 257 bytes") << "EDID_big.bin" << "file" << 257 << "image too large";
        QTest::newRow("main, a FIFO") << "MCU_MAIN_fifo.bin" << "fifo" << 0 << "open file error";
        QTest::newRow("main, /dev/zero") << "MCU_MAIN_zero.bin" << "zero" << 0 << "open file error";
    }

    void serialRefusals()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(int, size);
        QFETCH(QString, text);
        SerialRig r;
        const QString path = make(name, kind, size);
        QElapsedTimer clock;
        clock.start();
        const RunRecord record = r.run(path, 2, 1.0);
        QVERIFY2(clock.elapsed() < 1000, "a refusal waited on something");
        QCOMPARE(record.events.join(QLatin1Char('|')), QStringLiteral("error %1|sendOver").arg(text));
        QCOMPARE(record.outcome, morvex::RunOutcome::Failure);
        QVERIFY(record.frames.isEmpty());
        QVERIFY(record.refused);
    }

    // 256 bytes still go, in the one frame.
    void edidAtItsLimitLoads()
    {
        SerialRig r;
        // The protocol's own waits: at a hundredth the EDID's reply had 10 ms, which a loaded
        // machine overran, and the block was sent again.
        const RunRecord record = r.run(make(QStringLiteral("EDID_256.bin"), QStringLiteral("file"), 256), 2, 1.0);
        QCOMPARE(record.outcome, morvex::RunOutcome::Success);
        QCOMPARE(blocks(record.frames).size(), 1);
    }

    void networkRefusals_data()
    {
        table();
        QTest::newRow("main, empty") << "MCU_MAIN_empty.bin" << "file" << 0 << "empty image";
        QTest::newRow("network module, empty") << "IP_MODULE_empty.bin" << "file" << 0 << "empty image";
        QTest::newRow("FPGA, a FIFO") << "FPGA_1_fifo.bin" << "fifo" << 0 << "open file error";
        // Linked to /dev/zero it would fill the share without end.
        QTest::newRow("main, /dev/zero") << "MCU_MAIN_zero.bin" << "zero" << 0 << "open file error";
    }

    void networkRefusals()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(int, size);
        QFETCH(QString, text);
        const QString path = make(name, kind, size);

        QStringList events;
        SendThread::TestSeam seam;
        seam.shareLogon = [&](const QString &, const QByteArray &, const QByteArray &) {
            events << QStringLiteral("logon");
            return true;
        };
        seam.shareLogoff = [&](const QString &) { events << QStringLiteral("logoff"); };
        SendThread worker;
        worker.setTestSeam(&seam);
        testrun::RunRecorder record;
        QObject::connect(&worker, &SendThread::runEvent, &worker, [&](const morvex::RunEvent &e) {
            record.add(e);
            using Kind = morvex::RunEvent::Kind;
            if (e.kind == Kind::Error)
                events << QStringLiteral("error ") + e.literal;
            else if (e.kind == Kind::Status)
                events << QStringLiteral("info ") + e.literal;
            else if (e.kind == Kind::DeviceDone)
                events << QStringLiteral("over");
        }, Qt::DirectConnection);
        worker.setLinkMode(2);
        worker.setIpAddress(QStringLiteral("127.0.0.1"));
        worker.setFilePath(path);
        worker.setFrameMode(2);
        QElapsedTimer clock;
        clock.start();
        worker.start();
        QVERIFY(worker.wait(5000));
        QVERIFY2(clock.elapsed() < 1000, "a refusal waited on something");
        // No logon, no copy, no connection: the share is never touched.
        QCOMPARE(events, (QStringList{"error " + text, "over"}));
        QVERIFY(record.refused());
    }
};

MORVEX_TEST(test_image_checks, ImageChecksTest)
#include "test_image_checks.moc"
