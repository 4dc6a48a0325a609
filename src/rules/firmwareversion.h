#pragma once
// Firmware versions as numbers: what the device reports ("V1.04.07", "MCU: V1.04.07"), what
// an image's file name carries (MCU_MAIN_V1.4.7.bin) and what a release requires
// (">=1.2.0 <3"). Versions compare by their numbers, never as text: V1.04.07 is 1.4.7.

#include <QString>
#include <QVector>
#include <optional>

namespace morvex {

struct FirmwareVersion {
    QVector<int> numbers;  // two or three; the device's numbers may be negative

    bool isValid() const { return numbers.size() >= 2; }
    // "1.4.7"
    QString text() const;

    // "V1.04.07", "v1.4", "1.4.7", "MCU: V1.04.07"; nothing for anything else.
    static std::optional<FirmwareVersion> parse(const QString &text);
    // The first field of a file name (cut at "_", the extension left off) of the form
    // V<major>.<minor>[.<patch>]: MCU_MAIN_2_V1.04.07.bin -> 1.4.7.
    static std::optional<FirmwareVersion> fromFileName(const QString &fileName);
};

// -1, 0 or 1. Two versions compare as many numbers as the shorter has: a two-number
// version says nothing of the patch, so 1.4 equals 1.4.7.
int compare(const FirmwareVersion &a, const FirmwareVersion &b);
inline bool sameVersion(const FirmwareVersion &a, const FirmwareVersion &b) { return compare(a, b) == 0; }

// A range such as ">=1.2.0 <3": constraints separated by spaces, each an operator (>=, >,
// <=, <, =, ==, !=; none means =) and a version of one to three numbers; every constraint
// must hold. A one-number version stands for that major (3 is 3.0).
class VersionRange
{
public:
    // Nothing, and `error` says why, when the text is not such a range.
    static std::optional<VersionRange> parse(const QString &text, QString *error = nullptr);
    bool contains(const FirmwareVersion &v) const;
    QString text() const { return source; }

private:
    enum class Op { Ge, Gt, Le, Lt, Eq, Ne };
    struct Constraint {
        Op op;
        FirmwareVersion version;
    };
    QVector<Constraint> constraints;
    QString source;
};

}  // namespace morvex
