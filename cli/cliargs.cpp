/*
 * Turns the argument list into an Options value, or into an error with a cause code, in two
 * passes. The first walks the arguments once, asks two small tables whether the command accepts an
 * option and whether it takes a value, and stores what it finds. The second checks what can only
 * be judged with everything known: how options combine, whether targets repeat, whether the files
 * exist and fit the links in use. The first problem found ends parsing, and its result carries
 * default options. The help and version texts printed for the user live here too.
 */
#include "cliargs.h"

#include "filenames.h"
#include "firmwareversion.h"
#include "parts.h"
#include "runadmission.h"

#include <QFileInfo>

namespace cli {

#ifndef MORVEX_VERSION
#error "MORVEX_VERSION comes from the project version in CMakeLists.txt"
#endif
// MORVEX_VERSION has to be a quoted string, since it is joined to the literal at compile time. The
// extern declaration in the header gives this const array external linkage; without it other files
// could not link to it.
const char versionText[] = "morvex-cli " MORVEX_VERSION;

// Kept in step by hand with the code below. A new option needs its text here, an entry in
// allowedFor(), one in takesValue() if it has a value, and a branch in parse().
const char usageText[] =
    "Usage:\n"
    "  morvex-cli upgrade FILE... (--port NAME | --ip ADDRESS)... [--discover [--wait MS]] [--jobs N]\n"
    "                     [--baud RATE] [--frame 13|18] [--json] [--trace] [--record FILE|DIR]\n"
    "                     [--share-user NAME] [--share-password-file FILE]\n"
    "                     [--if-changed] [--no-downgrade] [--expect-version A.B.C]\n"
    "                     [--history FILE | --no-history] [--dry-run]\n"
    "                     [--unit ID | --unit DEVICE=ID]... [--units-file FILE]\n"
    "  morvex-cli upgrade BUNDLE.mvx (--port NAME | --ip ADDRESS)... [--trust-key FILE]... [--allow-unsigned]\n"
    "                     [--share-user NAME] [--share-password-file FILE] ...\n"
    "  morvex-cli version (--port NAME [--baud RATE] | --ip ADDRESS) [--frame 13|18] [--json] [--trace]\n"
    "                     [--record FILE]\n"
    "  morvex-cli discover [--wait MS] [--json] [--trace]\n"
    "  morvex-cli ports [--json]\n"
    "  morvex-cli account set [--user NAME] --password-file FILE\n"
    "  morvex-cli account show\n"
    "  morvex-cli history [--device D] [--unit ID] [--part P] [--since DATE] [--result R]\n"
    "                     [--limit N] [--json | --csv] [--history FILE]\n"
    "  morvex-cli inventory [--by unit|device] [--json | --csv] [--history FILE]\n"
    "  morvex-cli bundle create -o FILE --release VERSION [--description TEXT] [--requires-mcu EXPR]\n"
    "                     [--sign KEY.pem] [--json] IMAGE...\n"
    "  morvex-cli bundle show FILE [--trust-key FILE]... [--json]\n"
    "  morvex-cli bundle verify FILE [--trust-key FILE]... [--allow-unsigned] [--json]\n"
    "  morvex-cli help | --help | -h | --version\n"
    "\n"
    "Loads a firmware image into the device, or reads its version, over a serial port or the\n"
    "network. The image's file name says which part it is for (MCU_MAIN_, MCU_SUB_, MCU_IN_,\n"
    "MCU_OUT_, FPGA_, EDID_, SIL_L_, SIL_H_, IP_MODULE_).\n"
    "\n"
    "  --port NAME     serial port: a listed name (ttyUSB0) or a device path (/dev/serial/by-id/...)\n"
    "  --baud RATE     serial line speed, default 115200\n"
    "  --ip ADDRESS    the device's IPv4 address (network link)\n"
    "                  upgrade: --port and --ip may be given several times, mixed; each names\n"
    "                  one device, and every device gets every FILE in the order given (a\n"
    "                  device stops at its first image that does not succeed)\n"
    "  --discover      upgrade: also every device that answers the network search\n"
    "  --if-changed    upgrade: skip an image the device already has (its version, or this\n"
    "                  machine's history for parts that report none)\n"
    "  --no-downgrade  upgrade: refuse an image older than the device's firmware\n"
    "  --expect-version A.B.C  upgrade: the main microcontroller's version after the load\n"
    "                  (default: the file name's V field, MCU_MAIN_V1.4.7.bin)\n"
    "  --no-history    upgrade: write no history of this run\n"
    "  --unit ID, --unit DEVICE=ID  upgrade: the unit's own id (serial number or label, at\n"
    "                  most 64 characters) on a device; ID alone for a single device\n"
    "  --units-file FILE  upgrade: lines \"DEVICE ID\" (- reads standard input). Without a\n"
    "                  unit id --if-changed loads every part that reports no version\n"
    "  --dry-run       upgrade: every check of a real run (images, ports, addresses, the share\n"
    "                  logon, the device's version), and only version requests are sent:\n"
    "                  each image is reported \"would load\" or \"current\"\n"
    "  --jobs N        upgrade: at most N devices at once, default all\n"
    "  --frame 13|18   command frame size, default 18\n"
    "  --json          one JSON object a line for every event\n"
    "  --trace         every frame sent and received, in hex, on standard error (discover:\n"
    "                  every address the search went to)\n"
    "  --record FILE   writes the session with the device (every frame, in order) as JSON lines,\n"
    "                  for morvex-devsim --replay FILE; never the share's account. With several\n"
    "                  devices or images, a folder: one file per device and image\n"
    "  --wait MS       discover, upgrade --discover: how long to collect answers, default 2000\n"
    "  --share-user NAME, --share-password-file FILE\n"
    "                  the device share's account for this run (default: the saved settings)\n"
    "  account set     saves the device share's account (the user is kept unless --user is\n"
    "                  given); the password is the first line of FILE, - for standard input\n"
    "  account show    prints the saved user and the settings file, never the password\n"
    "  history         every load attempt recorded on this machine, newest first; --device,\n"
    "                  --part, --result (success, failure, unconfirmed, interrupted, skipped,\n"
    "                  \"did not finish\") and --since DATE (YYYY-MM-DD, or an ISO 8601 time;\n"
    "                  local time unless it says otherwise) choose, --limit N keeps the newest N;\n"
    "                  --csv for a spreadsheet. --device also takes the end of a path (pts/27)\n"
    "                  and finds a port under its /dev/serial/by-id name; --unit ID: every\n"
    "                  attempt on the unit with that id, on whatever device\n"
    "  inventory       per device and part: the last image loaded successfully, and whether a\n"
    "                  later attempt did not finish or failed; --by unit: per unit id (attempts\n"
    "                  made without one stay under their device); --json or --csv\n"
    "  --history FILE  the history's file, default $MORVEX_HISTORY or\n"
    "                  ~/.local/share/morvex/history.sqlite (under $XDG_DATA_HOME when set)\n"
    "  bundle create   writes a release bundle: manifest.json (each image's size, SHA-256 and\n"
    "                  version), its Ed25519 signature with --sign KEY.pem, then the images in\n"
    "                  loading order; --requires-mcu: the main microcontroller's versions it\n"
    "                  may be loaded over, as \">=1.2.0 <3\"\n"
    "  bundle show     the release, its images and parts, what it requires and who signed it\n"
    "  bundle verify   every check of a bundle without a device: exit 0, or 2 with the cause\n"
    "  --trust-key FILE  a PEM Ed25519 public key trusted besides those in /etc/morvex/keys\n"
    "                  and ~/.config/morvex/keys\n"
    "  --allow-unsigned  accepts an unsigned bundle although trusted keys are installed\n"
    "\n"
    "A password file may be a pipe, as in --share-password-file <(pass show device),\n"
    "or - for standard input.\n"
    "  Every option that takes a value also takes it as --option=value.\n"
    "\n"
    "Results and progress go to standard output, errors to standard error; with --json\n"
    "everything goes to standard output, one object a line.\n"
    "\n"
    "Under an error, standard error names its cause (\"cause: ...\"). SIGINT or SIGTERM stops\n"
    "every upgrade at its next frame and closes the line (a second SIGINT ends at once);\n"
    "SIGPIPE and SIGHUP stop the output only, and the upgrade goes on to its end.\n"
    "\n"
    "Exit status: 0 success (every image on every device), 1 failure (any), 2 refused before\n"
    "sending (usage or image), 3 unconfirmed (the device ended without confirming, or gave\n"
    "no version; none failed), 130 interrupted by SIGINT, 143 by SIGTERM.\n";

namespace {

// Tells parse() whether to consume a value. An option with a value that is left out of this list
// would make "--option=value" an error, and in the form "--option value" the value would be read
// as an argument of its own, for upgrade as one more image file.
bool takesValue(const QString &option)
{
    // Static, so the list is built on the first call and not again for each option.
    static const QStringList withValue = {
        QStringLiteral("--port"), QStringLiteral("--baud"), QStringLiteral("--ip"),
        QStringLiteral("--frame"), QStringLiteral("--wait"), QStringLiteral("--share-user"),
        QStringLiteral("--share-password-file"), QStringLiteral("--user"),
        QStringLiteral("--password-file"), QStringLiteral("--record"), QStringLiteral("--jobs"),
        QStringLiteral("--history"), QStringLiteral("--device"), QStringLiteral("--part"),
        QStringLiteral("--since"), QStringLiteral("--result"), QStringLiteral("--limit"),
        QStringLiteral("--expect-version"), QStringLiteral("--trust-key"), QStringLiteral("--unit"),
        QStringLiteral("--units-file"), QStringLiteral("--by")};
    return withValue.contains(option);
}

// The grammar of options per command; parse() refuses what this turns down before it looks for a
// value. Commands with overlapping sets share them by falling through, so the order of the cases
// matters.
bool allowedFor(Command c, const QString &option)
{
    // Accepted ahead of the switch, so ports, which has no case of its own, still takes --json.
    if (option == QLatin1String("--json"))
        return true;
    switch (c) {
    case Command::Upgrade:
        if (option == QLatin1String("--share-user") || option == QLatin1String("--share-password-file")
            || option == QLatin1String("--discover") || option == QLatin1String("--wait")
            || option == QLatin1String("--jobs") || option == QLatin1String("--if-changed")
            || option == QLatin1String("--no-downgrade") || option == QLatin1String("--expect-version")
            || option == QLatin1String("--history") || option == QLatin1String("--no-history")
            || option == QLatin1String("--dry-run") || option == QLatin1String("--trust-key")
            || option == QLatin1String("--allow-unsigned") || option == QLatin1String("--unit")
            || option == QLatin1String("--units-file"))
            return true;
        // Upgrade takes every option of version as well as those above, so a line option added to
        // the next case reaches both commands.
        Q_FALLTHROUGH();
    case Command::Version:
        return option == QLatin1String("--port") || option == QLatin1String("--baud")
            || option == QLatin1String("--ip") || option == QLatin1String("--frame")
            || option == QLatin1String("--trace") || option == QLatin1String("--record");
    case Command::Discover:
        return option == QLatin1String("--wait") || option == QLatin1String("--trace");
    case Command::Account:
        return option == QLatin1String("--user") || option == QLatin1String("--password-file");
    // These filters are history's own; --history and --csv come from the inventory case below.
    case Command::History:
        if (option == QLatin1String("--device") || option == QLatin1String("--part")
            || option == QLatin1String("--since") || option == QLatin1String("--result")
            || option == QLatin1String("--limit") || option == QLatin1String("--unit"))
            return true;
        Q_FALLTHROUGH();
    case Command::Inventory:
        // History arrives here by fall-through too, so --by has to test the command again;
        // otherwise "history --by unit" would be accepted.
        return option == QLatin1String("--history") || option == QLatin1String("--csv")
            || (c == Command::Inventory && option == QLatin1String("--by"));
    default:
        return false;
    }
}

// Builds a fresh result, so whatever had been parsed is dropped and options.json is false even if
// --json was read; a caller that wants to report the error as JSON has to ask wantsJson(). The
// code is kept as a bare pointer and must outlive the result, which a string literal does.
ParseResult failWith(const QString &error, const char *code = "usage")
{
    ParseResult r;
    r.error = error;
    r.errorCode = code;
    return r;
}

// Only looked at, never opened: a pipe ("<(...)", shown as /dev/fd/N) gives its bytes
// once, and the run reads them.
bool passwordFileUsable(const QString &path)
{
    // Excludes folders instead of requiring a regular file, because a pipe is not a regular file
    // and has to pass.
    const QFileInfo info(path);
    return info.exists() && !info.isDir();
}

// Second pass for the account command: hands the parsed result back unchanged when it is complete,
// or replaces it with an error.
ParseResult checkAccount(const ParseResult &parsed)
{
    const Options &o = parsed.options;
    if (o.accountAction.isEmpty())
        return failWith(QStringLiteral("account takes set or show"));
    // Show only prints, so a user or password file beside it is refused instead of being silently
    // ignored.
    if (o.accountAction == QLatin1String("show")) {
        if (!o.accountUser.isEmpty() || !o.passwordFile.isEmpty())
            return failWith(QStringLiteral("account show takes no options"));
        return parsed;
    }
    if (o.passwordFile.isEmpty())
        return failWith(QStringLiteral("account set needs --password-file FILE (- for standard input)"));
    // "-" is exempt because it stands for standard input and is not looked up as a file name.
    if (o.passwordFile != QLatin1String("-") && !passwordFileUsable(o.passwordFile))
        return failWith(QStringLiteral("no such password file: %1").arg(o.passwordFile));
    return parsed;
}

// history --since: a day (its start, local time) or an ISO 8601 date and time (local
// unless it carries Z or an offset).
QDateTime sinceTime(const QString &value)
{
    // The length test keeps a text with a time part from being cut down to its day: "2024-05-01"
    // is 10 characters and gives the start of that day, while "2024-05-01 13:30" is 16 and goes on
    // to be read with its time.
    const QDate day = QDate::fromString(value, Qt::ISODate);
    if (day.isValid() && value.size() == 10)
        return day.startOfDay();
    QString t = value;
    // Position 10 is the separator after YYYY-MM-DD, so "2024-05-01 13:30" becomes
    // "2024-05-01T13:30". A text that still cannot be read gives an invalid time, which parse()
    // reports as an error.
    if (t.size() > 10 && t.at(10) == QLatin1Char(' '))
        t[10] = QLatin1Char('T');
    return QDateTime::fromString(t, Qt::ISODateWithMs);
}

// history --result: the results an attempt can have; "did not finish" is stored as "pending".
QString storedResult(const QString &value)
{
    // The match is exact, including case: "success" passes and "Success" gives an empty text.
    // Empty means not a result, and parse() must refuse it, since an empty historyResult in the
    // options selects all attempts.
    static const QStringList results = {QStringLiteral("success"), QStringLiteral("failure"),
                                        QStringLiteral("unconfirmed"), QStringLiteral("interrupted"),
                                        QStringLiteral("skipped"), QStringLiteral("pending")};
    if (value == QLatin1String("did not finish"))
        return QStringLiteral("pending");
    return results.contains(value) ? value : QString();
}

}  // namespace

bool isBundleName(const QString &path)
{
    // The rule for what counts as a bundle is kept in one place, morvex::isBundlePath, and only
    // the name is passed to it here.
    return morvex::isBundlePath(path);
}

bool wantsJson(const QStringList &args)
{
    // Matches a whole argument, so "--json=1" does not count; parse() refuses that form because
    // --json takes no value.
    return args.contains(QStringLiteral("--json"));
}

// Works in a fixed order: help and version, the command word, the options one by one, then the
// checks across options. Those checks leave early for commands that are complete, so a new check
// belongs after the return of each command it must not touch.
ParseResult parse(const QStringList &args)
{
    ParseResult result;
    // A reference into result, so everything stored through it is already in place when result is
    // returned.
    Options &o = result.options;
    // Help wins wherever it appears, even after a faulty option or behind "bundle", because
    // nothing has been checked yet. The default command is Help, so the untouched result is the
    // answer. The empty test has to come first: first() must not be called on an empty list.
    if (args.isEmpty() || args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))
        || args.first() == QLatin1String("help"))
        return result;
    // Comes after the help test, so "--version --help" shows the help.
    if (args.contains(QStringLiteral("--version"))) {
        o.command = Command::ShowVersion;
        return result;
    }

    const QString verb = args.first();
    if (verb == QLatin1String("upgrade"))
        o.command = Command::Upgrade;
    else if (verb == QLatin1String("version"))
        o.command = Command::Version;
    else if (verb == QLatin1String("discover"))
        o.command = Command::Discover;
    else if (verb == QLatin1String("ports"))
        o.command = Command::Ports;
    else if (verb == QLatin1String("account"))
        o.command = Command::Account;
    else if (verb == QLatin1String("history"))
        o.command = Command::History;
    else if (verb == QLatin1String("inventory"))
        o.command = Command::Inventory;
    else if (verb == QLatin1String("bundle")) {
        o.command = Command::Bundle;
        // The bundle command has its own parser, which gets the arguments without the word
        // "bundle". An empty text leaves the result without an error; any other is reported with
        // the default code "usage".
        result.error = parseBundleArgs(args.mid(1), &o.bundle);
        // Copied up so that json holds the same answer for bundle as for the other commands.
        o.json = o.bundle.json;
        return result;
    }
    else
        return failWith(QStringLiteral("unknown command: %1").arg(verb));

    // These record that an option was given, which its value cannot show: "--baud 115200" equals
    // the default, yet without --port it must still be refused.
    bool portGiven = false;
    bool ipGiven = false;
    bool baudGiven = false;
    bool waitGiven = false;
    for (int i = 1; i < args.size(); ++i) {
        QString a = args.at(i);
        // --option=value is the same as --option value.
        QString inlineValue;
        bool hasInlineValue = false;
        if (a.startsWith(QLatin1String("--"))) {
            // Only the first "=" separates, so "--unit=ttyUSB0=SN5" becomes --unit with the value
            // "ttyUSB0=SN5", the DEVICE=ID form.
            const int eq = a.indexOf(QLatin1Char('='));
            // The "=" must come after at least one letter of a name: in "--=x" it is at position
            // 2, so the argument stays whole and is refused as unknown.
            if (eq > 2) {
                inlineValue = a.mid(eq + 1);
                hasInlineValue = true;
                a.truncate(eq);
            }
        }
        if (!a.startsWith(QLatin1String("--"))) {
            if (o.command == Command::Upgrade) {
                // file holds the first image only, while files collects them all, the first
                // included.
                if (o.files.isEmpty())
                    o.file = a;
                o.files << a;
                continue;
            }
            // The action has to follow the command directly: "account set --user ann" is read,
            // "account --user ann set" ends in the error below.
            if (o.command == Command::Account && o.accountAction.isEmpty() && i == 1
                && (a == QLatin1String("set") || a == QLatin1String("show"))) {
                o.accountAction = a;
                continue;
            }
            return failWith(QStringLiteral("unexpected argument: %1").arg(a));
        }
        if (!allowedFor(o.command, a))
            return failWith(QStringLiteral("unknown option for %1: %2").arg(verb, a));
        QString value;
        if (takesValue(a)) {
            if (hasInlineValue) {
                value = inlineValue;
            } else {
                // The next argument is taken as it stands, so a lone "-" for standard input works
                // as a value. Advancing i keeps the loop from reading it again as an argument.
                if (i + 1 >= args.size())
                    return failWith(QStringLiteral("%1 needs a value").arg(a));
                value = args.at(++i);
            }
        } else if (hasInlineValue) {
            // Refused instead of dropped, so that "--dry-run=no" cannot turn the dry run on.
            return failWith(QStringLiteral("%1 takes no value").arg(a));
        }
        bool ok = true;
        // Each option accepted by allowedFor() needs a branch in this chain; there is no final
        // else, so one without a branch would be accepted and have no effect.
        if (a == QLatin1String("--port")) {
            // The flag decides and not whether port is empty, so port keeps the first name given
            // even if that was empty; the empty name is then refused through targets.
            if (!portGiven)
                o.port = value;
            portGiven = true;
            o.targets << Target{value, false};
        } else if (a == QLatin1String("--ip")) {
            if (!ipGiven)
                o.ip = value;
            ipGiven = true;
            o.targets << Target{value, true};
        } else if (a == QLatin1String("--discover")) {
            o.discover = true;
        } else if (a == QLatin1String("--jobs")) {
            // Text such as "4x" or a number too large for an int clears ok. Zero is refused here
            // because 0 in the options means no limit, which is asked for by leaving --jobs out.
            o.jobs = value.toInt(&ok, 10);
            if (!ok || o.jobs <= 0)
                return failWith(QStringLiteral("--jobs takes a positive number: %1").arg(value));
        } else if (a == QLatin1String("--baud")) {
            o.baudRate = value.toInt(&ok, 10);
            baudGiven = true;
            if (!ok || o.baudRate <= 0)
                return failWith(QStringLiteral("--baud takes a positive number: %1").arg(value));
        } else if (a == QLatin1String("--frame")) {
            if (value == QLatin1String("13"))
                o.frame = morvex::FrameSize::Short13;
            else if (value == QLatin1String("18"))
                o.frame = morvex::FrameSize::Long18;
            else
                return failWith(QStringLiteral("--frame takes 13 or 18: %1").arg(value));
        } else if (a == QLatin1String("--wait")) {
            o.waitMs = value.toInt(&ok, 10);
            waitGiven = true;
            // Zero is allowed here, unlike for --jobs, --baud and --limit.
            if (!ok || o.waitMs < 0)
                return failWith(QStringLiteral("--wait takes milliseconds: %1").arg(value));
        } else if (a == QLatin1String("--share-user")) {
            o.shareUser = value;
        } else if (a == QLatin1String("--share-password-file")) {
            o.sharePasswordFile = value;
        } else if (a == QLatin1String("--user")) {
            o.accountUser = value;
            // An empty accountUser means that the saved user is kept, so an empty name typed by
            // the user must not pass for that.
            if (value.isEmpty())
                return failWith(QStringLiteral("--user needs a name"));
        } else if (a == QLatin1String("--password-file")) {
            o.passwordFile = value;
        } else if (a == QLatin1String("--record")) {
            if (value.isEmpty())
                return failWith(QStringLiteral("--record needs a file"));
            o.recordFile = value;
        } else if (a == QLatin1String("--dry-run")) {
            o.dryRun = true;
        } else if (a == QLatin1String("--trust-key")) {
            o.trustKeys << value;
        } else if (a == QLatin1String("--unit") && o.command == Command::History) {
            if (value.isEmpty())
                return failWith(QStringLiteral("--unit needs a unit id"));
            o.historyUnit = value;
        } else if (a == QLatin1String("--unit")) {
            o.units << value;
        } else if (a == QLatin1String("--by")) {
            if (value != QLatin1String("unit") && value != QLatin1String("device"))
                return failWith(QStringLiteral("--by takes unit or device: %1").arg(value));
            o.inventoryByUnit = value == QLatin1String("unit");
        } else if (a == QLatin1String("--units-file")) {
            if (value.isEmpty())
                return failWith(QStringLiteral("--units-file needs a file, or - for standard input"));
            o.unitsFile = value;
        } else if (a == QLatin1String("--allow-unsigned")) {
            o.allowUnsigned = true;
        } else if (a == QLatin1String("--if-changed")) {
            o.ifChanged = true;
        } else if (a == QLatin1String("--no-downgrade")) {
            o.noDowngrade = true;
        } else if (a == QLatin1String("--no-history")) {
            o.noHistory = true;
        } else if (a == QLatin1String("--expect-version")) {
            if (!morvex::FirmwareVersion::parse(value))
                return failWith(QStringLiteral("--expect-version takes a version such as 1.4.7: %1").arg(value));
            // Stores the parsed version's own text, not the user's spelling, so later code gets
            // one form.
            o.expectVersion = morvex::FirmwareVersion::parse(value)->text();
        } else if (a == QLatin1String("--history")) {
            // An empty historyFile stands for the default place, so "--history=" is refused
            // instead of quietly choosing it.
            if (value.isEmpty())
                return failWith(QStringLiteral("--history needs a file"));
            o.historyFile = value;
        } else if (a == QLatin1String("--device")) {
            o.historyDevice = value;
        } else if (a == QLatin1String("--part")) {
            o.historyPart = value;
        } else if (a == QLatin1String("--since")) {
            o.historySince = sinceTime(value);
            if (!o.historySince.isValid())
                return failWith(QStringLiteral("--since takes a date (YYYY-MM-DD) or an ISO 8601 time: %1").arg(value));
        } else if (a == QLatin1String("--result")) {
            o.historyResult = storedResult(value);
            if (o.historyResult.isEmpty())
                return failWith(QStringLiteral("--result takes success, failure, unconfirmed, interrupted, skipped"
                                               " or \"did not finish\": %1").arg(value));
        } else if (a == QLatin1String("--limit")) {
            o.historyLimit = value.toInt(&ok, 10);
            // In the options 0 means every attempt, so "--limit 0" is refused and would otherwise
            // show all.
            if (!ok || o.historyLimit <= 0)
                return failWith(QStringLiteral("--limit takes a positive number: %1").arg(value));
        } else if (a == QLatin1String("--csv")) {
            o.csv = true;
        } else if (a == QLatin1String("--json")) {
            o.json = true;
        } else if (a == QLatin1String("--trace")) {
            o.trace = true;
        }
    }

    if (o.command == Command::Account)
        return checkAccount(result);
    // Has to precede the next return, since history and inventory, the commands that accept --csv,
    // leave there.
    if (o.json && o.csv)
        return failWith(QStringLiteral("give one of --json and --csv"));
    if (o.command != Command::Upgrade && o.command != Command::Version)
        return result;

    if (o.command == Command::Version) {
        // Equal flags mean both links or neither. The count catches what they miss: "--port A
        // --port B" sets only portGiven but gives two targets.
        if (portGiven == ipGiven || o.targets.size() != 1)
            return failWith(QStringLiteral("give exactly one of --port NAME and --ip ADDRESS"));
    } else if (o.targets.isEmpty() && !o.discover) {
        // With --discover the list may be empty, because the devices are still to be found.
        return failWith(QStringLiteral("give the devices: --port NAME, --ip ADDRESS or --discover"));
    }
    for (int i = 0; i < o.targets.size(); ++i) {
        const Target &t = o.targets.at(i);
        if (!t.network && t.name.isEmpty())
            return failWith(QStringLiteral("--port needs a name"));
        if (t.network && !morvex::isDottedIPv4(t.name))
            return failWith(QStringLiteral("not a dotted IPv4 address: %1").arg(t.name));
        // indexOf() gives the first equal target, so a repeat shows as a smaller index: for A, B,
        // A the third is found at 0, not 2. Names are compared as typed, together with their link.
        if (o.targets.indexOf(t) != i)
            return failWith(QStringLiteral("the device %1 is given twice").arg(t.name));
    }
    if (baudGiven && !portGiven)
        return failWith(QStringLiteral("--baud goes with --port"));
    // The discover command also takes --wait but has returned above, so this concerns upgrade
    // alone.
    if (waitGiven && !o.discover)
        return failWith(QStringLiteral("--wait goes with --discover"));
    if (o.command == Command::Version)
        return result;

    const bool serialUsed = portGiven;
    // Searching counts as using the network even when no --ip is given, so the share's password
    // file and the images are checked for that link too.
    const bool networkUsed = ipGiven || o.discover;
    // "-" is standard input, read once when the run is set up.
    if (!o.sharePasswordFile.isEmpty() && networkUsed && o.sharePasswordFile != QLatin1String("-")
        && !passwordFileUsable(o.sharePasswordFile))
        return failWith(QStringLiteral("no such password file: %1").arg(o.sharePasswordFile));
    // Standard input can be read to its end only once, so the password and the unit ids cannot
    // both come from it.
    if (o.sharePasswordFile == QLatin1String("-") && o.unitsFile == QLatin1String("-"))
        return failWith(QStringLiteral("--share-password-file - and --units-file - cannot both read standard input"));
    if (o.files.isEmpty())
        return failWith(QStringLiteral("upgrade needs an image file"));
    QList<morvex::LinkKind> links;
    if (serialUsed)
        links << morvex::LinkKind::Serial;
    if (networkUsed)
        links << morvex::LinkKind::Network;
    for (const QString &file : qAsConst(o.files)) {
        // What the command line refuses of an image: one that is not there, a folder, a
        // name without a part; the rest is the run's to find and report for each device.
        for (const morvex::LinkKind link : links.isEmpty() ? QList<morvex::LinkKind>{morvex::LinkKind::Serial} : links) {
            // The same file is checked once for each link in use, because whether its part can be
            // loaded depends on the link. With --port and --ip together, it has to name a part
            // that suits both.
            const morvex::ImageAdmission image = morvex::admitImage(file, link);
            // Comes before the bundle test, so a bundle that does not exist is refused here as
            // well.
            if (image.refusal == morvex::ImageRefusal::Missing || image.refusal == morvex::ImageRefusal::Directory)
                return failWith(image.reason);
            // A release bundle names its images inside; they are checked when it is read.
            if (isBundleName(file))
                break;
            // Carries its own cause code, so a caller can tell an unsuitable image from a mistake
            // in the options.
            if (links.contains(link) && !image.part)
                return failWith(QStringLiteral("%1 names no part that can be loaded over the %2 link")
                                    .arg(image.name, QLatin1String(morvex::linkName(link))),
                                "image_problem");
        }
        // Tested for each file, so the bundle is found in any position: "a.bin b.mvx" is refused
        // as well as "b.mvx a.bin".
        if (isBundleName(file) && o.files.size() > 1)
            return failWith(QStringLiteral("a release bundle stands alone: %1").arg(file));
    }
    // --expect-version is checked against the version read back after the load: an image
    // list whose parts read none back would end as if the version had been confirmed.
    // (A bundle's images are looked at when it is read.)
    if (!o.expectVersion.isEmpty() && !isBundleName(o.files.first())) {
        QStringList names;
        for (const QString &file : qAsConst(o.files))
            names << QFileInfo(file).fileName();
        bool readsBack = false;
        const QStringList without = morvex::partsWithoutVersion(names, links, &readsBack);
        // One image whose part reports its version is enough to pass, even if others in the list
        // report none. The names collected in without serve only the message.
        if (!readsBack)
            return failWith(QStringLiteral("--expect-version: the %1 reads no version back after a load, so none "
                                           "can be checked; only the main microcontroller (MCU_MAIN_) does")
                                .arg(without.join(QLatin1String(", "))));
    }
    return result;
}

}  // namespace cli
