/*
 * Writes one debug line for each logged transfer: time, direction, channel, byte count and spaced
 * hex, so a transfer of the bytes 0x5A 0x01 ends its line with 2 5a 01.
 */
#include "wirelog.h"

#include <QDateTime>

Q_LOGGING_CATEGORY(lcWire, "morvex.wire", QtWarningMsg)

namespace morvex::wire {

static void log(const char *direction, const char *channel, const QByteArray &bytes)
{
    if (!lcWire().isDebugEnabled())
        return;
    qCDebug(lcWire).noquote() << QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz"))
                              << direction << channel << bytes.size() << bytes.toHex(' ');
}

void sent(const char *channel, const QByteArray &bytes) { log(">>", channel, bytes); }
void received(const char *channel, const QByteArray &bytes) { log("<<", channel, bytes); }

}  // namespace morvex::wire
