#pragma once
// The command line's grammar. Parsing is pure: it reads arguments and the file system,
// sends nothing and runs nothing, so every refusal happens before the device is touched.

#include "bundlecmd.h"
#include "parts.h"

#include <QDateTime>
#include <QString>
#include <QList>
#include <QStringList>

namespace cli {

enum class Command { Help, ShowVersion, Upgrade, Version, Discover, Ports, Account, History, Inventory, Bundle };

// One device of an upgrade, as the user named it.
struct Target {
    QString name;            // the port (as given) or the dotted address
    bool network = false;
    bool operator==(const Target &o) const { return name == o.name && network == o.network; }
};

struct Options {
    Command command = Command::Help;
    QString file;            // upgrade: the first image
    QString port;            // serial link: a listed name or a device path (the first one)
    QString ip;              // network link: a dotted IPv4 address (the first one)
    QStringList files;       // upgrade: every image, in the order given
    QList<Target> targets;   // upgrade: every --port and --ip, in the order given
    bool discover = false;   // upgrade: add every device that answers the search
    int jobs = 0;            // upgrade: devices at once; 0: all
    int baudRate = 115200;
    morvex::FrameSize frame = morvex::FrameSize::Long18;  // --frame 13 or 18
    bool json = false;
    bool trace = false;
    QString recordFile;      // upgrade, version: the session recording (a folder for
                             // several devices or images); empty: none
    int waitMs = 2000;       // discover, upgrade --discover
    QString shareUser;       // empty: the user's setting
    QString sharePasswordFile;
    QString accountAction;   // account: "set" or "show"
    QString accountUser;     // account set --user; empty: keep the saved user
    QString passwordFile;    // account set --password-file; "-" for standard input
    QString historyFile;     // --history FILE; empty: the default place
    QString historyDevice;   // history --device, --part, --since, --result, --limit: which
    QString historyPart;     // attempts to show (empty, invalid or 0: all)
    QDateTime historySince;
    QString historyResult;   // a stored result ("pending" for "did not finish")
    int historyLimit = 0;
    QString historyUnit;     // history --unit: an operator's unit id, on any device
    bool inventoryByUnit = false;  // inventory --by unit (else by device)
    bool csv = false;        // history, inventory --csv
    bool ifChanged = false;  // upgrade: skip images the device already has
    bool noDowngrade = false;// upgrade: refuse images older than the device's firmware
    bool noHistory = false;  // upgrade: write no history
    QString expectVersion;   // upgrade: "1.4.7"; empty: from the file names
    bool dryRun = false;     // upgrade: checks and version requests only
    QStringList units;       // upgrade --unit: "ID" (one device) or "DEVICE=ID", as given
    QString unitsFile;       // upgrade --units-file: lines "DEVICE ID"; "-" standard input
    QStringList trustKeys;   // upgrade of a bundle: keys trusted besides the installed ones
    bool allowUnsigned = false;
    BundleArgs bundle;       // bundle create | show | verify
    int linkMode() const { return ip.isEmpty() ? 1 : 2; }
    // More than one device or image, or devices still to be found: a fleet run.
    bool fleet() const { return discover || targets.size() > 1 || files.size() > 1; }
};

struct ParseResult {
    Options options;
    QString error;  // non-empty: a usage error, reported in one line with exit status 2
    const char *errorCode = "usage";  // its cause code: "image_problem" for an image that names no part
};

ParseResult parse(const QStringList &arguments);  // arguments without the program name

// Whether the arguments ask for JSON output, looked at before parsing so that even a
// usage error is reported as a JSON object.
bool wantsJson(const QStringList &arguments);

// Whether an upgrade's FILE is a release bundle rather than an image (.mvx, .tar, .tar.gz, .tgz).
bool isBundleName(const QString &path);

extern const char usageText[];
extern const char versionText[];  // "morvex-cli 1.0.15"

}  // namespace cli
