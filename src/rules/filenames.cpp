#include "filenames.h"

#include <QRegExp>
#include <QStringList>

namespace morvex {

const char addressPattern[] =
    "((25[0-5]|2[0-4]\\d|1\\d{2}|\\d{1,2})\\.){3}(25[0-5]|2[0-4]\\d|1\\d{2}|\\d{1,2})";

namespace {
struct Rule {
    const char *prefix;
    Procedure procedure;
};

// Order matters only for reading: no prefix of one link begins another of the same link.
constexpr Rule networkRules[] = {
    {"MCU_MAIN_", Procedure::NetMainMcu},
    {"IP_MODULE_", Procedure::NetIpModule},
    {"SIL_L", Procedure::NetSilL},  // the device's network side takes SIL_L without underscore
    {"FPGA_", Procedure::NetFpga},
    {"MCU_SUB_", Procedure::NetCoprocessor},
    {"MCU_IN_", Procedure::NetCoprocessor},
    {"MCU_OUT_", Procedure::NetCoprocessor},
};
constexpr Rule serialRules[] = {
    {"MCU_MAIN_", Procedure::MainMcu},
    {"MCU_SUB_", Procedure::SubMcu},
    {"MCU_IN_", Procedure::SubMcu},
    {"MCU_OUT_", Procedure::SubMcu},
    {"FPGA_", Procedure::Fpga},
    {"EDID_", Procedure::Edid},
    {"SIL_L_", Procedure::SilL},
    {"SIL_H_", Procedure::SilH},
};

template <std::size_t N>
Procedure match(const QString &fileName, const Rule (&rules)[N])
{
    for (const Rule &r : rules)
        if (fileName.startsWith(QLatin1String(r.prefix), Qt::CaseInsensitive))
            return r.procedure;
    return Procedure::None;
}
}  // namespace

Procedure procedureFor(const QString &fileName, int linkMode)
{
    return linkMode == 2 ? match(fileName, networkRules) : match(fileName, serialRules);
}

int fileNameField(const QString &fileName, int index)
{
    const QStringList fields = fileName.split(QLatin1Char('_'), Qt::KeepEmptyParts);
    if (index < 0 || index >= fields.size())
        return 0;
    return fields.at(index).toInt(nullptr, 10);
}

bool isDottedIPv4(const QString &address)
{
    // \d also takes the digits of other scripts ("۲0.2.7.55"), which would reach a share
    // path as something else entirely: only ASCII is an address.
    for (const QChar c : address)
        if (c.unicode() > 0x7F)
            return false;
    QRegExp pattern(QString::fromLatin1(addressPattern), Qt::CaseSensitive, QRegExp::RegExp);
    if (!pattern.exactMatch(address))
        return false;
    // "08" or "01": some resolvers read a leading zero as octal (010 is 8), so such a
    // text may name another host than the one it seems to. A lone 0 is fine.
    for (const QString &octet : address.split(QLatin1Char('.')))
        if (octet.size() > 1 && octet.startsWith(QLatin1Char('0')))
            return false;
    return true;
}

}  // namespace morvex
