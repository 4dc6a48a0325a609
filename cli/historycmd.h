#pragma once
// morvex-cli history and inventory: the record of load attempts read back, as an aligned
// table, JSON lines (one object a line, the fields named as the database's columns) or
// CSV (RFC 4180: a header line, fields quoted where they hold a quote, comma or line
// break, lines ended by CRLF).

#include "cliargs.h"
#include "csvfield.h"

#include <QByteArray>
#include <QString>

namespace cli {

int runHistory(const Options &o);
int runInventory(const Options &o);

using morvex::csvField;

}  // namespace cli
