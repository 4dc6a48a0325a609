#pragma once
// The device's network sides: TCP port 8000 (version frames, the load dialogue, the
// network module's restart) and the UDP discovery answer. Their objects live in a thread
// of their own with its own event loop, so the engine may block the caller's thread.

#include "devsim_core.h"

#include <QHostAddress>
#include <QSemaphore>
#include <QThread>
#include <atomic>
#include <functional>

class QTcpServer;
class QTcpSocket;
class QUdpSocket;

namespace devsim {

class NetWorker;

class NetSide : public QThread
{
public:
    explicit NetSide(Core &core);
    ~NetSide() override;

    bool listenTcp(const QHostAddress &address, quint16 port);
    bool bindDiscovery(const QHostAddress &address, quint16 port);
    bool tcpListening();
    void shutdown();

protected:
    void run() override;

private:
    bool call(const std::function<bool(NetWorker &)> &job);

    Core &core;
    std::atomic<NetWorker *> worker{nullptr};
    QSemaphore ready;
};

}  // namespace devsim
