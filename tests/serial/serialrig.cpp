/*
 * Runs the real worker against a simulated device and collects what both sides saw, then offers
 * helpers that take the received frames apart. SerialRig::run() sets the time scale and the debug
 * sink, starts a worker, waits for its end and only then fills the RunRecord. The time scale and
 * the sink are shared by the whole process, so runs must not overlap. A failure of the rig itself
 * ends the process through qFatal, so it can't pass for a result of the upgrade.
 */
#include "serialrig.h"

#include <QDir>
#include <QFileInfo>

#include "runrecorder.h"
#include "sessionrecord.h"
#include "timetable.h"

#include <QtTest>
#include <mutex>

namespace rig {

namespace {

std::mutex debugMutex;
// Points into the RunRecord of the run in progress and is null between runs; read and changed
// under debugMutex.
QStringList *debugSink = nullptr;
QtMessageHandler previousHandler = nullptr;

void recordDebug(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        std::lock_guard<std::mutex> lock(debugMutex);
        if (debugSink && type == QtDebugMsg)
            debugSink->append(text);
    }
    // Forwarded after the lock is released, so a handler that logs something itself does not
    // deadlock on debugMutex.
    if (previousHandler)
        previousHandler(type, context, text);
}

}  // namespace

QString signalLine(const morvex::RunEvent &e)
{
    using Kind = morvex::RunEvent::Kind;
    switch (e.kind) {
    case Kind::Progress: return QStringLiteral("progress %1").arg(morvex::barPosition(e).value);
    case Kind::Error: return QStringLiteral("error ") + QString::fromUtf8(e.literal);
    case Kind::Ok: return QStringLiteral("ok ") + QString::fromUtf8(e.literal);
    case Kind::Status:
        return QStringLiteral("info ") + QString::fromUtf8(e.literal) + (e.show ? "" : " (close)");
    case Kind::Version: return QStringLiteral("version MCU: ") + e.text;
    case Kind::DeviceDone: return QStringLiteral("sendOver");
    // The empty string makes RunRecorder::lines() leave the event out.
    default: return QString();
    }
}

QStringList RunRecord::texts() const
{
    QStringList out;
    for (const QString &e : events)
        if (!e.startsWith(QLatin1String("progress ")))
            out << e;
    return out;
}

// The 9 is the length of "progress " with its space, so "progress 1024" gives 1024; the prefix
// must stay as signalLine() writes it.
QList<int> RunRecord::progress() const
{
    QList<int> out;
    for (const QString &e : events)
        if (e.startsWith(QLatin1String("progress ")))
            out << e.mid(9).toInt();
    return out;
}

SerialRig::SerialRig()
{
    pty = device.startSerial();
    if (pty.isEmpty())
        qFatal("the simulated device has no pseudo-terminal");
}

QString SerialRig::writeImage(const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    // A short write is fatal too. The file is closed when `f` goes out of scope, so the content is
    // on its way to disk before a worker opens the path.
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

void SerialRig::addFaults(std::initializer_list<devsim::Fault> faults)
{
    for (const devsim::Fault &f : faults)
        device.addFault(f);
}

QString SerialRig::ownPath()
{
    const QString path = dir.filePath(QStringLiteral("line"));
    // isSymLink() looks at the name itself, so a second call reuses the link instead of failing
    // because it exists.
    if (!QFileInfo(path).isSymLink() && !QFile::link(pty, path))
        qFatal("cannot link %s to %s", qPrintable(path), qPrintable(pty));
    return path;
}

void SerialRig::unplug()
{
    // Removes the link, not the terminal it points to, and does so before the device stops: by the
    // time the terminal's number is free, the name no longer leads to it.
    QFile::remove(dir.filePath(QStringLiteral("line")));
    device.stop();
}

RunRecord SerialRig::run(const QString &path, int frameMode, double timeScale, const QString &portName,
                         const std::function<void()> &during)
{
    RunRecord record;
    morvex::times::setTimeScaleForTests(timeScale);
    device.clearFrames();
    {
        std::lock_guard<std::mutex> lock(debugMutex);
        debugSink = &record.debugLines;
        // Installed once: with recordDebug already in place, a second install would return
        // recordDebug itself as the previous handler, and it would call itself without end.
        if (!previousHandler)
            previousHandler = qInstallMessageHandler(recordDebug);
    }

    SendThread worker;
    // The run's events, on the worker's thread as they go out, in the window's words.
    testrun::RunRecorder events;
    // Connected before start(), so that the first events are not missed.
    events.attach(worker);
    worker.setLinkMode(1);
    worker.setPortName(portName.isEmpty() ? pty : portName);
    worker.setBaudRate(115200);
    worker.setFilePath(path);
    worker.setFrameMode(frameMode);
    // The worker's own record of its link: the times of its writes come from there.
    const QString recording = dir.filePath(QStringLiteral("session.jsonl"));
    morvex::SessionRecorder recorder;
    QString recordError;
    if (!recorder.open(recording, morvex::SessionRecorder::header(QStringLiteral("rig"), QStringLiteral("run")),
                       &recordError))
        qFatal("cannot record the session: %s", qPrintable(recordError));
    worker.setSessionRecorder(&recorder);
    // Comes after the rig's own settings, so a test can set them anew, as the replay test does
    // with its own session recorder.
    if (onWorker)
        onWorker(worker);
    worker.start();
    if (during)
        during();
    // Only catches a hang: every run here ends in seconds.
    record.finished = worker.wait(120000);
    // Fatal because returning would destroy a thread that is still running; a returned record
    // therefore has `finished` true.
    if (!record.finished)
        qFatal("the upgrade did not end");
    // The worker has ended, so these separate reads of the recorder all see the same finished
    // list.
    record.events = events.lines(signalLine);
    record.outcome = events.outcome();
    record.cause = events.cause();
    record.refused = events.refused();
    record.stage = events.stage();
    record.runEvents = events.events();
    recorder.end("rig");
    record.linkEvents = timing::readRecording(recording);
    {
        std::lock_guard<std::mutex> lock(debugMutex);
        // The sink points into this call's record; left set, a later debug line would be written
        // to a list that may be gone.
        debugSink = nullptr;
    }
    record.frames = device.frames();
    morvex::times::setTimeScaleForTests(1.0);
    return record;
}

int descriptorCount(const QString &path)
{
    // The links in /proc/self/fd show resolved paths, so `path` is resolved too before comparing;
    // it must exist, as canonicalFilePath() is empty otherwise.
    const QString target = QFileInfo(path).canonicalFilePath();
    int n = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        n += QFile::symLinkTarget(fds.filePath(fd)) == target ? 1 : 0;
    return n;
}

// A xorshift sequence, so the same size and seed give the same bytes in each run. The remainder 0
// to 254 plus 1 gives 1 to 255, which keeps 0x00 out.
QByteArray imageBytes(int size, int seed)
{
    QByteArray out(size, '\0');
    quint32 x = 2463534242u + quint32(seed) * 7919u;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(1 + x % 255);
    }
    return out;
}

