#pragma once
// The table of the device's parts: for each, the file-name prefix that selects it, the
// link it goes over, the procedure that loads it, the largest image it takes and whether
// the device reports its version after the load. The window's dispatch, the command
// line's checks, the checks before sending, the usage text and the completion read it:
// adding a part is one row.

#include <QString>
#include <QStringList>

namespace morvex {

enum class LinkKind { Serial, Network };
// The frame size: 13 bytes (the settings' 1) or 18 bytes (the settings' 2). A setting of
// neither is kept as Neither: the serial procedures then use 18-byte frames and a network
// load sends no load command, as the settings' contract has it.
enum class FrameSize { Short13, Long18, Neither };

// The settings' ints, kept at the worker's shell: linkMode 2 is the network, anything else
// serial; frameMode 1 is 13-byte frames, anything else 18.
inline LinkKind linkKindOf(int linkMode) { return linkMode == 2 ? LinkKind::Network : LinkKind::Serial; }
inline FrameSize frameSizeOf(int frameMode)
{
    return frameMode == 1 ? FrameSize::Short13 : frameMode == 2 ? FrameSize::Long18 : FrameSize::Neither;
}
inline int frameModeOf(FrameSize f) { return f == FrameSize::Short13 ? 1 : f == FrameSize::Long18 ? 2 : 0; }
// The length of a command frame: 13, or 18 (also for Neither, as the serial procedures use).
inline int frameBytes(FrameSize f) { return f == FrameSize::Short13 ? 13 : 18; }
const char *linkName(LinkKind link);  // "serial", "network"

enum class Procedure {
    None,
    MainMcu, SubMcu, Fpga, Edid, SilL, SilH,                      // serial link
    NetMainMcu, NetSilL, NetFpga, NetCoprocessor, NetIpModule,    // network link
};

struct Part {
    const char *prefix;       // compared without regard to case
    LinkKind link;
    Procedure procedure;
    const char *name;         // the part as history and JSON name it: "MCU_MAIN", "FPGA"
    qint64 maxBytes;          // the largest image the part takes
    bool reportsVersion;      // the device gives its version after the load
};

// The part an image's file name (without folders) selects on a link; null for none.
const Part *partFor(const QString &fileName, LinkKind link);
// Every row of the table for a link, in the table's order.
QList<const Part *> partsOf(LinkKind link);
// The prefixes a link takes, for messages and the usage text: "MCU_MAIN_, MCU_SUB_, ...".
QString prefixList(LinkKind link);

// The procedure for an image's file name on a link; None when the name fits no part.
Procedure procedureFor(const QString &fileName, LinkKind link);

}  // namespace morvex
