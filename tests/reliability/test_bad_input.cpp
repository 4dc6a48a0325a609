// Input that is bad before the device says a word, on both links: an image file that
// cannot be read, a folder or nothing in its place, names with blanks and letters beyond
// ASCII, and device addresses that carry shell syntax or blanks. Such an address must
// never reach a command, a path or a connection: nothing may arrive at ports 445 and
// 8000, and no shell may run what it says.
//
// What tests/serial already covers for the serial link (missing image, folder, unknown
// port, image too large, empty image) and the device faults (a line that hangs up, see
// the fault matrix) are not repeated here.

#include "testmain.h"
#include "skip.h"
#include "devsim.h"
#include "filenames.h"
#include "netfixture.h"
#include "sendthread.h"
#include "serialrig.h"
#include "timetable.h"

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const char *const serialFiles[] = {"MCU_MAIN_V1.bin", "MCU_SUB_3_V1.bin", "FPGA_1_V2.bin",
                                   "EDID_a.bin",      "SIL_L_a.bin",      "SIL_H_a.bin"};
const char *const networkFiles[] = {"MCU_MAIN_V1.bin", "SIL_L_a.bin", "FPGA_2_a.bin", "MCU_SUB_3_a.bin",
                                    "IP_MODULE_a.bin"};

// While it lives, this thread (and every thread it starts) lacks the capabilities that
// let root read any file, so a file of mode 000 is unreadable even for root. Capabilities
// belong to a thread: the worker started meanwhile inherits the reduced set.
class WithoutReadOverride
{
public:
    WithoutReadOverride()
    {
        header.version = _LINUX_CAPABILITY_VERSION_3;
        header.pid = 0;
        if (::syscall(SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active = ::syscall(SYS_capset, &header, reduced) == 0;
    }
    ~WithoutReadOverride()
    {
        if (active)
            ::syscall(SYS_capset, &header, saved);
    }

private:
    __user_cap_header_struct header{};
    __user_cap_data_struct saved[2]{};
    bool active = false;
};

bool unreadable(const QString &path)
{
    QFile f(path);
    return !f.open(QIODevice::ReadOnly);
}

// Which kind of bad image a row makes.
enum class Image { Missing, Folder, Unreadable };

QString makeImage(const QString &dir, const QString &name, Image kind)
{
    const QString path = dir + QLatin1Char('/') + name;
    if (kind == Image::Folder)
        QDir(dir).mkdir(name);
    if (kind == Image::Unreadable) {
        nettest::writeFile(path, rig::imageBytes(3000));
        ::chmod(QFile::encodeName(path).constData(), 0);
    }
    return path;
}

}  // namespace

class TestBadInput : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    nettest::SmbServer smbd;
    const QByteArray password = "bad-input-Pw";
    bool smbdUp = false;

    // Skips, or fails, in here end only this call: callers return unless smbdUp.
    void needShare()
    {
        if (!nettest::place().ownNamespace)
            MORVEX_SKIP_MISSING("no network namespace of our own: port 8000 and 445 are the machine's");
        if (const QString missing = nettest::smbdMissing(); !missing.isEmpty())
            MORVEX_SKIP_MISSING(missing);
        if (!smbdUp)
            smbdUp = smbd.start(dir.filePath(QStringLiteral("smb")), password);
        QVERIFY2(smbdUp, qPrintable(smbd.logTail()));
    }

    QStringList runNetwork(const QString &image, const QString &address, int frameMode = 2)
    {
        SendThread worker;
        nettest::Recorder record;
        record.attach(worker);
        worker.setLinkMode(2);
        worker.setIpAddress(address);
        worker.setFilePath(image);
        worker.setFrameMode(frameMode);
        worker.setShareAccount("root", password);
        morvex::times::setTimeScaleForTests(0.01);
        worker.start();
        const bool ended = worker.wait(60000);
        morvex::times::setTimeScaleForTests(1.0);
        return ended ? record.lines() : QStringList{QStringLiteral("run did not end")};
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }
    void cleanupTestCase() { smbd.stop(); }

