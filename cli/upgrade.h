#pragma once
// The upgrade command: the devices named (or found), the images in order, a device queue
// (devicequeue.h) that runs them, and a presenter that shows its events.

#include "cliargs.h"

#include "bundle.h"

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>

namespace cli {

class Presenter;
class StopSignals;

// What an upgrade takes from files and the environment, read before its first line, so
// that a command line that cannot be run is one usage error and nothing else.
struct UpgradeSetup {
    morvex::bundle::TrustStore trust;  // the installed keys and those of --trust-key
    QStringList trustWarnings;         // keys passed over
    bool passwordRead = false;
    QByteArray password;               // of --share-password-file
    bool unitIdsRead = false;          // the devices are known before the start (no --discover)
    QStringList unitIds;               // then their unit ids, by their place among --port/--ip
};

// Reads the keys of --trust-key, looks at the --record path, reads the share password
// file (a pipe is waited for until a stop signal comes) and, when no device is still to be
// found, the unit ids. False with the usage error.
bool prepareUpgrade(const Options &o, UpgradeSetup *setup, QString *error);

// Whether --record names something a recording can be written to: a regular file or a
// folder, or a new name in a folder that exists (a new folder for several sessions).
bool recordPathUsable(const QString &path, QString *error);

// Runs the upgrade the options ask for and returns the exit status: 0 every image on
// every device succeeded, 1 any failed, 3 none failed but some ended unconfirmed, 128 +
// the signal's number when a stop signal interrupted it, 2 when refused before sending.
int runUpgrades(const Options &o, const UpgradeSetup &setup, Presenter &presenter, StopSignals &stopSignals);

// The header of a session recording: the command, the device's link and the image.
QJsonObject recordingHeader(const Options &o, const Target &device, const QString &file, const QString &command);

}  // namespace cli
