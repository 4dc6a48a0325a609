/*
 * Gives network tests a loopback address to work on, a real smbd or a scripted TCP peer to talk
 * to, and helpers that make images and record run events as text. enterPrivateNetwork() comes
 * first: it picks the address and port and stores them in thePlace, which the shorter
 * SmbServer::start() and prepareNetworkRun() read later. SmbServer drives a child process through
 * its process group, while ScriptedPeer answers one connection on a thread of its own and hands
 * back the received bytes once that thread is joined.
 */
#include "netfixture.h"

#include "sendthread.h"
#include "sharehelper.h"
#include "sharesession.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutexLocker>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nettest {

namespace {

// Written by enterPrivateNetwork() without a lock and handed out by reference through place(), so
// it has to be settled before other threads read it.
Place thePlace;

bool bringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        // The flags were read first so that setting IFF_UP keeps the others as they were.
        request.ifr_flags |= IFF_UP;
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return ok;
}

// Binding to port 0 lets the kernel choose, and getsockname() reads the choice back. The socket is
// closed before returning, so the port is not reserved and should be used soon. A result of 0
// means failure.
quint16 freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    quint16 port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&where), &length) == 0)
        port = ntohs(where.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

}  // namespace

// Call this before starting threads or opening sockets: unshare() moves only the calling thread,
// threads created afterwards inherit the namespace, and sockets opened earlier stay in the old
// one.
const Place &enterPrivateNetwork()
{
    // Test programs live in the build tree's test folders, not beside ../libexec.
    morvex::setShareHelperForTests(QStringLiteral(MORVEX_SHARE_HELPER));
    const bool refusedByChoice = qEnvironmentVariableIsSet("MORVEX_TEST_NO_NAMESPACE");
    // The variable counts as set even with an empty value, and then unshare() is not attempted at
    // all.
    if (!refusedByChoice && ::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0) {
        // Mounts made here stay here (none are made, but the server must not see ours).
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (bringLoopbackUp()) {
            thePlace = {QStringLiteral("127.0.0.1"), 445, true};
            std::fprintf(stderr, "net tests: own network namespace, servers on 127.0.0.1\n");
            return thePlace;
        }
        std::fprintf(stderr, "net tests: loopback of the namespace stays down: %s\n",
                     std::strerror(errno));
    } else if (!refusedByChoice) {
        std::fprintf(stderr, "net tests: network namespace refused: %s\n", std::strerror(errno));
    }
    thePlace = {QStringLiteral("127.0.0.1"), freeLoopbackPort(), false};
    // The servers do not sit on 445 here, so the share code has to be told the port; the namespace
    // branch needs no such call.
    morvex::setSharePortForTests(thePlace.smbPort);
    std::fprintf(stderr,
                 "net tests: NO NAMESPACE: smbd on the free loopback port %u; port 8000 is "
                 "the machine's own\n",
                 unsigned(thePlace.smbPort));
    return thePlace;
}

const Place &place() { return thePlace; }

// Tests the port by really listening on it; the probe releases it on return. False also covers an
// address this machine lacks or a port it may not bind.
bool portFree(const QString &address, quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress(address), port);
}

// An empty result means both tools were found. With both absent the text begins "smbd and
// smbpasswd not found".
QString smbdMissing()
{
    QStringList missing;
    for (const QString &tool : {QStringLiteral("smbd"), QStringLiteral("smbpasswd")})
        if (QStandardPaths::findExecutable(tool).isEmpty())
            missing << tool;
    if (missing.isEmpty())
        return QString();
    return missing.join(QLatin1String(" and ")) + QStringLiteral(" not found on PATH (Debian package samba)");
}

// --- SmbServer -------------------------------------------------------------------------

SmbServer::~SmbServer() { stop(); }

bool SmbServer::start(const QString &dir, const QByteArray &password)
{
    return start(dir, password, place().address, place().smbPort);
}

// Uses 445 whatever place() says, so the process must be able to bind that port on the given
// address.
bool SmbServer::start(const QString &dir, const QByteArray &password, const QString &address)
{
    return start(dir, password, address, 445);
}

