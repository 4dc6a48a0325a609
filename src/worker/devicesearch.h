#pragma once
// The network search as the front ends run it (`morvex-cli discover`, `upgrade --discover`,
// the many-devices window's Search): listen for answers, send the search, wait for them
// as long as asked, and collect each device once, in the order they answered.

#include "discoverycollector.h"

#include <QObject>
#include <QStringList>

class QEventLoop;

namespace morvex {

class DeviceSearch : public QObject
{
    Q_OBJECT

public:
    explicit DeviceSearch(QObject *parent = nullptr);

    // Listens (the first time) and sends the search (again); false with the system's
    // reason when it cannot listen.
    bool start(QString *error);
    // Runs the caller's thread's events for `waitMs`, or until stop(); the devices then.
    QStringList wait(int waitMs);
    // Ends a wait early.
    void stop();
    // Every device that answered the last search, once each, in the order they did.
    QStringList devices() const { return collector.devices(); }

signals:
    // A device's first answer to the search.
    void found(const QString &address);

private:
    DiscoveryCollector collector;
    bool listening = false;
    QStringList announced;
    QEventLoop *waiting = nullptr;
    bool stopped = false;
};

}  // namespace morvex
