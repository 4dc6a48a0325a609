// The device's share through a real smbd: logon, logoff, the copy of an image, and the
// share account settings.

#include "netfixture.h"
#include "sendthread.h"
#include "shareaccount.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace nettest;

static int modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

class ShareTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    SmbServer smbd;
    const QByteArray password = "Pw-for-tests-7";

    QString local(const QString &name) const { return dir.filePath(name); }
    QString onShare(const QString &name) const { return smbd.shareDir() + '/' + name; }

    // A worker logged on to the test share, with the image at `imagePath`.
    void logOn(SendThread &worker, const QString &imagePath)
    {
        worker.setIpAddress(place().address);
        worker.setFilePath(imagePath);
        QVERIFY(worker.shareLogon(place().address, "root", password));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
        QVERIFY2(smbd.start(dir.filePath(QStringLiteral("smb")), password), qPrintable(smbd.logTail()));
    }

    void cleanupTestCase() { smbd.stop(); }

    void logon_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<bool>("opened");
        QTest::newRow("right account") << QByteArray("root") << password << true;
        QTest::newRow("wrong password") << QByteArray("root") << QByteArray("52486") << false;
        QTest::newRow("empty password") << QByteArray("root") << QByteArray() << false;
        QTest::newRow("unknown user") << QByteArray("nobody2") << password << false;
    }

    void logon()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, secret);
        QFETCH(bool, opened);
        SendThread worker;
        QCOMPARE(worker.shareLogon(place().address, user, secret), opened);
        worker.shareLogoff(place().address);
    }

    // The library is never handed anything but four dotted numbers: "localhost" and the
    // forms with a port or a path would reach this very server and log on.
    void addressOfWrongFormIsRefused_data()
    {
        QTest::addColumn<QString>("address");
        for (const char *a : {"localhost", "127.0.0.1:445", "127.0.0.1/upgrade", "127.0.0.1 ",
                              " 127.0.0.1", "127.0.0", "127.0.0.256", "127.0.0.1.5", "", "192.168.1"})
            QTest::newRow(a) << QString::fromLatin1(a);
    }

    void addressOfWrongFormIsRefused()
    {
        QFETCH(QString, address);
        SendThread worker;
        Recorder record;
        record.attach(worker);
        QVERIFY(!worker.shareLogon(address, "root", password));
        worker.shareLogoff(address);
        QCOMPARE(record.lines(), QStringList());
    }

    // A refused logon ends the run with "network error!" before any procedure.
    void runWithWrongPasswordReportsNetworkError()
    {
        const QString image = local(QStringLiteral("MCU_MAIN_a.bin"));
        QVERIFY(writeFile(image, "abc"));
        SendThread worker;
        Recorder record;
        record.attach(worker);
        prepareNetworkRun(worker, image, 2, "not-the-password");
        worker.start();
        QVERIFY(worker.wait(60000));
        QCOMPARE(record.lines(), QStringList({"error network error!", "over"}));
        QCOMPARE(worker.lastOutcome(), morvex::RunOutcome::Failure);
        QVERIFY(!QFile::exists(onShare(QStringLiteral("firmware_mcu.bin"))));
    }

    void copyReplacesAnExistingFile_data()
    {
        QTest::addColumn<int>("oldSize");
        QTest::addColumn<int>("newSize");
        QTest::newRow("longer file replaced by a short one") << 3000 << 17;
        QTest::newRow("empty image") << 500 << 0;
        QTest::newRow("image of several pieces") << 10 << (5 << 19) + 123;  // 2.5 MiB + 123
    }

    void copyReplacesAnExistingFile()
    {
        QFETCH(int, oldSize);
        QFETCH(int, newSize);
        QVERIFY(writeFile(onShare(QStringLiteral("firmware_fpga.bin")), patternedImage(oldSize, 1)));
        const QByteArray image = patternedImage(newSize, 2);
        QVERIFY(writeFile(local(QStringLiteral("FPGA_1_a.bin")), image));

        SendThread worker;
        Recorder record;
        record.attach(worker);
        logOn(worker, local(QStringLiteral("FPGA_1_a.bin")));
        QVERIFY(worker.copyToShare("firmware_fpga.bin"));
        worker.shareLogoff(place().address);
        QCOMPARE(record.lines(), QStringList());
        const QByteArray onServer = readFile(onShare(QStringLiteral("firmware_fpga.bin")));
        QCOMPARE(onServer.size(), image.size());
        QVERIFY(onServer == image);
    }

    void copyFailures_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::newRow("no logon") << "no logon";
        QTest::newRow("after the logoff") << "logoff";
        QTest::newRow("image file missing") << "missing";
        QTest::newRow("target is a folder on the share") << "folder";
    }

    void copyFailures()
    {
        QFETCH(QString, failure);
        const QString image = local(QStringLiteral("SIL_L_b.bin"));
        QVERIFY(writeFile(image, patternedImage(1000, 3)));
        QDir(smbd.shareDir()).rmdir(QStringLiteral("firmware_9396.bin"));
        QFile::remove(onShare(QStringLiteral("firmware_9396.bin")));

        SendThread worker;
        Recorder record;
        record.attach(worker);
        worker.setIpAddress(place().address);
        worker.setFilePath(image);
        if (failure != QLatin1String("no logon"))
            logOn(worker, image);
        if (failure == QLatin1String("logoff"))
            worker.shareLogoff(place().address);
        if (failure == QLatin1String("missing"))
            worker.setFilePath(local(QStringLiteral("SIL_L_none.bin")));
        if (failure == QLatin1String("folder"))
            QVERIFY(QDir(smbd.shareDir()).mkdir(QStringLiteral("firmware_9396.bin")));

        QVERIFY(!worker.copyToShare("firmware_9396.bin"));
        QCOMPARE(record.lines(), QStringList({"error copy file error!"}));
        QVERIFY(!QFileInfo(onShare(QStringLiteral("firmware_9396.bin"))).isFile());
        QDir(smbd.shareDir()).rmdir(QStringLiteral("firmware_9396.bin"));
    }

    // A second logon replaces the first; the logoff of another address leaves it alone.
    void oneSessionPerWorker()
    {
        const QString image = local(QStringLiteral("MCU_IN_1_a.bin"));
        QVERIFY(writeFile(image, "xyz"));
        SendThread worker;
        logOn(worker, image);
        logOn(worker, image);
        worker.shareLogoff(QStringLiteral("10.0.0.9"));
        QVERIFY(worker.copyToShare("firmware_coprocessor.bin"));
        QCOMPARE(readFile(onShare(QStringLiteral("firmware_coprocessor.bin"))), QByteArray("xyz"));
    }

    void accountSettings()
    {
        const morvex::ShareAccount defaults = morvex::loadShareAccount();
        QCOMPARE(defaults.user, QByteArray("root"));
        QCOMPARE(defaults.password, QByteArray("52486"));

        QVERIFY(morvex::saveShareAccount({"admin", "s3cret \"quoted\" é"}));
        const morvex::ShareAccount saved = morvex::loadShareAccount();
        QCOMPARE(saved.user, QByteArray("admin"));
        QCOMPARE(saved.password, QByteArray("s3cret \"quoted\" é"));

        const QString file = QSettings(QStringLiteral("Morvex"), QStringLiteral("morvex")).fileName();
        QVERIFY2(file.startsWith(dir.path()), qPrintable(file));
        QCOMPARE(modeOf(file), 0600);

        // Saving again keeps the file private even where it was left readable.
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
        QVERIFY(morvex::saveShareAccount({"root", "52486"}));
        QCOMPARE(modeOf(file), 0600);
    }
};

int main(int argc, char **argv)
{
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    ShareTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_share.moc"
