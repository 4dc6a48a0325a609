// The serial exchange: one frame out, one reply in (stop and wait).

#include "exchange.h"
#include "frame.h"
#include "sendthread.h"
#include "timetable.h"
#include "wirelog.h"

#include <QIODevice>
#include <cstdio>
#include <cstring>

using namespace morvex;

void SendThread::appendChecksum(unsigned char *frame, quint32 length) const
{
    frame::appendChecksum(frame, length, frameMode);
}

bool SendThread::replyChecksumOk(const unsigned char *reply, quint32 length) const
{
    return frame::checksumOk(reply, length, frameMode);
}

qint32 SendThread::exchangeFrame(QIODevice *port, const unsigned char *frame, unsigned char *reply,
                                 quint32 writeLength, quint32 replyLength, qint32 timeoutMs) const
{
    return exchange::exchangeFrame(frameMode, port, frame, reply, writeLength, replyLength, timeoutMs);
}

qint32 exchange::exchangeFrame(int frameMode, QIODevice *port, const unsigned char *frame,
                               unsigned char *reply, quint32 writeLength, quint32 replyLength,
                               qint32 timeoutMs)
{
    std::memset(reply, 0, replyLength);
    port->readAll();  // drop what is left of an earlier reply

    wire::sent(port->metaObject()->className(), frame, static_cast<int>(writeLength));
    if (port->write(reinterpret_cast<const char *>(frame), writeLength) != qint64(writeLength))
        return -1;
    port->waitForBytesWritten(times::ms(times::writeMs));

    // The time-out bounds each wait for new bytes, not the whole reply.
    while (true) {
        if (!port->waitForReadyRead(timeoutMs))
            return -1;
        if (port->bytesAvailable() >= qint64(replyLength))
            break;
    }
    const QByteArray received = port->readAll();
    if (lcWire().isDebugEnabled())
        wire::received(port->metaObject()->className(), received);

    frame::extractReply(received, frame[0], frame[1], reply, replyLength);
    return frame::checksumOk(reply, replyLength, frameMode) ? 0 : -1;
}

bool SendThread::replyMatches(const unsigned char *reply, const char *header, unsigned char c1,
                              unsigned char c2, quint32 headerLength) const
{
    return frame::replyMatches(reply, header, c1, c2, headerLength);
}

qint32 SendThread::chipReplyStatus(const unsigned char *reply, const unsigned char *sent) const
{
    return frame::chipReplyStatus(reply, sent);
}

qint32 SendThread::queryVersion(QIODevice *port, unsigned char *request, unsigned char *reply,
                                const char *header, quint32 writeLength, quint32 replyLength,
                                quint32 headerLength, unsigned char c1, unsigned char c2,
                                char *text, qint32 timeoutMs, qint32 attempts) const
{
    return exchange::queryVersion(frameMode, port, request, reply, header, writeLength, replyLength,
                                  headerLength, c1, c2, text, timeoutMs, attempts);
}

qint32 exchange::queryVersion(int frameMode, QIODevice *port, unsigned char *request,
                              unsigned char *reply, const char *header, quint32 writeLength,
                              quint32 replyLength, quint32 headerLength, unsigned char c1,
                              unsigned char c2, char *text, qint32 timeoutMs, qint32 attempts)
{
    std::memset(request, 0, writeLength);
    std::memcpy(request, header, headerLength);
    request[headerLength] = c1;
    request[headerLength + 1] = c2;
    frame::appendChecksum(request, writeLength, frameMode);

    bool answered = false;
    for (qint32 i = 0; i < std::max(attempts, 1) && !answered; ++i)
        answered = exchangeFrame(frameMode, port, request, reply, writeLength, replyLength, timeoutMs) == 0;
    if (!answered)
        return -1;
    if (std::memcmp(reply, request, headerLength + 2) != 0)
        return -1;
    frame::versionText(reply, headerLength, text);
    return 0;
}
