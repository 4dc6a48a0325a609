// The device's share through a real smbd: logon, logoff, the copy of an image, and the
// share account settings.

#include "testmain.h"
#include "netfixture.h"
#include "sendthread.h"
#include "sharesession.h"
#include "shareaccount.h"
#include "sharechannel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nettest;

// The mask keeps the permission, set-id and sticky bits and drops the file type, so a private file
// gives exactly 0600. If stat fails the result is -1, which equals no mode.
static int modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The tests share one server, its share folder and one account file, and run in the order of their
// declaration. Each account test therefore writes or removes the account file before it reads it,
// and the copy tests put the target into a known state first.
class ShareTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    SmbServer smbd;
    // The server's password has what settings files and command lines trip over.
    const QByteArray password = "Pw,7;a\\b \"q\" 'x' =#é";

    QString local(const QString &name) const { return dir.filePath(name); }
    QString onShare(const QString &name) const { return smbd.shareDir() + '/' + name; }

    // A worker logged on to the test share, with the image at `imagePath`.
    void logOn(SendThread &worker, const QString &imagePath)
    {
        // A failing QVERIFY in this helper marks the test as failed but returns only from the
        // helper, so the calling test goes on to its next line.
        worker.setIpAddress(place().address);
        worker.setFilePath(imagePath);
        QVERIFY(worker.shareLogon(place().address, "root", password));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Set before anything asks for the account file, so that the account tests write below the
        // temporary folder and not into the settings of the user who runs them.
        // accountDefaultsAndFileMode checks the resulting path.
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
        // This is the password that loadShareAccount falls back to, so the server must not accept
        // the built-in default.
        QTest::newRow("wrong password") << QByteArray("root") << QByteArray("52486") << false;
        // This row and the next would open on a server that lets failed logons in as a guest.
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
        // Called after a refused logon as well, so a logoff without a session has to be harmless.
        worker.shareLogoff(place().address);
    }

    // A message on the helper's socket passes one descriptor: the reader keeps exactly
    // that one, and a message with none or several keeps none and closes every one it
    // brought (only the program can send there, but nothing it reads is left open).
    void descriptorsBeyondTheOneExpectedAreClosed_data()
    {
        QTest::addColumn<int>("passed");
        QTest::newRow("none") << 0;
        QTest::newRow("one") << 1;
        QTest::newRow("two") << 2;
        QTest::newRow("three") << 3;
    }

    void descriptorsBeyondTheOneExpectedAreClosed()
    {
        QFETCH(int, passed);
        const auto openCount = [] {
            // QDir counts device files and sockets as system entries; without QDir::System a
            // leaked descriptor on /dev/null would not be counted.
            return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
        };
        int pair[2];
        QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // Taken after the socket pair is made, so its two descriptors are in both counts and only
        // what the message brought can make a difference.
        const int before = openCount();
        int fds[3];
        for (int i = 0; i < passed; ++i)
            fds[i] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        char byte = 's';
        iovec io{&byte, 1};
        // Room for the largest row, three descriptors. The alignment is needed because the CMSG
        // macros treat the start of the buffer as a cmsghdr.
        alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
        msghdr header{};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        // With nothing to pass the message goes out without any control data, which is the "none"
        // row; its single data byte is sent all the same.
        if (passed > 0) {
            header.msg_control = control;
            // CMSG_SPACE counts the padding behind the data and CMSG_LEN does not: on 64-bit Linux
            // one descriptor takes 24 bytes of space but has a length of 20. The buffer length
            // needs the first, the header field the second.
            header.msg_controllen = CMSG_SPACE(passed * sizeof(int));
            cmsghdr *rights = CMSG_FIRSTHDR(&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(passed * sizeof(int));
            std::memcpy(CMSG_DATA(rights), fds, passed * sizeof(int));
        }
        QCOMPARE(::sendmsg(pair[0], &header, 0), ssize_t(1));
        // A message in transit holds its own references to the files, so the sender's copies can
        // be closed before it is read. After that, any descriptor above `before` is one the
        // receiver kept.
        for (int i = 0; i < passed; ++i)
            ::close(fds[i]);
        const morvex::sharechannel::Passed got = morvex::sharechannel::receiveDescriptor(pair[1]);
        QVERIFY(!got.ended);
        QCOMPARE(got.byte, 's');
        QCOMPARE(got.descriptor >= 0, passed == 1);
        // Catches what the result alone cannot show: with two passed, descriptor is negative, but
        // the count would be 2 too high if the reader had merely ignored them.
        QCOMPARE(openCount(), before + (passed == 1 ? 1 : 0));
        if (got.descriptor >= 0)
            ::close(got.descriptor);
        ::close(pair[0]);
        ::close(pair[1]);
    }

    // The library's callback holds 255 bytes of a password: a longer one is refused with
    // that limit before anything is sent, never cut to another password that might log on.
    void overlongPasswordIsRefusedNotCut()
    {
        morvex::Cause why;
        // Padded to exactly 256 bytes, the shortest length that must be refused.
        const QByteArray longer = password + QByteArray(256 - password.size(), 'x');
        QVERIFY(!morvex::ShareSession::open(place().address, "root", longer, {}, &why));
        QVERIFY2(why.text().endsWith(
                     QStringLiteral("the user or the password is longer than a logon carries (255 bytes)")),
                 qPrintable(why.text()));
        // The same call with the real password succeeds, so the refusal above was due to the
        // length and not to an unreachable server.
        QVERIFY(morvex::ShareSession::open(place().address, "root", password, {}, &why));
    }

    // The library is never handed anything but four dotted numbers: "localhost" and the
    // forms with a port or a path would reach this very server and log on.
    void addressOfWrongFormIsRefused_data()
    {
        QTest::addColumn<QString>("address");
        // Besides names, ports, paths and blanks, the list has too few numbers, too many, and one
        // above 255. The short forms matter because inet_aton accepts them: it reads "192.168.1"
        // as 192.168.0.1.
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
        // The logon reports its refusal through the return value alone; the "network error!" text
        // appears only in a whole run, as in the next test.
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
        QCOMPARE(record.outcome(), morvex::RunOutcome::Failure);
        // Nothing is removed beforehand, because no other test in this class copies to
        // firmware_mcu.bin. One that did would have to clean up after itself.
        QVERIFY(!QFile::exists(onShare(QStringLiteral("firmware_mcu.bin"))));
    }

    void copyReplacesAnExistingFile_data()
    {
        QTest::addColumn<int>("oldSize");
        QTest::addColumn<int>("newSize");
        // If the copy did not cut the old file off, 2983 of its bytes would remain behind the 17
        // new ones.
        QTest::newRow("longer file replaced by a short one") << 3000 << 17;
        QTest::newRow("empty image") << 500 << 0;
        // The + binds tighter than the streaming <<, so the value is 2621440 + 123 = 2621563. The
        // odd 123 bytes make the last piece a partial one.
        QTest::newRow("image of several pieces") << 10 << (5 << 19) + 123;  // 2.5 MiB + 123
    }

    void copyReplacesAnExistingFile()
    {
        QFETCH(int, oldSize);
        QFETCH(int, newSize);
        // The old file goes straight into the server's folder, not through the share. Its pattern
        // number differs from the new image's, so surviving old bytes show in the compare.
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
        // The size is compared first because QCOMPARE prints both numbers; the content check below
        // only says whether the bytes agree.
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
        // The target may be a folder from a row that stopped early or a plain file; each call
        // removes one kind and leaves the other alone.
        QDir(smbd.shareDir()).rmdir(QStringLiteral("firmware_9396.bin"));
        QFile::remove(onShare(QStringLiteral("firmware_9396.bin")));

        SendThread worker;
        Recorder record;
        record.attach(worker);
        // Address and path are set in the "no logon" row too, so the missing session is the only
        // thing wrong there.
        worker.setIpAddress(place().address);
        worker.setFilePath(image);
        if (failure != QLatin1String("no logon"))
            logOn(worker, image);
        if (failure == QLatin1String("logoff"))
            worker.shareLogoff(place().address);
        // The path changes after the logon, so the session is good and only the reading of the
        // image can fail.
        if (failure == QLatin1String("missing"))
            worker.setFilePath(local(QStringLiteral("SIL_L_none.bin")));
        if (failure == QLatin1String("folder"))
            QVERIFY(QDir(smbd.shareDir()).mkdir(QStringLiteral("firmware_9396.bin")));

        QVERIFY(!worker.copyToShare("firmware_9396.bin"));
        QCOMPARE(record.lines(), QStringList({"error copy file error!"}));
        // isFile() is false both for a missing entry and for a folder, so one check covers all
        // rows: a failed copy leaves no file under the target's name.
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
        // The session belongs to another address, so it must survive this call; the copy below
        // proves that it did.
        worker.shareLogoff(QStringLiteral("10.0.0.9"));
        QVERIFY(worker.copyToShare("firmware_coprocessor.bin"));
        QCOMPARE(readFile(onShare(QStringLiteral("firmware_coprocessor.bin"))), QByteArray("xyz"));
    }

    void accountDefaultsAndFileMode()
    {
        // Without a file, loading gives the built-in account instead of failing.
        QFile::remove(morvex::shareAccountFile());
        const morvex::ShareAccount defaults = morvex::loadShareAccount();
        QCOMPARE(defaults.user, QByteArray("root"));
        QCOMPARE(defaults.password, QByteArray("52486"));

        QVERIFY(morvex::saveShareAccount({"admin", "secret"}));
        const QString file = morvex::shareAccountFile();
        QVERIFY2(file.startsWith(dir.path()), qPrintable(file));
        QCOMPARE(modeOf(file), 0600);
        QVERIFY2(!readFile(file).contains("secret"), "the password is stored encoded");

        // A file left readable is named with its fix, and saving makes it private again.
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
        // arg() replaces every %1, so the path appears twice in the expected text. Qt Test fails
        // the test if the warning does not come.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral(
            "%1 holds a password and others may read it (mode 0644); fix: chmod 600 %1").arg(file)));
        // The warning does not stop the load: the saved account is still returned.
        QCOMPARE(morvex::loadShareAccount().user, QByteArray("admin"));
        QVERIFY(morvex::saveShareAccount({"root", "52486"}));
        QCOMPARE(modeOf(file), 0600);
    }

    void accountRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("secret");
        // Each secret holds something that an INI file treats specially or cannot hold as it is:
        // list commas, comment signs, escapes, trimmed blanks, line ends, section headers.
        QTest::newRow("comma") << QByteArray("root") << QByteArray("ab,cd");
        QTest::newRow("semicolon") << QByteArray("root") << QByteArray("ab;cd");
        QTest::newRow("backslash") << QByteArray("root") << QByteArray("a\\b\\");
        QTest::newRow("quotes") << QByteArray("root") << QByteArray("\"ab\" 'cd'");
        QTest::newRow("equals and hash") << QByteArray("root") << QByteArray("a=b#c");
        QTest::newRow("blanks around") << QByteArray("root") << QByteArray("  ab cd \t");
        QTest::newRow("non-ASCII") << QByteArray("root") << QByteArray("пароль-密码-é");
        // These bytes are not valid UTF-8, so a store that turned the password into text on the
        // way would change them.
        QTest::newRow("not UTF-8") << QByteArray("root") << QByteArray("\xff\xfe\x01");
        QTest::newRow("line break") << QByteArray("root") << QByteArray("a\nb\r\n");
        QTest::newRow("section-like") << QByteArray("root") << QByteArray("[share]");
        // A saved empty password must come back empty and not as the default 52486, which is only
        // for a file without a password.
        QTest::newRow("empty") << QByteArray("root") << QByteArray();
        QTest::newRow("awkward user") << QByteArray(" a,b;c\\d ") << QByteArray("x");
    }

    void accountRoundTrip()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, secret);
        QVERIFY(morvex::saveShareAccount({user, secret}));
        const morvex::ShareAccount loaded = morvex::loadShareAccount();
        QCOMPARE(loaded.user, user);
        QCOMPARE(loaded.password, secret);
    }

    // Files written before the password was stored encoded, by older versions or by
    // hand, under the plain key.
    void accountPlainKey_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("secret");
        QTest::addColumn<bool>("warned");
        QTest::newRow("plain word") << QByteArray("password=abc") << QByteArray("abc") << false;
        // Quotes make the value one string for QSettings, so the comma is plain text and brings no
        // warning.
        QTest::newRow("quoted by QSettings") << QByteArray("password=\"ab,cd\"") << QByteArray("ab,cd") << false;
        // Without quotes QSettings reads a comma as a list separator and returns two items; the
        // loader has to put them together again as "ab,cd", and it warns.
        QTest::newRow("hand-written comma") << QByteArray("password=ab,cd") << QByteArray("ab,cd") << true;
        // The blanks around the value are dropped, but the comma stays, although only an empty
        // item follows it.
        QTest::newRow("hand-written trailing comma") << QByteArray("password = ab, ") << QByteArray("ab,") << true;
        QTest::newRow("no password line") << QByteArray("other=1") << QByteArray("52486") << false;
    }

    void accountPlainKey()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, secret);
        QFETCH(bool, warned);
        const QString file = morvex::shareAccountFile();
        QFile::remove(file);
        QVERIFY(writeFile(file, "[share]\nuser=root\n" + line + "\n"));
        // Sets the private mode explicitly, so that neither the umask nor an earlier file brings
        // the warning about readable files into these rows.
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0600) == 0);
        if (warned)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("share/password holds a comma"));
        QCOMPARE(morvex::loadShareAccount().password, secret);
    }

    // The server's own awkward password, saved and loaded, logs on.
    void savedAwkwardPasswordLogsOn()
    {
        // Joins the two halves tested separately above: the bytes that come back from the file
        // must be those the server accepts.
        QVERIFY(morvex::saveShareAccount({"root", password}));
        const morvex::ShareAccount account = morvex::loadShareAccount();
        SendThread worker;
        QVERIFY(worker.shareLogon(place().address, account.user, account.password));
        worker.shareLogoff(place().address);
        // Puts the default account back, so the awkward one does not stay in the file for a test
        // added after this one.
        QVERIFY(morvex::saveShareAccount({"root", "52486"}));
    }
};

static int runTest(int argc, char **argv)
{
    // Called first so that the server and the worker threads, which are started later, inherit the
    // network chosen here.
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    ShareTest test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_net_share, runTest)

#include "test_share.moc"