    // First, while nothing has touched ports 445 and 8000 yet: listeners there must hear
    // nothing from the share logon, from a run, or from the command line.
    void addressWithShellSyntax_data()
    {
        QTest::addColumn<QString>("address");
        for (const char *a : {"127.0.0.1;touch PWNED", "127.0.0.1 && touch PWNED", "$(touch PWNED)",
                              "`touch PWNED`", "127.0.0.1|touch PWNED", "127.0.0.1 ", " 127.0.0.1",
                              "127.0.0.1\ttouch", "127.0.0.1\n", "127.0.0 .1", "127.0.0.1/../upgrade",
                              "127.0.0.1 /user:x", "-127.0.0.1", "127.0.0.1'", "\"127.0.0.1\"",
                              // digits of other scripts (found by fuzz_address)
                              "\u06F20.2.7.55", "\uFF11\uFF12\uFF17.0.0.1", "127.0.0.\u0661",
                              // leading zeros, read as octal by some resolvers
                              "127.0.0.01", "127.0.0.08", "127.00.0.1"})
            QTest::newRow(a) << QString::fromUtf8(a).replace(QLatin1String("PWNED"), dir.filePath("pwned"));
    }

    void addressWithShellSyntax()
    {
        QFETCH(QString, address);
        QVERIFY(!morvex::isDottedIPv4(address));
        if (!nettest::place().ownNamespace)
            MORVEX_SKIP_MISSING("no network namespace of our own: ports 445 and 8000 are the machine's");
        QTcpServer share, device;
        QVERIFY(share.listen(QHostAddress::LocalHost, 445));
        QVERIFY(device.listen(QHostAddress::LocalHost, 8000));
        const QString image = dir.filePath(QStringLiteral("MCU_MAIN_V1.bin"));
        QVERIFY(nettest::writeFile(image, rig::imageBytes(100)));

        SendThread direct;
        QVERIFY(!direct.shareLogon(address, "root", password));
        direct.shareLogoff(address);
        QCOMPARE(runNetwork(image, address), (QStringList{"error network error!", "over"}));

        QProcess cli;
        cli.start(QStringLiteral(MORVEX_CLI_PATH),
                  {QStringLiteral("upgrade"), image, QStringLiteral("--ip"), address, QStringLiteral("--json")});
        QVERIFY(cli.waitForFinished(30000));
        QCOMPARE(cli.exitStatus(), QProcess::NormalExit);
        QCOMPARE(cli.exitCode(), 2);
        // With --json the refusal is the one object on standard output.
        const QByteArray out = cli.readAllStandardOutput();
        QVERIFY2(out.startsWith("{\"event\":\"usage\",\"text\":\"not a dotted IPv4 address: ") && out.count('\n') == 1,
                 out.constData());
        QCOMPARE(cli.readAllStandardError(), QByteArray());

        QVERIFY(!share.waitForNewConnection(50) && !share.hasPendingConnections());
        QVERIFY(!device.waitForNewConnection(50) && !device.hasPendingConnections());
        QVERIFY(!QFile::exists(dir.filePath("pwned")));
    }

    // A file that cannot be read, on the serial link: its message, nothing sent.
    void serialUnreadableImage_data()
    {
        QTest::addColumn<QString>("file");
        for (const char *f : serialFiles)
            QTest::newRow(f) << QString::fromLatin1(f);
    }

    void serialUnreadableImage()
    {
        QFETCH(QString, file);
        rig::SerialRig rig;
        const QString path = makeImage(rig.folder(), file, Image::Unreadable);
        WithoutReadOverride noOverride;
        if (!unreadable(path))
            MORVEX_SKIP("this process reads files of mode 000 even without its override capabilities");
        const rig::RunRecord r = rig.run(path, 2, 1.0);
        QCOMPARE(r.events, (QStringList{"error open file error", "sendOver"}));
        QCOMPARE(r.frames.size(), 0);
    }

