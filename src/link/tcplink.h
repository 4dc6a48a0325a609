#pragma once
// A connection to the device's TCP port 8000: the version query, the load command and
// its progress texts, the network module's reconnection test. The only code that
// connects to the device.

#include "link.h"

#include <QTcpSocket>

namespace morvex {

constexpr quint16 devicePort = 8000;

class TcpLink : public Link
{
public:
    // `connectMs`: the time-out table's entry for the connection (scaled here).
    TcpLink(const QString &address, int connectMs);
    ~TcpLink() override;

    QString name() const override { return address; }
    const char *channel() const override { return "tcp"; }
    QString wireName() const override { return address + QStringLiteral(":8000"); }

    // Ends the connection in an orderly way, waiting up to `ms` for the peer.
    void disconnect(int ms);

protected:
    bool openDevice(Cause *cause) override;
    void closeDevice() override;
    QIODevice *device() const override { return &socket; }
    bool lineLost() const override;

private:
    const QString address;
    const int connectMs;
    mutable QTcpSocket socket;
};

}  // namespace morvex
