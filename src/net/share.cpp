// The worker's side of a share logon: it has the helper fork a session for the logon,
// hands it the account and the copies over a local socket, and waits for its answers
// while watching the stop request.

#include "sharesession.h"

#include "runcontext.h"
#include "sharechannel.h"
#include "sharehelper.h"
#include "stoprequest.h"
#include "timetable.h"

#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include "processfd.h"
#include <unistd.h>

// Keeps one helper process per logon and talks to it in messages over a local socket.
// ShareSession::open starts the session, sends the account and waits for the answer; writeFile
// then sends a copy request over the same socket. Both wait in await, which turns the helper's
// messages, the stop request and the time limits into one Answer. Every ending goes through end,
// which closes the socket and the process descriptor and sets both to -1, so a session once ended
// refuses further copies. The reason for a failure travels in lastProblem.
Q_LOGGING_CATEGORY(lcNet, "morvex.net", QtWarningMsg)

namespace morvex {

namespace ch = sharechannel;

namespace {

std::atomic<int> sharePortForTests{0};

const QString sessionLost = QStringLiteral("the share helper's session ended unexpectedly");

}  // namespace

// The text is the same for a refusal, a timeout and a lost session; only `system`, the session's
// last problem, tells them apart.
Cause refusedLogon(const QString &address, const QByteArray &user, const QString &system)
{
    return Cause::of(Cause::Why::ShareProblem,
                     QStringLiteral("the share at %1 refused the account %2, or did not answer")
                         .arg(address, QString::fromUtf8(user)),
                     system);
}

void setSharePortForTests(int port)
{
    // Read once at the start of each open(), so a change reaches later logons and not a session
    // already running.
    sharePortForTests.store(port);
}

std::unique_ptr<ShareSession> ShareSession::open(const QString &address, const QByteArray &user,
                                                 const QByteArray &password, const StopCheck &stopRequested,
                                                 Cause *why)
{
    // Stands in when the caller passes no `why`, so the code below can write the cause
    // unconditionally.
    Cause ignored;
    Cause &cause = why ? *why : ignored;
    const int port = sharePortForTests.load();
    std::unique_ptr<ShareSession> session(new ShareSession(address));
    if (!session->start(&cause))
        return nullptr;
    // Nothing is written by a logon: a stop ends its session at once.
    const Answer answer = ch::send(session->fd, {"logon", address.toLatin1(), user, password, QByteArray::number(port)})
        ? session->await(stopRequested, true, Step::Logon)
        : Answer::Gone;
    if (answer == Answer::Ok)
        return session;
    if (answer == Answer::Stopped)
        cause = Cause::of(Cause::Why::Stopped, QString::fromLatin1(stages::shareLogon));
    else
        cause = refusedLogon(address, user, session->lastProblem);
    // Dropping the session here runs its destructor: after a refusal the socket is still open and
    // is logged off, after a stop or timeout there is nothing left to end.
    return nullptr;
}

bool ShareSession::start(Cause *why)
{
    fd = openShareSession(why, &process);
    if (fd < 0)
        return false;
    reader = std::make_unique<ch::Reader>();
    return true;
}

int ShareSession::limitOf(Step step)
{
    switch (step) {
    case Step::Logon: return times::shareMs(times::shareLogonMs);
    case Step::Open: return times::shareMs(times::shareOpenMs);
    case Step::Copy: return times::shareMs(times::shareCopyPieceMs);
    case Step::Close: break;
    }
    return times::shareMs(times::shareCloseMs);
}

// Words the timeout with the same limit that await() applied, so the two must keep using
// limitOf().
QString ShareSession::outlasted(Step step)
{
    const int limit = limitOf(step);
    switch (step) {
    case Step::Logon: return QStringLiteral("the logon did not finish within %1 ms; its session was ended").arg(limit);
    case Step::Open:
        return QStringLiteral("the share did not open the file within %1 ms; the session was ended").arg(limit);
    case Step::Copy:
        return QStringLiteral("less than %1 bytes were written in %2 ms; the session was ended")
            .arg(ch::copyPieceBytes)
            .arg(limit);
    case Step::Close: break;
    }
    return QStringLiteral("the close did not finish within %1 ms; the session was ended").arg(limit);
}

// Limits count from the last sign of progress, not from the start: each "opened" or "wrote"
// restarts the clock, so a long copy may run on as long as no single piece exceeds its limit. A
// "log" message does not restart it.
ShareSession::Answer ShareSession::await(const StopCheck &stopRequested, bool endAtOnce, Step first)
{
    QElapsedTimer sinceStop;
    // The current step, and since when nothing has moved.
    Step step = first;
    QElapsedTimer still;
    still.start();
    for (;;) {
        ch::Message m;
        // Messages already received are handled before the stop and the limits are looked at, so
        // an "ok" that has arrived wins over both.
        while (reader->next(&m)) {
            const QByteArray &kind = m.value(0);
            if (kind == "log") {
                qCDebug(lcNet, "%s", m.value(1).constData());
            } else if (kind == "opened" || kind == "wrote") {
                step = Step::Copy;
                still.restart();
            } else if (kind == "closing") {
                step = Step::Close;
                still.restart();
            } else if (kind == "ok") {
                return Answer::Ok;
            } else {
                // A reported failure leaves the session open, and a later copy may still use it.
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
            // Sent once, since sinceStop is valid from here on. The loop goes on reading, and the
            // copy may still finish with "ok" or fail by itself.
            ch::send(fd, {"stop"});
            sinceStop.start();
        }
        // A copy stops at its next piece; a session stuck in the library is not waited for.
        if (sinceStop.isValid() && sinceStop.elapsed() > times::ms(times::shareHelperStopMs)) {
            lastProblem = QStringLiteral("stopped on request; the copy did not stop by itself and was ended");
            end(true);
            return Answer::Stopped;
        }
        const qint64 left = limitOf(step) - still.elapsed();
        // After a stop request the step's limit no longer applies; only the stop's own limit does.
        if (left <= 0 && !sinceStop.isValid()) {
            lastProblem = outlasted(step);
            end(true);
            return Answer::TimedOut;
        }
        pollfd p{fd, POLLIN, 0};
        // Waits at most one slice, so a stop request is noticed soon. After a stop `left` may be
        // negative: -40 becomes 1 ms, never poll's endless wait.
        const int r = ::poll(&p, 1, int(qBound<qint64>(1, left, StopRequest::sliceMs)));
        if (r < 0 && errno == EINTR)
            continue;
        char buffer[4096];
        const ssize_t n = r > 0 ? ::read(fd, buffer, sizeof buffer) : 0;
        if (n > 0) {
            reader->add(buffer, n);
        } else if (r != 0 && !(n < 0 && errno == EINTR)) {
            // Reached on end of stream, a read error or a failed poll.
            lastProblem = sessionLost;
            end(false);
            return Answer::Gone;
        }
    }
}

void ShareSession::end(bool force)
{
    // Makes a second call harmless, as when the destructor follows a forced end.
    if (fd < 0)
        return;
    bool loggedOff = false;
    if (!force) {
        // It logs off and ends; its socket closes when it has.
        QElapsedTimer waited;
        waited.start();
        pollfd p{fd, POLLIN, 0};
        char buffer[256];
        while (waited.elapsed() < times::shareMs(times::shareHelperExitMs)
               && ::poll(&p, 1, StopRequest::sliceMs) >= 0) {
            // Messages still arriving are read and dropped; only end of stream or a read error
            // counts as logged off.
            if ((p.revents & (POLLIN | POLLHUP)) && ::read(fd, buffer, sizeof buffer) <= 0) {
                loggedOff = true;
                break;
            }
        }
    }
    // Nothing else ends a session stuck in a library call (a share that does not answer)
    // or stopped; the pidfd names the session's process alone, whatever became of it.
    if (!loggedOff && process >= 0)
        signalProcessFd(process, SIGKILL);
    ::close(fd);
    fd = -1;
    if (process >= 0)
        ::close(process);
    process = -1;
}

ShareSession::ShareSession(const QString &shareAddress) : address(shareAddress) {}

ShareSession::~ShareSession()
{
    // Must precede end(false), which only waits for the session to leave and does not ask it to.
    if (fd >= 0)
        ch::send(fd, {"logoff"});
    end(false);
}

bool ShareSession::writeFile(const QString &localPath, const QByteArray &shareFileName,
                             const StopCheck &stopRequested)
{
    // Keeps an earlier copy's problem from being reported for this one.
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
    return await(stopRequested, false, Step::Open) == Answer::Ok;
}

}  // namespace morvex
