// Share logons of several workers at once, each in a process of its own: a share that
// never answers holds back no other device, a stop ends such a logon at once, a lost
// helper is reported as a failed copy and started again for the next logon, a missing
// helper is named in the cause, and a stopped helper, session or server holds its device
// no longer than the limit of the step it stopped in.

#include "testmain.h"
#include "skip.h"
#include "devsim.h"
#include "netfixture.h"
#include "sendthread.h"
#include "sharehelper.h"
#include "timetable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QThread>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace nettest;

namespace {

// A server that takes connections on port 445 and never says a word: the kernel
// completes the handshake, nobody reads.
class SilentShare
{
public:
    explicit SilentShare(const char *address)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(445);
        ::inet_pton(AF_INET, address, &where.sin_addr);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        listening = ::bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0 && ::listen(fd, 8) == 0;
    }
    ~SilentShare() { ::close(fd); }
    bool listening = false;
    // Someone connected and waits to be accepted (nobody ever is).
    bool connectionWaiting() const
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
    }

private:
    int fd = -1;
};

// Bytes wait unread on a socket of process `pid` (a request to a stopped helper), as
// `ss` shows them. The process's sockets are found by their inodes in its own descriptors:
// `ss -p` reads every process's descriptors, which takes seconds on a loaded machine, longer
// than such a request waits before it is given up.
bool requestWaitsAt(pid_t pid)
{
    QSet<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
        char link[64] = {};
        const QByteArray path = QFile::encodeName(fds.filePath(fd));
        const ssize_t n = ::readlink(path.constData(), link, sizeof link - 1);
        const QByteArray target(link, n > 0 ? int(n) : 0);
        if (target.startsWith("socket:[") && target.endsWith(']'))
            inodes.insert(target.mid(8, target.size() - 9));
    }
    if (inodes.isEmpty())
        return false;
    QProcess ss;
    ss.start(QStringLiteral("ss"), {QStringLiteral("-x"), QStringLiteral("-H")});
    if (!ss.waitForFinished(5000))
        return false;
    // u_str ESTAB RECV-Q SEND-Q LOCAL INODE PEER INODE
    for (const QByteArray &line : ss.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 5 && inodes.contains(fields.at(5)) && fields.at(2).toLongLong() > 0)
            return true;
    }
    return false;
}

// The processes whose parent is `parent` and whose name is `name`.
QList<pid_t> childrenNamed(pid_t parent, const QByteArray &name)
{
    QList<pid_t> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool isPid = false;
        const pid_t pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...
        const QByteArray line = stat.readAll();
        const int open = line.indexOf('('), close = line.lastIndexOf(')');
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (line.mid(open + 1, close - open - 1) == name && rest.value(1).toInt() == parent)
            found << pid;
    }
    return found;
}

// The temporary files of copies in progress in `shareDir`, with their sizes.
QMap<QString, qint64> partialFiles(const QString &shareDir)
{
    QMap<QString, qint64> found;
    const QFileInfoList entries =
        QDir(shareDir).entryInfoList({QStringLiteral(".*.partial-*")}, QDir::Files | QDir::Hidden);
    for (const QFileInfo &entry : entries)
        found.insert(entry.fileName(), entry.size());
    return found;
}

// Sends `sig` to every process in `pids`.
void signalAll(const QList<pid_t> &pids, int sig)
{
    for (const pid_t pid : pids)
        ::kill(pid, sig);
}

}  // namespace

class ShareSessionsTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    SmbServer smbd;
    const QByteArray password = "sessions-Pw";

    QString image(const QString &name, int size)
    {
        const QString path = dir.filePath(name);
        return writeFile(path, patternedImage(size, uint(size))) ? path : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        if (!place().ownNamespace)
            MORVEX_SKIP_MISSING("no network namespace of our own: a second share address needs it");
        if (const QString missing = smbdMissing(); !missing.isEmpty())
            MORVEX_SKIP_MISSING(missing);
        QVERIFY2(smbd.start(dir.filePath(QStringLiteral("smb")), password), qPrintable(smbd.logTail()));
    }

    void cleanupTestCase() { smbd.stop(); }

    // First: once this program's helper runs, it serves every later logon.
    void missingHelperIsNamed()
    {
        morvex::setShareHelperForTests(QStringLiteral("/nonexistent/morvex-share"));
        SendThread worker;
        Recorder record;
        record.attach(worker);
        QString cause;
        connect(&worker, &SendThread::runEvent, &worker, [&](const morvex::RunEvent &e) {
            if (e.kind == morvex::RunEvent::Kind::Error)
                cause = e.cause.text();
        }, Qt::DirectConnection);
        prepareNetworkRun(worker, image(QStringLiteral("FPGA_1_missing.bin"), 100), 2, password);
        worker.start();
        QVERIFY(worker.wait(10000));
        morvex::setShareHelperForTests(QStringLiteral(MORVEX_SHARE_HELPER));
        QVERIFY2(record.lines().contains(QStringLiteral("error network error!")), qPrintable(record.lines().join('|')));
        QCOMPARE(cause, QStringLiteral("cannot start the share helper /nonexistent/morvex-share: No such file or directory"));
    }

    void silentShareHoldsBackNoOneAndStops()
    {
        SilentShare silent("127.0.0.2");
        QVERIFY(silent.listening);
        SendThread stuck;
        Recorder stuckRecord;
        stuckRecord.attach(stuck);
        prepareNetworkRun(stuck, image(QStringLiteral("FPGA_1_stuck.bin"), 1000), 2, password);
        stuck.setIpAddress(QStringLiteral("127.0.0.2"));
        stuck.start();
        // Its logon is under way, and waits for an answer.
        QTRY_VERIFY2_WITH_TIMEOUT(silent.connectionWaiting(), "the stuck run never connected to the silent share", 10000);

        devsim::Config config;
        config.shareDir = smbd.shareDir();
        devsim::Device device(config);
        QVERIFY(device.startTcp(QHostAddress(place().address), 8000));
        SendThread healthy;
        Recorder record;
        record.attach(healthy);
        const QString healthyImage = image(QStringLiteral("FPGA_1_healthy.bin"), 300000);
        prepareNetworkRun(healthy, healthyImage, 2, password);
        healthy.start();
        // The silent share's logon gives up only after the library's 20 s; the healthy
        // device's upgrade is done long before.
        QVERIFY2(healthy.wait(10000), "the healthy device waited for the silent share");
        QVERIFY2(record.lines().contains(QStringLiteral("ok Upgrade successful")), qPrintable(record.lines().join('|')));
        QCOMPARE(readFile(smbd.shareDir() + QStringLiteral("/firmware_fpga.bin")), readFile(healthyImage));
        QVERIFY(!stuck.isFinished());

        QElapsedTimer clock;
        clock.start();
        stuck.requestStop();
        QVERIFY(stuck.wait(5000));
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(int(stuckRecord.outcome()), int(morvex::RunOutcome::Interrupted));
        QCOMPARE(stuckRecord.stage(), QStringLiteral("the share logon"));
        QCOMPARE(stuckRecord.lines(), QStringList{QStringLiteral("over")});
    }

    void lostHelperFailsTheCopyAndComesBack()
    {
        const QString path = image(QStringLiteral("MCU_IN_1_lost.bin"), 5000);
        SendThread worker;
        worker.setFilePath(path);
        worker.setIpAddress(place().address);
        QVERIFY(worker.shareLogon(place().address, "root", password));
        const QList<pid_t> helpers = childrenNamed(::getpid(), "morvex-share");
        QCOMPARE(helpers.size(), 1);
        for (pid_t session : childrenNamed(helpers.first(), "morvex-share"))
            ::kill(session, SIGKILL);
        ::kill(helpers.first(), SIGKILL);

        QString cause;
        connect(&worker, &SendThread::runEvent, &worker, [&](const morvex::RunEvent &e) {
            if (e.kind == morvex::RunEvent::Kind::Error)
                cause = e.cause.text();
        }, Qt::DirectConnection);
        QVERIFY(!worker.copyToShare("firmware_coprocessor.bin"));
        QVERIFY2(cause.contains(QStringLiteral("the share helper's session ended unexpectedly")), qPrintable(cause));

        QVERIFY(worker.shareLogon(place().address, "root", password));
        QVERIFY(worker.copyToShare("firmware_coprocessor.bin"));
        QCOMPARE(readFile(smbd.shareDir() + QStringLiteral("/firmware_coprocessor.bin")), readFile(path));
    }

    // A helper, session or server stopped (SIGSTOP: a debugger, a frozen container, a
    // swapped-out machine) holds its device no longer than the limit of the step it
    // stopped in: the session or helper is ended, the run fails with its fixed text and
    // a cause naming the step and the limit, the share keeps its previous image, the next
    // copy sweeps the temporary file away, and another device in the same run succeeds.
    // The share side's limits run at half their length here; the causes name the halved
    // limits.
    void stoppedHelperSessionOrServerIsBounded_data()
    {
        QTest::addColumn<QString>("stopped");     // "helper", "session", "server"
        QTest::addColumn<bool>("midCopy");        // stopped once a copy has written bytes, else before the logon
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<int>("limitMs");         // as the cause names it
        // The helper's answer: 5000 ms, halved.
        QTest::newRow("helper, before a logon")
            << "helper" << false << "error network error!"
            << "did not answer within 2500 ms: it was ended; the next logon starts another" << 2500;
        // The logon: 15000 ms, halved.
        QTest::newRow("server, at the logon")
            << "server" << false << "error network error!"
            << "the share at 127.0.0.3 refused the account root, or did not answer: the logon did not finish "
               "within 7500 ms; its session was ended"
            << 7500;
        // The copy's floor: 1 MiB in 30000 ms, halved.
        QTest::newRow("session, in the middle of a copy")
            << "session" << true << "error copy file error!"
            << "the copy of firmware_fpga.bin to the share at 127.0.0.3 failed: less than 1048576 bytes were "
               "written in 15000 ms; the session was ended"
            << 15000;
        QTest::newRow("server, in the middle of a copy")
            << "server" << true << "error copy file error!"
            << "the copy of firmware_fpga.bin to the share at 127.0.0.3 failed: less than 1048576 bytes were "
               "written in 15000 ms; the session was ended"
            << 15000;
    }

    void stoppedHelperSessionOrServerIsBounded()
    {
        QFETCH(QString, stopped);
        QFETCH(bool, midCopy);
        QFETCH(QString, text);
        QFETCH(QString, cause);
        QFETCH(int, limitMs);

        const QString faultyAddress = QStringLiteral("127.0.0.3");
        const QString rowDir = dir.filePath(QStringLiteral("stopped-%1-%2").arg(stopped).arg(midCopy));
        SmbServer faultyServer;
        QVERIFY2(faultyServer.start(rowDir, password, faultyAddress), qPrintable(faultyServer.logTail()));
        const QString onFaultyShare = faultyServer.shareDir() + QStringLiteral("/firmware_fpga.bin");
        const QByteArray previous = patternedImage(4000, 77);
        QVERIFY(writeFile(onFaultyShare, previous));

        devsim::Config config;
        config.shareDir = smbd.shareDir();
        devsim::Device device(config);
        QVERIFY(device.startTcp(QHostAddress(place().address), 8000));

        // A helper is running (a logon started it) and holds no session.
        {
            SendThread warm;
            QVERIFY(warm.shareLogon(place().address, "root", password));
        }
        const QList<pid_t> helpers = childrenNamed(::getpid(), "morvex-share");
        QCOMPARE(helpers.size(), 1);
        QTRY_VERIFY(childrenNamed(helpers.first(), "morvex-share").isEmpty());

        morvex::times::setShareScaleForTests(0.5);
        const auto unscale = qScopeGuard([] { morvex::times::setShareScaleForTests(1.0); });

        SendThread faulty;
        Recorder faultyRecord;
        faultyRecord.attach(faulty);
        QString faultyCause;
        connect(&faulty, &SendThread::runEvent, &faulty, [&](const morvex::RunEvent &e) {
            if (e.kind == morvex::RunEvent::Kind::Error)
                faultyCause = e.cause.text();
        }, Qt::DirectConnection);
        prepareNetworkRun(faulty, image(QStringLiteral("FPGA_1_big.bin"), 64 << 20), 2, password);
        faulty.setIpAddress(faultyAddress);

        // A check that fails ends the row with the runs still going: they are stopped and
        // waited for (after the processes are continued) rather than destroyed running.
        const auto ending = qScopeGuard([&] {
            faulty.requestStop();
            faulty.wait(limitMs + 15000);
        });
        QList<pid_t> held;  // stopped by this row, continued at its end
        const auto resume = qScopeGuard([&] {
            signalAll(held, SIGCONT);
            faultyServer.signal(SIGCONT);
        });
        QElapsedTimer sinceFault;
        if (!midCopy) {
            if (stopped == QLatin1String("helper")) {
                held = helpers;
                signalAll(held, SIGSTOP);
                QVERIFY2(!requestWaitsAt(helpers.first()), "the idle helper has a request waiting");
            } else {
                faultyServer.signal(SIGSTOP);
            }
            sinceFault.start();
            faulty.start();
            // The faulty device asks the stopped helper first: the helper is asked by one
            // logon at a time, and the first to ask waits out its limit (2.5 s here); a
            // healthy device started at once could ask first and meet the stopped helper
            // itself. The request is seen waiting, unread, at the helper.
            if (stopped == QLatin1String("helper"))
                QTRY_VERIFY2_WITH_TIMEOUT(requestWaitsAt(helpers.first()),
                                          "the faulty device's logon never asked the stopped helper", 10000);
        } else {
            faulty.start();
            // Stopped as soon as the temporary file on the share holds some bytes.
            QElapsedTimer waited;
            waited.start();
            while (waited.elapsed() < 30000) {
                const QMap<QString, qint64> partial = partialFiles(faultyServer.shareDir());
                if (!partial.isEmpty() && partial.first() > 0)
                    break;
                QThread::usleep(500);
            }
            if (stopped == QLatin1String("session")) {
                held = childrenNamed(helpers.first(), "morvex-share");
                QCOMPARE(held.size(), 1);
                signalAll(held, SIGSTOP);
            } else {
                faultyServer.signal(SIGSTOP);
            }
            sinceFault.start();
            const QMap<QString, qint64> partial = partialFiles(faultyServer.shareDir());
            QVERIFY2(!partial.isEmpty() && partial.first() > 0 && partial.first() < (64 << 20),
                     "the copy was not under way when stopped");
        }

        // Another device in the same run goes on meanwhile.
        SendThread healthy;
        Recorder record;
        record.attach(healthy);
        const QString healthyImage = image(QStringLiteral("FPGA_1_healthy.bin"), 300000);
        prepareNetworkRun(healthy, healthyImage, 2, password);
        healthy.start();
        QVERIFY2(healthy.wait(60000), "the healthy device was held up");
        QVERIFY2(record.lines().contains(QStringLiteral("ok Upgrade successful")), qPrintable(record.lines().join('|')));
        QCOMPARE(readFile(smbd.shareDir() + QStringLiteral("/firmware_fpga.bin")), readFile(healthyImage));

        // A generous bound that only catches a hang: the limit and 15 s.
        QVERIFY2(faulty.wait(limitMs + 15000), "the stopped device's run did not end");
        const qint64 took = sinceFault.elapsed();
        QVERIFY2(took < limitMs + 15000, qPrintable(QString::number(took)));
        QVERIFY2(faultyRecord.lines().contains(text), qPrintable(faultyRecord.lines().join('|')));
        QVERIFY2(faultyCause.endsWith(cause), qPrintable(faultyCause));
        QCOMPARE(int(faultyRecord.outcome()), int(morvex::RunOutcome::Failure));

        // The stopped session (or helper) was ended, not left behind stopped; a session
        // stuck in the library with its server stopped too.
        for (const pid_t pid : held)
            QTRY_VERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(pid)));
        const QList<pid_t> helpersNow = childrenNamed(::getpid(), "morvex-share");
        QCOMPARE(helpersNow.size(), 1);
        QTRY_VERIFY(childrenNamed(helpersNow.first(), "morvex-share").isEmpty());

        // Nothing of the stopped copy took the image's place.
        signalAll(held, SIGCONT);
        faultyServer.signal(SIGCONT);
        QCOMPARE(readFile(onFaultyShare), previous);
        // The next copy of that name sweeps the temporary file away (the server may still
        // hold it open for a moment after the ended session's connection).
        const QString next = image(QStringLiteral("FPGA_1_next.bin"), 5000);
        SendThread again;
        again.setFilePath(next);
        again.setIpAddress(faultyAddress);
        QTRY_VERIFY_WITH_TIMEOUT(again.shareLogon(faultyAddress, "root", password) && again.copyToShare("firmware_fpga.bin")
                                     && partialFiles(faultyServer.shareDir()).isEmpty(),
                                 20000);
        QCOMPARE(readFile(onFaultyShare), readFile(next));
        faultyServer.stop();
    }
};

static int runTest(int argc, char **argv)
{
    enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    ShareSessionsTest test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_net_share_sessions, runTest)

#include "test_share_sessions.moc"
