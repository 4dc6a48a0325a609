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
#include "processfd.h"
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

// The program's one helper: started at the first logon, and again should it have ended
// or stopped answering.
class Helper
{
public:
    // A new session's socket, served by a process of its own in the helper, with that
    // process's pidfd in `process`; -1 with `why` set when there is no helper to serve it.
    // The helper's answer is waited for under the lock: it is a fork, and a helper that
    // does not answer is ended and replaced before the next logon asks it.
    int openSession(Cause *why, int *process)
    {
        std::lock_guard<std::mutex> guard(lock);
        *process = -1;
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
            // Never blocks: a helper whose queue is full is not answering either.
            const bool passed = ch::sendSession(fd, pair[1], MSG_DONTWAIT);
            ::close(pair[1]);
            const Answer answer = passed ? awaitAnswer(process) : Answer::Ended;
            if (answer == Answer::Forked)
                return pair[0];
            ::close(pair[0]);
            if (answer == Answer::NotForked) {
                *why = Cause::of(Cause::Why::ShareProblem,
                                 QStringLiteral("the share helper %1 could not start a session").arg(path),
                                 QStringLiteral("fork failed"));
                return -1;
            }
            if (answer == Answer::Silent) {
                reap();
                *why = Cause::of(Cause::Why::ShareProblem,
                                 QStringLiteral("the share helper %1 did not answer within %2 ms").arg(path).arg(
                                     times::shareMs(times::shareHelperAnswerMs)),
                                 QStringLiteral("it was ended; the next logon starts another"));
                return -1;
            }
            reap();  // it ended (or was ended): start another once
        }
        *why = Cause::of(Cause::Why::ShareProblem, QStringLiteral("the share helper %1 ended at its start").arg(path));
        return -1;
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
                endProcess();
                ::waitpid(pid, &status, 0);
                break;
            }
            ::usleep(1000);
        }
        forget();
    }

private:
    enum class Answer { Forked, NotForked, Ended, Silent };

    // The helper's answer to the session just passed to it.
    Answer awaitAnswer(int *process)
    {
        QElapsedTimer waited;
        waited.start();
        const int limit = times::shareMs(times::shareHelperAnswerMs);
        for (;;) {
            const qint64 left = limit - waited.elapsed();
            if (left <= 0)
                return Answer::Silent;
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, int(left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0)
                return Answer::Silent;
            if (r < 0)
                return Answer::Ended;
            const ch::Passed passed = ch::receiveDescriptor(fd);
            if (passed.ended)
                return Answer::Ended;
            if (passed.byte == ch::forkedByte) {
                *process = passed.descriptor;
                return Answer::Forked;
            }
            if (passed.descriptor >= 0)
                ::close(passed.descriptor);
            return passed.byte == ch::notForkedByte ? Answer::NotForked : Answer::Ended;
        }
    }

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
        // Our child, not reaped yet: the pidfd names this process alone.
        process = openProcessFd(pid);
        fd = pair[0];
        return true;
    }

    // SIGKILL to the helper, through its pidfd where there is one; without one the id is
    // still ours, as the helper is our child and not yet reaped.
    void endProcess()
    {
        if (process >= 0)
            signalProcessFd(process, SIGKILL);
        else if (pid > 0)
            ::kill(pid, SIGKILL);
    }

    void forget()
    {
        if (process >= 0)
            ::close(process);
        process = -1;
        pid = -1;
    }

    void reap()
    {
        ::close(fd);
        fd = -1;
        if (pid > 0) {
            endProcess();
            int status = 0;
            ::waitpid(pid, &status, 0);
            qCDebug(lcNet, "share helper %s", qPrintable(exitText(status)));
        }
        forget();
    }

    std::mutex lock;
    QString path;
    pid_t pid = -1;
    int process = -1;  // the helper's pidfd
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

int openShareSession(Cause *why, int *process)
{
    return helper().openSession(why, process);
}

}  // namespace morvex
