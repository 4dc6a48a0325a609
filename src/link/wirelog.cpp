/*
 * Sent and received frames go through one helper that writes each as a single debug line.
 */
#include "wirelog.h"

#include <QDateTime>

// The warning threshold is what keeps these debug lines off by default.
Q_LOGGING_CATEGORY(lcWire, "morvex.wire", QtWarningMsg)

namespace morvex::wire {

static void log(const char *direction, const QString &device, const QByteArray &bytes)
{
    if (!lcWire().isDebugEnabled())
        return;
    // Without noquote() the texts would print in quotes; bytes 0x01 0xAB end the line as: 2 01 ab
    qCDebug(lcWire).noquote() << QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz"))
                              << direction << device << bytes.size() << bytes.toHex(' ');
}

void sent(const QString &device, const QByteArray &bytes) { log(">>", device, bytes); }
void received(const QString &device, const QByteArray &bytes) { log("<<", device, bytes); }

}  // namespace morvex::wire
