// The serial exchange: one frame out, one reply in (stop and wait).

#include "exchange.h"

#include "frame.h"
#include "link.h"
#include "timetable.h"

#include <QVarLengthArray>

#include <algorithm>
#include <cstring>

namespace morvex::exchange {

namespace {

// What came since the frame went out: a reply and whatever came around it. Held on the
// stack; only a flood of bytes larger than that goes to the heap.
using Received = QVarLengthArray<unsigned char, 256>;

// Takes everything the line has now.
void takeAll(Link &link, Received &received)
{
    for (;;) {
        // Each pass offers the link at least 64 bytes of room: with 193 bytes held in the initial
        // 256 only 63 are free, so the buffer grows to at least 386.
        if (received.capacity() - received.size() < 64)
            received.reserve(received.size() * 2);
        const int have = received.size();
        const qint64 room = received.capacity() - have;
        const qint64 n = link.take(reinterpret_cast<char *>(received.data() + have), room);
        // The bytes were written past the current size, into reserved capacity; this makes them
        // count.
        received.resize(have + int(n));
        // A short take means the line is drained. One that fills the room exactly may have left
        // more behind, so the loop goes round again.
        if (n < room)
            return;
    }
}

// Reads until `received` holds at least `length` bytes; `timeoutMs` bounds each wait for
// new bytes. None when they came, otherwise why not.
Cause::Why gather(Link &link, Received &received, quint32 length, qint32 timeoutMs)
{
    // Bytes already held count first, so nothing is waited for when they suffice. The timeout
    // starts afresh after every arrival, so a reply that trickles in can take longer than
    // timeoutMs in all.
    while (received.size() < qint64(length)) {
        switch (link.waitForBytes(timeoutMs)) {
        case Link::Wait::Bytes: takeAll(link, received); break;
        case Link::Wait::TimedOut: return Cause::Why::NoReply;
        case Link::Wait::Closed: return Cause::Why::LineClosed;
        case Link::Wait::Stopped: return Cause::Why::Stopped;
        }
    }
    return Cause::Why::None;
}

}  // namespace

qint32 exchangeFrame(FrameSize size, Link &link, const unsigned char *frame, unsigned char *reply,
                     quint32 writeLength, quint32 replyLength, qint32 timeoutMs, Cause *cause,
                     const std::function<bool(const unsigned char *reply)> &stale)
{
    if (!sendFrame(link, frame, writeLength, reply, replyLength, cause))
        return -1;
    return awaitReply(size, link, frame, reply, replyLength, timeoutMs, cause, stale);
}

bool sendFrame(Link &link, const unsigned char *frame, quint32 writeLength, unsigned char *reply,
               quint32 replyLength, Cause *cause)
{
    // A reply that never comes leaves zeros here, not the bytes of an earlier exchange. This and
    // the drop below must come before the send, or old bytes could be taken for the new answer.
    std::memset(reply, 0, replyLength);
    link.dropTaken();  // what is left of an earlier reply
    return link.send(reinterpret_cast<const char *>(frame), writeLength, times::ms(times::writeMs), cause);
}

// Call it after sendFrame with the same frame, whose first two bytes are the key the reply is
// found by. Bytes received beyond the accepted reply are discarded on return.
qint32 awaitReply(FrameSize size, Link &link, const unsigned char *frame, unsigned char *reply, quint32 replyLength,
                  qint32 timeoutMs, Cause *cause, const std::function<bool(const unsigned char *reply)> &stale)
{
    Received received;
    for (;;) {
        const Cause::Why why = gather(link, received, replyLength, timeoutMs);
        if (why != Cause::Why::None) {
            if (cause)
                *cause = Cause::of(why);
            return -1;
        }
        frame::extractReply(received.constData(), std::size_t(received.size()), frame[0], frame[1], reply,
                            replyLength);
        const bool sealed = frame::checksumOk(reply, replyLength, size);
        // The checksum is tested first, so the caller's stale test sees intact replies only.
        if (sealed && stale && stale(reply)) {
            // Drop that reply and look at what came after it.
            const std::ptrdiff_t at = frame::findKey(received.constData(), std::size_t(received.size()), frame[0],
                                                     frame[1]);
            // With the key at 3, a reply length of 18 and 25 bytes received, 21 go and 4 stay; the
            // next gather then needs 14 more.
            const int drop = std::min(received.size(), int(at) + int(replyLength));
            received.remove(0, drop);
            continue;
        }
        if (sealed)
            return 0;
        // A damaged reply ends the wait at once; sending again is up to the caller, as
        // queryVersion does.
        if (cause)
            *cause = Cause::of(Cause::Why::BadChecksum);
        return -1;
    }
}

qint32 queryVersion(FrameSize size, Link &link, unsigned char *request, unsigned char *reply,
                    const char *header, quint32 writeLength, quint32 replyLength,
                    quint32 headerLength, unsigned char c1, unsigned char c2, QString *text,
                    qint32 timeoutMs, qint32 attempts, Cause *cause)
{
    std::memset(request, 0, writeLength);
    std::memcpy(request, header, headerLength);
    request[headerLength] = c1;
    request[headerLength + 1] = c2;
    // The checksum goes in last, once the header, both command bytes and the zero padding are in
    // place.
    frame::appendChecksum(request, writeLength, size);

    Cause why;
    bool answered = false;
    int made = 0;
    // An attempts value of zero or less still sends the request once.
    for (; made < std::max(attempts, 1) && !answered; ++made) {
        answered = exchangeFrame(size, link, request, reply, writeLength, replyLength, timeoutMs, &why) == 0;
        // Repeating is pointless after a stop or a closed line; other failures use up the
        // remaining attempts.
        if (why.why == Cause::Why::Stopped || why.why == Cause::Why::LineClosed)
            break;
    }
    // An intact reply must also echo the header and both command bytes. One that does not fails
    // the query without another attempt.
    if (answered && std::memcmp(reply, request, headerLength + 2) != 0) {
        answered = false;
        why = Cause::of(Cause::Why::WrongShape);
    }
    if (!answered) {
        if (cause) {
            *cause = why;
            // Both bytes are shown as two hex digits: 10 and 1 give "0a 01".
            cause->step = QStringLiteral("the version request %1 %2")
                              .arg(c1, 2, 16, QLatin1Char('0')).arg(c2, 2, 16, QLatin1Char('0'));
            cause->attempts = made;
        }
        return -1;
    }
    *text = frame::versionText(reply, headerLength);
    return 0;
}

}  // namespace morvex::exchange
