#pragma once
// An open logon to the device's "upgrade" share, held by the worker until the logoff.
// The logon lives in a process of its own, forked by the program's share helper
// (morvex-share, see helper/main.cpp): Samba's client library is not safe with several
// threads, and a process per logon lets every device's logon and copy go on at once, and
// a stop end a logon that hangs.

#include "cause.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>
#include <functional>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcNet)

namespace morvex {

namespace sharechannel {
class Reader;
}

class ShareSession
{
public:
    using StopCheck = std::function<bool()>;

    // Has a session forked for the logon and authenticates to smb://address/upgrade; null
    // when the share cannot be opened with this account, or a stop came first, with `why`
    // saying which. The address must already be admitted.
    static std::unique_ptr<ShareSession> open(const QString &address, const QByteArray &user,
                                              const QByteArray &password, const StopCheck &stopRequested = {},
                                              Cause *why = nullptr);
    ~ShareSession();  // logs off and ends the session's process
    ShareSession(const ShareSession &) = delete;
    ShareSession &operator=(const ShareSession &) = delete;

    // Replaces smb://address/upgrade/<shareFileName> with the local file; false on any
    // failure, with the system's words in `lastProblem`. The file is written under a
    // temporary name and renamed onto shareFileName only when complete, so a failed copy
    // leaves the previous file as it was.
    // A copy stops between its pieces when `stopRequested` says so (and fails, leaving the
    // previous image in place). Its open, each 1 MiB piece and its close have their limits
    // in the time table; the logon too.
    bool writeFile(const QString &localPath, const QByteArray &shareFileName,
                   const StopCheck &stopRequested = {});

    const QString address;
    QString lastProblem;

private:
    enum class Answer { Ok, Failed, Stopped, Gone, TimedOut };
    // What the session is doing, each with its limit in the time table.
    enum class Step { Logon, Open, Copy, Close };
    static int limitOf(Step step);       // in ms, from the time table
    static QString outlasted(Step step);  // why the session was ended when it passed
    explicit ShareSession(const QString &shareAddress);
    bool start(Cause *why);
    // Waits for the session's answer, passing its log lines on and following a copy's
    // steps. When a stop is asked for, `endAtOnce` ends the session there; otherwise it is
    // asked to stop and given a grace. A step that outlasts its limit ends the session.
    Answer await(const StopCheck &stopRequested, bool endAtOnce, Step first);
    // Closes the session's socket; `force` ends its process at once, otherwise it is given
    // a moment to log off and then ended.
    void end(bool force);

    int process = -1;  // the session's pidfd, from the helper; -1 where there is none
    int fd = -1;
    std::unique_ptr<sharechannel::Reader> reader;
};

// Why a logon to the share at `address` failed, with the system's words where there are.
Cause refusedLogon(const QString &address, const QByteArray &user, const QString &system = {});

// Tests only: the SMB port of the next logons (0: the library's default). Where a test
// cannot have a network namespace of its own its server listens on a free port.
void setSharePortForTests(int port);

}  // namespace morvex
