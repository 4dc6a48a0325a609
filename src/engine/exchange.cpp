// The serial exchange: one frame out, one reply in (stop and wait).

#include "exchange.h"

#include "frame.h"
#include "link.h"
#include "timetable.h"

#include <algorithm>
#include <cstring>

namespace morvex::exchange {

// Returns 0 once a reply with a good checksum is in the reply buffer and -1 otherwise, with the
// reason in cause when that is not null. The frame needs at least two bytes, because its first two
// are handed to extractReply. The reply buffer is cleared up front, so a failure before extraction
// leaves zeros there and not an earlier answer.
qint32 exchangeFrame(int frameMode, Link &link, const unsigned char *frame, unsigned char *reply,
                     quint32 writeLength, quint32 replyLength, qint32 timeoutMs, Cause *cause)
{
    std::memset(reply, 0, replyLength);
    link.take();  // drop what is left of an earlier reply

    const QByteArray bytes(reinterpret_cast<const char *>(frame), int(writeLength));
    if (!link.send(bytes, times::ms(times::writeMs), cause))
        return -1;

    QByteArray received;
    while (received.size() < qint64(replyLength)) {
        // Each pass hands over the full timeoutMs again, so a reply that trickles in may take
        // longer than timeoutMs altogether.
        switch (link.waitForBytes(timeoutMs)) {
        case Link::Wait::Bytes:
            received += link.take();
            continue;
        case Link::Wait::TimedOut:
            if (cause)
                *cause = Cause::of(Cause::Why::NoReply);
            return -1;
        case Link::Wait::Closed:
            if (cause)
                *cause = Cause::of(Cause::Why::LineClosed);
            return -1;
        case Link::Wait::Stopped:
            if (cause)
                *cause = Cause::of(Cause::Why::Stopped);
            return -1;
        }
    }
    frame::extractReply(received, frame[0], frame[1], reply, replyLength);
    if (frame::checksumOk(reply, replyLength, frameMode))
        return 0;
    if (cause)
        *cause = Cause::of(Cause::Why::BadChecksum);
    return -1;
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
    // At least one request goes out even when attempts is 0 or negative. A stop or a closed line
    // ends the loop early, since repeating the request could not help.
    for (; made < std::max(attempts, 1) && !answered; ++made) {
        answered = exchangeFrame(frameMode, link, request, reply, writeLength, replyLength, timeoutMs, &why) == 0;
        if (why.why == Cause::Why::Stopped || why.why == Cause::Why::LineClosed)
            break;
    }
    // A good checksum does not show that the reply belongs to this request: it must also repeat
    // the header and both command bytes. A mismatch is not asked again.
    if (answered && std::memcmp(reply, request, headerLength + 2) != 0) {
        answered = false;
        why = Cause::of(Cause::Why::WrongShape);
    }
    if (!answered) {
        if (cause) {
            *cause = why;
            // With c1 0x01 and c2 0x13 this reads "the version request 01 13".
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
