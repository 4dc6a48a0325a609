#pragma once
// The device's end of a pseudo-terminal pair, served by a worker thread.

#include "devsim_core.h"

#include <QString>
#include <atomic>
#include <thread>

namespace devsim {

class SerialSide
{
public:
    explicit SerialSide(Core &core);
    ~SerialSide();

    QString start();  // the terminal's path, empty on failure
    void stop();
    QString path() const;
    bool running() const { return worker.joinable() && !ended; }

private:
    void serve();
    void deliver(const Reply &reply, qint64 lineFreeAtNs);
    bool writeAll(const QByteArray &bytes);
    bool pause(qint64 ns);  // false when stopping
    void hangUp();
    qint64 byteNs() const;

    Core &core;
    Channel channel;
    int master = -1;
    int keptSlave = -1;   // keeps the line up while the engine closes and reopens it
    int wake[2] = {-1, -1};
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    QString slavePath;
    int baud = 0;
};

}  // namespace devsim
