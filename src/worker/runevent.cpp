/*
 * Turns outcomes, skip reasons and progress events into the words, results and bar positions shown
 * to people. An outcome becomes an image result through resultOf, deviceResult folds a device's
 * image results into one, and resultName words either. The functions share no state, so they can
 * be called in any order.
 */
#include "runevent.h"

namespace morvex {

const char *resultName(ImageResult r)
{
    switch (r) {
    case ImageResult::Success: return "success";
    case ImageResult::Failure: return "failure";
    case ImageResult::Unconfirmed: return "unconfirmed";
    case ImageResult::Interrupted: return "interrupted";
    case ImageResult::Skipped: return "skipped";
    case ImageResult::WouldLoad: return "would_load";
    }
    // Reached only by a value outside the enumerators, which then reads as a failure, not a
    // success.
    return "failure";
}

ImageResult resultOf(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Success: return ImageResult::Success;
    case RunOutcome::Failure: return ImageResult::Failure;
    case RunOutcome::Unconfirmed: return ImageResult::Unconfirmed;
    case RunOutcome::Interrupted: return ImageResult::Interrupted;
    }
    return ImageResult::Failure;
}

ImageResult deviceResult(const QList<ImageResult> &images)
{
    using R = ImageResult;
    // The order decides: {Skipped, Success} gives Success. A result left out of this list would
    // count as Skipped.
    static const R precedence[] = {R::Failure, R::Interrupted, R::Unconfirmed, R::Success, R::WouldLoad, R::Skipped};
    for (const R r : precedence)
        if (images.contains(r))
            return r;
    return R::Skipped;  // no image at all
}

const char *skipReasonName(SkipReason r)
{
    switch (r) {
    case SkipReason::None: return "";
    case SkipReason::Current: return "current";
    case SkipReason::AfterFailure: return "after_failure";
    case SkipReason::Stopped: return "stopped";
    }
    return "";
}

QString waitingText(const RunEvent &e)
{
    Cause last = e.cause;
    last.attempts = 0;  // one attempt's story; the count follows
    return QStringLiteral("%1, attempt %2 of %3").arg(last.text()).arg(e.attempt).arg(e.attempts);
}

}  // namespace morvex

namespace morvex {

BarPosition barPosition(const RunEvent &e)
{
    BarPosition p;
    p.total = e.size + preparationProgress;
    // The first match wins. With size 10000, preparation step 3 of 8 gives 768 and a block with
    // 4096 bytes gives 6144, both of 12048.
    if (e.loadEnded)
        p.value = p.total;
    else if (e.deviceCount >= 0)
        p.value = e.deviceCount;  // the device's count stands as it said it
    else if (e.block > 0)
        p.value = preparationProgress + e.bytes;
    else if (e.prepSteps > 0)
        p.value = qint64(preparationProgress) * e.prepStep / e.prepSteps;
    return p;
}

}  // namespace morvex
