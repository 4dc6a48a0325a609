#pragma once
// The stop-and-wait exchange: one frame out through a link, one reply in. Every serial
// procedure and the version query come here.

#include "cause.h"
#include "parts.h"

#include <QtGlobal>
#include <functional>

namespace morvex {
class Link;
}

namespace morvex::exchange {

// Sends `frame` and waits for a reply of `replyLength` bytes; `timeoutMs` (already
// scaled) bounds each wait for new bytes, not the whole reply. The reply is found in what
// came by the frame's first two bytes (frame::extractReply). 0 when it came with a right
// checksum; -1 otherwise, and `cause` says why.
// `stale`, where given, tells a late reply to an earlier frame (one that came after its
// own time-out, when that frame had already been sent again) from the reply to this one:
// such a reply is set aside and the wait goes on within the same time-out.
qint32 exchangeFrame(FrameSize size, Link &link, const unsigned char *frame, unsigned char *reply,
                     quint32 writeLength, quint32 replyLength, qint32 timeoutMs,
                     Cause *cause = nullptr,
                     const std::function<bool(const unsigned char *reply)> &stale = {});

// The two halves of exchangeFrame, for a caller with work of its own to do while the
// device answers. sendFrame clears `reply`, drops what is left of an earlier reply and
// sends the frame: false, and `cause` says why, when it did not go. awaitReply then
// waits for the reply as exchangeFrame does.
bool sendFrame(Link &link, const unsigned char *frame, quint32 writeLength, unsigned char *reply,
               quint32 replyLength, Cause *cause = nullptr);
qint32 awaitReply(FrameSize size, Link &link, const unsigned char *frame, unsigned char *reply, quint32 replyLength,
                  qint32 timeoutMs, Cause *cause = nullptr,
                  const std::function<bool(const unsigned char *reply)> &stale = {});

// Asks for the version with the code bytes c1 c2 up to `attempts` times (at least once);
// 0 and the version text ("V1.04.07") when a reply echoed the request.
qint32 queryVersion(FrameSize size, Link &link, unsigned char *request, unsigned char *reply,
                    const char *header, quint32 writeLength, quint32 replyLength,
                    quint32 headerLength, unsigned char c1, unsigned char c2, QString *text,
                    qint32 timeoutMs, qint32 attempts, Cause *cause = nullptr);

}  // namespace morvex::exchange
