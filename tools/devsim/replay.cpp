/*
 * Reads a recorded session of JSON lines and plays the device's part of it against a live host.
 * parseSession() and loadSession() feed SessionParser, which checks each line and builds the
 * Session that a Player then steps through. The host's opens, bytes and closes are compared with
 * the event at pos; nextAction() tells the caller what the device does next and when, and
 * actionDone() must follow once it is done. The first mismatch is kept as the reason, and the
 * player then stops matching and answering. All nowMs values must come from one clock, as due
 * times are computed from them.
 */
#include "replay.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace devsim::replay {

namespace {

bool isLowerHex(const QString &text)
{
    // QByteArray::fromHex() silently skips characters that are not hex digits, so the text is
    // checked first. An empty text passes here and is refused by the caller.
    if (text.size() % 2 != 0)
        return false;
    for (const QChar c : text)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

QString byteText(unsigned char b)
{
    // Pads to two digits: 10 becomes "0x0a".
    return QStringLiteral("0x%1").arg(b, 2, 16, QLatin1Char('0'));
}

QString describe(const Event &e)
{
    // Completes the sentence "where the recording has ..." in the divergence messages.
    switch (e.type) {
    case EventType::Open: return QStringLiteral("the host opening the %1 link").arg(e.channel);
    case EventType::Sent: return QStringLiteral("the host sending %1 bytes").arg(e.bytes.size());
    case EventType::Received: return QStringLiteral("the device answering");
    case EventType::Reopen: return QStringLiteral("the host reopening the line");
    case EventType::Close: return QStringLiteral("the %1 link closing").arg(e.channel);
    case EventType::ShareCopy: return QStringLiteral("a copy to the share");
    case EventType::End: return QStringLiteral("the end");
    }
    return {};
}

}  // namespace

namespace {

// A whole number from 0 to maxWholeNumber, or false.
bool wholeNumber(const QJsonValue &v, qint64 *out)
{
    // JSON numbers arrive as doubles. The range is tested before the cast, since converting a
    // double that doesn't fit qint64 is undefined; 1.5 fails because its floor is 1. On failure
    // *out is left untouched.
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    if (!(d >= 0 && d <= double(maxWholeNumber)) || d != std::floor(d))
        return false;
    *out = qint64(d);
    return true;
}

// Reads a recording line by line: the header first, then one event a line.
class SessionParser
{
public:
    // False with `error` naming the line.
    bool line(const QByteArray &raw, int lineNo, QString *error)
    {
        const auto fail = [&](const QString &why) {
            if (error)
                *error = QStringLiteral("line %1: %2").arg(lineNo).arg(why);
            return false;
        };
        // Blank lines are skipped, before the header too, but the caller still counts them, so
        // line numbers in errors match the file.
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            return true;
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
        if (!doc.isObject())
            return fail(QStringLiteral("not a JSON object (%1)").arg(parseError.errorString()));
        const QJsonObject o = doc.object();
        if (!headerSeen) {
            // toInt() gives 0 for a missing or non-numeric value, so such a header is refused as
            // well.
            if (o.value(QLatin1String("morvex_session")).toInt() != 1)
                return fail(QStringLiteral("the first line is no session header"));
            out.command = o.value(QLatin1String("command")).toString();
            out.link = o.value(QLatin1String("link")).toString();
            out.port = o.value(QLatin1String("port")).toString();
            out.address = o.value(QLatin1String("address")).toString();
            out.baud = o.value(QLatin1String("baud")).toInt();
            out.frameMode = o.value(QLatin1String("frame_mode")).toInt();
            if (out.link != QLatin1String("serial") && out.link != QLatin1String("network"))
                return fail(QStringLiteral("link is neither \"serial\" nor \"network\""));
            headerSeen = true;
            return true;
        }
        // The end event must be the last one. A recording without any is accepted, and the Player
        // treats running out of events like the end.
        if (!out.events.isEmpty() && out.events.last().type == EventType::End)
            return fail(QStringLiteral("an event after the end"));
        Event e;
        e.number = out.events.size() + 1;
        const QJsonValue t = o.value(QLatin1String("t_ms"));
        // Tested apart from wholeNumber() so that a missing time and a malformed one get different
        // messages.
        if (t.isUndefined())
            return fail(QStringLiteral("t_ms missing"));
        if (!wholeNumber(t, &e.tMs))
            return fail(QStringLiteral("t_ms must be a whole number from 0 to %1").arg(maxWholeNumber));
        e.channel = o.value(QLatin1String("channel")).toString();
        const QString ev = o.value(QLatin1String("ev")).toString();
        static const QList<QPair<QString, EventType>> names = {
            {QStringLiteral("open"), EventType::Open},           {QStringLiteral("sent"), EventType::Sent},
            {QStringLiteral("received"), EventType::Received},   {QStringLiteral("reopen"), EventType::Reopen},
            {QStringLiteral("close"), EventType::Close},         {QStringLiteral("share_copy"), EventType::ShareCopy},
            {QStringLiteral("end"), EventType::End},
        };
        bool known = false;
        for (const auto &n : names)
            if (n.first == ev) {
                e.type = n.second;
                known = true;
            }
        if (!known)
            return fail(QStringLiteral("unknown event \"%1\"").arg(ev));
        if (e.type == EventType::Sent || e.type == EventType::Received) {
            const QString hex = o.value(QLatin1String("hex")).toString();
            // An event that carries no bytes is refused, so a Sent event always has at least one
            // byte for matchPending() to wait for.
            if (hex.isEmpty() || !isLowerHex(hex))
                return fail(QStringLiteral("\"hex\" must be lowercase hex digits in pairs"));
            e.bytes = QByteArray::fromHex(hex.toLatin1());
        } else if (e.type == EventType::ShareCopy) {
            e.file = o.value(QLatin1String("file")).toString();
            const QJsonValue size = o.value(QLatin1String("size"));
            // The size may be left out; if it is given, it must be valid.
            if (!size.isUndefined() && !wholeNumber(size, &e.size))
                return fail(QStringLiteral("size must be a whole number from 0 to %1").arg(maxWholeNumber));
            e.sha256 = o.value(QLatin1String("sha256")).toString().toLatin1();
            // The name is looked up directly in the share folder, so a slash is refused. 64 is the
            // length of a SHA-256 sum in hex digits.
            if (e.file.isEmpty() || e.file.contains(QLatin1Char('/')) || e.sha256.size() != 64)
                return fail(QStringLiteral("share_copy needs a plain file name and a sha256"));
        } else if (e.type == EventType::End) {
            e.result = o.value(QLatin1String("result")).toString();
        }
        // Equal times are allowed, falling ones are not; nextAction() takes differences between
        // event times as delays.
        if (!out.events.isEmpty() && e.tMs < out.events.last().tMs)
            return fail(QStringLiteral("t_ms goes back in time"));
        out.events << e;
        return true;
    }

