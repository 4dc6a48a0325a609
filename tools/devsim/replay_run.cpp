// The lines a recorded session is played back on: a pseudo-terminal whose other end the
// host opens and closes, or a TCP listener whose connections are taken in turn.

#include "replay.h"
#include "serialside.h"

#include <QElapsedTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace devsim::replay {

namespace {

// How often a line nobody holds is looked at again: a pseudo-terminal without a reader
// reports a hang-up on every poll, so it cannot be waited on.
constexpr int idlePollMs = 5;

// Needs a non-blocking descriptor to give up as meant: a full buffer then shows as EAGAIN and the
// wait is done in poll. False may come after part of the bytes has gone out.
bool writeAll(int fd, const QByteArray &bytes)
{
    int done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += int(n);
            continue;
        }
        // EAGAIN and EINTR leave the line usable. The wait for room is at most one second a time,
        // not for the whole write, so a slow reader that keeps taking bytes gets everything.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0)
            return false;
    }
    return true;
}

// Looks without waiting and reads nothing from the descriptor, so a request stays visible to each
// later call. A negative descriptor means that nobody can ask for a stop.
bool stopRequested(int stopFd)
{
    if (stopFd < 0)
        return false;
    pollfd p{stopFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Reads what is there; false when the other side is gone (EOF, EIO).
bool drain(int fd, QByteArray *into)
{
    // The descriptor must be non-blocking, as the loop goes on until read has nothing more to
    // give. Bytes that came before the end are in `into` even when the result is false, so callers
    // handle them before the close.
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into->append(buffer, int(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        return false;
    }
}

// Called on every pass of the loops below, yet prints the divergence once.
struct Reporter {
    bool told = false;
    void tell(const Player &player)
    {
        if (!told && player.diverged()) {
            told = true;
            std::fprintf(stderr, "%s\n", qPrintable(player.divergence()));
            std::fflush(stderr);
        }
    }
};

// Does the device's actions that are due; returns the milliseconds until the next one
// (-1: none pending).
int actDue(Player &player, const QElapsedTimer &clock, int fd, bool *closeLink)
{
    // Several actions may be due at once; they are done in turn until one lies ahead or the player
    // waits for the host.
    while (true) {
        qint64 due = 0;
        QByteArray bytes;
        const Player::Action action = player.nextAction(&due, &bytes);
        if (action == Player::Action::None)
            return -1;
        const qint64 now = clock.elapsed();
        // Capped so that the 64-bit wait fits poll's int. A longer one wakes after 2^30 ms, about
        // 12 days, finds the action not yet due and waits again.
        if (due > now)
            return int(qMin<qint64>(due - now, 1 << 30));
        // Without a host (fd -1) the bytes are dropped, but the action still counts as done and
        // the player moves on.
        if (action == Player::Action::Write) {
            if (fd >= 0)
                writeAll(fd, bytes);
        } else if (closeLink) {
            *closeLink = true;
        }
        // The clock is read again because the write may have waited for room.
        player.actionDone(clock.elapsed());
        // The caller has to drop its descriptor before anything further is done on it.
        if (closeLink && *closeLink)
            return -1;
    }
}

int runSerial(Player &player, const RunOptions &options, void (*announce)(const QString &))
{
    char name[128] = {};
    const int master = openFreshMaster(name, sizeof name);
    if (master < 0 || name[0] == 0) {
        std::fprintf(stderr, "morvex-devsim: no pseudo-terminal: %s\n", std::strerror(errno));
        return 2;
    }
    // Raw once; the settings stay with the line while the device holds its end, also
    // across the host's closes.
    const int slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave < 0)
        return 2;
    termios tio {};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::close(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // Announced only once the line is raw, so a host that opens it on this message gets its bytes
    // unchanged.
    announce(QStringLiteral("serial: %1").arg(QString::fromLocal8Bit(name)));

    QElapsedTimer clock;
    clock.start();
    Reporter reporter;
    bool held = false, everHeld = false;
    // Holds when the loop ends through stopFd: stopped early.
    int status = 1;
    while (!stopRequested(options.stopFd)) {
        const int untilAction = actDue(player, clock, held ? master : -1, nullptr);
        reporter.tell(player);
        pollfd fds[2] = {{master, POLLIN, 0}, {options.stopFd, POLLIN, 0}};
        int timeout = untilAction;
        // With no host, -1 (no action) becomes 5 ms and 200 becomes 5, while 3 stays 3.
        if (!held)
            timeout = timeout < 0 ? idlePollMs : qMin(timeout, idlePollMs);
        // Unheld, the master would end the wait at once with its hang-up, so the time is spent on
        // stopFd alone and the master is then looked at without waiting.
        if (held) {
            ::poll(fds, options.stopFd >= 0 ? 2 : 1, timeout);
        } else {
            ::poll(fds + 1, options.stopFd >= 0 ? 1 : 0, timeout);
            ::poll(fds, 1, 0);
        }
        QByteArray bytes;
        const bool hungUp = (fds[0].revents & (POLLHUP | POLLERR)) != 0;
        if (fds[0].revents & POLLIN)
            drain(master, &bytes);
        // No hang-up means that somebody has the line open, even if silent. Bytes together with a
        // hang-up come from a host that opened, wrote and left between two looks; the player is
        // still told of open, bytes and close, in that order.
        if (!bytes.isEmpty() || (!hungUp && !held)) {
            if (!held)
                player.hostOpened(clock.elapsed());
            held = everHeld = true;
        }
        if (!bytes.isEmpty())
            player.hostBytes(bytes, clock.elapsed());
        if (hungUp && held) {
            held = false;
            player.hostClosed(clock.elapsed());
        }
        reporter.tell(player);
        // The host must have come and gone: neither the recording's end nor a divergence cuts off
        // a host that still holds the line.
        if (everHeld && !held && (player.diverged() || player.atEnd())) {
            status = player.diverged() ? 1 : 0;
            break;
        }
    }
    ::close(master);
    // Keeps openFreshMaster from handing out this number for the next 20 seconds, while the old
    // host may still try the path.
    noteLineFreed(QString::fromLocal8Bit(name));
    return status;
}

int runTcp(Player &player, const RunOptions &options, void (*announce)(const QString &))
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.tcpPort);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listener < 0 || ::inet_pton(AF_INET, qPrintable(options.tcpAddress), &addr.sin_addr) != 1
        || ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listener, 8) != 0) {
        std::fprintf(stderr, "morvex-devsim: cannot listen on %s:%u: %s\n", qPrintable(options.tcpAddress),
                     options.tcpPort, std::strerror(errno));
        if (listener >= 0)
            ::close(listener);
        return 2;
    }
    announce(QStringLiteral("tcp: %1:%2").arg(options.tcpAddress).arg(options.tcpPort));

    QElapsedTimer clock;
    clock.start();
    Reporter reporter;
    int conn = -1;
    bool everConnected = false;
    int status = 1;
    while (!stopRequested(options.stopFd)) {
        bool closeLink = false;
        // A close by the device is carried out here and not passed to hostClosed, which is for the
        // host's own closes.
        const int untilAction = actDue(player, clock, conn, &closeLink);
        if (closeLink && conn >= 0) {
            ::shutdown(conn, SHUT_RDWR);
            ::close(conn);
            conn = -1;
        }
        reporter.tell(player);
        // Reached after either side's close, before waiting for another connection that may never
        // come.
        if (conn < 0 && everConnected && (player.diverged() || player.atEnd())) {
            status = player.diverged() ? 1 : 0;
            break;
        }
        // One connection at a time: the next waits in the listener's queue.
        pollfd fds[2] = {{conn >= 0 ? conn : listener, POLLIN, 0}, {options.stopFd, POLLIN, 0}};
        ::poll(fds, options.stopFd >= 0 ? 2 : 1, untilAction);
        // A timeout or a stop request: the top of the loop deals with both.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        if (conn < 0) {
            // Non-blocking, as drain and writeAll rely on it.
            conn = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (conn < 0)
                continue;
            ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            everConnected = true;
            player.hostOpened(clock.elapsed());
            continue;
        }
        QByteArray bytes;
        // The last bytes may arrive along with the end of the connection, so they go to the player
        // before hostClosed.
        const bool open = drain(conn, &bytes);
        if (!bytes.isEmpty())
            player.hostBytes(bytes, clock.elapsed());
        if (!open) {
            ::close(conn);
            conn = -1;
            player.hostClosed(clock.elapsed());
        }
    }
    if (conn >= 0)
        ::close(conn);
    ::close(listener);
    return status;
}

}  // namespace

int run(const Session &session, const RunOptions &options, void (*announce)(const QString &))
{
    Player player(session, options.shareDir);
    if (session.network()) {
        // The address to listen on comes from the options; the one in the recording is not used
        // here.
        if (options.tcpAddress.isEmpty()) {
            std::fprintf(stderr, "morvex-devsim: a network session is served on --tcp ADDRESS\n");
            return 2;
        }
        return runTcp(player, options, announce);
    }
    return runSerial(player, options, announce);
}

}  // namespace devsim::replay
