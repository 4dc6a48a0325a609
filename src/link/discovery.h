#pragma once
// Finding devices on the local network: the search datagram broadcast to UDP port 30600,
// and which datagrams that come back are a device's answer. The window and the command
// line both search this way.

#include <QHostAddress>
#include <QList>
#include <QLoggingCategory>
#include <QString>

class QUdpSocket;

// Where each search went and why one was not sent (warnings: on by default).
Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

namespace morvex::discovery {

constexpr quint16 port = 30600;
// The shortest datagram a device sends in answer; the search itself is one byte.
constexpr qint64 minimumAnswerBytes = 17;

// Every IPv4 address of this host, loopback included, in the system's order.
QList<QHostAddress> localIPv4Addresses();

// Sends the one-byte search "a" to port 30600 at 255.255.255.255 and at the broadcast
// address of every IPv4 interface that is up, can broadcast and is not loopback; the
// interface of the default route only when 255.255.255.255 could not be sent (it went out
// there already). A send that fails is logged in morvex.discovery with its reason and the
// others still go out. Returns how many were sent.
int sendSearch(QUdpSocket &socket);

// The interface of the default route with the lowest metric in a table in the form of
// /proc/net/route; empty when there is none.
QString defaultRouteInterface(const QByteArray &routeTable);

// A datagram of `size` bytes from `sender` is a device's answer when it is long enough
// and does not come from this host (our own search comes back to the socket).
bool isDeviceAnswer(const QHostAddress &sender, qint64 size, const QList<QHostAddress> &localAddresses);

// What the command line lists for a datagram: the sender as dotted IPv4 text when it is
// a device's answer, else empty. A sender given in IPv4-mapped IPv6 form counts as its
// IPv4 address; any other IPv6 sender is no device.
QString answerAddress(const QHostAddress &sender, qint64 size, const QList<QHostAddress> &localAddresses);

}  // namespace morvex::discovery
