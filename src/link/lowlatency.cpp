/*
 * Turns on one bit of a serial driver's settings and later puts it back. requestLowLatency fills a
 * LowLatencyState, which the caller keeps while the port is open and hands to restoreLatency
 * before closing it. Both read the driver's current settings first, since the write hands back the
 * whole structure.
 */
#include "lowlatency.h"

#include <cerrno>
#include <cstring>
#include <linux/serial.h>
#include <sys/ioctl.h>

Q_LOGGING_CATEGORY(lcSerial, "morvex.serial", QtWarningMsg)

namespace morvex {

int flagsWithLowLatency(int flags)
{
    return flags | ASYNC_LOW_LATENCY;
}

int flagsRestored(int current, const LowLatencyState &saved)
{
    if (!saved.changed)
        return current;
    // Takes only our bit from the saved word and the rest from the current one, so flags changed
    // by others meanwhile survive.
    return (current & ~ASYNC_LOW_LATENCY) | (saved.previousFlags & ASYNC_LOW_LATENCY);
}

bool requestLowLatency(int fd, LowLatencyState *saved, QString *detail)
{
    LowLatencyState state;
    auto report = [&](bool on, const QString &text) {
        if (saved)
            *saved = state;
        if (detail)
            *detail = text;
        return on;
    };

    serial_struct ss;
    std::memset(&ss, 0, sizeof ss);
    if (::ioctl(fd, TIOCGSERIAL, &ss) != 0) {
        // errno is kept at once, because building the strings below may overwrite it.
        const int err = errno;
        // ENOTTY/EINVAL: a pseudo-terminal or a driver without serial settings.
        const QString why = (err == ENOTTY || err == EINVAL)
            ? QStringLiteral("low latency not supported by this port")
            : QStringLiteral("low latency not available: %1").arg(QString::fromLocal8Bit(std::strerror(err)));
        qCDebug(lcSerial) << why;
        return report(false, why);
    }
    state.previousFlags = ss.flags;
    // Already on: changed stays false, so restoreLatency will leave the bit on for whoever set it.
    if (ss.flags & ASYNC_LOW_LATENCY)
        return report(true, QStringLiteral("low latency already on"));

    ss.flags = flagsWithLowLatency(ss.flags);
    if (::ioctl(fd, TIOCSSERIAL, &ss) != 0) {
        const int err = errno;
        const QString why = QStringLiteral("low latency refused: %1").arg(QString::fromLocal8Bit(std::strerror(err)));
        qCDebug(lcSerial) << why;
        return report(false, why);
    }
    state.changed = true;
    qCDebug(lcSerial) << "low latency on";
    return report(true, QStringLiteral("low latency on"));
}

void restoreLatency(int fd, const LowLatencyState &saved)
{
    if (!saved.changed || fd < 0)
        return;
    serial_struct ss;
    std::memset(&ss, 0, sizeof ss);
    if (::ioctl(fd, TIOCGSERIAL, &ss) != 0)
        return;  // the adapter went away; nothing left to restore
    const int flags = flagsRestored(ss.flags, saved);
    // The bit is already back as it was, so there is nothing to write.
    if (flags == ss.flags)
        return;
    ss.flags = flags;
    if (::ioctl(fd, TIOCSSERIAL, &ss) != 0)
        qCDebug(lcSerial) << "low latency could not be taken back:" << std::strerror(errno);
}

}  // namespace morvex
