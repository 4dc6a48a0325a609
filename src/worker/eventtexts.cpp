/*
 * Fills an EventTexts from one event: the waiting text and the bar only for their own kinds, the
 * result's name whatever the kind.
 */
#include "eventtexts.h"

namespace morvex {

EventTexts textsOf(const RunEvent &e)
{
    EventTexts t;
    if (e.kind == RunEvent::Kind::Waiting)
        t.waiting = waitingText(e);
    if (e.kind == RunEvent::Kind::Progress)
        t.bar = barPosition(e);
    t.result = QLatin1String(resultName(e.result));
    if (e.result == ImageResult::Skipped)
        t.skipReason = QLatin1String(skipReasonName(e.reason));
    if (e.cause.isSet())
        t.cause = e.cause.text();
    return t;
}

}  // namespace morvex
