/*
 * Puts one face on a simulated device made of three parts: a core that holds the state and works
 * out replies, and a serial and a network side that are both handed that same core. Configuration,
 * faults and recorded traffic go straight to the core, while opening, closing and line timings go
 * to the side concerned. Nothing listens until one of the start calls is made.
 */
#include "devsim.h"
#include "devsim_core.h"
#include "netside.h"
#include "serialside.h"

namespace devsim {

struct Device::Impl {
    // Members are built in declaration order, so the core must stay declared before the two sides
    // that are constructed from it.
    explicit Impl(const Config &config) : serial(core), net(core) { core.setConfig(config); }
    Core core;
    SerialSide serial;
    NetSide net;
};

Device::Device(const Config &config) : d(std::make_unique<Impl>(config)) {}

Device::~Device()
{
    // Ends both sides while the core they were given still exists.
    stop();
}

QString Device::startSerial()
{
    return d->serial.start();
}

bool Device::startTcp(const QHostAddress &address, quint16 port)
{
    return d->net.listenTcp(address, port);
}

bool Device::startDiscovery(const QHostAddress &address, quint16 port)
{
    return d->net.bindDiscovery(address, port);
}

void Device::stop()
{
    d->serial.stop();
    d->net.shutdown();
}

QString Device::serialPath() const
{
    return d->serial.path();
}

void Device::addFault(const Fault &fault) { d->core.addFault(fault); }
void Device::clearFaults() { d->core.clearFaults(); }
void Device::setConfig(const Config &config) { d->core.setConfig(config); }
Config Device::config() const { return d->core.config(); }
QList<Frame> Device::frames() const { return d->core.frames(); }
void Device::clearFrames() { d->core.clearFrames(); }
// Asks for the trimmed image; imageMatches() compares the untrimmed one.
QByteArray Device::loadedImage() const { return d->core.loadedImage(true); }
bool Device::lastBlockSeen() const { return d->core.lastBlockSeen(); }
QList<QByteArray> Device::loadCommands() const { return d->core.loadCommands(); }
QList<QList<QByteArray>> Device::loadWrites() const { return d->core.loadWrites(); }
bool Device::waitForFrames(int n, int timeoutMs) const { return d->core.waitForFrames(n, timeoutMs); }
int Device::discoveryRequests() const { return d->core.discoveryRequests(); }
bool Device::tcpListening() const { return d->net.tcpListening(); }
QList<LineTiming> Device::lineTimings() const { return d->serial.timings(); }
QList<UnitStatus> Device::takeUnitChanges() { return d->core.takeUnitChanges(); }
UnitStatus Device::currentUnit() const { return d->core.currentUnit(); }

bool Device::imageMatches(const QByteArray &image) const
{
    return d->core.imageMatches(image);
}

}  // namespace devsim
