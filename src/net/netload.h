#pragma once
// What the network procedures share besides the share session: the device's TCP port for
// load commands and the connection to it.

#include <QString>

class QTcpSocket;

namespace morvex {

constexpr quint16 devicePort = 8000;
constexpr qint64 progressChunkBytes = 256;  // one progress text at most
constexpr const char wireChannel[] = "tcp:8000";

// Connects the socket to address:8000 within the connection time-out.
bool connectToDevice(QTcpSocket &socket, const QString &address);

}  // namespace morvex