// The script prepares the directory and prints the path of the configuration, which smbd is then
// started with. A listener that accepts a connection counts as ready, so the port must be free
// beforehand. After a timeout the child may still be running; stop() or the destructor ends it.
bool SmbServer::start(const QString &dir, const QByteArray &password, const QString &address, quint16 port)
{
    root = dir;
    const QString script = QStringLiteral(MORVEX_NET_TEST_DIR "/smbfixture.sh");
    QProcess setup;
    setup.start(QStringLiteral("bash"), {script, dir, address, QString::number(port)});
    setup.write(password + '\n');  // on standard input, never on a command line
    // End of input, so a script reading to the end does not wait for more.
    setup.closeWriteChannel();
    if (!setup.waitForFinished(30000) || setup.exitCode() != 0) {
        std::fprintf(stderr, "smbfixture.sh failed: %s\n", setup.readAllStandardError().constData());
        return false;
    }
    const QString conf = QString::fromLocal8Bit(setup.readAllStandardOutput()).trimmed();

    // setpriv: the server goes when this process goes, even when a test crashes.
    process.setStandardOutputFile(dir + QStringLiteral("/log/smbd.stdout"));
    process.setProcessChannelMode(QProcess::MergedChannels);
    // setpriv replaces itself with smbd, so process.processId() is the pid of smbd and the group
    // signals below reach it. The kernel ties the death signal to the thread that started the
    // child, so that thread must outlive the server.
    process.start(QStringLiteral("setpriv"),
                  {QStringLiteral("--pdeathsig"), QStringLiteral("KILL"), QStringLiteral("--"),
                   QStringLiteral("smbd"), QStringLiteral("--foreground"),
                   QStringLiteral("--debug-stdout"), QStringLiteral("-s"), conf});
    if (!process.waitForStarted(10000))
        return false;

    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 15000) {
        QTcpSocket probe;
        probe.connectToHost(address, port);
        if (probe.waitForConnected(200))
            return true;
        if (process.state() == QProcess::NotRunning)
            return false;
        QThread::msleep(20);
    }
    return false;
}

void SmbServer::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    // smbd leads a process group of its own with its per-connection children.
    const pid_t pid = static_cast<pid_t>(process.processId());
    ::kill(-pid, SIGTERM);
    // A server that ignores SIGTERM, or was frozen through signal(), gets SIGKILL after five
    // seconds.
    if (!process.waitForFinished(5000)) {
        ::kill(-pid, SIGKILL);
        process.waitForFinished(5000);
    }
}

// Ends the server abruptly, with no chance to close its sessions, and waits so that the process is
// reaped before a restart.
void SmbServer::kill()
{
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(-static_cast<pid_t>(process.processId()), SIGKILL);
    process.waitForFinished(5000);
}

// Sends without waiting, which suits signals such as SIGSTOP and SIGCONT that leave the process
// alive.
void SmbServer::signal(int sig)
{
    if (process.state() != QProcess::NotRunning)
        ::kill(-static_cast<pid_t>(process.processId()), sig);
}

QString SmbServer::logTail() const
{
    const QByteArray all = readFile(root + QStringLiteral("/log/smbd.stdout"));
    return QString::fromLocal8Bit(all.right(3000));
}

// --- ScriptedPeer ----------------------------------------------------------------------

ScriptedPeer::~ScriptedPeer() { finish(); }

bool ScriptedPeer::listen(const QString &address, quint16 port)
{
    // Listening starts on the caller's thread, so a client can connect as soon as this returns;
    // the backlog holds it until play() starts the worker.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return false;
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    ::inet_pton(AF_INET, address.toLatin1().constData(), &where.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0
        || ::listen(listener, 8) != 0) {
        ::close(listener);
        listener = -1;
        return false;
    }
    return true;
}

void ScriptedPeer::play(const Script &script)
{
    // The flags are reset before the thread exists. An earlier worker must have been joined by
    // finish(), because assigning to a joinable std::thread terminates the program. The script is
    // captured by value and may go out of scope.
    stopping = false;
    accepted = false;
    worker = std::thread([this, script] { serve(script); });
}

