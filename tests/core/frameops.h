/*
 * Lets tests reach the engine's frame and exchange functions with a plain integer frame mode,
 * which frameSizeOf converts on each call that depends on it. The calls that talk to a device wrap
 * the caller's port in a link that lasts only for that call. The mode is the only state kept, so
 * it must be set before building or exchanging frames.
 */
#pragma once
// The frame rules and the exchange with one frame size, over a port or socket the test
// opened: what the tests of the frames and of the simulated device reach directly.

#include "exchange.h"
#include "frame.h"
#include "link.h"

#include <QIODevice>

class FrameOps
{
public:
    void setFrameMode(int m) { mode = m; }

    void appendChecksum(unsigned char *frame, quint32 length) const { morvex::frame::appendChecksum(frame, length, morvex::frameSizeOf(mode)); }
    bool replyChecksumOk(const unsigned char *reply, quint32 length) const
    {
        return morvex::frame::checksumOk(reply, length, morvex::frameSizeOf(mode));
    }
    qint32 exchangeFrame(QIODevice *port, const unsigned char *frame, unsigned char *reply, quint32 writeLength,
                         quint32 replyLength, qint32 timeoutMs) const
    {
        morvex::BorrowedLink link(port, "serial");
        return morvex::exchange::exchangeFrame(morvex::frameSizeOf(mode), link, frame, reply, writeLength, replyLength, timeoutMs);
    }
    // Independent of the stored mode: the caller passes the header and length that suit its frame
    // size.
    bool replyMatches(const unsigned char *reply, const char *header, unsigned char c1, unsigned char c2,
                      quint32 headerLength) const
    {
        return morvex::frame::replyMatches(reply, header, c1, c2, headerLength);
    }
    qint32 chipReplyStatus(const unsigned char *reply, const unsigned char *sent) const
    {
        return morvex::frame::chipReplyStatus(reply, sent);
    }
    qint32 queryVersion(QIODevice *port, unsigned char *request, unsigned char *reply, const char *header,
                        quint32 writeLength, quint32 replyLength, quint32 headerLength, unsigned char c1,
                        unsigned char c2, char *text, qint32 timeoutMs, qint32 attempts) const
    {
        morvex::BorrowedLink link(port, "serial");
        QString version;
        const qint32 r = morvex::exchange::queryVersion(morvex::frameSizeOf(mode), link, request, reply, header,
                                                        writeLength, replyLength, headerLength, c1, c2, &version,
                                                        timeoutMs, attempts);
        // Written only on success, otherwise text keeps its old content. The caller's buffer must
        // hold 16 bytes: at most 15 characters and the terminating zero.
        if (r == 0)
            qstrncpy(text, version.toLatin1().constData(), 16);
        return r;
    }

private:
    // 13-byte command frames are mode 1, 18-byte ones mode 2.
    int mode = 2;
};
