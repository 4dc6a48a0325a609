#pragma once
// The share helper (morvex-share) and the messages between a worker and it.
//
// One helper runs per program, started at the first logon. It has loaded Samba's client
// library once and waits on fd 3 for sessions: each comes as one end of a socket pair,
// passed over fd 3 (one byte 's' with the descriptor), and gets a process of its own,
// forked from the helper, for its logon. The helper answers each on fd 3 with one byte:
// 'p' with a pidfd of the session's process (the worker ends a session that hangs through
// it, never through a process id), or 'f' with no descriptor when it could not fork.
//
// On a session's socket a message is a list of byte strings: a 4-byte big-endian length
// of the whole, then each field as a 4-byte big-endian length and its bytes. The first
// field names the message:
//
//   worker to session                       session to worker
//   logon ADDRESS USER PASSWORD PORT        log TEXT        (any number, before the answer)
//   copy LOCALPATH SHAREFILENAME            opened          (the temporary file is open)
//                                           wrote BYTES     (after each piece)
//                                           closing         (every piece written)
//                                           ok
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
// A copy is written in pieces of this size; the session reports each ("wrote").
constexpr qint64 copyPieceBytes = 1 << 20;

// The helper's answers to a session passed to it.
constexpr char sessionByte = 's';
constexpr char forkedByte = 'p';
constexpr char notForkedByte = 'f';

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

// One byte with at most one descriptor (-1: none). `flags` go to sendmsg (MSG_DONTWAIT:
// false rather than wait when the peer's queue is full).
bool sendDescriptor(int fd, char byte, int descriptor, int flags = 0);

// One byte and what came with it. A message that brings more than one descriptor, or
// anything but descriptors, is out of form: every descriptor it brought is closed and
// `descriptor` is -1.
struct Passed {
    bool ended = true;    // the peer has gone (or the read failed): nothing came
    char byte = 0;
    int descriptor = -1;  // close-on-exec; the caller's to close
};
Passed receiveDescriptor(int fd);

// Passes a session's socket over the helper's socket.
bool sendSession(int fd, int sessionFd, int flags = 0);
// The next session's socket, or -1 when the worker's program has ended. Messages without
// exactly one descriptor are skipped (their descriptors closed).
int receiveSession(int fd);

// ".<shareFileName>.partial-": the start of the temporary names of copies in progress.
QByteArray partialPrefix(const QByteArray &shareFileName);

}  // namespace morvex::sharechannel
