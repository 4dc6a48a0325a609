#pragma once
// What a row of the many-devices window shows of one event, worked out once in the engine's
// terms before the row is touched: the row only places these texts and never asks the
// engine again while it updates.

#include "runevent.h"

#include <QString>

namespace morvex {

struct EventTexts {
    BarPosition bar;     // Progress: where the bar stands
    QString result;      // the result's name ("success", ...)
    QString skipReason;  // a skip's reason ("current", ...), empty otherwise
    QString cause;       // the cause's text, empty when none
    QString waiting;     // Waiting: "no reply to ..., attempt 3 of 10"
};

EventTexts textsOf(const RunEvent &e);

}  // namespace morvex