    bool finish(int lineNo, Session *session, QString *error)
    {
        // Blank lines alone leave no header, so they count as an empty recording. On success the
        // session is moved out and the parser is spent.
        if (!headerSeen) {
            if (error)
                *error = QStringLiteral("line %1: empty recording").arg(lineNo);
            return false;
        }
        *session = std::move(out);
        return true;
    }

private:
    Session out;
    bool headerSeen = false;
};

QString lineTooLong(int lineNo)
{
    return QStringLiteral("line %1: longer than %2 bytes").arg(lineNo).arg(longestLineBytes);
}

QString recordingTooLarge()
{
    return QStringLiteral("the recording is over %1 bytes").arg(longestRecordingBytes);
}

}  // namespace

bool parseSession(const QByteArray &text, Session *session, QString *error)
{
    // Both readers apply the same two limits, on the whole recording and on each line, with the
    // same messages.
    if (text.size() > longestRecordingBytes) {
        if (error)
            *error = recordingTooLarge();
        return false;
    }
    SessionParser parser;
    int lineNo = 0;
    for (int at = 0; at <= text.size();) {
        ++lineNo;
        int end = text.indexOf('\n', at);
        if (end < 0)
            end = text.size();
        if (end - at > longestLineBytes) {
            if (error)
                *error = lineTooLong(lineNo);
            return false;
        }
        // The view borrows the memory of text instead of copying each line; text outlives the
        // loop.
        if (!parser.line(QByteArray::fromRawData(text.constData() + at, end - at), lineNo, error))
            return false;
        at = end + 1;
    }
    return parser.finish(lineNo, session, error);
}

bool loadSession(const QString &path, Session *session, QString *error)
{
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    // Never blocks: a FIFO with no writer would hold the simulator in open(), deaf to
    // SIGINT and SIGTERM. A recording is a file, checked before it is read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // errno is read right away, before another call can change it.
    if (fd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st {};
    // fstat() asks about the descriptor already open, so the file checked is the file read, even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(QStringLiteral("not a regular file (a recording is read from a file, not a pipe or a device)"));
    }
    if (st.st_size > longestRecordingBytes) {
        ::close(fd);
        return fail(recordingTooLarge());
    }
    QFile file;
    // With AutoCloseHandle the QFile closes the descriptor on every later return; only the paths
    // up to here close it by hand.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(file.errorString());
    }
    // A line at a time, each read no further than one byte past the longest.
    SessionParser parser;
    int lineNo = 0;
    qint64 total = 0;
    while (!file.atEnd()) {
        ++lineNo;
        const QByteArray line = file.readLine(longestLineBytes + 2);
        total += line.size();
        if (total > longestRecordingBytes)
            return fail(recordingTooLarge());  // it grew while read
        // The newline does not count toward the limit. A line of exactly the longest length
        // passes, while a longer one comes back cut but still over the limit, and is refused
        // without reading the rest.
        const qint64 content = line.size() - (line.endsWith('\n') ? 1 : 0);
        if (content > longestLineBytes)
            return fail(lineTooLong(lineNo));
        // A blank line still holds its newline, so an empty result together with an error is a
        // failed read.
        if (line.isEmpty() && file.error() != QFileDevice::NoError)
            return fail(file.errorString());
        if (!parser.line(line, lineNo, error))
            return false;
    }
    return parser.finish(lineNo, session, error);
}

