#pragma once
// The morvex.wire logging category: every frame sent and received, as hex with a
// direction, a time stamp and the device's name. Off unless enabled
// (QT_LOGGING_RULES="morvex.wire=true"). Only the link (link.h) writes here.

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcWire)

namespace morvex::wire {
// Whether the log is on: when it is not, nobody needs the bytes as a QByteArray.
inline bool enabled() { return lcWire().isDebugEnabled(); }
void sent(const QString &device, const QByteArray &bytes);
void received(const QString &device, const QByteArray &bytes);
}  // namespace morvex::wire
