// The --units text: items separated by commas, each KEY[=VALUE], for every unit or, headed
// uK@, for the K-th unit of every line alone.

#include "units.h"
#include "devsim.h"

#include <QRegularExpression>
#include <QStringList>

namespace devsim {

bool parseVersionText(const QString &text, VersionNumbers *version)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() < 2 || parts.size() > 3)
        return false;
    VersionNumbers v{0, 0, 0};
    for (int i = 0; i < parts.size(); ++i) {
        bool ok = false;
        v[size_t(i)] = parts.at(i).toInt(&ok);
        // An empty part, as in "1..3", fails in toInt. The range takes a byte written either as
        // signed or as unsigned.
        if (!ok || v[size_t(i)] < -128 || v[size_t(i)] > 255)
            return false;
    }
    *version = v;
    return true;
}

QString versionText(const VersionNumbers &v)
{
    return QStringLiteral("%1.%2.%3").arg(v[0]).arg(v[1]).arg(v[2]);
}

QString UnitStatus::id() const
{
    return QStringLiteral("S%1U%2").arg(slot).arg(unit);
}

QString UnitStatus::line() const
{
    // Indexed by the State enum's value, so the order must match its declaration and a new state
    // needs its name here.
    static const char *const states[] = {"present", "removed", "stopped", "empty"};
    return QStringLiteral("unit %1 slot=%2 unit=%3 state=%4 loaded=%5 loads=%6 version=%7 blank=%8")
        .arg(id())
        .arg(slot)
        .arg(unit)
        .arg(QLatin1String(states[int(state)]))
        .arg(QLatin1String(loads > 0 ? "yes" : "no"))
        .arg(loads)
        .arg(versionText(version))
        .arg(QLatin1String(blank ? "yes" : "no"));
}

void UnitSettings::overlay(const UnitSettings &o)
{
    // These tests ask whether a value is set, not whether it is nonzero: an absentMs of 0 or a
    // blank of false still replaces what was there.
    if (o.presentMs)
        presentMs = o.presentMs;
    if (o.absentMs)
        absentMs = o.absentMs;
    if (o.loads)
        loads = o.loads;
    if (o.blank)
        blank = o.blank;
    if (o.version)
        version = o.version;
    if (o.afterLoad)
        afterLoad = o.afterLoad;
    if (o.loadFault)
        loadFault = o.loadFault;
    faults += o.faults;
}

// Built in layers, later ones winning: defaults, then the settings for every unit, then those for
// this one. With "absent=2s,u2@absent=500ms" unit 1 gets 2000 and unit 2 gets 500, whichever item
// is written first.
UnitSettings UnitPlan::settingsOf(int unit) const
{
    UnitSettings s;
    s.presentMs = -1;
    s.absentMs = 1000;
    s.loads = 1;
    s.blank = false;
    s.overlay(every);
    // value() returns unset settings for a unit that has no entry, and adds none to the map.
    s.overlay(one.value(unit));
    return s;
}

// The defaults and keys told here are coded separately in settingsOf() and parseUnits(); a change
// there must be repeated in this text.
QString unitsSpecHelp()
{
    return QStringLiteral(
        "Units (--units SPEC): each line (pseudo-terminal) is a slot of a fixture where unit\n"
        "after unit is put in place and taken away. SPEC is KEY[=VALUE] items separated by\n"
        "commas; an item headed uK@ is for the K-th unit of every line alone:\n"
        "  present=DURATION|until-loaded  how long a unit stays (default until-loaded: it\n"
        "                     leaves right after the first version request that follows its\n"
        "                     last load, or a load it gave up, answered or not)\n"
        "  absent=DURATION    the gap before the next unit comes (default 1s)\n"
        "  loads=N            complete loads before an until-loaded unit leaves (default 1);\n"
        "                     one loaded fewer times leaves at the third version request in\n"
        "                     a row after a load (its run ended between images)\n"
        "  version=A.B.C      the version a unit reports (default --firmware-version)\n"
        "  after=A.B.C        the version it reports after a main-microcontroller load\n"
        "                     (default --version-after-load)\n"
        "  blank              no answer to a version request until a main-microcontroller\n"
        "                     load\n"
        "  count=N            N units on each line, then it stays empty (default no end)\n"
        "  uK@FAULT           a fault (as --fault) for unit K alone: u2@block:status=2\n"
        "DURATION is a number with ms or s: 500ms, 4s, 1.5s. Example:\n"
        "  --count 2 --units present=until-loaded,absent=1s,version=1.2.3,u2@blank\n"
        "Each unit's coming and going is printed on standard output:\n"
        "  unit S1U2 slot=1 unit=2 state=present loaded=no loads=0 version=1.2.3 blank=no\n"
        "  unit S1U2 slot=1 unit=2 state=removed loaded=yes loads=1 version=2.3.0 blank=no\n"
        "(S1U2: slot 1, unit 2; state=stopped for a unit in place when the simulator ends);\n"
        "the frame log heads each frame with the unit that got it (\"unit S1U2\", \"no unit\").\n");
}

namespace {

// "4s", "1.5s", "500ms" in milliseconds; -1 when it is none of them.
int durationMs(const QString &text)
{
    // The pattern admits no sign, so a valid duration is never negative and -1 is free to mean
    // failure.
    static const QRegularExpression form(QStringLiteral("^(\\d{1,7}(?:\\.\\d{1,3})?)(ms|s)$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return -1;
    const double n = m.captured(1).toDouble();
    const double ms = m.captured(2) == QLatin1String("s") ? n * 1000 : n;
    // Only whole milliseconds up to 24 hours pass: "1.5s" gives 1500, "0.5ms" is refused. The
    // limit, 86400000, fits an int. "0s" gives 0, which the caller may accept or not.
    if (ms != double(qint64(ms)) || ms > 24.0 * 3600 * 1000)
        return -1;
    return int(ms);
}

// Zero is refused, so a text cannot spell out the plan's "no end"; leaving count out keeps
// whatever the plan held. The output is written only on success.
bool count(const QString &text, int *out)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < 1 || v > 1000000)
        return false;
    *out = v;
    return true;
}

}  // namespace

