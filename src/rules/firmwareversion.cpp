/*
 * Turns version texts into short lists of integers, then decides how two lists order and whether
 * one meets a range. Both version parsers and the range parser send their stripped text through
 * one strict pattern helper, so they accept the same number form and differ in the fewest numbers
 * they demand: two for a version, one in a range. Text that does not fit comes back as an empty
 * optional. A parsed range is tested constraint by constraint, with compare() giving the order.
 */
#include "firmwareversion.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

namespace morvex {

namespace {
// One to three dotted numbers, each at most 4 digits (the device sends a signed byte).
std::optional<QVector<int>> numbersOf(const QString &text, int least)
{
    // The limit of four digits also keeps toInt() below from overflowing.
    static const QRegularExpression form(QStringLiteral("^(-?\\d{1,4})(?:\\.(-?\\d{1,4}))?(?:\\.(-?\\d{1,4}))?$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    QVector<int> n;
    // Groups fill from the left, so the first empty one ends the version: "1.04" leaves group 3
    // empty and gives {1, 4}.
    for (int i = 1; i <= 3 && !m.captured(i).isEmpty(); ++i)
        n << m.captured(i).toInt();
    if (n.size() < least)
        return std::nullopt;
    return n;
}
}  // namespace

QString FirmwareVersion::text() const
{
    QStringList parts;
    for (int n : numbers)
        parts << QString::number(n);
    return parts.join(QLatin1Char('.'));
}

std::optional<FirmwareVersion> FirmwareVersion::parse(const QString &input)
{
    // "MCU: V1.04.07" loses the prefix, the space and then the V, and "1.04.07" gives {1, 4, 7}.
    // The prefix must be in capitals; the V may be in either case.
    QString t = input.trimmed();
    if (t.startsWith(QLatin1String("MCU:")))
        t = t.mid(4).trimmed();
    if (t.startsWith(QLatin1Char('V'), Qt::CaseInsensitive))
        t = t.mid(1);
    const auto n = numbersOf(t, 2);
    if (!n)
        return std::nullopt;
    return FirmwareVersion{*n};
}

std::optional<FirmwareVersion> FirmwareVersion::fromFileName(const QString &fileName)
{
    // Folders go first, so that an underscore or a V in a folder's name cannot pass for a version
    // field.
    QString name = QFileInfo(fileName).fileName();
    // For a name that ends in a dot, the test below looks at the dot itself, which is no digit, so
    // the dot is cut off.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    // The extension goes, but not the version's own dots: "V1.4.7.bin" -> "V1.4.7".
    if (dot > 0 && !name.at(dot + 1 < name.size() ? dot + 1 : dot).isDigit())
        name.truncate(dot);
    for (const QString &field : name.split(QLatin1Char('_'))) {
        if (field.size() < 2 || (field.at(0) != QLatin1Char('V') && field.at(0) != QLatin1Char('v')))
            continue;
        // A field that merely starts with V, such as "Video", fails here and the search goes on.
        const auto n = numbersOf(field.mid(1), 2);
        if (n)
            return FirmwareVersion{*n};
    }
    return std::nullopt;
}

// Equality here does not carry over: 1.4 equals both 1.4.7 and 1.4.8, which differ from each
// other. Do not sort or key a container by it.
int compare(const FirmwareVersion &a, const FirmwareVersion &b)
{
    const int count = std::min(a.numbers.size(), b.numbers.size());
    for (int i = 0; i < count; ++i)
        if (a.numbers.at(i) != b.numbers.at(i))
            return a.numbers.at(i) < b.numbers.at(i) ? -1 : 1;
    return 0;
}

std::optional<VersionRange> VersionRange::parse(const QString &text, QString *error)
{
    VersionRange range;
    range.source = text.trimmed();
    // The two-character operators stand before their one-character beginnings, so ">=1.2" splits
    // into ">=" and "1.2", not ">" and "=1.2".
    static const QRegularExpression form(QStringLiteral("^(>=|<=|==|!=|>|<|=)?(.+)$"));
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = form.match(word);
        const auto n = m.hasMatch() ? numbersOf(m.captured(2), 1) : std::nullopt;
        if (!n) {
            if (error)
                *error = QStringLiteral("\"%1\" is not an operator and a version such as >=1.2.0").arg(word);
            return std::nullopt;
        }
        const QString op = m.captured(1);
        // Eq stays in place for "=", "==" and a version without an operator.
        Constraint c{Op::Eq, FirmwareVersion{*n}};
        if (op == QLatin1String(">="))
            c.op = Op::Ge;
        else if (op == QLatin1String(">"))
            c.op = Op::Gt;
        else if (op == QLatin1String("<="))
            c.op = Op::Le;
        else if (op == QLatin1String("<"))
            c.op = Op::Lt;
        else if (op == QLatin1String("!="))
            c.op = Op::Ne;
        // A bare major compares as major.0.0 for <, >, and as "any minor" for =.
        while (c.op != Op::Eq && c.op != Op::Ne && c.version.numbers.size() < 3)
            c.version.numbers << 0;
        range.constraints << c;
    }
    if (range.constraints.isEmpty()) {
        if (error)
            *error = QStringLiteral("an empty version range");
        return std::nullopt;
    }
    return range;
}

bool VersionRange::contains(const FirmwareVersion &v) const
{
    for (const Constraint &c : constraints) {
        // Ordering compares all three numbers (a missing patch is 0).
        FirmwareVersion full = v;
        while (full.numbers.size() < 3)
            full.numbers << 0;
        // Equality uses the unpadded version: a device reporting 1.4 meets "=1.4.2", as only two
        // numbers are compared, but fails ">=1.4.2", as 1.4.0 is lower. Likewise "!=3" rejects
        // every 3.x.
        const int order = c.op == Op::Eq || c.op == Op::Ne ? compare(v, c.version) : compare(full, c.version);
        bool ok = false;
        switch (c.op) {
        case Op::Ge: ok = order >= 0; break;
        case Op::Gt: ok = order > 0; break;
        case Op::Le: ok = order <= 0; break;
        case Op::Lt: ok = order < 0; break;
        case Op::Eq: ok = order == 0; break;
        case Op::Ne: ok = order != 0; break;
        }
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace morvex
