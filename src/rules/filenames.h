#pragma once
// The file-name rules, in one place: which procedure a name selects, the numbered fields
// of a name (target numbers), and the address form admitted before any path or command.

#include <QString>

namespace morvex {

// Which procedure a file name selects on a link.
enum class Procedure {
    None,
    MainMcu, SubMcu, Fpga, Edid, SilL, SilH,                      // serial link
    NetMainMcu, NetSilL, NetFpga, NetCoprocessor, NetIpModule,    // network link
};

// The procedure for an image's file name (without directories) on a link; prefixes are
// compared without regard to case. linkMode 2 is the network, anything else serial.
Procedure procedureFor(const QString &fileName, int linkMode);

// Field `index` of the file name cut at every "_" (empty fields kept), read as a base-10
// integer; 0 when it is missing or not a whole number. FPGA_2_top.bin, 1 -> 2.
int fileNameField(const QString &fileName, int index);

// Four dotted decimal numbers 0-255, the complete form of the window's address pattern.
bool isDottedIPv4(const QString &address);

// The window's address pattern, exactly as the address box validates it.
extern const char addressPattern[];

}  // namespace morvex
