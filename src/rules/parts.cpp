#include "parts.h"

namespace morvex {

namespace {
constexpr qint64 KiB = 1024;
// 1024-byte blocks numbered by 15 bits; 256- and 2048-byte chip blocks by 16 bits; the
// EDID store's one frame of 256 bytes; a network load's size field and progress scale.
constexpr qint64 dataBlocksMax = 1024 * 0x8000;
constexpr qint64 silLMax = 256 * 0x10000;
constexpr qint64 silHMax = 2048 * 0x10000;
constexpr qint64 edidMax = 256;
constexpr qint64 networkMax = 0x7FFFFFFF - 2048;

// Order matters only for reading: no prefix of one link begins another of the same link.
const Part table[] = {
    {"MCU_MAIN_", LinkKind::Serial, Procedure::MainMcu, "MCU_MAIN", dataBlocksMax, true},
    {"MCU_SUB_", LinkKind::Serial, Procedure::SubMcu, "MCU_SUB", dataBlocksMax, false},
    {"MCU_IN_", LinkKind::Serial, Procedure::SubMcu, "MCU_IN", dataBlocksMax, false},
    {"MCU_OUT_", LinkKind::Serial, Procedure::SubMcu, "MCU_OUT", dataBlocksMax, false},
    {"FPGA_", LinkKind::Serial, Procedure::Fpga, "FPGA", dataBlocksMax, false},
    {"EDID_", LinkKind::Serial, Procedure::Edid, "EDID", edidMax, false},
    {"SIL_L_", LinkKind::Serial, Procedure::SilL, "SIL_L", silLMax, false},
    {"SIL_H_", LinkKind::Serial, Procedure::SilH, "SIL_H", silHMax, false},

    {"MCU_MAIN_", LinkKind::Network, Procedure::NetMainMcu, "MCU_MAIN", networkMax, true},
    {"MCU_SUB_", LinkKind::Network, Procedure::NetCoprocessor, "MCU_SUB", networkMax, false},
    {"MCU_IN_", LinkKind::Network, Procedure::NetCoprocessor, "MCU_IN", networkMax, false},
    {"MCU_OUT_", LinkKind::Network, Procedure::NetCoprocessor, "MCU_OUT", networkMax, false},
    {"FPGA_", LinkKind::Network, Procedure::NetFpga, "FPGA", networkMax, false},
    // The device's network side takes SIL_L without the underscore.
    {"SIL_L", LinkKind::Network, Procedure::NetSilL, "SIL_L", networkMax, false},
    {"IP_MODULE_", LinkKind::Network, Procedure::NetIpModule, "IP_MODULE", networkMax, false},
};
}  // namespace

const char *linkName(LinkKind link)
{
    return link == LinkKind::Network ? "network" : "serial";
}

const Part *partFor(const QString &fileName, LinkKind link)
{
    for (const Part &p : table)
        if (p.link == link && fileName.startsWith(QLatin1String(p.prefix), Qt::CaseInsensitive))
            return &p;
    return nullptr;
}

QList<const Part *> partsOf(LinkKind link)
{
    QList<const Part *> parts;
    for (const Part &p : table)
        if (p.link == link)
            parts << &p;
    return parts;
}

QString prefixList(LinkKind link)
{
    QStringList prefixes;
    for (const Part *p : partsOf(link))
        prefixes << QLatin1String(p->prefix);
    return prefixes.join(QLatin1String(", "));
}

Procedure procedureFor(const QString &fileName, LinkKind link)
{
    const Part *p = partFor(fileName, link);
    return p ? p->procedure : Procedure::None;
}

}  // namespace morvex
