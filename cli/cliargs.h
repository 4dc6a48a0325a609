#pragma once
// The command line's grammar. Parsing is pure: it reads arguments and the file system,
// sends nothing and runs nothing, so every refusal happens before the device is touched.

#include <QString>
#include <QStringList>

namespace cli {

enum class Command { Help, ShowVersion, Upgrade, Version, Discover, Ports, Account };

struct Options {
    Command command = Command::Help;
    QString file;            // upgrade: the image
    QString port;            // serial link: a listed name or a device path
    QString ip;              // network link: a dotted IPv4 address
    int baudRate = 115200;
    int frameMode = 2;       // 1 = 13-byte frames, 2 = 18-byte frames
    bool json = false;
    bool trace = false;
    QString recordFile;      // upgrade, version: the session recording; empty: none
    int waitMs = 2000;       // discover
    QString shareUser;       // empty: the user's setting
    QString sharePasswordFile;
    QString accountAction;   // account: "set" or "show"
    QString accountUser;     // account set --user; empty: keep the saved user
    QString passwordFile;    // account set --password-file; "-" for standard input
    int linkMode() const { return ip.isEmpty() ? 1 : 2; }
};

struct ParseResult {
    Options options;
    QString error;  // non-empty: a usage error, reported in one line with exit status 2
};

ParseResult parse(const QStringList &arguments);  // arguments without the program name

// Whether the arguments ask for JSON output, looked at before parsing so that even a
// usage error is reported as a JSON object.
bool wantsJson(const QStringList &arguments);

extern const char usageText[];
extern const char versionText[];  // "morvex-cli 1.0.15"

}  // namespace cli
