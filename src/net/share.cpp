// The worker's side of a share logon: it starts the helper that holds the logon, hands
// it the account and the copies over a local socket, and waits for its answers while
// watching the stop request.

#include "sharesession.h"

#include "runcontext.h"
#include "sharechannel.h"
#include "stoprequest.h"
#include "timetable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

Q_LOGGING_CATEGORY(lcNet, "morvex.net", QtWarningMsg)

namespace morvex {

namespace ch = sharechannel;

namespace {

std::atomic<int> sharePortForTests{0};

const QString sessionLost = QStringLiteral("the share helper's session ended unexpectedly");

std::mutex &helperPathLock()
{
    static std::mutex lock;
    return lock;
}

QString &helperPathForTests()
{
    static QString path;
    return path;
}

QString exitText(int status)
{
    if (WIFSIGNALED(status))
        return QStringLiteral("ended by signal %1").arg(WTERMSIG(status));
    return QStringLiteral("ended with status %1").arg(WEXITSTATUS(status));
}

}  // namespace

void setSharePortForTests(int port)
{
    sharePortForTests.store(port);
}

void setShareHelperForTests(const QString &path)
{
    std::lock_guard<std::mutex> guard(helperPathLock());
    helperPathForTests() = path;
}

QString shareHelperPath()
{
    {
        std::lock_guard<std::mutex> guard(helperPathLock());
        if (!helperPathForTests().isEmpty())
            return helperPathForTests();
    }
    const QString program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QDir::cleanPath(QFileInfo(program).absolutePath() + QStringLiteral("/../libexec/morvex/morvex-share"));
}

namespace {

// The program's one helper: started at the first logon, and again should it have ended.
class Helper
{
public:
    // A new session's socket, served by a process of its own in the helper; -1 with `why`
    // set when there is no helper to serve it.
    int openSession(Cause *why)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd >= 0 && hungUp())
                reap();
            if (fd < 0 && !start(why))
                return -1;
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                *why = failure(QStringLiteral("socketpair"), errno);
                return -1;
            }
            const bool passed = ch::sendSession(fd, pair[1]);
            ::close(pair[1]);
            if (passed)
                return pair[0];
            ::close(pair[0]);
            reap();  // it ended (or was ended): start another once
        }
        *why = Cause::of(Cause::Why::ShareProblem, QStringLiteral("the share helper %1 ended at its start").arg(path));
        return -1;
    }

    // True, and ready to start another, when the helper has ended.
    bool restartIfEnded()
    {
        std::lock_guard<std::mutex> guard(lock);
        if (fd < 0 || !hungUp())
            return false;
        reap();
        return true;
    }

    void endAtExit()
    {
        std::unique_lock<std::mutex> guard(lock, std::try_to_lock);
        if (!guard.owns_lock() || fd < 0)
            return;
        ::close(fd);
        fd = -1;
        // It ends as soon as it sees its socket close.
        QElapsedTimer waited;
        waited.start();
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (waited.elapsed() >= times::ms(times::shareHelperExitMs)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            ::usleep(1000);
        }
        pid = -1;
    }

private:
    bool hungUp() const
    {
        pollfd p{fd, 0, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
    }

    Cause failure(const QString &what, int error) const
    {
        return Cause::of(Cause::Why::ShareProblem, QStringLiteral("cannot start the share helper %1").arg(path),
                         QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(error))));
    }

    bool start(Cause *why)
    {
        path = shareHelperPath();
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            *why = failure(QStringLiteral("socketpair"), errno);
            return false;
        }
        // Above the descriptors a program starts with, so that moving it to 3 always
        // clears its close-on-exec flag.
        const int helperEnd = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
        ::close(pair[1]);
        if (helperEnd < 0) {
            *why = failure(QStringLiteral("fcntl"), errno);
            ::close(pair[0]);
            return false;
        }
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        // Standard output belongs to the program (JSON lines); the library never writes there.
        posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&files, helperEnd, ch::helperFd);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // A process group of its own: the terminal's Ctrl-C goes to the program, which
        // stops a copy between pieces, rather than killing the sessions mid-write. Nothing
        // of the starting thread's signal mask or handlers goes with it.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const QByteArray program = QFile::encodeName(path);
        char *const argv[] = {const_cast<char *>(program.constData()), nullptr};
        const int error = ::posix_spawn(&pid, program.constData(), &files, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attributes);
        ::close(helperEnd);
        if (error != 0) {
            pid = -1;
            ::close(pair[0]);
            *why = Cause::of(Cause::Why::ShareProblem, QStringLiteral("cannot start the share helper %1").arg(path),
                             QString::fromLocal8Bit(std::strerror(error)));
            return false;
        }
        fd = pair[0];
        return true;
    }

    void reap()
    {
        ::close(fd);
        fd = -1;
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            qCDebug(lcNet, "share helper %s", qPrintable(exitText(status)));
        }
        pid = -1;
    }

    std::mutex lock;
    QString path;
    pid_t pid = -1;
    int fd = -1;  // the helper's socket: sessions go over it; it ends when this closes
};

Helper &helper()
{
    // Never destroyed: a worker may still be logging on while the program ends. At the
    // end the helper is told to go (its socket closes) and waited for, so that it is not
    // left for the system to reap.
    static Helper *const theHelper = [] {
        std::atexit([] { helper().endAtExit(); });
        return new Helper;
    }();
    return *theHelper;
}

}  // namespace

