/*
 * Turns a procedure's reports into RunEvents: setDevice() and setImage() fill a base event, each
 * report copies it, adds its own fields and passes it to the sink. Progress reports instead share
 * one event that is kept between calls, so the base has to be set before the reports start.
 */
#include "eventreporter.h"

namespace morvex {

void EventReporter::setDevice(int index, const QString &name, LinkKind link)
{
    base.device = index;
    base.deviceName = name;
    base.link = link;
    // Makes the next progress report start from a fresh copy of the base.
    progressReady = false;
}

void EventReporter::setImage(int index, int count, const QString &file, qint64 size, const QString &bundle)
{
    base.image = index;
    base.imageCount = count;
    base.file = file;
    base.bundle = bundle;
    base.size = size;
    // lastVersion() and blocksConfirmed() speak of one image, so both start over here.
    versionText.clear();
    blocks = 0;
    progressReady = false;
}

RunEvent EventReporter::make(RunEvent::Kind kind) const
{
    RunEvent e = base;
    e.kind = kind;
    return e;
}

// Numbers set by earlier reports stay in the event: after prepared(3, 3), each blockConfirmed()
// still carries step 3 of 3, until another image or device is set.
RunEvent &EventReporter::progressEvent()
{
    if (!progressReady) {
        progressMade = make(RunEvent::Kind::Progress);
        progressReady = true;
    }
    return progressMade;
}

void EventReporter::prepared(int step, int steps)
{
    RunEvent &e = progressEvent();
    e.prepStep = step;
    e.prepSteps = steps;
    emitEvent(e);
}

void EventReporter::blockConfirmed(quint32 number, quint32 count, qint64 bytes)
{
    RunEvent &e = progressEvent();
    e.block = number;
    e.blockCount = count;
    // Kept within the image's size: with a size of 1000, a report of 1024 bytes goes out as 1000.
    e.bytes = qBound<qint64>(0, bytes, base.size);
    // The latest block's number, not a count of calls, so a block reported twice does not raise
    // it.
    blocks = number;
    emitEvent(e);
}

void EventReporter::deviceCount(qint64 count)
{
    RunEvent &e = progressEvent();
    e.deviceCount = count;
    e.bytes = qBound<qint64>(0, count, base.size);
    emitEvent(e);
}

void EventReporter::loadEnded()
{
    RunEvent &e = progressEvent();
    e.loadEnded = true;
    // The end stands for the full size, whatever the last report reached.
    e.bytes = base.size;
    emitEvent(e);
}

void EventReporter::error(const char *text, const Cause &cause)
{
    RunEvent e = make(RunEvent::Kind::Error);
    e.text = QString::fromUtf8(text);
    e.literal = text;
    e.cause = cause;
    emitEvent(e);
}

void EventReporter::ok(const char *text)
{
    RunEvent e = make(RunEvent::Kind::Ok);
    e.text = QString::fromUtf8(text);
    e.literal = text;
    emitEvent(e);
}

void EventReporter::status(const char *text, bool show)
{
    RunEvent e = make(RunEvent::Kind::Status);
    e.text = QString::fromUtf8(text);
    e.literal = text;
    e.show = show;
    emitEvent(e);
}

void EventReporter::version(const QString &text)
{
    versionText = text;
    RunEvent e = make(RunEvent::Kind::Version);
    e.text = versionText;
    emitEvent(e);
}

void EventReporter::waiting(const Cause &cause, int attempt, int attempts)
{
    RunEvent e = make(RunEvent::Kind::Waiting);
    e.cause = cause;
    e.attempt = attempt;
    e.attempts = attempts;
    emitEvent(e);
}

void EventReporter::stage(const QString &text)
{
    RunEvent e = make(RunEvent::Kind::Stage);
    e.text = text;
    emitEvent(e);
}

void EventReporter::countdown(int secondsLeft)
{
    RunEvent e = make(RunEvent::Kind::Countdown);
    e.secondsLeft = secondsLeft;
    emitEvent(e);
}

}  // namespace morvex
