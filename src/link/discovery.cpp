#include "discovery.h"

#include <QFile>
#include <QNetworkInterface>
#include <QUdpSocket>

#include <cerrno>

Q_LOGGING_CATEGORY(lcDiscovery, "morvex.discovery", QtWarningMsg)

namespace morvex::discovery {

QList<QHostAddress> localIPv4Addresses()
{
    QList<QHostAddress> addresses;
    const QList<QHostAddress> all = QNetworkInterface::allAddresses();
    for (const QHostAddress &address : all)
        if (address.protocol() == QAbstractSocket::IPv4Protocol)
            addresses.append(address);
    return addresses;
}

QString defaultRouteInterface(const QByteArray &routeTable)
{
    // Lines of "Iface Destination Gateway Flags RefCnt Use Metric Mask ...", numbers in
    // hex; a default route has destination and mask 0. The lowest metric wins.
    QString best;
    qint64 bestMetric = -1;
    const QList<QByteArray> lines = routeTable.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 8)
            continue;
        bool ok = true;
        const qint64 destination = fields.at(1).toLongLong(&ok, 16);
        bool okMask = true;
        const qint64 mask = fields.at(7).toLongLong(&okMask, 16);
        bool okFlags = true;
        const qint64 flags = fields.at(3).toLongLong(&okFlags, 16);
        bool okMetric = true;
        const qint64 metric = fields.at(6).toLongLong(&okMetric, 10);
        const qint64 routeUp = 0x1;
        if (!ok || !okMask || !okFlags || !okMetric || destination != 0 || mask != 0 || !(flags & routeUp))
            continue;
        if (bestMetric < 0 || metric < bestMetric) {
            best = QString::fromLatin1(fields.at(0));
            bestMetric = metric;
        }
    }
    return best;
}

namespace {

bool sendOne(QUdpSocket &socket, const QHostAddress &destination)
{
    errno = 0;
    if (socket.writeDatagram("a", 1, destination, port) == 1) {
        qCDebug(lcDiscovery, "search sent to %s", qPrintable(destination.toString()));
        return true;
    }
    // The socket's own text is one for every failed send ("Unable to send a message");
    // the system's reason says what to do (no route, no permission, no interface).
    const int reason = errno;
    qCWarning(lcDiscovery, "search to %s port %u not sent: %s", qPrintable(destination.toString()),
              unsigned(port), qPrintable(reason != 0 ? qt_error_string(reason) : socket.errorString()));
    return false;
}

QByteArray systemRouteTable()
{
    QFile file(QStringLiteral("/proc/net/route"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

int sendSearch(QUdpSocket &socket)
{
    int sent = 0;
    // 255.255.255.255 leaves only through the interface of the default route, and fails
    // where there is none: a device on any other network would never hear it. Those
    // networks get the search on their own broadcast address. The default route's
    // interface is left out when the first send went out there, or its devices would hear
    // the search twice and answer twice (the window lists every answer).
    QString covered;
    if (sendOne(socket, QHostAddress(QHostAddress::Broadcast))) {
        ++sent;
        covered = defaultRouteInterface(systemRouteTable());
    }
    QList<QHostAddress> done;
    for (const QNetworkInterface &interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::CanBroadcast)
            || (flags & QNetworkInterface::IsLoopBack) || interface.name() == covered)
            continue;
        for (const QNetworkAddressEntry &entry : interface.addressEntries()) {
            const QHostAddress broadcast = entry.broadcast();
            if (entry.ip().protocol() != QAbstractSocket::IPv4Protocol || broadcast.isNull()
                || done.contains(broadcast))
                continue;
            done.append(broadcast);
            if (sendOne(socket, broadcast))
                ++sent;
        }
    }
    if (sent == 0)
        qCWarning(lcDiscovery, "the search went out nowhere");
    return sent;
}

bool isDeviceAnswer(const QHostAddress &sender, qint64 size, const QList<QHostAddress> &localAddresses)
{
    return size >= minimumAnswerBytes && !localAddresses.contains(sender);
}

QString answerAddress(const QHostAddress &sender, qint64 size, const QList<QHostAddress> &localAddresses)
{
    bool isIPv4 = false;
    const quint32 ipv4 = sender.toIPv4Address(&isIPv4);
    if (!isIPv4)
        return {};
    const QHostAddress plain(ipv4);
    return isDeviceAnswer(plain, size, localAddresses) ? plain.toString() : QString();
}

}  // namespace morvex::discovery
