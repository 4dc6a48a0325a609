#pragma once
// What a front end may add around each image of a run (the device queue's, the window's
// worker's): called on the device's own thread.

#include "imagerun.h"
#include "runevent.h"

namespace morvex {

// What a front end may add around each image, called on the device's own thread: a
// recording to open before the first byte and close after the last, a history row
// written before the first byte and completed at the end.
class QueueHooks
{
public:
    virtual ~QueueHooks() = default;
    // Before the image's first byte; `started` is the ImageStarted event, which a hook
    // may add to (the recording's file). Not called for an image that is not loaded.
    virtual void beforeImage(RunEvent &started, ImageRunner &runner) { Q_UNUSED(started) Q_UNUSED(runner) }
    // Whether the unit already has this image (asked with --if-changed, for a part whose
    // device reports no version): `image` names the unit, the part, the image's SHA-256
    // and the version the device reported just now. When not, *why may say why.
    virtual bool isCurrent(const RunEvent &image, QString *why)
    {
        Q_UNUSED(image) Q_UNUSED(why) return false;
    }
    // After the image ended, however it ended (skipped ones too); `done` is its ImageDone.
    virtual void afterImage(const RunEvent &done, ImageRunner &runner) { Q_UNUSED(done) Q_UNUSED(runner) }
    // The device's last image is over; its thread ends after this.
    virtual void deviceEnded(int device) { Q_UNUSED(device) }
};

}  // namespace morvex
