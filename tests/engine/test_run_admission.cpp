// A run's admission: each image's part, limit and refusal on each link, from the table of
// parts; loose images read for the release; the refusals that stop a run before it starts.

#include "runadmission.h"
#include "testmain.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace morvex;

// The folder is shared by all tests of this class and is not emptied between them, so file names
// must not collide. The row "missing", for instance, relies on no other test writing
// MCU_SUB_1.bin.
class TestRunAdmission : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // Writes `size` bytes of 0x5a and returns the full path. The fixed fill lets looseImagesRead
    // work out the expected SHA-256 from the size alone. The file is closed, and so flushed, when
    // `f` goes out of scope at the return.
    QString file(const QString &name, qint64 size)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(int(size), '\x5a')) != size)
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    static DeviceSpec device(LinkKind link, const QString &name)
    {
        DeviceSpec d;
        d.link = link;
        d.name = name;
        return d;
    }

private slots:
    void imageOnALink_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");  // -1: no file; -2: a folder
        QTest::addColumn<bool>("network");
        QTest::addColumn<int>("refusal");
        QTest::addColumn<QString>("part");
        QTest::addColumn<qint64>("limit");
        // Refusals travel through the table as ints, so ImageRefusal needs no metatype
        // declaration.
        const int none = int(ImageRefusal::None);
        QTest::newRow("main mcu, serial") << "MCU_MAIN_V1.2.3.bin" << 10 << false << none << "MCU_MAIN" << qint64(33554432);
        QTest::newRow("any case") << "fpga_2.bin" << 10 << false << none << "FPGA" << qint64(33554432);
        // The limit itself is still admitted: 256 bytes pass, and 257 in the next row are refused
        // as OverLimit.
        QTest::newRow("EDID at its limit") << "EDID_1.bin" << 256 << false << none << "EDID" << qint64(256);
        QTest::newRow("EDID over it") << "EDID_2.bin" << 257 << false << int(ImageRefusal::OverLimit) << "EDID" << qint64(256);
        QTest::newRow("SIL_H, 2048-byte blocks")
            << "SIL_H_1.bin" << 10 << false << none << "SIL_H" << qint64(134217728);
        QTest::newRow("no EDID over the network") << "EDID_3.bin" << 10 << true << int(ImageRefusal::NoPart) << "" << qint64(0);
        // The same form of name splits by link: without the underscore SIL_L is known on the
        // network and names no part on serial. The network limit here is 2147483647 - 2048 =
        // 2147481599 bytes.
        QTest::newRow("SIL_L without underscore, network") << "SIL_L7.bin" << 10 << true << none << "SIL_L" << qint64(0x7FFFFFFF - 2048);
        QTest::newRow("SIL_L without underscore, serial") << "SIL_L7b.bin" << 10 << false << int(ImageRefusal::NoPart) << "" << qint64(0);
        QTest::newRow("module, network only") << "IP_MODULE_1.bin" << 10 << false << int(ImageRefusal::NoPart) << "" << qint64(0);
        // Emptiness is decided before the name: BOGUS names no part either, yet the refusal is
        // Empty. A missing file or a folder, in the two rows below, still gets its part and limit
        // filled in.
        QTest::newRow("empty before its part") << "BOGUS_1.bin" << 0 << false << int(ImageRefusal::Empty) << "" << qint64(0);
        QTest::newRow("missing") << "MCU_SUB_1.bin" << -1 << false << int(ImageRefusal::Missing) << "MCU_SUB" << qint64(33554432);
        QTest::newRow("a folder") << "MCU_IN_1.bin" << -2 << false << int(ImageRefusal::Directory) << "MCU_IN" << qint64(33554432);
    }
    void imageOnALink()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        QFETCH(bool, network);
        QFETCH(int, refusal);
        QFETCH(QString, part);
        QFETCH(qint64, limit);
        QString path = dir.filePath(name);
        // A size of 0 or more writes a file, -2 makes a folder under the image's name, and -1
        // leaves the path without anything behind it.
        if (size >= 0)
            path = file(name, size);
        else if (size == -2)
            QVERIFY(QDir(dir.path()).mkpath(name));
        const ImageAdmission a = admitImage(path, network ? LinkKind::Network : LinkKind::Serial);
        QCOMPARE(int(a.refusal), refusal);
        // `part` is null when the name leads to no part; that is shown as the empty string the
        // table expects.
        QCOMPARE(a.part ? QString::fromLatin1(a.part->name) : QString(), part);
        QCOMPARE(a.limit, limit);
        // The reason and the admission must agree: an admitted image has no reason, and a refused
        // one says why.
        QCOMPARE(a.reason.isEmpty(), a.admitted());
        if (a.refusal == ImageRefusal::NoPart)
            QCOMPARE(a.reason, QStringLiteral("%1 names no part that can be loaded over the %2 link")
                                   .arg(name, network ? "network" : "serial"));
    }

    // Loose images read for a station: in order, each with its SHA-256, the release's the
    // SHA-256 over theirs; one that names no part on a link in use refuses the release.
    void looseImagesRead()
    {
        const QString a = file("MCU_MAIN_V1.0.0.bin", 100);
        const QString b = file("FPGA_1.bin", 50);
        // One serial and one network device put both links in use, so each image has to be
        // loadable over both.
        RunRequest r;
        r.devices = {device(LinkKind::Serial, "/dev/ttyX"), device(LinkKind::Network, "127.0.0.2")};
        r.files = QStringList{a, b};
        r.readImages = true;
        RunPlan plan = admitRun(r);
        QVERIFY2(!plan.refused(), qPrintable(plan.refusal.text));
        QCOMPARE(plan.queue.images.size(), 2);
        QCOMPARE(plan.queue.images.at(0).path, a);
        QCOMPARE(plan.queue.images.at(1).path, b);
        QCOMPARE(plan.admissions.size(), 4);  // each image on each link
        // The last of the four admissions pairs the second image with the second device's link,
        // whichever of the two the plan goes through first.
        QCOMPARE(plan.admissions.at(3).link, LinkKind::Network);
        const QByteArray shaA = QCryptographicHash::hash(QByteArray(100, '\x5a'), QCryptographicHash::Sha256).toHex();
        // The release's hash is taken over the images' hashes as lower-case hex text joined in
        // queue order, 64 + 64 = 128 characters here, and not over the raw digests or the images'
        // bytes. Another order of files therefore gives another release hash.
        const QByteArray shaB = QCryptographicHash::hash(QByteArray(50, '\x5a'), QCryptographicHash::Sha256).toHex();
        QCOMPARE(plan.queue.sha256s.value(a), QString::fromLatin1(shaA));
        QCOMPARE(plan.releaseSha256,
                 QString::fromLatin1(QCryptographicHash::hash(shaA + shaB, QCryptographicHash::Sha256).toHex()));

        // EDID_9.bin could be loaded over serial, but the network device refuses it, and one such
        // pair refuses the whole plan, the good image included.
        r.files = QStringList{a, file("EDID_9.bin", 10)};
        plan = admitRun(r);
        QVERIFY(plan.refused());
        QCOMPARE(plan.refusal.code, QStringLiteral("usage"));
        QCOMPARE(plan.refusal.text, QStringLiteral("EDID_9.bin names no part that can be loaded over the network link"));
        // The name fits a part, so this refusal comes from the file not being there.
        r.files = QStringList{dir.filePath("MCU_MAIN_gone.bin")};
        QVERIFY(admitRun(r).refused());
    }

    // The recordings: one file for one device and one image, a folder otherwise, refused
    // (rule "record") when the path cannot be one.
    void recordings()
    {
        const QString a = file("MCU_MAIN_V2.0.0.bin", 10);
        RunRequest r;
        r.devices = {device(LinkKind::Serial, "/dev/ttyX")};
        r.files = QStringList{a};
        r.recordPath = dir.filePath("one.jsonl");
        RunPlan plan = admitRun(r);
        QVERIFY2(!plan.refused(), qPrintable(plan.refusal.text));
        QVERIFY(plan.recordings);
        QVERIFY(!plan.history);

        // The same image twice counts as two, so a single recording file no longer fits and the
        // refusal asks for a folder.
        r.files = QStringList{a, a};
        plan = admitRun(r);
        QVERIFY(plan.refused());
        QCOMPARE(plan.refusal.rule, QString::fromLatin1(recordRule));
        QVERIFY2(plan.refusal.text.contains("give a folder"), qPrintable(plan.refusal.text));

        // The test does not make this folder. It exists after admitRun, so admission itself
        // creates it for the two recordings.
        r.recordPath = dir.filePath("sessions");
        r.historyPath = dir.filePath("history.db");
        plan = admitRun(r);
        QVERIFY2(!plan.refused(), qPrintable(plan.refusal.text));
        QVERIFY(QFileInfo(r.recordPath).isDir());
        QVERIFY(plan.history);
    }

    // A request with neither files nor devices is refused instead of giving an empty plan.
    void noFiles()
    {
        QVERIFY(admitRun(RunRequest{}).refused());
    }
};

MORVEX_TEST(test_run_admission, TestRunAdmission)
#include "test_run_admission.moc"
