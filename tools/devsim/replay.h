#pragma once
// Playing a recorded session back as the device: the recording (JSON lines, written by
// the engine) says what the host sent and what the device answered; the player checks
// that the host sends the same bytes again and answers with the recorded replies.
//
// The player knows nothing of lines: the serial and TCP runners in replay_run.cpp tell
// it what the host does (opens, sends bytes, lets go) and ask it what the device does
// next (write bytes, close the connection) and when.

#include <QByteArray>
#include <QList>
#include <QString>

namespace devsim::replay {

enum class EventType { Open, Sent, Received, Reopen, Close, ShareCopy, End };

struct Event {
    int number = 0;  // from 1, in file order after the header
    qint64 tMs = 0;
    EventType type = EventType::End;
    QString channel;    // "serial", "tcp", "smb"
    QByteArray bytes;   // sent, received
    QString file;       // share_copy: the name on the share
    qint64 size = -1;   // share_copy
    QByteArray sha256;  // share_copy, lowercase hex
    QString result;     // end
};

struct Session {
    QString command;  // "upgrade" or "version"
    QString link;     // "serial" or "network"
    QString port, address;
    int baud = 0;
    int frameMode = 0;
    QList<Event> events;
    bool network() const { return link == QLatin1String("network"); }
};

// What a recording may hold. The longest line the engine writes is one received read or
// one frame (a SIL_H block, 2054 bytes, is 4108 hex digits); the largest recording, a
// 128 MiB SIL_H image over serial, comes to about 280 MB.
constexpr qint64 longestLineBytes = 1 << 20;
constexpr qint64 longestRecordingBytes = qint64(1) << 30;
// t_ms and a share copy's size: whole numbers up to 2^53, the last a JSON number holds
// exactly.
constexpr qint64 maxWholeNumber = qint64(1) << 53;

// Reads a recording. A malformed line, an unknown event, bad hex, a number out of range
// or a line over longestLineBytes is an error naming the line ("line N: ..."); a
// recording over longestRecordingBytes is refused.
bool parseSession(const QByteArray &text, Session *session, QString *error);
// The same from a file, a line at a time, each line and the file's size checked before
// either is read whole. Only a regular file is read: it is opened without blocking, and
// a FIFO or a device is refused.
bool loadSession(const QString &path, Session *session, QString *error);

class Player
{
public:
    // With a share folder, each share_copy event is checked against the file of that
    // name there (size and SHA-256) when the host next does something.
    explicit Player(Session session, QString shareDir = {});

    // What the host did, at `nowMs` on the device's clock.
    void hostOpened(qint64 nowMs);
    void hostBytes(const QByteArray &bytes, qint64 nowMs);
    void hostClosed(qint64 nowMs);

    enum class Action { None, Write, CloseLink };
    // The next thing the device does on its own: write `bytes` (or close the TCP
    // connection) at `dueMs`. None while the device waits for the host.
    Action nextAction(qint64 *dueMs, QByteArray *bytes) const;
    void actionDone(qint64 nowMs);

    bool diverged() const { return !why.isEmpty(); }
    // "replay diverged at event K: ..." once diverged().
    QString divergence() const { return why; }
    // The recording's end has been reached (the host may still hold the line).
    bool atEnd() const;
    // The number of the event the player waits for next (the end's number at the end).
    int nextEventNumber() const;

private:
    const Event *next() const;
    Event here() const;
    void passShareCopies();
    void matchPending(qint64 nowMs);
    void anchorAt(const Event &e, qint64 nowMs);
    void diverge(const Event &e, const QString &what);
    bool deviceCloses(int index) const;

    Session s;
    QString share;
    int pos = 0;
    int matched = 0;          // bytes of the next "sent" event matched so far
    QByteArray pending;       // host bytes not matched yet
    qint64 anchorNowMs = 0;   // the device's clock at the last host event ...
    qint64 anchorTMs = 0;     // ... and that event's time in the recording
    QString why;
};

// Runs a session on a pseudo-terminal (serial) or on TCP at `address`:`port` (network)
// until the host lets go after the end or after a divergence, or until `stopFd` becomes
// readable. `announce` gets the line to print once the device can be reached. Returns
// the exit status: 0 played to its end, 1 diverged or stopped early, 2 could not start.
struct RunOptions {
    QString shareDir;
    QString tcpAddress;  // network sessions
    quint16 tcpPort = 8000;
    int stopFd = -1;
};
int run(const Session &session, const RunOptions &options, void (*announce)(const QString &line));

}  // namespace devsim::replay
