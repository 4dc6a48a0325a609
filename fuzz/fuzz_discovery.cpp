// What comes back from a search: any sender (IPv4 or IPv6, mapped or not), any size, any
// list of local addresses. An answer is listed as dotted IPv4 text only, and never when
// the sender is one of our own addresses; the window's form (sender's text) agrees with
// the command line's whenever the sender is plain IPv4.

#include "discovery.h"

#include <QHostAddress>
#include <QStringList>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + 8 + 16)
        return 0;
    const uint8_t kind = data[0];
    qint64 answerSize = 0;
    std::memcpy(&answerSize, data + 1, sizeof answerSize);
    Q_IPV6ADDR raw;
    std::memcpy(raw.c, data + 9, 16);
    quint32 v4 = 0;
    std::memcpy(&v4, data + 9, 4);
    const QHostAddress sender = (kind & 1) ? QHostAddress(raw) : QHostAddress(v4);
    QList<QHostAddress> local;
    for (size_t at = 25; at + 4 <= size; at += 4) {
        quint32 a = 0;
        std::memcpy(&a, data + at, 4);
        local.append(QHostAddress(a));
    }
    const QString listed = morvex::discovery::answerAddress(sender, answerSize, local);
    if (listed.isEmpty())
        return 0;
    if (answerSize < 17)
        __builtin_trap();
    const QStringList parts = listed.split(QLatin1Char('.'));
    if (parts.size() != 4)
        __builtin_trap();
    for (const QString &p : parts) {
        bool ok = false;
        const int n = p.toInt(&ok);
        if (!ok || n < 0 || n > 255)
            __builtin_trap();
    }
    const QHostAddress back(listed);
    if (local.contains(back))
        __builtin_trap();
    if (sender.protocol() == QAbstractSocket::IPv4Protocol
        && (!morvex::discovery::isDeviceAnswer(sender, answerSize, local) || sender.toString() != listed))
        __builtin_trap();
    return 0;
}
