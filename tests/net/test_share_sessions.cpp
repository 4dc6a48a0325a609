// Share logons of several workers at once, each in a process of its own: a share that
// never answers holds back no other device, a stop ends such a logon at once, a lost
// helper is reported as a failed copy and started again for the next logon, and a
// missing helper is named in the cause.

#include "devsim.h"
#include "netfixture.h"
#include "sendthread.h"
#include "sharehelper.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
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

private:
    int fd = -1;
};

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
            QSKIP("no network namespace of our own: a second share address needs it");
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
        QTest::qWait(300);  // its logon is under way, and waits for an answer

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
        QCOMPARE(int(stuck.lastOutcome()), int(morvex::RunOutcome::Interrupted));
        QCOMPARE(stuck.lastStage(), QStringLiteral("the share logon"));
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
};

int main(int argc, char **argv)
{
    enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    ShareSessionsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_share_sessions.moc"
