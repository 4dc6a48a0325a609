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
    if (errorReported)
        return RunOutcome::Failure;
    // Cut short by a stop, even after the success point (the main microcontroller's
    // version read-back): the run did not end as it should.
    if (lastCause.why == Cause::Why::Stopped || (stop.requested() && !reachedSuccess))
        return RunOutcome::Interrupted;
    return reachedSuccess ? RunOutcome::Success : RunOutcome::Unconfirmed;
}

bool stages::deviceUntouched(const QString &stage)
{
    return stage.isEmpty() || stage == QLatin1String(shareLogon) || stage == QLatin1String(shareCopy);
}

}  // namespace morvex
