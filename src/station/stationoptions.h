#pragma once
// The station's options, read once for both front ends: morvex-cli station and the
// station window (morvex --station). Each refusal is one line, as the command line prints
// it after "morvex-cli station: ".

#include "station.h"

#include <QStringList>

namespace morvex::station {

struct StationOptions {
    QStringList files;          // the release: a bundle or the images
    QStringList slotNames;      // ports or addresses, slot 1 first
    QString ids;                // FILE or "-"; empty: ids are made up (command line)
    bool startOnScan = false;
    int stopAfter = 0;
    int lockAfter = 3;
    QString operatorName;       // empty: the login name
    bool json = false;
    QString report;
    QString metrics;
    QString onUnit;
    int onUnitTimeoutMs = 30000;
    QString history;            // empty: the user's history
    bool allowRepeat = false;
    int baud = 115200;
    QStringList trustKeys;
    bool allowUnsigned = false;
};

// Who reads the options. The window takes its ids from its scan field (no --ids, no
// --json) and its form may give the slots and the release later.
enum class OptionsFor { CommandLine, Window };

// false with the reason.
bool readStationOptions(const QStringList &args, OptionsFor who, StationOptions *options, QString *error);

// The plan's slots (a dotted IPv4 address is a network slot) and rules from the options;
// the release is set later (prepareRelease).
StationPlan planFromOptions(const StationOptions &options);

}  // namespace morvex::station
