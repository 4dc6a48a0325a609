/*
 * Sorts one line of input into a kind by tests in a fixed order: blank or '#', then unlock, then a
 * leading slot, and what is left is a bare id. Unlock and the leading slot share one lookup,
 * slotNamed, and a line comes back as Id only once unitIdProblem has nothing against it.
 */
#include "idinput.h"

#include "portnames.h"
#include "unitidentity.h"

#include <QRegularExpression>

namespace morvex::station {

namespace {

// Gives the index from 0, -2 for a number outside the slots, or -1 for a word that matches no
// port. With 4 slots, "4" gives 3 and "5" gives -2.
int slotNamed(const QString &word, const QStringList &ports)
{
    bool number = false;
    const int n = word.toInt(&number);
    if (number)
        return n >= 1 && n <= ports.size() ? n - 1 : -2;
    for (int i = 0; i < ports.size(); ++i)
        if (ports.at(i) == word || portSystemLocation(ports.at(i)) == word)
            return i;
    return -1;
}

}  // namespace

IdLine parseIdLine(const QString &text, const QStringList &ports)
{
    IdLine line;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
        return line;
    const int space = trimmed.indexOf(QRegularExpression(QStringLiteral("\\s")));
    const QString first = space < 0 ? trimmed : trimmed.left(space);
    const QString rest = space < 0 ? QString() : trimmed.mid(space + 1).trimmed();
    const auto bad = [&](const QString &why) {
        line.kind = IdLine::Kind::Bad;
        line.problem = why;
        return line;
    };
    if (first == QLatin1String("unlock")) {
        const int slot = slotNamed(rest, ports);
        if (rest.isEmpty() || slot < 0)
            return bad(QStringLiteral("\"%1\": unlock takes a slot, from 1 to %2").arg(trimmed).arg(ports.size()));
        line.kind = IdLine::Kind::Unlock;
        line.slot = slot;
        return line;
    }
    if (!rest.isEmpty()) {
        const int slot = slotNamed(first, ports);
        // Only a number out of range is refused: with 4 slots "9 A7" is bad, while a first word
        // matching no port leaves the whole line as a bare id.
        if (slot == -2)
            return bad(QStringLiteral("\"%1\": no slot %2 (slots 1 to %3)").arg(trimmed, first).arg(ports.size()));
        if (slot >= 0) {
            line.slot = slot;
            line.id = rest;
        }
    }
    if (line.slot < 0)
        line.id = trimmed;
    const QString problem = unitIdProblem(line.id);
    if (!problem.isEmpty())
        return bad(QStringLiteral("\"%1\": %2").arg(trimmed, problem));
    line.kind = IdLine::Kind::Id;
    return line;
}

}  // namespace morvex::station
