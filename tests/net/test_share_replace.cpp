// A copy to the device's share that fails half-way must leave the previous image as it
// was and tell the device to load nothing: a real smbd whose disk fills up, and one
// killed in the middle of the copy, with the simulated device on port 8000.

#include "testmain.h"
#include "skip.h"
#include "devsim.h"
#include "netfixture.h"
#include "sendthread.h"
#include "timetable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <sys/mount.h>
#include <thread>

using namespace nettest;

class ShareReplaceTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    SmbServer smbd;
    std::unique_ptr<devsim::Device> device;
    const QByteArray password = "replace-Pw-3";
    const QByteArray previous = patternedImage(300 * 1024 + 7, 41);

    QString smbRoot() const { return dir.filePath(QStringLiteral("smb")); }
    QString onShare(const QString &name) const { return smbd.shareDir() + '/' + name; }
    QStringList shareEntries() const
    {
        return QDir(smbd.shareDir()).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot);
    }

    QStringList run(const QString &image)
    {
        SendThread worker;
        Recorder record;
        record.attach(worker);
        prepareNetworkRun(worker, image, 2, password);
        worker.start();
        if (!worker.wait(120000))
            return {QStringLiteral("run did not end")};
        return record.lines();
    }

    // The last two signals of a run whose copy failed.
    static bool endsWithCopyError(const QStringList &lines)
    {
        return lines.mid(lines.size() - 2) == QStringList({"error copy file error!", "over"})
            || lines.mid(lines.size() - 3) == QStringList({"error copy file error!", "info  close", "over"});
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        if (!place().ownNamespace)
            MORVEX_SKIP_MISSING("no network and mount namespace of our own: port 8000 and a tmpfs need it");
        if (const QString missing = smbdMissing(); !missing.isEmpty())
            MORVEX_SKIP_MISSING(missing);
        QVERIFY2(smbd.start(smbRoot(), password), qPrintable(smbd.logTail()));
        devsim::Config c;
        c.shareDir = smbd.shareDir();
        c.progressReports = 2;
        c.progressIntervalMs = 10;
        device = std::make_unique<devsim::Device>(c);
        QVERIFY(device->startTcp(QHostAddress(place().address), 8000));
        morvex::times::setTimeScaleForTests(0.01);
    }

    void cleanupTestCase()
    {
        device.reset();
        smbd.stop();
    }

    // A disk of 1 MiB under the share holds the previous image; the new one (2 MiB) does
    // not fit beside it.
    void shareFillsUp()
    {
        const QByteArray shareDir = QFile::encodeName(smbd.shareDir());
        QVERIFY2(::mount("tmpfs", shareDir.constData(), "tmpfs", 0, "size=1m,mode=0777") == 0,
                 strerror(errno));
        const auto unmount = qScopeGuard([&] { ::umount2(shareDir.constData(), MNT_DETACH); });
        QVERIFY(writeFile(onShare(QStringLiteral("firmware_mcu.bin")), previous));
        const QString image = dir.filePath(QStringLiteral("MCU_MAIN_big.bin"));
        QVERIFY(writeFile(image, patternedImage(2 << 20, 42)));
        const int commandsBefore = device->loadCommands().size();

        const QStringList lines = run(image);

        QVERIFY2(endsWithCopyError(lines), qPrintable(lines.join('|')));
        QCOMPARE(device->loadCommands().size(), commandsBefore);
        QVERIFY(readFile(onShare(QStringLiteral("firmware_mcu.bin"))) == previous);
        QCOMPARE(shareEntries(), QStringList{"firmware_mcu.bin"});
    }

    // The server dies while the image is on its way. Its temporary file stays behind
    // (nobody is left to remove it); the next copy of that name sweeps it away.
    void serverKilledDuringCopy()
    {
        QVERIFY(writeFile(onShare(QStringLiteral("firmware_mcu.bin")), previous));
        const QString image = dir.filePath(QStringLiteral("MCU_MAIN_huge.bin"));
        QVERIFY(writeFile(image, patternedImage(64 << 20, 43)));
        const int commandsBefore = device->loadCommands().size();

        // Kill the server as soon as the share holds a megabyte of the new image, under
        // whatever name, or the previous image changes at all.
        std::atomic<bool> killed{false};
        std::atomic<bool> done{false};
        std::thread watcher([&] {
            QElapsedTimer clock;
            clock.start();
            while (!done && clock.elapsed() < 60000) {
                for (const QFileInfo &f : QDir(smbd.shareDir()).entryInfoList(QDir::Files | QDir::Hidden)) {
                    const bool ours = f.fileName() == QLatin1String("firmware_mcu.bin");
                    if ((ours && f.size() != previous.size()) || (!ours && f.size() >= (1 << 20))) {
                        smbd.kill();
                        killed = true;
                        return;
                    }
                }
                QThread::usleep(500);
            }
        });
        const QStringList lines = run(image);
        done = true;
        watcher.join();

        QVERIFY2(killed, "the copy ended before the server could be killed");
        QVERIFY2(endsWithCopyError(lines), qPrintable(lines.join('|')));
        QCOMPARE(device->loadCommands().size(), commandsBefore);
        QVERIFY(readFile(onShare(QStringLiteral("firmware_mcu.bin"))) == previous);

        // Back up: a plain copy replaces the image and leaves nothing else on the share.
        QVERIFY2(smbd.start(smbRoot(), password), qPrintable(smbd.logTail()));
        const QString small = dir.filePath(QStringLiteral("MCU_MAIN_small.bin"));
        const QByteArray next = patternedImage(5000, 44);
        QVERIFY(writeFile(small, next));
        SendThread worker;
        worker.setIpAddress(place().address);
        worker.setFilePath(small);
        QVERIFY(worker.shareLogon(place().address, "root", password));
        QVERIFY(worker.copyToShare("firmware_mcu.bin"));
        worker.shareLogoff(place().address);
        QVERIFY(readFile(onShare(QStringLiteral("firmware_mcu.bin"))) == next);
        QCOMPARE(shareEntries(), QStringList{"firmware_mcu.bin"});
    }
};

static int runTest(int argc, char **argv)
{
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    ShareReplaceTest test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_net_share_replace, runTest)

#include "test_share_replace.moc"