Player::Player(Session session, QString shareDir) : s(std::move(session)), share(std::move(shareDir)) {}

const Event *Player::next() const
{
    // The pointer refers into the session's own list and is null once all events are passed.
    return pos < s.events.size() ? &s.events.at(pos) : nullptr;
}

// The event a divergence is reported at: the next one, or past the last.
Event Player::here() const
{
    // Returns a copy, since past the last event there is nothing to point to; after 5 events the
    // made-up one is number 6.
    if (const Event *e = next())
        return *e;
    Event past;
    past.number = s.events.size() + 1;
    return past;
}

bool Player::atEnd() const
{
    // Share copies still to be passed count as not at the end.
    const Event *e = next();
    return !e || e->type == EventType::End;
}

int Player::nextEventNumber() const
{
    const Event *e = next();
    return e ? e->number : s.events.size() + 1;
}

void Player::diverge(const Event &e, const QString &what)
{
    // Only the first reason is kept, as later ones would be consequences of it.
    if (why.isEmpty())
        why = QStringLiteral("replay diverged at event %1: %2").arg(e.number).arg(what);
}

void Player::anchorAt(const Event &e, qint64 nowMs)
{
    // Ties a moment of the live clock to a recorded time; nextAction() counts the device's delays
    // from this pair.
    anchorNowMs = nowMs;
    anchorTMs = e.tMs;
}

// A TCP "close" right after the device's bytes is the device ending the connection;
// any other close is the host's.
bool Player::deviceCloses(int index) const
{
    // The index must be that of an existing event; the test for 0 protects the look at the one
    // before.
    return s.network() && index > 0 && s.events.at(index).type == EventType::Close
           && s.events.at(index - 1).type == EventType::Received;
}

// The host copies to the share before it connects: a copy is checked when the host
// does the next thing after it.
void Player::passShareCopies()
{
    // Stops at the first copy that fails and leaves pos on it; a run of good copies is passed in
    // one go.
    while (!diverged() && next() && next()->type == EventType::ShareCopy) {
        const Event &e = *next();
        // Without a share folder there is nothing to compare with, and the copies are passed
        // unchecked.
        if (!share.isEmpty()) {
            QFile file(QDir(share).filePath(e.file));
            if (!file.open(QIODevice::ReadOnly)) {
                diverge(e, QStringLiteral("%1 is not on the share").arg(e.file));
                return;
            }
            QCryptographicHash hash(QCryptographicHash::Sha256);
            hash.addData(&file);
            const QByteArray sum = hash.result().toHex();
            // A negative size is not compared; the sum alone then decides.
            if (sum != e.sha256 || (e.size >= 0 && file.size() != e.size)) {
                diverge(e, QStringLiteral("%1 on the share differs from the recording (%2 bytes, sha256 %3)")
                               .arg(e.file)
                               .arg(file.size())
                               .arg(QString::fromLatin1(sum)));
                return;
            }
        }
        ++pos;
    }
}

void Player::hostOpened(qint64 nowMs)
{
    // Comes first, because a copy recorded before the opening would otherwise stand in its way.
    passShareCopies();
    if (diverged())
        return;
    const Event *e = next();
    if (e && (e->type == EventType::Open || e->type == EventType::Reopen)) {
        anchorAt(*e, nowMs);
        ++pos;
        return;
    }
    // A pseudo-terminal opened where none is recorded carries no information yet (its
    // bytes will tell); a TCP connection is one recorded "open" each.
    if (s.network())
        diverge(here(), QStringLiteral("the host connected where the recording has %1")
                            .arg(e ? describe(*e) : QStringLiteral("nothing more")));
}

void Player::hostBytes(const QByteArray &bytes, qint64 nowMs)
{
    if (diverged())
        return;  // no longer answering: the host's bytes are dropped
    // Bytes are collected, so it doesn't matter how they arrive: a recorded command of 6 bytes
    // matches whether it comes whole or as 4 and then 2.
    pending += bytes;
    matchPending(nowMs);
}

