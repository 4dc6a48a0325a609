#pragma once
// Work that must not hold up the window's thread (a version request, a bundle check, a
// history read): each piece on a thread of its own, its result handed back to the window's
// thread. Destroying it asks the work to stop (through `stop()`) and waits for every thread.

#include "stoprequest.h"

#include <QList>
#include <QObject>
#include <functional>
#include <memory>

class QThread;

class BackgroundWork : public QObject
{
    Q_OBJECT

public:
    using Then = std::function<void()>;
    explicit BackgroundWork(QObject *parent = nullptr);
    ~BackgroundWork() override;

    // Runs `work` on a thread of its own; what it returns runs on this object's thread.
    void run(std::function<Then()> work);
    // Set when the owner goes away; long work should give up when it is.
    std::shared_ptr<morvex::StopRequest> stop() const { return stopRequest; }

signals:
    // A piece of work came back (after its result was handed over).
    void done();

private:
    std::shared_ptr<morvex::StopRequest> stopRequest;
    QList<QThread *> threads;
};