    // A missing, folder or unreadable image on the network link: the copy fails, nothing
    // reaches port 8000.
    void networkBadImage_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("kind");
        for (const char *f : networkFiles) {
            QTest::addRow("%s, no such file", f) << QString::fromLatin1(f) << int(Image::Missing);
            QTest::addRow("%s, a folder", f) << QString::fromLatin1(f) << int(Image::Folder);
            QTest::addRow("%s, unreadable", f) << QString::fromLatin1(f) << int(Image::Unreadable);
        }
    }

    void networkBadImage()
    {
        QFETCH(QString, file);
        QFETCH(int, kind);
        needShare();
        if (!smbdUp)
            return;
        QTemporaryDir local;
        const QString path = makeImage(local.path(), file, Image(kind));
        QTcpServer device;
        QVERIFY(device.listen(QHostAddress::LocalHost, 8000));

        QStringList lines;
        {
            WithoutReadOverride noOverride;
            if (Image(kind) == Image::Unreadable && !unreadable(path))
                MORVEX_SKIP("this process reads files of mode 000 even without its override capabilities");
            lines = runNetwork(path, nettest::place().address);
        }
        // Refused before the share or the device is touched.
        QCOMPARE(lines, (QStringList{"error open file error", "over"}));
        QVERIFY(!device.waitForNewConnection(50) && !device.hasPendingConnections());
    }

    // Blanks and letters beyond ASCII in the folder and the file name: serial upgrades
    // load the image; network upgrades copy it to the share's fixed name and load it.
    void unusualNames_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("link");
        QTest::addColumn<QString>("shareName");
        const QString folder = QStringLiteral("Прошивки и образы/ä ö ü ß");
        QTest::newRow("serial, FPGA") << folder << QStringLiteral("FPGA_1_Größe Ω 1.bin") << 1 << QString();
        QTest::newRow("serial, SIL_H") << folder << QStringLiteral("SIL_H_版本 二.bin") << 1 << QString();
        QTest::newRow("serial, main") << folder << QStringLiteral("MCU_MAIN_é è.bin") << 1 << QString();
        QTest::newRow("network, FPGA") << folder << QStringLiteral("FPGA_2_Größe Ω.bin") << 2
                                       << QStringLiteral("firmware_fpga.bin");
        QTest::newRow("network, main") << folder << QStringLiteral("MCU_MAIN_版本 二.bin") << 2
                                       << QStringLiteral("firmware_mcu.bin");
        QTest::newRow("network, module") << folder << QStringLiteral("IP_MODULE_é è.bin") << 2
                                         << QStringLiteral("firmware.bin");
    }

    void unusualNames()
    {
        QFETCH(QString, folder);
        QFETCH(QString, file);
        QFETCH(int, link);
        QFETCH(QString, shareName);
        const QByteArray image = rig::imageBytes(5000, 9);
        if (link == 1) {
            rig::SerialRig rig;
            QVERIFY(QDir(rig.folder()).mkpath(folder));
            const QString path = rig.writeImage(folder + QLatin1Char('/') + file, image);
            const rig::RunRecord r = rig.run(path, 1, 0.02);
            QCOMPARE(r.outcome, morvex::RunOutcome::Success);
            QVERIFY(rig.device.imageMatches(image));
            return;
        }
        needShare();
        if (!smbdUp)
            return;
        devsim::Config config;
        config.shareDir = smbd.shareDir();
        config.progressIntervalMs = 5;
        config.moduleRestartMs = 50;
        devsim::Device device(config);
        QVERIFY(device.startTcp(QHostAddress(nettest::place().address), 8000));
        QTemporaryDir local;
        QVERIFY(QDir(local.path()).mkpath(folder));
        const QString path = local.filePath(folder + QLatin1Char('/') + file);
        QVERIFY(nettest::writeFile(path, image));
        if (shareName == QLatin1String("firmware.bin"))
            QTest::ignoreMessage(QtDebugMsg, "true");
        const QStringList lines = runNetwork(path, nettest::place().address);
        QVERIFY(nettest::readFile(smbd.shareDir() + QLatin1Char('/') + shareName) == image);
        QVERIFY2(lines.contains(QStringLiteral("ok Upgrade successful")), qPrintable(lines.join('|')));
        QCOMPARE(lines.last(), QStringLiteral("over"));
    }
};

static int runTest(int argc, char **argv)
{
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    TestBadInput test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_bad_input, runTest)

#include "test_bad_input.moc"
