/*
 * Records how a run ends: a failure under a stop request is kept as Stopped and not reported, so
 * outcome() can tell an interruption from an error.
 */
#include "runcontext.h"

#include "timetable.h"

namespace morvex {

bool RunContext::pause(int tableMs) const
{
    return stop.sleep(times::ms(tableMs));
}

void RunContext::fail(const char *text, Cause cause)
{
    if (stop.requested()) {
        cause.why = Cause::Why::Stopped;
        lastCause = cause;
        qCDebug(lcRun).noquote() << "stopped:" << cause.text();
        return;
    }
    lastCause = cause;
    errorReported = true;
    qCDebug(lcRun).noquote() << text << "--" << cause.text();
    report.error(text, cause);
}

RunOutcome RunContext::outcome() const
{
    // A reported error outranks a stop, and a stop after the success point still counts as
    // Success.
    if (errorReported)
        return RunOutcome::Failure;
    if (stop.requested() && !reachedSuccess)
        return RunOutcome::Interrupted;
    return reachedSuccess ? RunOutcome::Success : RunOutcome::Unconfirmed;
}

}  // namespace morvex
