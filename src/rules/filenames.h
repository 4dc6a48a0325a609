#pragma once
// The numbered fields of an image's file name (target numbers), and the address form
// admitted before any path or command. Which part a name selects: parts.h.

#include "parts.h"

#include <QString>

namespace morvex {

// Field `index` of the file name cut at every "_" (empty fields kept), read as a base-10
// integer; 0 when it is missing or not a whole number. FPGA_2_top.bin, 1 -> 2.
int fileNameField(const QString &fileName, int index);

// Four dotted decimal numbers 0-255, the complete form of the window's address pattern.
bool isDottedIPv4(const QString &address);

// The window's address pattern, exactly as the address box validates it.
extern const char addressPattern[];

}  // namespace morvex
