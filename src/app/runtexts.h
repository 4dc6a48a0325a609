#pragma once
// Short texts the window for many devices shows for a run: sizes, speeds, durations and an
// image's place in a device's list.

#include "runevent.h"

#include <QString>

namespace morvex {

QString sizeText(qint64 bytes);            // "812 B", "64 KiB", "12 MiB"; empty below 0
QString speedText(double bytesPerSecond);  // "11.3 KiB/s"
QString durationText(qint64 seconds);      // "3:05"
QString imagePlace(const RunEvent &e);     // "FPGA_1_A.bin (1/2)"

}  // namespace morvex
