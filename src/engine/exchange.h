#pragma once
// The exchange with an explicit frame mode, for callers that must not read the worker's
// own settings (the version query runs on the window's thread during a run).

#include <QtGlobal>

class QIODevice;

namespace morvex::exchange {

qint32 exchangeFrame(int frameMode, QIODevice *port, const unsigned char *frame,
                     unsigned char *reply, quint32 writeLength, quint32 replyLength,
                     qint32 timeoutMs);

qint32 queryVersion(int frameMode, QIODevice *port, unsigned char *request, unsigned char *reply,
                    const char *header, quint32 writeLength, quint32 replyLength,
                    quint32 headerLength, unsigned char c1, unsigned char c2, char *text,
                    qint32 timeoutMs, qint32 attempts);

}  // namespace morvex::exchange
