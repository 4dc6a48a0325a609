// morvex-share: the share logons of one program (the Morvex window or morvex-cli), which
// starts it and passes it each session's socket over fd 3 (sharechannel.h).
//
// Samba's client library is not safe with several threads, so each logon gets a process
// of its own: in one process every device's logon and copy would wait for the others,
// and one share that does not answer would hold up all. Loading the library costs some
// 40 ms of processor time, and setting it up another 6 ms: both are done once here, and
// each session's process is forked from this one, which never connects anywhere itself.
//
// The helper ends when the program's end of fd 3 closes. A session ends when told to log
// off, when the worker's end of its socket closes, or on SIGTERM; a copy in progress then
// stops at its next piece and leaves the share's previous image in place. A session that
// hangs (a share that stops answering) is ended by the worker through the pidfd the
// helper answered with: taken while the session was its unreaped child, it names that
// process alone, whatever becomes of its id.

#include "sharechannel.h"
#include "smbshare.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include "processfd.h"
#include <sys/wait.h>
#include <unistd.h>

using namespace morvex;
namespace ch = morvex::sharechannel;

namespace {

volatile std::sig_atomic_t terminated = 0;

void onTerminate(int) { terminated = 1; }

// Ended sessions are reaped here. SIGCHLD is held back from each fork until the session's
// pidfd is taken, so that no session is reaped before then.
void onChildEnded(int)
{
    const int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}

// One session's socket, from the session's side.
class Channel
{
public:
    explicit Channel(int socketFd) : fd(socketFd) {}

    // The next message; false when the worker is gone or spoke out of form.
    bool receive(ch::Message *out)
    {
        while (!reader.next(out)) {
            if (reader.broken() || !readSome(-1))
                return false;
        }
        return true;
    }

    // True when the worker asked for a stop, or went away, since the copy began. Does
    // not wait.
    bool stopAsked()
    {
        while (readSome(0)) {
        }
        ch::Message m;
        while (reader.next(&m))
            stopSeen = stopSeen || m.value(0) == "stop";
        stopSeen = stopSeen || gone || reader.broken();
        return stopSeen;
    }

    void clearStop() { stopSeen = false; }
    void send(const ch::Message &m) { ch::send(fd, m); }

private:
    // Reads what is there (waiting up to `waitMs`, -1 for ever); false when nothing came.
    bool readSome(int waitMs)
    {
        if (gone)
            return false;
        pollfd p{fd, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, waitMs);
        } while (r < 0 && errno == EINTR && !terminated);
        if (r <= 0)
            return false;
        char buffer[4096];
        ssize_t n;
        do {
            n = ::read(fd, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            gone = true;
            return false;
        }
        reader.add(buffer, n);
        return true;
    }

    const int fd;
    ch::Reader reader;
    bool gone = false;
    bool stopSeen = false;
};

ch::Message failed(int error, const QByteArray &text)
{
    return {"failed", QByteArray::number(error), text};
}

// One logon, its copies and its logoff, in a process of its own.
void serveSession(int fd)
{
    struct sigaction term {};
    term.sa_handler = onTerminate;
    ::sigaction(SIGTERM, &term, nullptr);
    std::signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    Channel channel(fd);
    SmbShare share([&channel](const QByteArray &text) { channel.send({"log", text}); });
    bool loggedOn = false;
    ch::Message m;
    while (!terminated && channel.receive(&m)) {
        const QByteArray &kind = m.value(0);
        if (kind == "logon" && m.size() == 5 && !loggedOn) {
            // The library's callback would cut a longer user or password: not tried at all.
            const bool tooLong = m[2].size() > SmbShare::longestAccountField
                || m[3].size() > SmbShare::longestAccountField;
            loggedOn = !tooLong && share.logon(m[1], m[2], m[3], m[4].toInt());
            const int error = errno;
            m[3].fill('\0');
            if (loggedOn)
                channel.send({"ok"});
            else if (tooLong)
                channel.send(failed(EINVAL, "the user or the password is longer than a logon carries ("
                                                + QByteArray::number(SmbShare::longestAccountField) + " bytes)"));
            else
                channel.send(failed(error, std::strerror(error)));
        } else if (kind == "copy" && m.size() == 3 && loggedOn) {
            channel.clearStop();
            QByteArray problem;
            const auto progress = [&channel](SmbShare::CopyStep step, qint64 written) {
                switch (step) {
                case SmbShare::CopyStep::Opened: channel.send({"opened"}); break;
                case SmbShare::CopyStep::Wrote: channel.send({"wrote", QByteArray::number(written)}); break;
                case SmbShare::CopyStep::Closing: channel.send({"closing"}); break;
                }
            };
            const bool copied = share.writeFile(m[1], m[2], [&] { return terminated || channel.stopAsked(); },
                                                progress, &problem);
            channel.send(copied ? ch::Message{"ok"} : failed(0, problem));
        } else if (kind == "logoff") {
            break;
        } else if (kind != "stop") {  // a stop that came after its copy had ended
            channel.send(failed(EINVAL, "unexpected message " + kind));
        }
    }
}

}  // namespace

int main(int argc, char **)
{
    if (argc != 1 || ::fcntl(ch::helperFd, F_GETFD) < 0) {
        std::fprintf(stderr, "morvex-share: started by the Morvex window and morvex-cli only\n");
        return 2;
    }
    // A worker gone mid-write must give an error here, not end the copy unannounced.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);   // the worker decides what the terminal's Ctrl-C stops
    struct sigaction reap {};
    reap.sa_handler = onChildEnded;
    reap.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    ::sigaction(SIGCHLD, &reap, nullptr);
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    SmbShare::prepareLibrary();
    for (;;) {
        const int session = ch::receiveSession(ch::helperFd);
        // The program has ended: nothing of the library is to be run down on the way out.
        if (session < 0)
            ::_exit(0);
        ::sigprocmask(SIG_BLOCK, &childSignal, nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ch::helperFd);
            serveSession(session);
            // Nothing of this process's start-up is to be run down twice.
            ::_exit(0);
        }
        const int forkError = errno;
        // The session is not reaped before this: the pidfd is the session's own.
        const int process = pid > 0 ? openProcessFd(pid) : -1;
        ::sigprocmask(SIG_UNBLOCK, &childSignal, nullptr);
        if (pid < 0)
            ch::send(session, failed(forkError, QByteArray("fork: ") + QByteArray(std::strerror(forkError))));
        // A pidfd the kernel cannot give leaves the worker only the session's socket to close.
        ch::sendDescriptor(ch::helperFd, pid > 0 ? ch::forkedByte : ch::notForkedByte, process);
        if (process >= 0)
            ::close(process);
        ::close(session);
    }
}
