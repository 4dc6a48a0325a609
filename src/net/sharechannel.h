#pragma once
// The share helper (morvex-share) and the messages between a worker and it.
//
// One helper runs per program, started at the first logon. It has loaded Samba's client
// library once and waits on fd 3 for sessions: each comes as one end of a socket pair,
// passed over fd 3, and gets a process of its own, forked from the helper, for its logon.
//
// On a session's socket a message is a list of byte strings: a 4-byte big-endian length
// of the whole, then each field as a 4-byte big-endian length and its bytes. The first
// field names the message:
//
//   worker to session                       session to worker
//                                           hello PID       (first, once)
//   logon ADDRESS USER PASSWORD PORT        log TEXT        (any number, before the answer)
//   copy LOCALPATH SHAREFILENAME            ok
//   stop          (during a copy)           failed ERRNO TEXT
//   logoff        (the session then ends)
//
// The account goes over this socket only, never through arguments or the environment.

#include <QByteArray>
#include <QList>

namespace morvex::sharechannel {

// The helper finds the socket that brings it sessions here.
constexpr int helperFd = 3;
// No message comes near this; a length beyond it means the stream is not ours.
constexpr quint32 maxMessageBytes = 1 << 16;

using Message = QList<QByteArray>;

QByteArray encode(const Message &message);

// Collects what arrives and hands out whole messages in order.
class Reader
{
public:
    void add(const char *data, qsizetype size) { pending.append(data, size); }
    // The next whole message into `out`; false when none is complete yet. A stream that
    // breaks the form makes `broken()` true and yields nothing more.
    bool next(Message *out);
    bool broken() const { return isBroken; }

private:
    QByteArray pending;
    bool isBroken = false;
};

// Writes the whole message to a socket; false when the peer is gone. Never raises
// SIGPIPE.
bool send(int fd, const Message &message);

// Passes a session's socket over the helper's socket (one byte, with the descriptor).
bool sendSession(int fd, int sessionFd);
// The next session's socket, or -1 when the worker's program has ended.
int receiveSession(int fd);

// ".<shareFileName>.partial-": the start of the temporary names of copies in progress.
QByteArray partialPrefix(const QByteArray &shareFileName);

}  // namespace morvex::sharechannel
