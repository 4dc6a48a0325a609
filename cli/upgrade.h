#pragma once
// The upgrade command: the devices named (or found), the images in order, a device queue
// (devicequeue.h) that runs them, and a presenter that shows its events.

#include "cliargs.h"

#include <QJsonObject>

namespace cli {

class Presenter;
class StopSignals;

// Runs the upgrade the options ask for and returns the exit status: 0 every image on
// every device succeeded, 1 any failed, 3 none failed but some ended unconfirmed, 128 +
// the signal's number when a stop signal interrupted it, 2 when refused before sending.
int runUpgrades(const Options &o, Presenter &presenter, StopSignals &stopSignals);

// The header of a session recording: the command, the device's link and the image.
QJsonObject recordingHeader(const Options &o, const Target &device, const QString &file, const QString &command);

}  // namespace cli
