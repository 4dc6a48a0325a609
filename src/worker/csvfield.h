#pragma once
// CSV as RFC 4180 writes it: a field quoted where it holds a quote, comma or line break,
// its quotes doubled. Shared by the history's CSV and the window's run report.

#include <QByteArray>
#include <QString>

namespace morvex {

// One CSV field, quoted when it needs to be.
QByteArray csvField(const QString &value);

}  // namespace morvex
