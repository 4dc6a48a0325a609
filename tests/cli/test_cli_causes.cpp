// Under every error the command line names its cause: "cause: ..." on standard error
// under "error: ...", and a "cause" field in the JSON error event. The real morvex-cli
// against simulated devices: pseudo-terminals (one held busy with TIOCEXCL, one it may
// not open), and Samba servers on loopback addresses of the test's own namespace.

#include "testmain.h"
#include "skip.h"
#include "clitest.h"
#include "devsim.h"
#include "netfixture.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using clitest::Run;

// Starts the real morvex-cli twice for a row, plain and with --json, and checks that both runs
// name the same cause. initTestCase prepares the image, the password file and, where it can, one
// Samba server that the rows share. The row's situation picks a branch that sets up the failure by
// changing the arguments, the user, the image or the simulated device; the two runs then use that
// setup unchanged. runTest enters the private network before the application object exists, and
// initTestCase relies on that when it decides whether the share can be started.
class TestCliCauses : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;
    QString imagePath;
    QString passwordPath;
    nettest::SmbServer share;
    // False also when no start was tried, so shareMissing has to be looked at first; only when
    // that is empty does false mean a failed start.
    bool shareUp = false;
    QString shareMissing;  // why there is no share here: a skip, or under CI a failure

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Readable by the unprivileged user some rows run the command as.
        ::chmod(dir.path().toLocal8Bit().constData(), 0755);
        imagePath = dir.filePath(QStringLiteral("FPGA_1_V2.bin"));
        QVERIFY(clitest::writeFile(imagePath, clitest::pattern(3000, 1)));
        ::chmod(imagePath.toLocal8Bit().constData(), 0644);
        passwordPath = dir.filePath(QStringLiteral("password"));
        // Differs from the password share.start is given below, which is what makes the logon of
        // the "refused" row fail.
        QVERIFY(clitest::writeFile(passwordPath, "not-the-password\n"));
        ::chmod(passwordPath.toLocal8Bit().constData(), 0600);
        if (!nettest::place().ownNamespace)
            shareMissing = QStringLiteral("no network namespace of our own: the share rows need 127.0.0.2:445");
        else
            shareMissing = nettest::smbdMissing();
        // The outcome is stored and not verified here: a server that fails to start then fails
        // just the share rows, with its log, and the port rows still run.
        if (shareMissing.isEmpty())
            shareUp = share.start(dir.filePath(QStringLiteral("smb")), "the-password", QStringLiteral("127.0.0.2"));
    }

    void causeUnderTheError_data()
    {
        QTest::addColumn<QString>("situation");
        // Compared with startsWith, so a row may stop before the part of the text that varies.
        QTest::addColumn<QString>("cause");  // "%1" stands for the port
        QTest::newRow("missing port") << "missing" << "/dev/ttyNOPE7: not found";
        QTest::newRow("folder as port") << "folder" << "%1: not found: a folder, not a serial port";
        QTest::newRow("file as port") << "file" << "%1: not found: not a serial port (not a character device)";
        QTest::newRow("permission denied") << "denied" << "%1: permission denied; add the user to the group";
        QTest::newRow("busy port") << "busy" << "%1 is in use by another program";
        QTest::newRow("silent device") << "silent" << "no reply to the preparation command after 10 attempts of 500 ms";
        QTest::newRow("bad checksums") << "checksum"
                                       << "the reply to the preparation command had a wrong checksum (10 attempts)";
        QTest::newRow("refused logon") << "refused" << "the share at 127.0.0.2 refused the account root";
        QTest::newRow("no share server") << "noserver" << "the share at 127.0.0.3 refused the account root, or did not answer";
        // Refused before anything is sent: status 2, as for a usage error.
        QTest::newRow("image too large") << "toolarge" << "an image of 9000 bytes does not fit";
    }

    void causeUnderTheError()
    {
        QFETCH(QString, situation);
        QFETCH(QString, cause);

        // A new device for each row, so that a fault or a changed file mode does not reach the
        // next one. Rows that point the command elsewhere have one too, which lets the frame
        // checks at the end run for them all.
        devsim::Device device;
        QString port = device.startSerial();
        QVERIFY(!port.isEmpty());
        QStringList program;
        int held = -1;
        // A failing QVERIFY or QCOMPARE returns from the function at once, so the descriptor is
        // closed by a guard. It captures held by reference and sees the value the busy branch sets
        // later.
        const auto release = qScopeGuard([&] {
            if (held >= 0)
                ::close(held);
        });
        QStringList link{QStringLiteral("--port"), port};
        QString image = imagePath;
        int status = 1;
        if (situation == QLatin1String("toolarge")) {
            image = dir.filePath(QStringLiteral("EDID_big.bin"));
            QVERIFY(clitest::writeFile(image, clitest::pattern(9000, 3)));
            status = 2;
        } else if (situation == QLatin1String("missing")) {
            link = QStringList{QStringLiteral("--port"), QStringLiteral("/dev/ttyNOPE7")};
        } else if (situation == QLatin1String("folder") || situation == QLatin1String("file")) {
            // port itself is changed, because "%1" in the expected cause is filled from it further
            // down.
            port = situation == QLatin1String("folder") ? dir.path() : imagePath;
            link = QStringList{QStringLiteral("--port"), port};
        } else if (situation == QLatin1String("denied")) {
            ::chmod(port.toLocal8Bit().constData(), 0600);
            // Root would pass the 0600 mode, so the command has to run as another user to be
            // denied.
            program = clitest::asUser(QStringLiteral("nobody"));
        } else if (situation == QLatin1String("busy")) {
            // TIOCEXCL keeps out every opener but root: the command runs as another user.
            ::chmod(port.toLocal8Bit().constData(), 0666);
            // Mode 0666 lets nobody past the permission check, so the refusal comes from TIOCEXCL.
            // The descriptor stays open over both runs, and O_NOCTTY keeps the terminal from
            // becoming this process's controlling one.
            held = ::open(port.toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
            QVERIFY(held >= 0);
            QCOMPARE(::ioctl(held, TIOCEXCL), 0);
            program = clitest::asUser(QStringLiteral("nobody"));
        } else if (situation == QLatin1String("silent") || situation == QLatin1String("checksum")) {
            QString error;
            devsim::Fault f;
            devsim::LoadFault unused;
            QVERIFY(devsim::parseFault(situation == QLatin1String("silent") ? QStringLiteral("prepare:silence")
                                                                            : QStringLiteral("prepare:checksum"),
                                       &f, &unused, &error));
            device.addFault(f);
        } else {
            if (!shareMissing.isEmpty())
                MORVEX_SKIP_MISSING(shareMissing);
            QVERIFY2(shareUp, qPrintable("the share on 127.0.0.2:445 did not start: " + share.logTail()));
            link = QStringList{QStringLiteral("--ip"),
                               situation == QLatin1String("refused") ? QStringLiteral("127.0.0.2")
                                                                     : QStringLiteral("127.0.0.3"),
                               QStringLiteral("--share-password-file"), passwordPath};
        }
        // QString::arg prints a warning when the text has no place marker, hence the test for "%1"
        // first.
        const QString expected = cause.contains(QLatin1String("%1")) ? cause.arg(port) : cause;

        const Run plain = clitest::runCli(QStringList{QStringLiteral("upgrade"), image} + link, 60000, program);
        QCOMPARE(plain.exitCode, status);
        const QList<QByteArray> lines = plain.err.split('\n');
        // The output ends with a newline, so split leaves an empty last piece: "error: a\ncause:
        // b\n" gives three pieces, and size - 2 is index 1, the cause. With empty output value(-1)
        // yields an empty array and the checks below fail without reading out of range.
        const int at = lines.indexOf(lines.value(lines.size() - 2));  // the last line
        QVERIFY2(lines.value(at).startsWith("cause: " + expected.toUtf8()), plain.err.constData());
        QVERIFY2(lines.value(at - 1).startsWith("error: "), plain.err.constData());
        QVERIFY(plain.out.endsWith("result: failure\n"));
        if (situation == QLatin1String("silent")) {
            // Ten tries 500 ms apart, nine of them after no reply: a waiting line at most
            // once a second, so four or five in plain mode; every one in JSON.
            const int waitingLines = plain.err.count("waiting for the device: ");
            QVERIFY2(waitingLines >= 4 && waitingLines <= 5, plain.err.constData());
        }

        const Run json = clitest::runCli(QStringList{QStringLiteral("upgrade"), image, QStringLiteral("--json")} + link,
                                         60000, program);
        QCOMPARE(json.exitCode, status);
        const QList<QJsonObject> errors = json.named(QStringLiteral("error"));
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().value(QStringLiteral("cause")).toString().startsWith(expected), json.out.constData());
        // last() needs a list that is not empty, which the one error event found above guarantees.
        QCOMPARE(json.events.last().value(QStringLiteral("result")).toString(), QStringLiteral("failure"));
        if (situation == QLatin1String("silent"))
            QCOMPARE(json.named(QStringLiteral("waiting")).size(), 9);
        // Holds over both runs: a failed upgrade may have begun talking to the device but must not
        // have reached the last block.
        QVERIFY(device.frames().isEmpty() || !device.lastBlockSeen());
        if (status == 2)
            QVERIFY(device.frames().isEmpty());
    }
};

static int runTest(int argc, char **argv)
{
    // Child processes inherit the namespace, so entering it first puts the Samba server and the
    // morvex-cli runs on the same loopback addresses.
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    TestCliCauses test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_cli_causes, runTest)

#include "test_cli_causes.moc"
