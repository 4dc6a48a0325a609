/*
 * Searches the network through a DiscoveryCollector: start() binds once and sends, wait() runs a
 * local event loop in which answers arrive, and repeated answers from one address are cut down to
 * a single found().
 */
#include "devicesearch.h"

#include <QEventLoop>
#include <QTimer>

namespace morvex {

DeviceSearch::DeviceSearch(QObject *parent) : QObject(parent)
{
    connect(&collector, &DiscoveryCollector::answered, this, [this](const QString &address) {
        if (announced.contains(address))
            return;
        announced << address;
        emit found(address);
    });
}

bool DeviceSearch::start(QString *error)
{
    if (!listening && !collector.listen(QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint, error))
        return false;
    listening = true;
    announced.clear();
    collector.search();
    return true;
}

QStringList DeviceSearch::wait(int waitMs)
{
    // A stop() made before the wait counts too: the flag stays set and no loop is run.
    if (!stopped) {
        QEventLoop loop;
        waiting = &loop;
        QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
        loop.exec();
        waiting = nullptr;
    }
    return devices();
}

void DeviceSearch::stop()
{
    stopped = true;
    if (waiting)
        waiting->quit();
}

}  // namespace morvex
