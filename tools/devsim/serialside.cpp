#include "serialside.h"

#include <QDebug>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace devsim {

namespace {

qint64 nowNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

SerialSide::SerialSide(Core &c) : core(c) {}

SerialSide::~SerialSide()
{
    stop();
}

QString SerialSide::path() const
{
    return running() ? slavePath : QString();
}

QString SerialSide::start()
{
    stop();
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        qWarning("devsim: no pseudo-terminal: %s", std::strerror(errno));
        closeFd(master);
        return {};
    }
    char name[128] = {};
    if (::ptsname_r(master, name, sizeof name) != 0) {
        closeFd(master);
        return {};
    }
    keptSlave = ::open(name, O_RDWR | O_NOCTTY);
    if (keptSlave < 0) {
        closeFd(master);
        return {};
    }
    // A raw line: no echo, no translation of line ends, every byte as it comes.
    termios tio {};
    ::tcgetattr(keptSlave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(keptSlave, TCSANOW, &tio);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        closeFd(keptSlave);
        closeFd(master);
        return {};
    }
    slavePath = QString::fromLocal8Bit(name);
    channel = Channel{};
    stopping = false;
    ended = false;
    worker = std::thread([this] { serve(); });
    return slavePath;
}

void SerialSide::stop()
{
    if (worker.joinable()) {
        stopping = true;
        const char c = 'x';
        (void)!::write(wake[1], &c, 1);
        worker.join();
    }
    closeFd(master);
    closeFd(keptSlave);
    closeFd(wake[0]);
    closeFd(wake[1]);
}

qint64 SerialSide::byteNs() const
{
    // 10 bits a byte: start, 8 data, stop.
    return baud > 0 ? qint64(10) * 1000000000 / baud : 0;
}

bool SerialSide::pause(qint64 ns)
{
    const qint64 until = nowNs() + ns;
    while (!stopping) {
        const qint64 left = until - nowNs();
        if (left <= 0)
            return true;
        pollfd fd{wake[0], POLLIN, 0};
        timespec ts{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        ::ppoll(&fd, 1, &ts, nullptr);
    }
    return false;
}

bool SerialSide::writeAll(const QByteArray &bytes)
{
    int done = 0;
    while (done < bytes.size() && !stopping) {
        const ssize_t n = ::write(master, bytes.constData() + done, bytes.size() - done);
        if (n > 0) {
            done += int(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // Nobody reads the line: wait a little for room, then give up on this reply.
        pollfd fds[2] = {{master, POLLOUT, 0}, {wake[0], POLLIN, 0}};
        if (::poll(fds, 2, 1000) <= 0)
            return false;
    }
    return done == bytes.size();
}

void SerialSide::hangUp()
{
    // Closing both ends that the device holds leaves the engine's descriptor on a dead
    // line: its reads fail at once instead of waiting for a reply that cannot come.
    ended = true;
    closeFd(keptSlave);
    closeFd(master);
}

void SerialSide::deliver(const Reply &reply, qint64 lineFreeAtNs)
{
    if (reply.hangUp) {
        hangUp();
        return;
    }
    if (reply.bytes.isEmpty())
        return;
    const QByteArray body = reply.shortBytes >= 0 ? reply.bytes.left(reply.shortBytes) : reply.bytes;
    const QByteArray out = reply.stray + body;
    if (reply.holdMs > 0 && !pause(qint64(reply.holdMs) * 1000000))
        return;
    if (baud > 0) {
        // The frame is not complete before its last byte has crossed the line, and the
        // reply takes its own time back.
        const qint64 wait = lineFreeAtNs - nowNs() + out.size() * byteNs();
        if (wait > 0 && !pause(wait))
            return;
    }
    if (reply.pieceSize <= 0) {
        writeAll(out);
        return;
    }
    for (int at = 0; at < out.size(); at += reply.pieceSize) {
        if (at > 0 && !pause(qint64(reply.delayMs) * 1000000))
            return;
        if (!writeAll(out.mid(at, reply.pieceSize)))
            return;
    }
}

void SerialSide::serve()
{
    QByteArray pending;
    qint64 lineFreeAt = 0;  // when the bytes read so far have crossed the line (paced)
    char buffer[4096];
    while (!stopping && master >= 0) {
        pollfd fds[2] = {{master, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN)
            continue;  // the loop condition decides
        if (!(fds[0].revents & POLLIN)) {
            // No reader and no data (should not happen while the kept end is open).
            pause(10 * 1000000);
            continue;
        }
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        baud = core.config().baudRate;
        if (baud > 0)
            lineFreeAt = qMax(lineFreeAt, nowNs()) + n * byteNs();
        pending.append(buffer, int(n));

        while (!stopping && master >= 0) {
            const int length = wire::frameLengthAt(pending, channel.shape);
            if (length < 0) {
                pending.remove(0, 1);  // starts no frame
                continue;
            }
            if (length == 0 || length > pending.size())
                break;
            const QByteArray frame = pending.left(length);
            pending.remove(0, length);
            const Reply reply = core.receive(frame, channel);
            deliver(reply, lineFreeAt - pending.size() * byteNs());
        }
    }
    ended = true;
}

}  // namespace devsim