QByteArray fromHex(const char *spaced)
{
    QByteArray out;
    for (const QByteArray &token : QByteArray(spaced).split(' ')) {
        if (token.isEmpty())
            continue;
        // Without a star the byte is taken once: "A5 00*3" gives A5 00 00 00. The count after the
        // star is decimal.
        const int star = token.indexOf('*');
        const QByteArray byte = QByteArray::fromHex(star < 0 ? token : token.left(star));
        const int times = star < 0 ? 1 : token.mid(star + 1).toInt();
        for (int i = 0; i < times; ++i)
            out += byte;
    }
    return out;
}

// Where plain char is signed, 0xFE would read as -2 and fail the comparison with 0xFE; the cast
// gives 0 to 255.
static unsigned at(const QByteArray &b, int i)
{
    return static_cast<unsigned char>(b.at(i));
}

bool isBlock(const QByteArray &frame)
{
    // The length is tested first, which also keeps the two reads inside a short or empty frame.
    return frame.size() > 18 && at(frame, 0) == 0xFE && at(frame, 1) == 0xEF;
}

// Expects a frame that isBlock() accepts. In the 1029-byte form the index shares byte 2 with the
// last-block bit, which is masked off: bytes 2 and 3 of 81 02 give 258, and isLastBlock() is true.
// In other lengths the index has bytes 3 and 4 to itself.
int blockIndex(const QByteArray &frame)
{
    if (frame.size() == 1029)
        return int(((at(frame, 2) & 0x7F) << 8) | at(frame, 3));
    return int((at(frame, 3) << 8) | at(frame, 4));
}

bool isLastBlock(const QByteArray &frame)
{
    return at(frame, 2) & 0x80;
}

QList<QByteArray> blocks(const QList<devsim::Frame> &frames)
{
    QList<QByteArray> out;
    for (const devsim::Frame &f : frames)
        if (isBlock(f.bytes))
            out << f.bytes;
    return out;
}

QList<QByteArray> commands(const QList<devsim::Frame> &frames)
{
    QList<QByteArray> out;
    for (const devsim::Frame &f : frames)
        if (!isBlock(f.bytes))
            out << f.bytes;
    return out;
}

// Counts copies, not distinct blocks: a block that was sent again counts 2.
int countBlock(const QList<devsim::Frame> &frames, int index)
{
    int n = 0;
    for (const QByteArray &b : blocks(frames))
        n += blockIndex(b) == index ? 1 : 0;
    return n;
}

// Needs at least one byte. Example: if the bytes before the last add up to 496, the negated form
// ends in 16, as 496 + 16 is 512, and the plain form ends in 240, as 496 % 256 is 240. A 13-byte
// frame uses the negated form in either mode; longer than 18 bytes, only frameMode 1 does.
bool sealed(const QByteArray &frame, int frameMode)
{
    unsigned sum = 0;
    for (int i = 0; i + 1 < frame.size(); ++i)
        sum += at(frame, i);
    const unsigned last = at(frame, frame.size() - 1);
    const bool negated = frame.size() == 13 || (frame.size() > 18 && frameMode == 1);
    return negated ? (sum + last) % 256 == 0 : last == sum % 256;
}

// Sets five fields and leaves the others at their defaults; a caller that needs one, such as
// `skip`, sets it on the result before addFault().
devsim::Fault fault(devsim::Target target, devsim::FaultKind kind, int count, int blockIndex, int value)
{
    devsim::Fault f;
    f.target = target;
    f.kind = kind;
    f.count = count;
    f.blockIndex = blockIndex;
    f.value = value;
    return f;
}

}  // namespace rig
