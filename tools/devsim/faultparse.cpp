// Faults as the command line writes them.

#include "devsim.h"

#include <QStringList>

namespace devsim {

QString faultSpecHelp()
{
    return QStringLiteral(
        "Fault specs: TARGET:KIND[:key=value]...\n"
        "  TARGET   any | version | prepare | prepare1 (second preparation step) |\n"
        "           block | lastblock\n"
        "  KIND     silence    no reply\n"
        "           checksum   the reply's checksum is off by one\n"
        "           stray      stray bytes go before the reply\n"
        "           pieces     the reply in pieces of `piece` bytes, `delay` ms apart\n"
        "           noecho     the echoed code byte (commands) or index byte (blocks)\n"
        "                      is wrong\n"
        "           status=N   the reply carries status N (SIL_L blocks: 1 gives the\n"
        "                      send-again reply FE EF 00 hi 01, other values the kind)\n"
        "           restart    preparation replies carry the restart flag 0x80 (every\n"
        "                      one, or the first N with count=N)\n"
        "           short      only the first `piece` bytes of the reply, then silence\n"
        "           hangup     the device hangs up: the terminal goes away for good\n"
        "           stall=MS   the reply is held MS milliseconds, then sent whole\n"
        "  keys     count=N (replies affected, -1 every one; default -1)\n"
        "           skip=N (matching frames answered normally first)\n"
        "           index=N (only the block with this index)\n"
        "           piece=N (default 4), delay=MS (default 20)\n"
        "  load:KIND  the TCP load dialogue: silence | close-early | capitals |\n"
        "           newline | two-reports | coalesce (the last two reports and \"ok!\"\n"
        "           in one write)\n"
        "Examples: block:status=1:count=4  prepare:restart:count=1  any:silence\n"
        "          block:hangup:skip=5  block:stall=4000:count=1  prepare:restart\n"
        "          load:capitals\n"
        "Frames whose checksum is wrong by the device's rule are logged, not answered.\n");
}

// Reads decimal, or hexadecimal after 0x: "0x1F" gives 31, "010" gives 10, and "-1" is accepted,
// which count=-1 relies on. On failure *out keeps its value.
static bool number(const QString &text, int *out)
{
    bool ok = false;
    const int v = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? text.mid(2).toInt(&ok, 16)
                                                                             : text.toInt(&ok, 10);
    if (ok)
        *out = v;
    return ok;
}

// A spec fills either *loadFault (target "load") or *fault, never both, and the return value does
// not say which; the caller has to look at the target itself. *fault is assigned only after the
// last key was read, so a bad spec leaves it untouched. For example block:status=1:count=4 gives
// target Block, kind Status, value 1, count 4 and defaults for the rest.
bool parseFault(const QString &spec, Fault *fault, LoadFault *loadFault, QString *error)
{
    // Lower case here makes targets, kinds and keys match in any case. Empty parts are kept, so a
    // trailing colon is refused later as a key without a number.
    const QStringList parts = spec.trimmed().toLower().split(QLatin1Char(':'));
    // Gives back false so that each check can end with "return fail(...)". The message quotes the
    // spec as it was typed, not the lower-case copy.
    const auto fail = [&](const QString &why) {
        if (error)
            *error = QStringLiteral("bad fault \"%1\": %2").arg(spec, why);
        return false;
    };
    if (parts.size() < 2)
        return fail(QStringLiteral("expected TARGET:KIND"));

    if (parts.at(0) == QLatin1String("load")) {
        static const QList<QPair<QString, LoadFault>> kinds = {
            {QStringLiteral("silence"), LoadFault::Silence},
            {QStringLiteral("close-early"), LoadFault::CloseEarly},
            {QStringLiteral("capitals"), LoadFault::Capitals},
            {QStringLiteral("newline"), LoadFault::TrailingNewline},
            {QStringLiteral("two-reports"), LoadFault::TwoReports},
            {QStringLiteral("coalesce"), LoadFault::Coalesce},
            {QStringLiteral("none"), LoadFault::None},
        };
        for (const auto &k : kinds) {
            if (k.first == parts.at(1)) {
                // "none" is a value like the others here: given later, it can take back a load
                // fault set earlier.
                if (loadFault)
                    *loadFault = k.second;
                return true;
            }
        }
        return fail(QStringLiteral("unknown load fault"));
    }

    static const QList<QPair<QString, Target>> targets = {
        {QStringLiteral("any"), Target::Any},          {QStringLiteral("version"), Target::Version},
        {QStringLiteral("prepare"), Target::Prepare},  {QStringLiteral("prepare1"), Target::Prepare1},
        {QStringLiteral("block"), Target::Block},      {QStringLiteral("lastblock"), Target::LastBlock},
    };
    Fault f;
    // Needed because the default target is Any: without the flag, a misspelt target would turn
    // into a fault on every frame.
    bool known = false;
    for (const auto &t : targets)
        if (t.first == parts.at(0)) {
            f.target = t.second;
            known = true;
        }
    if (!known)
        return fail(QStringLiteral("unknown target"));

    // Splits at the first "=": "status=0x10" gives "status" and "0x10". A kind without "=" leaves
    // the value empty, which number() refuses, so status and stall cannot go without one.
    const QString kind = parts.at(1).section(QLatin1Char('='), 0, 0);
    const QString kindValue = parts.at(1).section(QLatin1Char('='), 1);
    static const QList<QPair<QString, FaultKind>> kinds = {
        {QStringLiteral("silence"), FaultKind::Silence},   {QStringLiteral("checksum"), FaultKind::WrongChecksum},
        {QStringLiteral("stray"), FaultKind::StrayBytes},  {QStringLiteral("pieces"), FaultKind::Pieces},
        {QStringLiteral("noecho"), FaultKind::NoEcho},     {QStringLiteral("status"), FaultKind::Status},
        {QStringLiteral("restart"), FaultKind::RestartFlag}, {QStringLiteral("short"), FaultKind::ShortReply},
        {QStringLiteral("hangup"), FaultKind::HangUp},     {QStringLiteral("stall"), FaultKind::Stall},
    };
    // Still true from the target lookup. Unless it is cleared, an unknown kind would pass as
    // Silence, the default.
    known = false;
    for (const auto &k : kinds)
        if (k.first == kind) {
            f.kind = k.second;
            known = true;
        }
    if (!known)
        return fail(QStringLiteral("unknown kind"));
    if (f.kind == FaultKind::Status && !number(kindValue, &f.value))
        return fail(QStringLiteral("status needs a value, e.g. status=1"));
    // The value is a time to wait, so unlike a status it is also checked for being negative.
    if (f.kind == FaultKind::Stall && (!number(kindValue, &f.value) || f.value < 0))
        return fail(QStringLiteral("stall needs milliseconds, e.g. stall=4000"));

    // Keys may come in any order, and a repeated one takes its last value. The number is read
    // before the key is looked up, so an unknown key without a number is reported as needing one.
    for (int i = 2; i < parts.size(); ++i) {
        const QString key = parts.at(i).section(QLatin1Char('='), 0, 0);
        int v = 0;
        if (!number(parts.at(i).section(QLatin1Char('='), 1), &v))
            return fail(QStringLiteral("%1 needs a number").arg(key));
        if (key == QLatin1String("count"))
            f.count = v;
        else if (key == QLatin1String("skip"))
            f.skip = v;
        else if (key == QLatin1String("index"))
            f.blockIndex = v;
        else if (key == QLatin1String("piece"))
            f.pieceSize = v;
        else if (key == QLatin1String("delay"))
            f.delayMs = v;
        else
            return fail(QStringLiteral("unknown key %1").arg(key));
    }
    *fault = f;
    return true;
}

}  // namespace devsim
