#pragma once
// Why a step of a run failed. The texts the user sees for a failure are fixed ("update
// failed", "open serial error", ...); a Cause travels beside such a text and says what
// actually happened: which step, how many attempts of how long, what the system said.

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcRun)  // morvex.run: every failure with its cause

namespace morvex {

struct Cause {
    enum class Why {
        None,
        OpenFailed,      // the port or connection could not be opened (see `system`)
        PermissionDenied,
        PortBusy,        // another program holds the port
        NotFound,        // no such port, or nothing listening at the address
        WriteFailed,     // the frame did not leave
        NoReply,         // nothing within the time-out, `attempts` times
        BadChecksum,     // a reply came, but its checksum was wrong
        WrongShape,      // a reply came, but it was not an answer to what was sent
        LineClosed,      // the line went away while waiting
        Stopped,         // the run was asked to stop
        Refused,         // the device answered, and its answer ends the upgrade
        ImageProblem,    // the image file: unreadable, not a regular file, empty, too large
        ShareProblem,    // the device's share: logon, copy
        VersionMismatch, // the device restarted into another version than the image's
        Downgrade,       // the image is older than the device's firmware, and that was refused
        BundleInvalid,   // a release bundle that is not whole, not as listed, or not trusted
        Requirement,     // the device's version is outside what the release requires
        Usage,           // what was asked cannot be done as asked (options, names, files)
        DuplicateUnit,   // two devices of one run were given the same unit id
    };

    Why why = Why::None;
    QString step;        // what was going on: "the preparation command", "block 37 of 64"
    int attempts = 0;    // attempts made, where a step is tried more than once
    int timeoutMs = 0;   // the time-out of each attempt, as the time table gives it
    QString system;      // the system's or library's own words, where there are any

    bool isSet() const { return why != Why::None; }
    // The kind as a stable, machine-readable code ("no_reply"): scripts branch on it, never
    // on the text. Empty for None. The list is part of the JSON contract (docs/json.md).
    const char *code() const { return codeOf(why); }
    static const char *codeOf(Why why);
    // One line for people, e.g. "no reply to the preparation command after 10 attempts
    // of 500 ms"; the system's words follow where there are any.
    QString text() const;

    static Cause of(Why why, const QString &step = {}, const QString &system = {})
    {
        Cause c;
        c.why = why;
        c.step = step;
        c.system = system;
        return c;
    }
};

}  // namespace morvex
