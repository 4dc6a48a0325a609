#pragma once
// What the network procedures share besides the share session: the device's TCP port for
// load commands and the connection to it.

#include <QByteArray>
#include <QString>

class QTcpSocket;

namespace morvex {

constexpr quint16 devicePort = 8000;
constexpr qint64 progressChunkBytes = 256;  // one progress text at most
constexpr const char wireChannel[] = "tcp:8000";

// The device's progress texts. A chunk is one text, up to its first zero byte, in UTF-8.
QString progressText(const QByteArray &chunk);
// The end of a load: a text whose last three characters are "ok!", in any case.
bool isEndText(const QString &text);
// "load 3A0/1F40" -> 0x3A0: the last word before the first "/", in hexadecimal; 0 when it
// is not a number. Whatever follows the first "/" (a second report too) is not read.
int progressValue(const QString &text);

// Connects the socket to address:8000 within the connection time-out.
bool connectToDevice(QTcpSocket &socket, const QString &address);

}  // namespace morvex
