#include "serialside.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace devsim {

namespace {

qint64 monotonicNs()
{
    timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A sleep is cut into slices of at most this much, so that stop() is noticed; each
// slice ends at an absolute time, so slicing adds no error.
constexpr qint64 sleepSliceNs = 20 * 1000000;

void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// The name of a line in lock files and in the notes below: pts_3 for /dev/pts/3.
QByteArray lineName(const char *path)
{
    QByteArray name(path);
    if (name.startsWith("/dev/"))
        name.remove(0, 5);
    return name.replace('/', '_');
}

// Whether a serial port's lock file (UUCP style, as Qt's serial port and most programs
// make it: LCK..pts_3 for /dev/pts/3) names this line.
bool lockFileNames(const char *path)
{
    const QByteArray name = lineName(path);
    for (const char *dir : {"/var/lock/", "/run/lock/", "/tmp/"})
        if (::access(QByteArray(dir).append("LCK..").append(name).constData(), F_OK) == 0)
            return true;
    return false;
}

// A new pseudo-terminal, set up for grantpt/unlockpt; -1 when the system has none.
int openMaster()
{
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 && (::grantpt(fd) != 0 || ::unlockpt(fd) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Where every simulator on this machine notes when it let a line go, one empty file a line
// (its time is the note), and for how long such a number is not handed out again.
const char freedLinesDir[] = "/tmp/morvex-devsim-freed";
constexpr time_t freedQuietSeconds = 20;

bool freedLately(const char *path)
{
    struct stat st {};
    const QByteArray note = QByteArray(freedLinesDir) + '/' + lineName(path);
    return ::stat(note.constData(), &st) == 0 && ::time(nullptr) - st.st_mtime < freedQuietSeconds;
}

}  // namespace

void noteLineFreed(const QString &path)
{
    if (path.isEmpty())
        return;
    ::mkdir(freedLinesDir, 01777);
    const QByteArray note = QByteArray(freedLinesDir) + '/' + lineName(QFile::encodeName(path).constData());
    const int fd = ::open(note.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::futimens(fd, nullptr);
        ::close(fd);
    }
}

int openFreshMaster(char *name, size_t size)
{
    // A pseudo-terminal's number is given out again (the lowest free one first) as soon as
    // its device side is closed, while a program may still hold the old line, with the lock
    // file that goes by its name, or open its path again to try once more (after a restart,
    // for instance): it would meet this line instead of none. A number that some simulator
    // let go in the last seconds, or that has a lock file, is kept aside (so that the next
    // one is another) and given back once a free one is found.
    std::vector<int> skipped;
    int master = -1;
    for (;;) {
        name[0] = 0;
        master = openMaster();
        if (master < 0 || ::ptsname_r(master, name, size) != 0 || skipped.size() >= 256
            || (!freedLately(name) && !lockFileNames(name)))
            break;
        skipped.push_back(master);
    }
    for (int fd : skipped)
        ::close(fd);
    return master;
}

SerialSide::SerialSide(Core &c) : core(c) {}

SerialSide::~SerialSide()
{
    stop();
}

QString SerialSide::path() const
{
    std::lock_guard<std::mutex> lock(hangUpMutex);
    return running() ? slavePath : QString();
}

QString SerialSide::start()
{
    stop();
    char name[128] = {};
    master = openFreshMaster(name, sizeof name);
    if (master < 0) {
        qWarning("devsim: no pseudo-terminal: %s", std::strerror(errno));
        return {};
    }
    if (name[0] == 0) {
        closeFd(master);
        return {};
    }
    keptSlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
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
    epochNs = monotonicNs();
    {
        std::lock_guard<std::mutex> lock(timingMutex);
        lineTimings.clear();
    }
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
    if (master >= 0)
        noteLineFreed(slavePath);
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

qint64 SerialSide::now() const
{
    return monotonicNs() - epochNs;
}

QList<LineTiming> SerialSide::timings() const
{
    std::lock_guard<std::mutex> lock(timingMutex);
    return lineTimings;
}

// Absolute deadlines: a late wake-up is not carried into the next wait, and the
// thread's timer slack is cut to 1 ns in serve() (the default 50 us would land every
// reply late by up to that much).
bool SerialSide::sleepUntil(qint64 deadlineNs)
{
    while (!stopping) {
        const qint64 t = now();
        if (t >= deadlineNs)
            return true;
        const qint64 until = epochNs + qMin(deadlineNs, t + sleepSliceNs);
        const timespec ts{static_cast<time_t>(until / 1000000000), static_cast<long>(until % 1000000000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    }
    return false;
}

qint64 SerialSide::handOver(qint64 dueNs) const
{
    if (latencyMs <= 0)
        return dueNs;
    const qint64 tick = qint64(latencyMs) * 1000000;
    return (dueNs + tick - 1) / tick * tick;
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
    // The line is shown as gone when it is, not before nor after: a caller that sees no
    // path may write at once and must find the far end closed, and one that sees the path
    // may open it.
    std::lock_guard<std::mutex> lock(hangUpMutex);
    closeFd(keptSlave);
    closeFd(master);
    noteLineFreed(slavePath);
    ended = true;
}

void SerialSide::deliver(const Reply &reply, LineTiming timing)
{
    const auto record = [&] {
        std::lock_guard<std::mutex> lock(timingMutex);
        lineTimings.append(timing);
    };
    if (reply.hangUp) {
        record();
        hangUp();
        return;
    }
    if (reply.bytes.isEmpty()) {
        record();
        return;
    }
    const QByteArray body = reply.shortBytes >= 0 ? reply.bytes.left(reply.shortBytes) : reply.bytes;
    const QByteArray out = reply.stray + body;
    // The reply starts when the frame's last byte is in (later by a stall) and is handed
    // over when its own last byte has crossed the line back.
    const qint64 start = timing.frameEndNs + qint64(reply.holdMs) * 1000000;
    // A reply in pieces: its whole line time passes before the first piece goes, and the
    // pieces' delays come on top.
    timing.replyDueNs = handOver(start + (baud > 0 ? out.size() * byteNs() : 0));
    if (!sleepUntil(timing.replyDueNs))
        return;
    if (reply.pieceSize <= 0) {
        writeAll(out);
        timing.replyWrittenNs = now();
        record();
        return;
    }
    qint64 due = timing.replyDueNs;
    for (int at = 0; at < out.size(); at += reply.pieceSize) {
        if (at > 0) {
            due = handOver(due + qint64(reply.delayMs) * 1000000);
            if (!sleepUntil(due))
                return;
        }
        if (!writeAll(out.mid(at, reply.pieceSize)))
            return;
        if (at == 0) {
            timing.replyWrittenNs = now();
            record();
        }
    }
}

void SerialSide::serve()
{
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // A device has a processor of its own: where it may (as root), the line's thread goes
    // ahead of the host's work, so that a loaded machine delays the host, as it would, and
    // not the device's replies.
    (void)::setpriority(PRIO_PROCESS, id_t(::gettid()), -10);
    QByteArray pending;
    qint64 pendingReadAt = 0;  // when the first pending byte was read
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
            sleepUntil(now() + 10 * 1000000);
            continue;
        }
        const qint64 readAt = now();
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        const Config cfg = core.config();
        baud = cfg.baudRate;
        latencyMs = cfg.replyLatencyMs;
        // Paced, the bytes cross the line one after the other from the moment the first
        // of them is seen.
        lineFreeAt = qMax(lineFreeAt, readAt) + (baud > 0 ? n * byteNs() : 0);
        if (pending.isEmpty())
            pendingReadAt = readAt;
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
            LineTiming timing;
            timing.frameReadNs = pendingReadAt;
            timing.frameEndNs = lineFreeAt - (baud > 0 ? pending.size() * byteNs() : 0);
            pendingReadAt = readAt;  // what is left came with the last read at the latest
            const Reply reply = core.receive(frame, channel);
            deliver(reply, timing);
        }
    }
    ended = true;
}

}  // namespace devsim
