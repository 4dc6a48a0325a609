// Starting, reaching and ending the program's share helper.

#include "sharehelper.h"

#include "sharechannel.h"
#include "sharesession.h"
#include "timetable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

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

namespace morvex {

namespace ch = sharechannel;

namespace {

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
    // The running program's own file, links resolved. A program whose file a package
    // upgrade has replaced still finds the helper beside the new one: the kernel then
    // names it "... (deleted)".
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    QByteArray program(buffer, n > 0 ? int(n) : 0);
    if (program.endsWith(" (deleted)"))
        program.chop(int(sizeof " (deleted)") - 1);
    return QDir::cleanPath(QFileInfo(QFile::decodeName(program)).absolutePath()
                           + QStringLiteral("/../libexec/morvex/morvex-share"));
}

int openShareSession(Cause *why)
{
    return helper().openSession(why);
}

bool restartShareHelperIfEnded()
{
    return helper().restartIfEnded();
}

}  // namespace morvex
