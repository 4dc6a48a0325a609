#pragma once
// What the plain and the terminal presenters write alike: the device's label, the lines
// of an error, the results table at the end of a run of several devices or images.

#include "runevent.h"

#include <QString>
#include <QStringList>

namespace cli {

// The device as lines name it: a port without its /dev/ ("ttyUSB0"), or the address.
QString deviceLabel(const QString &device);
// "2/3" in a list of several images; empty for one.
QString imagePlace(const morvex::RunEvent &e);
// A serial port: its name, description and stable names, separated by tabs.
QString portLine(const QString &name, const QString &description, const QStringList &byId);
// "progress 40% (1024/2560 bytes)".
QString progressText(const morvex::RunEvent &e);
// The table that ends a run of several devices or images: device, unit, images loaded, the
// device's one result (the engine's), its own time, the version read back, and the image it
// stopped at. Wider than `columns` (0: no limit), the device column and the version are
// shortened a whole part at a time (/dev/, the by-id folder, "MCU: "), never cut mid-word.
// `runDone`: the engine's RunDone event.
QStringList resultsTable(const morvex::RunEvent &runDone, const QStringList &stoppedAt, int columns = 0);
// The unit id the operator gave the device of `e`; empty when none was given.
QString givenUnit(const morvex::RunEvent &e);

}  // namespace cli
