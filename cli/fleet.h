#pragma once
// The upgrade command: every image, in order, on every device named (or found), each
// device on a worker of its own and at most --jobs of them at once. One device and one
// image is the plain upgrade of old, with the same output.

#include "cliargs.h"

namespace cli {

class Reporter;
class StopSignals;

// Runs the upgrade the options ask for and returns the exit status: 0 every image on
// every device succeeded, 1 any failed, 3 none failed but some ended unconfirmed, 128 +
// the signal's number when a stop signal interrupted it, 2 when refused before sending.
int runUpgrades(const Options &o, Reporter &reporter, StopSignals &stopSignals);

}  // namespace cli

#include <QJsonObject>

namespace cli {
// The header of a session recording: the command, the device's link and the image.
QJsonObject recordingHeader(const Options &o, const Target &device, const QString &file, const QString &command);
}  // namespace cli
