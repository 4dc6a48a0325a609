#pragma once
// The morvex.wire logging category: every frame sent and received, as hex with a
// direction and a time stamp. Off unless enabled (QT_LOGGING_RULES="morvex.wire=true").

#include <QByteArray>
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcWire)

namespace morvex::wire {
void sent(const char *channel, const QByteArray &bytes);
void received(const char *channel, const QByteArray &bytes);
inline void sent(const char *channel, const void *data, int size)
{
    if (lcWire().isDebugEnabled())
        sent(channel, QByteArray::fromRawData(static_cast<const char *>(data), size));
}
}  // namespace morvex::wire
