/*
 * Turns a recorded cause of failure into a fixed code for programs and a sentence for people. Both
 * switch on the same reason; the sentence also draws on the step, the system's words and, for some
 * reasons, the attempts and the time limit.
 */
#include "cause.h"

Q_LOGGING_CATEGORY(lcRun, "morvex.run", QtWarningMsg)

namespace morvex {

// Neither switch has a default, so a compiler that warns about unhandled enumerators points out a
// new reason lacking its case here.
const char *Cause::codeOf(Why why)
{
    switch (why) {
    case Why::None: return "";
    case Why::OpenFailed: return "open_failed";
    case Why::PermissionDenied: return "permission_denied";
    case Why::PortBusy: return "port_busy";
    case Why::NotFound: return "not_found";
    case Why::WriteFailed: return "write_failed";
    case Why::NoReply: return "no_reply";
    case Why::BadChecksum: return "bad_checksum";
    case Why::WrongShape: return "wrong_reply";
    case Why::LineClosed: return "line_closed";
    case Why::Stopped: return "stopped";
    case Why::Refused: return "refused";
    case Why::ImageProblem: return "image_problem";
    case Why::ShareProblem: return "share_problem";
    case Why::VersionMismatch: return "version_mismatch";
    case Why::Downgrade: return "downgrade";
    case Why::BundleInvalid: return "bundle_invalid";
    case Why::Requirement: return "requirement";
    case Why::Usage: return "usage";
    case Why::DuplicateUnit: return "duplicate_unit";
    }
    return "";
}

QString Cause::text() const
{
    QString t;
    // Carries its own leading space, so a cause without a step reads "cannot open" with no
    // trailing blank.
    const QString where = step.isEmpty() ? QString() : QLatin1Char(' ') + step;
    switch (why) {
    case Why::None: return {};
    case Why::OpenFailed: t = QStringLiteral("cannot open%1").arg(where); break;
    // Returns at once, as the common ending would add the system's words a second time.
    case Why::PermissionDenied:
        // The system's words here are the advice: what to do about it.
        return QStringLiteral("%1: permission denied; %2").arg(step, system);
    // Also returns early: the system's words are left out of this sentence.
    case Why::PortBusy: return QStringLiteral("%1 is in use by another program").arg(step);
    case Why::NotFound: t = QStringLiteral("%1: not found").arg(step); break;
    case Why::WriteFailed: t = QStringLiteral("could not send%1").arg(where); break;
    case Why::NoReply:
        t = QStringLiteral("no reply to%1").arg(where);
        // Both numbers must be known. One attempt of 500 ms gives " within 500 ms", three give "
        // after 3 attempts of 500 ms".
        if (attempts > 0 && timeoutMs > 0)
            t += attempts == 1 ? QStringLiteral(" within %1 ms").arg(timeoutMs)
                               : QStringLiteral(" after %1 attempts of %2 ms").arg(attempts).arg(timeoutMs);
        break;
    case Why::BadChecksum:
        t = QStringLiteral("the reply to%1 had a wrong checksum").arg(where);
        if (attempts > 1)
            t += QStringLiteral(" (%1 attempts)").arg(attempts);
        break;
    case Why::WrongShape: t = QStringLiteral("the reply to%1 did not answer it").arg(where); break;
    case Why::LineClosed: t = QStringLiteral("the line closed during%1").arg(where); break;
    case Why::Stopped: t = QStringLiteral("stopped on request during%1").arg(where); break;
    case Why::Refused: t = QStringLiteral("the device refused%1").arg(where); break;
    // From here on the step is already the full sentence, not the name of an operation.
    case Why::ImageProblem: t = step; break;
    case Why::ShareProblem: t = step; break;
    case Why::VersionMismatch:
    case Why::Downgrade:
    case Why::BundleInvalid:
    case Why::Requirement:
    case Why::Usage: t = step; break;
    case Why::DuplicateUnit: t = step; break;
    }
    // The colon appears only between two texts: with an empty step the system's words stand alone.
    if (!system.isEmpty())
        t += (t.isEmpty() ? QString() : QStringLiteral(": ")) + system;
    return t;
}

}  // namespace morvex
