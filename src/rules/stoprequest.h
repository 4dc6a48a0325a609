#pragma once
// A request to stop a run, made from another thread (the window closing, a signal on the
// command line) and honoured by the run between frames and inside every wait.

#include <atomic>

namespace morvex {

class StopRequest
{
public:
    void request() { flag.store(true, std::memory_order_relaxed); }
    void clear() { flag.store(false, std::memory_order_relaxed); }
    bool requested() const { return flag.load(std::memory_order_relaxed); }

    // Sleeps `ms` milliseconds, waking at least every `sliceMs` to look at the request.
    // Returns false when the sleep ended early because a stop was requested.
    bool sleep(int ms) const;

    // How long a wait may go without looking at the request: a stop ends any wait within
    // this time.
    static constexpr int sliceMs = 50;

private:
    std::atomic<bool> flag{false};
};

}  // namespace morvex
