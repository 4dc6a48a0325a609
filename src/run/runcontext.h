#pragma once
// What a procedure is given for one upgrade: the image, the device's link, where to
// report, and the stop request. Procedures take a RunContext and nothing else; the image
// runner (src/worker/imagerun.h) builds one for every image of a run, the window's worker
// one for each of its share copies and progress readings.

#include "cause.h"
#include "image.h"
#include "link.h"
#include "parts.h"
#include "stoprequest.h"

#include <QString>

namespace morvex {

// How a run ended, as the front ends report it.
enum class RunOutcome {
    Success,      // the procedure reached its success point and reported no error
    Failure,      // an error text was reported
    Unconfirmed,  // it ended without a message before its success point
    Interrupted,  // a stop was requested and the run ended early
};

// The stages of a network run before the device is asked to load anything: a run that
// stops there leaves the device as it was (and the share with its previous image).
namespace stages {
constexpr char shareLogon[] = "the share logon";
constexpr char shareCopy[] = "the copy to the share";
// Whether a run that ended at `stage` (empty: before it began) left the device untouched.
bool deviceUntouched(const QString &stage);
}  // namespace stages

// Where a run's news goes: the worker turns each call into an event. A procedure says what
// happened on the line; how far that is along a progress bar is the front ends' business.
class RunReporter
{
public:
    virtual ~RunReporter() = default;
    // The device took preparation step `step` (from 1) of `steps`.
    virtual void prepared(int step, int steps) = 0;
    // The device confirmed block `number` (from 1) of `count`: it has the image's first `bytes`.
    virtual void blockConfirmed(quint32 number, quint32 count, qint64 bytes) = 0;
    // Over the network: the device's own count of the image it has taken, as it said it
    // (or, where it says nothing, the estimate that stands for it).
    virtual void deviceCount(qint64 count) = 0;
    // Over the network: the load is over and the whole image is on the device.
    virtual void loadEnded() = 0;
    // `text` is one of the fixed failure texts; `cause` says what happened.
    virtual void error(const char *text, const Cause &cause) = 0;
    virtual void ok(const char *text) = 0;
    virtual void status(const char *text, bool show) = 0;
    virtual void version(const QString &versionText) = 0;  // "V1.04.07"
    // The device has not answered yet and the procedure tries again: `attempt` of
    // `attempts` is about to go, after what `cause` says.
    virtual void waiting(const Cause &, int /*attempt*/, int /*attempts*/) {}
    // The run moved on to another step ("the preparation command", "the device's restart").
    virtual void stage(const QString &) {}
    // The device restarts: `secondsLeft` of the wait remain.
    virtual void countdown(int /*secondsLeft*/) {}
};

class ShareCopyObserver;  // a recording of the share copy (sessionrecord.h)

// Where a run stands: a named step ("the preparation command"), or a block while the
// image goes, kept as its numbers and made a text ("block 37 of 64") only when someone
// reads it (an interruption, a failure, a retry), not once for every block.
class RunStage
{
public:
    RunStage &operator=(const QString &step)
    {
        name = step;
        block = 0;
        return *this;
    }
    // Block `number` (from 1) of `count`.
    void setBlock(quint32 number, quint32 count)
    {
        block = number;
        blocks = count;
    }
    QString text() const
    {
        return block ? QStringLiteral("block %1 of %2").arg(block).arg(blocks) : name;
    }

private:
    QString name;
    quint32 block = 0;  // 0: the named step
    quint32 blocks = 0;
};

struct RunContext {
    RunContext(Image &i, Link &l, RunReporter &r, const StopRequest &s, FrameSize size,
               ShareCopyObserver *copies = nullptr)
        : image(i), link(l), report(r), stop(s), frame(size), shareCopies(copies)
    {
    }

    Image &image;
    Link &link;               // serial: the port; network: the connection to port 8000
    RunReporter &report;
    const StopRequest &stop;
    FrameSize frame;
    ShareCopyObserver *shareCopies;

    // Where the run stands, for the message after an interruption ("block 37 of 64").
    RunStage stage;
    bool reachedSuccess = false;
    bool errorReported = false;
    bool refused = false;     // ended by a check before anything was sent
    Cause lastCause;

    bool stopped() const { return stop.requested(); }
    // Moves the run on to a named step, and says so. (Blocks set `stage` directly: a
    // confirmed block already tells of each.)
    void enter(const QString &step)
    {
        stage = step;
        report.stage(step);
    }
    // Sleeps a time-table entry (scaled); false when a stop cut it short.
    bool pause(int tableMs) const;

    // Every failure text goes through here with its cause; a run that was asked to stop
    // reports no failure text, only the cause.
    void fail(const char *text, Cause cause);
    // A failure before anything was sent: the image is not one the device can take.
    void refuse(const char *text, Cause cause)
    {
        refused = true;
        fail(text, std::move(cause));
    }
    void succeed() { reachedSuccess = true; }
    RunOutcome outcome() const;
};

}  // namespace morvex
