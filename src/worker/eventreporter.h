#pragma once
// Turns what a procedure reports into RunEvents for one device and one image, and hands
// each to a sink (on the run's own thread).

#include "runcontext.h"
#include "runevent.h"

#include <functional>

namespace morvex {

class EventReporter : public RunReporter
{
public:
    using Sink = std::function<void(const RunEvent &)>;
    explicit EventReporter(Sink sink) : emitEvent(std::move(sink)) {}

    // Every event after this carries the device and the image.
    void setDevice(int index, const QString &name, LinkKind link);
    void setUnit(const QString &unit, const QString &kind)
    {
        base.unit = unit;
        base.unitKind = kind;
    }
    // `bundle`: the release bundle's path as given, for an image staged from one.
    void setImage(int index, int count, const QString &file, qint64 size, const QString &bundle = {});
    // A blank event of `kind` for this device and image.
    RunEvent make(RunEvent::Kind kind) const;
    void send(const RunEvent &e) { emitEvent(e); }

    // What the run reported, for the image's result.
    QString lastVersion() const { return versionText; }
    qint64 blocksConfirmed() const { return blocks; }

    void prepared(int step, int steps) override;
    void blockConfirmed(quint32 number, quint32 count, qint64 bytes) override;
    void deviceCount(qint64 count) override;
    void loadEnded() override;
    void error(const char *text, const Cause &cause) override;
    void ok(const char *text) override;
    void status(const char *text, bool show) override;
    void version(const QString &text) override;
    void waiting(const Cause &cause, int attempt, int attempts) override;
    void stage(const QString &text) override;
    void countdown(int secondsLeft) override;

private:
    Sink emitEvent;
    RunEvent base;
    // The progress event of this device and image, made once: a block only changes its
    // numbers, not the device's and the image's texts that every event carries.
    RunEvent &progressEvent();
    RunEvent progressMade;
    bool progressReady = false;
    QString versionText;
    qint64 blocks = 0;
};

}  // namespace morvex