std::unique_ptr<ShareSession> ShareSession::open(const QString &address, const QByteArray &user,
                                                 const QByteArray &password, const StopCheck &stopRequested,
                                                 Cause *why)
{
    Cause ignored;
    Cause &cause = why ? *why : ignored;
    const int port = sharePortForTests.load();
    std::unique_ptr<ShareSession> session;
    Answer answer = Answer::Gone;
    for (int attempt = 0; attempt < 2; ++attempt) {
        session.reset(new ShareSession(address));
        if (!session->start(&cause))
            return nullptr;
        // Nothing is written by a logon: a stop ends its session at once.
        answer = ch::send(session->fd, {"logon", address.toLatin1(), user, password, QByteArray::number(port)})
            ? session->await(stopRequested, true)
            : Answer::Gone;
        // A helper that ended just as the session was handed to it never forked one: it
        // is started again, once.
        if (answer != Answer::Gone || session->sessionPid > 0 || !helper().restartIfEnded())
            break;
    }
    if (answer == Answer::Ok)
        return session;
    if (answer == Answer::Stopped)
        cause = Cause::of(Cause::Why::Stopped, QString::fromLatin1(stages::shareLogon));
    else
        cause = Cause::of(Cause::Why::ShareProblem,
                          QStringLiteral("the share at %1 refused the account %2, or did not answer")
                              .arg(address, QString::fromUtf8(user)),
                          session->lastProblem);
    return nullptr;
}


bool ShareSession::start(Cause *why)
{
    fd = helper().openSession(why);
    if (fd < 0)
        return false;
    reader = std::make_unique<ch::Reader>();
    return true;
}

ShareSession::Answer ShareSession::await(const StopCheck &stopRequested, bool endAtOnce)
{
    QElapsedTimer sinceStop;
    for (;;) {
        ch::Message m;
        while (reader->next(&m)) {
            const QByteArray &kind = m.value(0);
            if (kind == "log") {
                qCDebug(lcNet, "%s", m.value(1).constData());
            } else if (kind == "hello") {
                sessionPid = m.value(1).toInt();
            } else if (kind == "ok") {
                return Answer::Ok;
            } else {
                lastProblem = QString::fromUtf8(m.value(2));
                return Answer::Failed;
            }
        }
        if (reader->broken()) {
            lastProblem = QStringLiteral("the share helper spoke out of form");
            end(true);
            return Answer::Gone;
        }
        if (stopRequested && stopRequested() && !sinceStop.isValid()) {
            if (endAtOnce) {
                lastProblem = QStringLiteral("stopped on request");
                end(true);
                return Answer::Stopped;
            }
            ch::send(fd, {"stop"});
            sinceStop.start();
        }
        // A copy stops at its next piece; a session stuck in the library is not waited for.
        if (sinceStop.isValid() && sinceStop.elapsed() > times::ms(times::shareHelperStopMs)) {
            lastProblem = QStringLiteral("stopped on request; the copy did not stop by itself and was ended");
            end(true);
            return Answer::Stopped;
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, StopRequest::sliceMs);
        if (r < 0 && errno == EINTR)
            continue;
        char buffer[4096];
        const ssize_t n = r > 0 ? ::read(fd, buffer, sizeof buffer) : 0;
        if (n > 0) {
            reader->add(buffer, n);
        } else if (r != 0 && !(n < 0 && errno == EINTR)) {
            lastProblem = sessionLost;
            end(false);
            return Answer::Gone;
        }
    }
}

void ShareSession::end(bool force)
{
    if (fd < 0)
        return;
    if (force && sessionPid > 0) {
        // Nothing else can end a session stuck in a library call (a share that does not
        // answer); its socket is still open, so the process is still ours to end.
        ::kill(sessionPid, SIGKILL);
    } else if (!force) {
        // It logs off and ends; its socket closes when it has.
        QElapsedTimer waited;
        waited.start();
        pollfd p{fd, POLLIN, 0};
        char buffer[256];
        while (waited.elapsed() < times::ms(times::shareHelperExitMs)
               && ::poll(&p, 1, StopRequest::sliceMs) >= 0) {
            if ((p.revents & (POLLIN | POLLHUP)) && ::read(fd, buffer, sizeof buffer) <= 0)
                break;
        }
    }
    ::close(fd);
    fd = -1;
    sessionPid = -1;
}

ShareSession::ShareSession(const QString &shareAddress) : address(shareAddress) {}

ShareSession::~ShareSession()
{
    if (fd >= 0)
        ch::send(fd, {"logoff"});
    end(false);
}

bool ShareSession::writeFile(const QString &localPath, const QByteArray &shareFileName,
                             const StopCheck &stopRequested)
{
    lastProblem.clear();
    if (fd < 0) {
        lastProblem = QStringLiteral("the logon's session has ended");
        return false;
    }
    if (!ch::send(fd, {"copy", QFile::encodeName(localPath), shareFileName})) {
        lastProblem = sessionLost;
        end(false);
        return false;
    }
    return await(stopRequested, false) == Answer::Ok;
}

}  // namespace morvex
