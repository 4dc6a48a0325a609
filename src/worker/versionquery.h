#pragma once
// Asking a device for its firmware version: the connect button, `morvex-cli version`, and
// the device queue before and after a load. Over the serial port or TCP port 8000; the
// three-number form first, then the two-number form.

#include "cause.h"
#include "imagerun.h"

#include <QString>

namespace morvex {

class Link;
class SessionRecorder;
class StopRequest;

struct VersionAnswer {
    bool opened = false;          // the line or connection could be opened
    const char *openError = nullptr;  // when not: the fixed text ("open serial error", "connect failed")
    Cause cause;                  // why it could not be opened, or why no version came
    QString text;                 // "V1.04.07"; empty when the device gave none
};

// `connectMs`: the longest a TCP connection may take (0: the time table's connectMs).
VersionAnswer askVersion(const DeviceSpec &device, SessionRecorder *recorder = nullptr,
                         const StopRequest *stop = nullptr, int connectMs = 0);
// The same on a line the caller opened and keeps open.
VersionAnswer askVersionOn(Link &link, FrameSize frame);

}  // namespace morvex
