#pragma once
// The engine's events of a worker's runs, gathered as they come (on the worker's thread),
// and what they say about the last run: how its image ended, why, whether it was refused
// before anything was sent, and where an interrupted run stood. Engine tests read runs
// through this; only the window's tests listen to the worker's six signals.

#include "runevent.h"

#include <QList>
#include <QMutex>
#include <QStringList>
#include <functional>

class SendThread;

namespace testrun {

class RunRecorder
{
public:
    // Gathers every event `worker` sends from now on (a direct connection).
    void attach(SendThread &worker);
    void add(const morvex::RunEvent &e);
    void clear();
    QList<morvex::RunEvent> events() const;
    // The lines `format` makes of the events, in order; an empty line is left out.
    QStringList lines(const std::function<QString(const morvex::RunEvent &)> &format) const;

    // Of the last image's end; Unconfirmed before any image has ended.
    morvex::RunOutcome outcome() const;
    morvex::Cause cause() const;
    bool refused() const;
    // Where the last interrupted run stood ("block 37 of 64"); empty when none was.
    QString stage() const;
    // The run has sent its last event (the device's end).
    bool ended() const;

private:
    const morvex::RunEvent *last(morvex::RunEvent::Kind kind) const;
    mutable QMutex mutex;
    QList<morvex::RunEvent> recorded;
};

// The outcome an image's result stands for.
morvex::RunOutcome outcomeOf(morvex::ImageResult result);

}  // namespace testrun
