// The serial exchange: one frame out, one reply in (stop and wait).

#include "exchange.h"

#include "frame.h"
#include "link.h"
#include "timetable.h"

#include <algorithm>
#include <cstring>

namespace morvex::exchange {

namespace {

// Reads until `received` holds at least `length` bytes; `timeoutMs` bounds each wait for
// new bytes. None when they came, otherwise why not.
Cause::Why gather(Link &link, QByteArray &received, quint32 length, qint32 timeoutMs)
{
    while (received.size() < qint64(length)) {
        switch (link.waitForBytes(timeoutMs)) {
        case Link::Wait::Bytes: received += link.take(); break;
        case Link::Wait::TimedOut: return Cause::Why::NoReply;
        case Link::Wait::Closed: return Cause::Why::LineClosed;
        case Link::Wait::Stopped: return Cause::Why::Stopped;
        }
    }
    return Cause::Why::None;
}

}  // namespace

qint32 exchangeFrame(int frameMode, Link &link, const unsigned char *frame, unsigned char *reply,
                     quint32 writeLength, quint32 replyLength, qint32 timeoutMs, Cause *cause,
                     const std::function<bool(const unsigned char *reply)> &stale)
{
    std::memset(reply, 0, replyLength);
    link.take();  // drop what is left of an earlier reply

    const QByteArray bytes(reinterpret_cast<const char *>(frame), int(writeLength));
    if (!link.send(bytes, times::ms(times::writeMs), cause))
        return -1;

    const QByteArray key(reinterpret_cast<const char *>(frame), 2);
    QByteArray received;
    for (;;) {
        const Cause::Why why = gather(link, received, replyLength, timeoutMs);
        if (why != Cause::Why::None) {
            if (cause)
                *cause = Cause::of(why);
            return -1;
        }
        frame::extractReply(received, frame[0], frame[1], reply, replyLength);
        const bool sealed = frame::checksumOk(reply, replyLength, frameMode);
        if (sealed && stale && stale(reply)) {
            // Drop that reply and look at what came after it.
            received.remove(0, received.indexOf(key) + int(replyLength));
            continue;
        }
        if (sealed)
            return 0;
        if (cause)
            *cause = Cause::of(Cause::Why::BadChecksum);
        return -1;
    }
}

qint32 queryVersion(int frameMode, Link &link, unsigned char *request, unsigned char *reply,
                    const char *header, quint32 writeLength, quint32 replyLength,
                    quint32 headerLength, unsigned char c1, unsigned char c2, char *text,
                    qint32 timeoutMs, qint32 attempts, Cause *cause)
{
    std::memset(request, 0, writeLength);
    std::memcpy(request, header, headerLength);
    request[headerLength] = c1;
    request[headerLength + 1] = c2;
    frame::appendChecksum(request, writeLength, frameMode);

    Cause why;
    bool answered = false;
    int made = 0;
    for (; made < std::max(attempts, 1) && !answered; ++made) {
        answered = exchangeFrame(frameMode, link, request, reply, writeLength, replyLength, timeoutMs, &why) == 0;
        if (why.why == Cause::Why::Stopped || why.why == Cause::Why::LineClosed)
            break;
    }
    if (answered && std::memcmp(reply, request, headerLength + 2) != 0) {
        answered = false;
        why = Cause::of(Cause::Why::WrongShape);
    }
    if (!answered) {
        if (cause) {
            *cause = why;
            cause->step = QStringLiteral("the version request %1 %2")
                              .arg(c1, 2, 16, QLatin1Char('0')).arg(c2, 2, 16, QLatin1Char('0'));
            cause->attempts = made;
        }
        return -1;
    }
    frame::versionText(reply, headerLength, text);
    return 0;
}

}  // namespace morvex::exchange
