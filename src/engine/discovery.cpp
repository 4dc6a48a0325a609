/*
 * Broadcasts a search and sorts replies by size and sender; the caller supplies the socket and the
 * list of own addresses.
 */
#include "discovery.h"

#include <QNetworkInterface>
#include <QUdpSocket>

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

void sendSearch(QUdpSocket &socket)
{
    socket.writeDatagram("a", 1, QHostAddress::Broadcast, port);
}

bool isDeviceAnswer(const QHostAddress &sender, qint64 size, const QList<QHostAddress> &localAddresses)
{
    // From another host, 17 bytes pass and 16 do not; a local sender fails at any size.
    return size >= minimumAnswerBytes && !localAddresses.contains(sender);
}

}  // namespace morvex::discovery