void Player::matchPending(qint64 nowMs)
{
    while (!pending.isEmpty() && !diverged()) {
        // May move pos or diverge, so the next event is fetched after it and the divergence tested
        // again.
        passShareCopies();
        const Event *e = next();
        if (diverged())
            return;
        if (!e) {
            diverge(here(), QStringLiteral("bytes after the recording"));
            return;
        }
        switch (e->type) {
        case EventType::Open:
        case EventType::Reopen:
            if (s.network()) {
                diverge(*e, QStringLiteral("the host sent %1 bytes (first %2) where the recording has %3")
                                .arg(pending.size())
                                .arg(byteText(static_cast<unsigned char>(pending.at(0))))
                                .arg(describe(*e)));
                return;
            }
            // The line's opening was missed (opened and written at once): its bytes say so.
            ++pos;
            continue;
        // The bytes stay in pending, and actionDone() matches them once the answer is out.
        case EventType::Received:
            return;  // the device still has to answer; the host was quick
        case EventType::Close:
            // Here too the host was quick: the device's own close is still due. A close by the
            // host falls through, since bytes cannot come where it should have closed.
            if (deviceCloses(pos))
                return;
            [[fallthrough]];
        case EventType::End:
        case EventType::ShareCopy:
            diverge(*e, QStringLiteral("the host sent %1 bytes (first %2) where the recording has %3")
                            .arg(pending.size())
                            .arg(byteText(static_cast<unsigned char>(pending.at(0))))
                            .arg(describe(*e)));
            return;
        case EventType::Sent: {
            // Takes what the event still lacks or what is there, whichever is less. With 8
            // recorded bytes, 3 of them matched and 10 pending, 5 are compared and the other 5 are
            // left for the following events.
            const int n = qMin(pending.size(), e->bytes.size() - matched);
            for (int i = 0; i < n; ++i) {
                const auto want = static_cast<unsigned char>(e->bytes.at(matched + i));
                const auto got = static_cast<unsigned char>(pending.at(i));
                if (want != got) {
                    // The position is counted from 0 within the whole recorded event, not within
                    // the bytes just received.
                    diverge(*e, QStringLiteral("byte %1 of %2 differs: expected %3, received %4")
                                    .arg(matched + i)
                                    .arg(e->bytes.size())
                                    .arg(byteText(want), byteText(got)));
                    return;
                }
            }
            matched += n;
            pending.remove(0, n);
            // The anchor is set when the last byte is in, so a host that sends slowly doesn't
            // shorten the device's delay.
            if (matched == e->bytes.size()) {
                matched = 0;
                anchorAt(*e, nowMs);
                ++pos;
            }
            continue;
        }
        }
    }
}

void Player::hostClosed(qint64 nowMs)
{
    passShareCopies();
    if (diverged())
        return;
    const Event *e = next();
    // A close at or past the end agrees with the recording.
    if (!e || e->type == EventType::End)
        return;
    // A reopen is used up by the closing half. The opening that follows then finds a later event,
    // which hostOpened() lets pass on a serial link.
    if (e->type == EventType::Close || e->type == EventType::Reopen) {
        // Also a device close that the host beat to it.
        anchorAt(*e, nowMs);
        ++pos;
        return;
    }
    if (e->type == EventType::Open && !s.network())
        return;  // closed again before the recorded opening: nothing said yet
    // Tells a command broken off midway from one never begun.
    const QString partial = e->type == EventType::Sent && matched > 0
                                ? QStringLiteral(" after %1 of its bytes").arg(matched)
                                : QString();
    diverge(*e, QStringLiteral("the host closed the %1 link where the recording has %2%3")
                    .arg(s.network() ? QStringLiteral("tcp") : QStringLiteral("serial"), describe(*e), partial));
}

Player::Action Player::nextAction(qint64 *dueMs, QByteArray *bytes) const
{
    // Changes nothing, so it may be asked repeatedly. None means that the next step is not the
    // device's, or that the replay is over.
    const Event *e = next();
    if (diverged() || !e)
        return Action::None;
    // The device never waits longer than the recording did: its clock runs from the
    // moment the host's last event was complete.
    const qint64 due = anchorNowMs + qMax<qint64>(0, e->tMs - anchorTMs);
    if (e->type == EventType::Received) {
        *dueMs = due;
        *bytes = e->bytes;
        return Action::Write;
    }
    if (deviceCloses(pos)) {
        *dueMs = due;
        // A close writes nothing, so bytes left from an earlier call are cleared.
        bytes->clear();
        return Action::CloseLink;
    }
    return Action::None;
}

void Player::actionDone(qint64 nowMs)
{
    // Moves past the answer or close just carried out, so it must be called once for each action.
    // Only then can host bytes that came early be matched.
    ++pos;
    matchPending(nowMs);
}

}  // namespace devsim::replay
