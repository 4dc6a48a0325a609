/*
 * Reads the argument list into StationOptions in one pass, then checks what only the finished set
 * can show, such as a missing release or a repeated slot. planFromOptions afterwards copies the
 * slots and rules into a StationPlan without checking them again, so it relies on a read that
 * returned true. A refusal fills in the error and returns at once, leaving the options read so far
 * in the struct. Nothing is reset at the start: defaults come from the struct, and list options
 * append to what it already holds.
 */
#include "stationoptions.h"

#include "filenames.h"
#include "historystore.h"

#include <QSysInfo>

namespace morvex::station {

namespace {

const QStringList flagOptions{QStringLiteral("--json"), QStringLiteral("--allow-repeat"),
                              QStringLiteral("--allow-unsigned")};
// Each name here consumes the next argument. A new option needs an entry in one of these lists and
// a branch in readStationOptions; with the entry alone it would be accepted and ignored.
const QStringList valueOptions{QStringLiteral("--slot"),       QStringLiteral("--ids"),
                               QStringLiteral("--start-on"),   QStringLiteral("--stop-after"),
                               QStringLiteral("--lock-after"), QStringLiteral("--on-unit-timeout"),
                               QStringLiteral("--baud"),       QStringLiteral("--operator"),
                               QStringLiteral("--report"),     QStringLiteral("--metrics"),
                               QStringLiteral("--on-unit"),    QStringLiteral("--history"),
                               QStringLiteral("--trust-key")};
// The window's ids come from its scan field, and it writes no JSON lines.
const QStringList commandLineOnly{QStringLiteral("--ids"), QStringLiteral("--json")};

}  // namespace

bool readStationOptions(const QStringList &args, OptionsFor who, StationOptions *a, QString *error)
{
    // Writes the result only after the whole text has parsed and reached the minimum, so a refused
    // value such as 12x leaves the earlier number in place.
    const auto number = [&](const QString &option, const QString &text, int least, int *out) {
        bool ok = false;
        const int n = text.toInt(&ok);
        if (!ok || n < least) {
            *error = QStringLiteral("%1 takes a number from %2").arg(option).arg(least);
            return false;
        }
        *out = n;
        return true;
    };
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // A single dash does not make an option: "-" on its own is taken as a file.
        if (!arg.startsWith(QLatin1String("--"))) {
            a->files << arg;
            continue;
        }
        if ((!flagOptions.contains(arg) && !valueOptions.contains(arg))
            || (who == OptionsFor::Window && commandLineOnly.contains(arg))) {
            *error = QStringLiteral("unknown option %1").arg(arg);
            return false;
        }
        const bool takesValue = valueOptions.contains(arg);
        if (takesValue && i + 1 >= args.size()) {
            *error = QStringLiteral("%1 needs a value").arg(arg);
            return false;
        }
        // Stepping i here keeps the value from being read as the next argument. It is taken as it
        // stands, even with leading dashes: "--report --json" names the report "--json" and leaves
        // JSON off.
        const QString value = takesValue ? args.at(++i) : QString();
        if (arg == QLatin1String("--slot"))
            a->slotNames << value;
        else if (arg == QLatin1String("--ids"))
            a->ids = value;
        else if (arg == QLatin1String("--start-on")) {
            if (value != QLatin1String("answer") && value != QLatin1String("scan")) {
                *error = QStringLiteral("--start-on takes answer or scan");
                return false;
            }
            a->startOnScan = value == QLatin1String("scan");
        } else if (arg == QLatin1String("--stop-after")) {
            if (!number(arg, value, 1, &a->stopAfter))
                return false;
        } else if (arg == QLatin1String("--lock-after")) {
            // Zero is accepted here, whereas --stop-after starts at 1, so its default of 0 cannot
            // be typed.
            if (!number(arg, value, 0, &a->lockAfter))
                return false;
        } else if (arg == QLatin1String("--on-unit-timeout")) {
            int seconds = 0;
            if (!number(arg, value, 1, &seconds))
                return false;
            a->onUnitTimeoutMs = seconds * 1000;
        } else if (arg == QLatin1String("--baud")) {
            if (!number(arg, value, 1, &a->baud))
                return false;
        } else if (arg == QLatin1String("--operator"))
            a->operatorName = value;
        else if (arg == QLatin1String("--report"))
            a->report = value;
        else if (arg == QLatin1String("--metrics"))
            a->metrics = value;
        else if (arg == QLatin1String("--on-unit"))
            a->onUnit = value;
        else if (arg == QLatin1String("--history"))
            a->history = value;
        else if (arg == QLatin1String("--trust-key"))
            a->trustKeys << value;
        else if (arg == QLatin1String("--json"))
            a->json = true;
        else if (arg == QLatin1String("--allow-repeat"))
            a->allowRepeat = true;
        else if (arg == QLatin1String("--allow-unsigned"))
            a->allowUnsigned = true;
    }
    // The window's form gives the slots and the release when the command line does not.
    if (who == OptionsFor::CommandLine) {
        if (a->files.isEmpty()) {
            *error = QStringLiteral("give the release: a bundle or the images");
            return false;
        }
        if (a->slotNames.isEmpty()) {
            *error = QStringLiteral("give the slots: --slot PORT|ADDRESS, once for each");
            return false;
        }
        if (a->startOnScan && a->ids.isEmpty()) {
            *error = QStringLiteral("--start-on scan needs the ids: --ids FILE|-");
            return false;
        }
    }
    // indexOf finds the first match, so a later copy gives a smaller index: in A, B, A the check
    // at i = 2 finds 0 and refuses. An empty list passes, which the window relies on.
    for (int i = 0; i < a->slotNames.size(); ++i)
        if (a->slotNames.indexOf(a->slotNames.at(i)) != i) {
            *error = QStringLiteral("the slot %1 is given twice").arg(a->slotNames.at(i));
            return false;
        }
    return true;
}

// The ids source, report, metrics and trust keys are among the options that do not travel in the
// plan.
StationPlan planFromOptions(const StationOptions &o)
{
    StationPlan plan;
    for (const QString &slot : o.slotNames) {
        DeviceSpec d;
        // Whatever is not a dotted IPv4 address becomes a serial port name, a host name included.
        d.link = isDottedIPv4(slot) ? LinkKind::Network : LinkKind::Serial;
        d.name = slot;
        d.baudRate = o.baud;
        plan.slotList << d;
    }
    plan.idsGiven = !o.ids.isEmpty();
    plan.startOnScan = o.startOnScan;
    plan.stopAfter = o.stopAfter;
    plan.lockAfter = o.lockAfter;
    plan.allowRepeat = o.allowRepeat;
    plan.host = QSysInfo::machineHostName();
    plan.historyPath = o.history.isEmpty() ? HistoryStore::defaultPath() : o.history;
    return plan;
}

}  // namespace morvex::station
