#pragma once
// What a run tells the world, as data: every front end (the window, the command line's
// board, plain lines and JSON, a history, a report) reads these events and nothing else.
// The device and the image go with every event; a failure carries the protocol's fixed
// text and its Cause (with a stable code).

#include "cause.h"
#include "parts.h"
#include "runcontext.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVector>
#include <vector>

namespace morvex {

// How one image ended on one device.
enum class ImageResult {
    Success,
    Failure,
    Unconfirmed,  // the device ended without confirming, gave no version, or another one
    Interrupted,
    Skipped,      // not loaded: see SkipReason
    WouldLoad,    // a dry run: every check passed, and the image would be loaded
};
const char *resultName(ImageResult r);  // "success", ..., "would_load"
// The result of an image whose run ended so.
ImageResult resultOf(RunOutcome outcome);
// A device's one result, from its images' results in any order: the first of failure,
// interrupted, unconfirmed, success, would_load and skipped that any image has. An image
// skipped as current beside one that loaded leaves the device a success; one that would
// load in a dry run makes it would_load. Every front end shows this result and no other.
ImageResult deviceResult(const QList<ImageResult> &images);

enum class SkipReason {
    None,
    Current,        // the device already has this image (asked with --if-changed)
    AfterFailure,   // an earlier image of this device did not succeed
    Stopped,        // the run was stopped before the image began
};
const char *skipReasonName(SkipReason r);  // "", "current", "after_failure", "stopped"

// The counts of a whole run, image by image, computed once by the device queue.
struct QueueSummary {
    int devices = 0;
    int counts[6] = {};  // by ImageResult
    int deviceCounts[6] = {};  // devices by their one result (deviceResult())
    int refused = 0;          // images refused before anything was sent (among the failures)
    int current = 0;          // images skipped because the device had them (among the skips)
    bool anyRefused() const { return refused > 0; }
    int of(ImageResult r) const { return counts[int(r)]; }
    int devicesWith(ImageResult r) const { return deviceCounts[int(r)]; }
};

struct RunEvent {
    enum class Kind {
        ImageStarted,  // an image begins on a device
        Stage,         // the run moved on: text is where it stands ("block 3 of 64")
        Progress,      // the device took more: a preparation step, a block, or (network)
                       // its own count; bytes of size of the image it has
        Waiting,       // the device has not answered; attempt of attempts comes next
        Countdown,     // the device restarts: seconds left
        Status,        // a status text of the protocol, text and show
        Ok,            // the protocol's success text
        Error,         // the protocol's fixed text, and the cause
        Version,       // the version the device reported: text ("V1.04.07") and numbers
        Interrupted,   // stopped on request while at `text` (a stage)
        ImageDone,     // the image's result (and, when skipped, why)
        Warning,       // something the user should know that changes no result: text, cause
        DeviceDone,    // the device's last event: its result (deviceResult()), and the first
                       // image that did not succeed (file, cause, refused), if any
        RunDone,       // the run's last event, once every device has ended: summary, and
                       // every device's DeviceDone in deviceEnds (by its place)
    };

    Kind kind = Kind::Stage;
    int device = -1;          // the device's place in the queue
    QString deviceName;       // the port as given, or the address
    QString unit;             // the unit's id (unitidentity.h), on every event of the device
    QString unitKind;         // "unit_id", "adapter", "port" or "address"
    int image = -1;           // the image's place in the device's list
    int imageCount = 0;
    QString file;             // the image's path as given, or its staged copy from a bundle
    QString bundle;           // the release bundle's path as given, for an image from one

    QString text;             // Stage, Status, Ok, Error (fixed text), Version, Interrupted
    const char *literal = nullptr;  // Status, Ok, Error: the protocol's own text, as it was given
    bool show = true;         // Status
    int prepStep = 0;         // Progress: preparation step prepStep (from 1) of prepSteps taken
    int prepSteps = 0;
    quint32 block = 0;        // Progress: block (from 1) of blockCount confirmed; 0: none
    quint32 blockCount = 0;
    qint64 deviceCount = -1;  // Progress (network): the device's own count, as it said it; -1: none
    bool loadEnded = false;   // Progress (network): the whole image is on the device
    qint64 bytes = 0;         // Progress: image bytes the device has; ImageStarted: -
    qint64 size = 0;          // Progress, ImageStarted: the image's size
    int attempt = 0;          // Waiting
    int attempts = 0;
    int secondsLeft = 0;      // Countdown
    Cause cause;              // Error, Waiting, Interrupted, and ImageDone when not success
    ImageResult result = ImageResult::Success;  // ImageDone, DeviceDone
    SkipReason reason = SkipReason::None;        // ImageDone when skipped
    bool refused = false;     // ImageDone: refused before anything was sent
    bool dryRun = false;      // ImageDone: of a dry run, which loads and records nothing
    bool deviceUntouched = false;  // Interrupted: nothing reached the device
    bool afterLoad = false;        // Interrupted: every block had been confirmed
    QString part;             // ImageStarted: the part's name ("MCU_MAIN")
    LinkKind link = LinkKind::Serial;
    QString expectedVersion;  // ImageStarted, ImageDone: what the device should report after
    QString versionBefore;    // ImageDone: asked before the load, where it was
    QString deviceVersion;    // ImageDone: the main microcontroller's version the device
                              // reported right before this image, whatever its part
    QString versionAfter;     // ImageDone: read back after the load, where it was; DeviceDone:
                              // the version the device reported last
    qint64 elapsedMs = 0;     // ImageDone: the image's time on the device; DeviceDone: the device's
    qint64 blocksSent = 0;    // ImageDone: frames of image data the device took
    QString sha256;           // ImageStarted, ImageDone: the image's SHA-256 (hex), where known
    QString release;          // ImageStarted, ImageDone: the release bundle the image came from
    QString recording;        // ImageStarted (set by a hook), ImageDone: the session recording
    int imagesLoaded = 0;     // DeviceDone: the device's images that loaded (success)
    QueueSummary summary;     // RunDone: the counts of the whole run
    std::vector<RunEvent> deviceEnds;  // RunDone: each device's DeviceDone
};

// The windows' progress bar scale, 0 .. image size + 2048: the first 2048 steps stand for
// a serial upgrade's preparation, image size + 2048 marks the end. The single window's bar,
// the many-devices window's rows and the JSON lines' `value` and `total` show a progress
// event on it; nothing below the front ends knows it.
constexpr int preparationProgress = 2048;
struct BarPosition {
    qint64 value = 0;
    qint64 total = 0;
};
BarPosition barPosition(const RunEvent &progress);

// The cause of a waiting event as one line: "no reply to the preparation command, attempt
// 3 of 10".
QString waitingText(const RunEvent &e);

}  // namespace morvex

Q_DECLARE_METATYPE(morvex::RunEvent)