// Works on a copy that replaces the plan only after the last item, so a bad item anywhere leaves
// the plan as it was. When a key is repeated for the same target the later one wins, but faults
// add up.
bool parseUnits(const QString &spec, UnitPlan *plan, QString *error)
{
    UnitPlan result = *plan;
    QString item;
    // Captures by reference, so the message names the item being read when it is called. With no
    // item yet, or an empty one, the shorter form is used.
    const auto fail = [&](const QString &why) {
        if (error)
            *error = item.isEmpty() ? QStringLiteral("bad --units \"%1\": %2").arg(spec, why)
                                    : QStringLiteral("bad --units \"%1\": %2: %3").arg(spec, item, why);
        return false;
    };
    const QStringList items = spec.split(QLatin1Char(','));
    // Splitting an empty text still yields one empty item; caught here, it gets a message with an
    // example instead.
    if (spec.trimmed().isEmpty())
        return fail(QStringLiteral("empty; e.g. present=4s,absent=1s"));
    static const QRegularExpression aimed(QStringLiteral("^u(\\d+)@(.*)$"));
    for (const QString &raw : items) {
        item = raw.trimmed();
        if (item.isEmpty())
            return fail(QStringLiteral("an empty item"));
        QString body = item;
        int unit = 0;
        const QRegularExpressionMatch m = aimed.match(item);
        if (m.hasMatch()) {
            bool ok = false;
            // toInt also fails on digits too large for an int, so such a number is refused just as
            // u0 is.
            unit = m.captured(1).toInt(&ok);
            if (!ok || unit < 1)
                return fail(QStringLiteral("units are counted from u1"));
            body = m.captured(2);
        } else if (item.contains(QLatin1Char('@'))) {
            return fail(QStringLiteral("a unit is written uK@ (K from 1)"));
        }
        // The first item for a unit creates its entry, and later items for that unit add to the
        // same one.
        UnitSettings &s = unit > 0 ? result.one[unit] : result.every;

        // Tested before the split at "=", since a fault may hold one too: "block:status=2" would
        // otherwise be read as a key "block:status".
        if (body.contains(QLatin1Char(':'))) {
            if (unit == 0)
                return fail(QStringLiteral("a fault here is for one unit: uK@FAULT (--fault for every unit)"));
            Fault f;
            LoadFault load = LoadFault::None;
            QString why;
            if (!parseFault(body, &f, &load, &why))
                return fail(why);
            // The prefix, in any letter case, decides which of parseFault's two results is kept. A
            // unit holds one load fault, the last given, but a list of the others.
            if (body.trimmed().startsWith(QLatin1String("load:"), Qt::CaseInsensitive))
                s.loadFault = load;
            else
                s.faults << f;
            continue;
        }
        // Splits at the first "=" only. Without one the whole body is the key and the value is
        // empty, so hasValue is what tells "blank=" from "blank".
        const QString key = body.section(QLatin1Char('='), 0, 0);
        const bool hasValue = body.contains(QLatin1Char('='));
        const QString value = body.section(QLatin1Char('='), 1);
        if (key == QLatin1String("blank")) {
            if (hasValue)
                return fail(QStringLiteral("blank takes no value"));
            s.blank = true;
            continue;
        }
        // Refusing unknown keys here leaves just version and after for the final else below. A new
        // key needs both an entry here and a branch of its own.
        static const QStringList keys{"present", "absent", "loads", "version", "after", "count"};
        if (!keys.contains(key))
            return fail(QStringLiteral("unknown key; known: present, absent, loads, version, after, blank, count"));
        if (!hasValue || value.isEmpty())
            return fail(QStringLiteral("%1 needs a value").arg(key));
        if (key == QLatin1String("present")) {
            // -1 stands for until-loaded but is also durationMs's failure, so the next test looks
            // at the text again before refusing. "present=0s" is refused as well.
            const int ms = value == QLatin1String("until-loaded") ? -1 : durationMs(value);
            if (value != QLatin1String("until-loaded") && ms <= 0)
                return fail(QStringLiteral("present is until-loaded or a duration above 0, e.g. 4s or 500ms"));
            s.presentMs = ms;
        } else if (key == QLatin1String("absent")) {
            const int ms = durationMs(value);
            // Unlike present, a length of 0 is allowed: the next unit then follows without a gap.
            if (ms < 0)
                return fail(QStringLiteral("a duration needs its unit, e.g. 1s or 500ms"));
            s.absentMs = ms;
        } else if (key == QLatin1String("loads")) {
            int n = 0;
            if (!count(value, &n))
                return fail(QStringLiteral("loads is a number from 1"));
            s.loads = n;
        } else if (key == QLatin1String("count")) {
            // The count is a field of the plan, not of a unit's settings, so there is no place to
            // keep one for a single unit.
            if (unit > 0)
                return fail(QStringLiteral("count is for every line, not for one unit"));
            if (!count(value, &result.count))
                return fail(QStringLiteral("count is a number from 1"));
        } else {
            VersionNumbers v{};
            if (!parseVersionText(value, &v))
                return fail(QStringLiteral("a version is A.B.C with numbers from -128 to 255"));
            (key == QLatin1String("version") ? s.version : s.afterLoad) = v;
        }
    }
    // Set only after a whole text has been read without a fault, together with the settings it
    // gave.
    result.enabled = true;
    *plan = result;
    return true;
}

}  // namespace devsim
