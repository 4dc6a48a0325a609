#pragma once
// Finding devices on the local network: the search datagram broadcast to UDP port 30600,
// and which datagrams that come back are a device's answer. The window and the command
// line both search this way.

#include <QHostAddress>
#include <QList>

class QUdpSocket;

namespace morvex::discovery {

constexpr quint16 port = 30600;
// The shortest datagram a device sends in answer; the search itself is one byte.
constexpr qint64 minimumAnswerBytes = 17;

// Every IPv4 address of this host, loopback included, in the system's order.
QList<QHostAddress> localIPv4Addresses();

// Sends the one-byte search "a" to the broadcast address, port 30600.
void sendSearch(QUdpSocket &socket);

// A datagram of `size` bytes from `sender` is a device's answer when it is long enough
// and does not come from this host (our own search comes back to the socket).
bool isDeviceAnswer(const QHostAddress &sender, qint64 size, const QList<QHostAddress> &localAddresses);

}  // namespace morvex::discovery