void ScriptedPeer::serve(Script script)
{
    // Waits in slices of 20 ms so that finish() is noticed quickly; 10000 ms is 500 slices. A
    // hangup also counts as readable, and recv() then reports it.
    const auto waitReadable = [this](int fd, int ms) {
        for (int waited = 0; waited < ms && !stopping; waited += 20) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0)
                return true;
        }
        return false;
    };
    if (!waitReadable(listener, 20000))
        return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    accepted = true;
    QByteArray got;
    // TCP may split the command, so reading goes on until enough bytes are there. The 10 seconds
    // apply to each wait, not to the whole command, and the result can be longer than
    // commandLength because recv() takes up to 64 bytes.
    while (got.size() < script.commandLength && waitReadable(fd, 10000)) {
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<int>(n));
    }
    command = got;
    if (!script.keepListening) {
        ::close(listener);  // the device restarts: connections are refused from now on
        // Marks the descriptor as closed, so finish() does not close the same number again.
        listener = -1;
    }
    for (const QByteArray &chunk : script.chunks) {
        // The gap precedes every chunk, the first included, in 5 ms steps: a gapMs of 12 sleeps
        // three times. Stopping skips the gaps but the remaining chunks are still sent.
        for (int waited = 0; waited < script.gapMs && !stopping; waited += 5)
            QThread::msleep(5);
        ::send(fd, chunk.constData(), static_cast<size_t>(chunk.size()), MSG_NOSIGNAL);
    }
    while (script.holdOpen && !stopping)
        QThread::msleep(10);
    ::close(fd);
}

// Call it when the run is over, since it cuts short the worker's waits. The join makes reading
// command and listener here free of races, and a second call does no harm.
QByteArray ScriptedPeer::finish()
{
    stopping = true;
    if (worker.joinable())
        worker.join();
    if (listener >= 0) {
        ::close(listener);
        listener = -1;
    }
    return command;
}

// --- Recorder --------------------------------------------------------------------------

QString Recorder::line(const morvex::RunEvent &e)
{
    using Kind = morvex::RunEvent::Kind;
    // sizes() parses the "size " prefix back, so the two must change together.
    switch (e.kind) {
    case Kind::Progress: return QStringLiteral("size %1").arg(morvex::barPosition(e).value);
    case Kind::Error: return QStringLiteral("error ") + QString::fromUtf8(e.literal);
    case Kind::Ok: return QStringLiteral("ok ") + QString::fromUtf8(e.literal);
    case Kind::Status:
        return QStringLiteral("info %1 %2").arg(QString::fromUtf8(e.literal), e.show ? "show" : "close");
    case Kind::Version: return QStringLiteral("version MCU: ") + e.text;
    case Kind::DeviceDone: return QStringLiteral("over");
    default: return QString();
    }
}

QStringList Recorder::lines() const
{
    return RunRecorder::lines(line);
}

QList<int> Recorder::sizes() const
{
    QList<int> values;
    for (const QString &line : lines())
        if (line.startsWith(QLatin1String("size ")))
            values << line.mid(5).toInt();
    return values;
}


// --- images ----------------------------------------------------------------------------

QByteArray imageWithSum(int size, quint16 sum16)
{
    QByteArray image(size, '\0');
    // Leading bytes take up to 255 each until the sum is used up: 600 becomes 255, 255, 90 and
    // then zeros. The image must be large enough to hold the sum; 257 bytes suffice for 65535.
    int left = sum16;
    for (int i = 0; i < size && left > 0; ++i) {
        const int b = std::min(left, 255);
        image[i] = static_cast<char>(b);
        left -= b;
    }
    return image;
}

QByteArray patternedImage(int size, quint32 seed)
{
    QByteArray image(size, Qt::Uninitialized);
    // The same seed gives the same bytes. Adding 1 keeps seed 0 from producing state 0, which the
    // shifts below would never leave; it starts at 1 and yields 0x21 as first byte.
    quint32 x = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        image[i] = static_cast<char>(x);
    }
    return image;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A file that cannot be opened looks the same as an empty one.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Only configures the worker; starting it is left to the caller. Needs enterPrivateNetwork()
// first, as the address comes from place().
void prepareNetworkRun(SendThread &worker, const QString &image, int frameMode,
                       const QByteArray &password)
{
    worker.setLinkMode(2);
    worker.setIpAddress(place().address);
    worker.setFilePath(image);
    worker.setFrameMode(frameMode);
    worker.setShareAccount("root", password);
}

}  // namespace nettest
