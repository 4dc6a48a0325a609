/*
 * Sends the search from a bound UDP socket and turns the datagrams that come back into device
 * addresses: the list keeps each once, while answered() goes out for repeats too.
 */
#include "discoverycollector.h"

#include "discovery.h"

#include <QNetworkDatagram>

namespace morvex {

DiscoveryCollector::DiscoveryCollector(QObject *parent) : QObject(parent)
{
    connect(&socket, &QUdpSocket::readyRead, this, &DiscoveryCollector::read);
}

bool DiscoveryCollector::listen(QAbstractSocket::BindMode mode, QString *error)
{
    if (socket.bind(QHostAddress::AnyIPv4, discovery::port, mode))
        return true;
    if (error)
        *error = QStringLiteral("cannot listen on UDP port %1: %2").arg(discovery::port).arg(socket.errorString());
    return false;
}

int DiscoveryCollector::search()
{
    // Our own search comes back to the socket: this host's addresses are no device.
    local = discovery::localIPv4Addresses();
    found.clear();
    return discovery::sendSearch(socket);
}

void DiscoveryCollector::read()
{
    // Reads until the socket is empty: QUdpSocket does not signal readyRead again while an earlier
    // datagram is left unread.
    while (socket.hasPendingDatagrams()) {
        const QNetworkDatagram d = socket.receiveDatagram();
        const QString address = discovery::answerAddress(d.senderAddress(), d.data().size(), local);
        if (address.isEmpty())
            continue;
        if (!found.contains(address))
            found << address;
        // Emitted after the list is updated, so a slot calling devices() finds this address.
        emit answered(address);
    }
}

}  // namespace morvex
