#include "eventreporter.h"

namespace morvex {

void EventReporter::setDevice(int index, const QString &name, LinkKind link)
{
    base.device = index;
    base.deviceName = name;
    base.link = link;
    progressMade = false;
}

void EventReporter::setImage(int index, int count, const QString &file, qint64 size, const QString &bundle)
{
    base.image = index;
    base.imageCount = count;
    base.file = file;
    base.bundle = bundle;
    base.size = size;
    versionText.clear();
    blocks = 0;
    progressMade = false;
}

RunEvent EventReporter::make(RunEvent::Kind kind) const
{
    RunEvent e = base;
    e.kind = kind;
    return e;
}

void EventReporter::progress(int value)
{
    if (!progressMade) {
        progressEvent = make(RunEvent::Kind::Progress);
        progressEvent.total = base.size + preparationProgress;
        progressMade = true;
    }
    RunEvent &e = progressEvent;
    e.value = value;
    // A serial run's scale starts with the 2048 preparation steps; a network run reports
    // the device's own count (and the image size + 2048 once it is done).
    const qint64 bytes = base.link == LinkKind::Network ? qint64(value) : qint64(value) - preparationProgress;
    e.bytes = qBound<qint64>(0, bytes, base.size);
    // Over the serial link every value past the preparation is a block the device took.
    if (base.link == LinkKind::Serial && value > preparationProgress)
        ++blocks;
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

void EventReporter::version(const char *text)
{
    versionText = QString::fromUtf8(text);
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
