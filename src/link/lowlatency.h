#pragma once
// Low-latency mode of a serial port. Many USB serial adapters hold received bytes for up
// to 16 ms before handing them on, unless the driver is told to pass them at once; in a
// stop-and-wait protocol that wait comes once per block. Ports that know no such mode (a
// pseudo-terminal, a plain UART) are used as they are.

#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcSerial)

namespace morvex {

struct LowLatencyState {
    bool changed = false;  // the flag was set by us and must be taken back on close
    int previousFlags = 0;
};

// The driver's flag word with low latency on, and the word to put back afterwards: only
// the one bit is ours, every other bit stays as the driver had it.
int flagsWithLowLatency(int flags);
int flagsRestored(int current, const LowLatencyState &saved);

// Asks the driver of the open port `fd` for low latency. Returns true when the port now
// runs in low-latency mode (set by us or already on). False with `detail` saying why; a
// port without the mode is not an error and is only logged at debug level.
bool requestLowLatency(int fd, LowLatencyState *saved, QString *detail = nullptr);

// Puts the flag back as it was before requestLowLatency, if that call changed it.
void restoreLatency(int fd, const LowLatencyState &saved);

}  // namespace morvex
