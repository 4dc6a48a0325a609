#pragma once
// The network search and its answers, for every front end: the window's Search button,
// `morvex-cli discover` and `upgrade --discover`. One rule for what is an answer
// (discovery::answerAddress: long enough, IPv4, not from this host).

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUdpSocket>

namespace morvex {

class DiscoveryCollector : public QObject
{
    Q_OBJECT

public:
    explicit DiscoveryCollector(QObject *parent = nullptr);

    // Listens on UDP port 30600; false with the system's reason when it cannot.
    bool listen(QAbstractSocket::BindMode mode, QString *error = nullptr);
    // Sends the search (again); answers to it come as `answered`. Returns how many
    // addresses the search went to.
    int search();
    // Every device that answered since the last search, once each, in the order they did.
    const QStringList &devices() const { return found; }

signals:
    // Every answer, also a second one from the same device.
    void answered(const QString &address);

private:
    void read();

    QUdpSocket socket;
    QList<QHostAddress> local;
    QStringList found;
};

}  // namespace morvex
