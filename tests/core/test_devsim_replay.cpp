// The simulator playing a recorded session back: the player on its own (bytes in any
// pieces give the same replies and the same divergence), and morvex-devsim --replay
// driven by a small host over a real pseudo-terminal and over loopback TCP.

#include "testmain.h"
#include "timing.h"
#include "testbytes.h"
#include "replay.h"
#include "devsim.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using devsim::replay::Player;

// A preparation step and two blocks, as a main microcontroller load with 18-byte frames
// goes: the host's frames and the device's replies (the second block's reply comes in
// two reads, the way a device's reply may).
struct Exchange {
    QByteArray sent;
    QList<QByteArray> replies;
    int gapMs;  // from the host's frame to the first reply, in the recording
};

QList<Exchange> smallLoad()
{
    QByteArray prepare = padded(bytes({0x50, 0x56, 0x54, 0x08, 0x07, 0x01}), 18);
    QByteArray block0 = bytes({0xFE, 0xEF, 0x00, 0x00}) + QByteArray(1025, '\x11');
    QByteArray block1 = bytes({0xFE, 0xEF, 0x80, 0x01}) + QByteArray(1025, '\x22');
    const QByteArray reply0 = padded(bytes({0xFE, 0xEF, 0x00, 0x00}), 18, 0);
    const QByteArray reply1 = padded(bytes({0xFE, 0xEF, 0x80, 0x01}), 18, 0);
    return {{prepare, {padded(bytes({0x50, 0x56, 0x54, 0x08, 0x07}), 18)}, 4},
            {block0, {reply0}, 90},
            {block1, {reply1.left(5), reply1.mid(5)}, 120}};
}

QByteArray line(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// Writes the recording of `exchanges` on `channel`; the events are numbered from 1:
// open is 1, then each exchange's sent and received events in turn.
QByteArray recording(const QList<Exchange> &exchanges, const QString &channel, const QByteArray &shareImage = {},
                     bool deviceCloses = false)
{
    const bool tcp = channel == QLatin1String("tcp");
    QJsonObject header{{"morvex_session", 1}, {"tool", "morvex-cli"}, {"version", "1.0.15"},
                       {"command", "upgrade"}, {"link", tcp ? "network" : "serial"}, {"frame_mode", 2}};
    if (tcp)
        header.insert(QStringLiteral("address"), QStringLiteral("127.0.0.2"));
    else {
        header.insert(QStringLiteral("port"), QStringLiteral("/dev/pts/3"));
        header.insert(QStringLiteral("baud"), 115200);
    }
    QByteArray out = line(header);
    qint64 t = 0;
    if (!shareImage.isNull())
        out += line({{"t_ms", t}, {"ev", "share_copy"}, {"channel", "smb"}, {"file", "firmware_mcu.bin"},
                     {"size", shareImage.size()},
                     {"sha256", QString::fromLatin1(
                                    QCryptographicHash::hash(shareImage, QCryptographicHash::Sha256).toHex())}});
    out += line({{"t_ms", t}, {"ev", "open"}, {"channel", channel}});
    for (const Exchange &x : exchanges) {
        t += 3;
        out += line({{"t_ms", t}, {"ev", "sent"}, {"channel", channel}, {"hex", QString::fromLatin1(x.sent.toHex())}});
        t += x.gapMs;
        for (const QByteArray &r : x.replies) {
            out += line({{"t_ms", t}, {"ev", "received"}, {"channel", channel}, {"hex", QString::fromLatin1(r.toHex())}});
            t += 1;
        }
    }
    if (deviceCloses || !tcp)
        out += line({{"t_ms", t + 2}, {"ev", "close"}, {"channel", channel}});
    out += line({{"t_ms", t + 3}, {"ev", "end"}, {"result", "success"}});
    return out;
}

devsim::replay::Session session(const QByteArray &text)
{
    devsim::replay::Session s;
    QString error;
    if (!devsim::replay::parseSession(text, &s, &error))
        qWarning("%s", qPrintable(error));
    return s;
}

// Does every action the player has, at once; returns what the device wrote.
QByteArray drainActions(Player &player, qint64 now)
{
    QByteArray written;
    qint64 due = 0;
    QByteArray b;
    Player::Action a;
    while ((a = player.nextAction(&due, &b)) != Player::Action::None) {
        written += b;
        player.actionDone(now);
    }
    return written;
}

// The host's end of a link, on a descriptor: a pseudo-terminal or a TCP socket.
struct Host {
    int fd = -1;
    ~Host() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    bool openPty(const QString &path)
    {
        fd = ::open(qPrintable(path), O_RDWR | O_NOCTTY);
        termios tio {};
        if (fd < 0 || ::tcgetattr(fd, &tio) != 0)
            return false;
        ::cfmakeraw(&tio);
        return ::tcsetattr(fd, TCSANOW, &tio) == 0;
    }
    bool connectTcp(const char *address, quint16 port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    // Writes in pieces of the given sizes (the rest in one), a little apart so that the
    // device reads them apart.
    void send(const QByteArray &bytes, const QList<int> &pieces = {})
    {
        int at = 0;
        for (int size : pieces) {
            if (at >= bytes.size())
                break;
            QCOMPARE(::write(fd, bytes.constData() + at, size_t(qMin(size, bytes.size() - at))),
                     ssize_t(qMin(size, bytes.size() - at)));
            at += size;
            QTest::qSleep(15);
        }
        if (at < bytes.size())
            QCOMPARE(::write(fd, bytes.constData() + at, size_t(bytes.size() - at)), ssize_t(bytes.size() - at));
    }
    // Reads until `n` bytes came or `timeoutMs` passed; *eof when the device closed.
    QByteArray receive(int n, int timeoutMs, bool *eof = nullptr)
    {
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (got.size() < n && t.elapsed() < timeoutMs) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, int(timeoutMs - t.elapsed())) <= 0)
                break;
            char buffer[4096];
            const ssize_t r = ::read(fd, buffer, sizeof buffer);
            if (r <= 0) {
                if (eof)
                    *eof = true;
                break;
            }
            got.append(buffer, int(r));
        }
        return got;
    }
};

struct Replayer {
    QProcess process;
    QString where;  // the pty's path or "127.x.y.z:port"
    bool start(const QString &file, const QStringList &more = {})
    {
        process.start(QStringLiteral(MORVEX_DEVSIM_EXE), QStringList{QStringLiteral("--replay"), file} + more);
        if (!process.waitForStarted(10000) || !process.waitForReadyRead(10000))
            return false;
        const QByteArray first = process.readLine().trimmed();
        where = QString::fromLatin1(first.mid(first.indexOf(": ") + 2));
        return first.startsWith("serial: /dev/pts/") || first.startsWith("tcp: ");
    }
    int finish(QByteArray *err)
    {
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished();
            return -1;
        }
        *err = process.readAllStandardError();
        return process.exitCode();
    }
};

// morvex-devsim run to its end with these arguments and at most `dataBytes` of data
// memory (RLIMIT_DATA: an allocation beyond it fails, and the program aborts): its exit
// status (-1 when it did not end within `limitMs`, and was killed, or did not exit),
// standard error and how long it took.
struct Ended {
    int status = -1;
    QByteArray err;
    qint64 tookMs = 0;
};

Ended runDevsim(const QStringList &arguments, int limitMs, rlim_t dataBytes)
{
    Ended ended;
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        return ended;
    QList<QByteArray> args{QByteArray(MORVEX_DEVSIM_EXE)};
    for (const QString &a : arguments)
        args << QFile::encodeName(a);
    QVector<char *> argv;
    for (QByteArray &a : args)
        argv << a.data();
    argv << nullptr;
    QElapsedTimer clock;
    clock.start();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(errPipe[1], 2);
        if (dataBytes > 0) {
            const rlimit data{dataBytes, dataBytes};
            ::setrlimit(RLIMIT_DATA, &data);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(errPipe[1]);
    pollfd p{errPipe[0], POLLIN, 0};
    while (clock.elapsed() < limitMs && ::poll(&p, 1, 20) >= 0) {
        char buffer[4096];
        if (p.revents) {
            const ssize_t n = ::read(errPipe[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            ended.err.append(buffer, int(n));
        }
    }
    ::close(errPipe[0]);
    int status = 0;
    if (clock.elapsed() >= limitMs)
        ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ended.tookMs = clock.elapsed();
    if (WIFEXITED(status) && ended.tookMs < limitMs)
        ended.status = WEXITSTATUS(status);
    return ended;
}

}  // namespace

class ReplaySimulator : public QObject
{
    Q_OBJECT

private slots:
    void parsesTheFormat_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        const QByteArray header = R"({"morvex_session":1,"command":"version","link":"serial","port":"/dev/pts/3","baud":115200,"frame_mode":1})"
                                  "\n";
        QTest::newRow("header and end") << header + R"({"t_ms":0,"ev":"end","result":"success"})" << true;
        QTest::newRow("no header") << QByteArray(R"({"t_ms":0,"ev":"end","result":"success"})") << false;
        QTest::newRow("unknown event") << header + R"({"t_ms":0,"ev":"sing","channel":"serial"})" << false;
        QTest::newRow("capital hex") << header + R"({"t_ms":0,"ev":"sent","channel":"serial","hex":"0A"})" << false;
        QTest::newRow("odd hex") << header + R"({"t_ms":0,"ev":"sent","channel":"serial","hex":"0a1"})" << false;
        QTest::newRow("time going back") << header + R"({"t_ms":5,"ev":"open","channel":"serial"})"
                                                     "\n"
                                                     R"({"t_ms":4,"ev":"close","channel":"serial"})"
                                         << false;
        QTest::newRow("event after the end") << header + R"({"t_ms":0,"ev":"end","result":"success"})"
                                                         "\n"
                                                         R"({"t_ms":1,"ev":"open","channel":"serial"})"
                                             << false;
        QTest::newRow("share copy without sum")
            << header + R"({"t_ms":0,"ev":"share_copy","channel":"smb","file":"firmware_mcu.bin","size":3})" << false;
    }

    void parsesTheFormat()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        devsim::replay::Session s;
        QString error;
        QCOMPARE(devsim::replay::parseSession(text, &s, &error), ok);
        if (!ok)
            QVERIFY2(error.startsWith(QLatin1String("line ")), qPrintable(error));
    }

    // A recording from outside is bounded: numbers out of range, a line or a file over its
    // size, and anything but a regular file are refused with a clear error at once, with
    // the memory of a short file (never the line or the file read whole), and a FIFO with
    // no writer does not hold the simulator in open().
    void refusesInputOutOfBounds_data()
    {
        QTest::addColumn<QString>("kind");    // "text", "fifo", "sparse"
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        const QByteArray header = "{\"morvex_session\":1,\"command\":\"version\",\"link\":\"serial\",\"frame_mode\":1}" "\n";
        const QString whole = QStringLiteral("must be a whole number from 0 to 9007199254740992");
        QTest::newRow("t_ms 1e300") << "text" << header + "{\"t_ms\":1e300,\"ev\":\"open\",\"channel\":\"serial\"}"
                                    << "line 2: t_ms " + whole;
        QTest::newRow("t_ms -1") << "text" << header + "{\"t_ms\":-1,\"ev\":\"open\",\"channel\":\"serial\"}"
                                 << "line 2: t_ms " + whole;
        QTest::newRow("t_ms 2^53 + 2") << "text"
                                       << header + "{\"t_ms\":9007199254740994,\"ev\":\"open\",\"channel\":\"serial\"}"
                                       << "line 2: t_ms " + whole;
        QTest::newRow("t_ms 1.5") << "text" << header + "{\"t_ms\":1.5,\"ev\":\"open\",\"channel\":\"serial\"}"
                                  << "line 2: t_ms " + whole;
        QTest::newRow("size 1e300")
            << "text"
            << header + "{\"t_ms\":0,\"ev\":\"share_copy\",\"channel\":\"smb\",\"file\":\"a.bin\",\"size\":1e300,\"sha256\":\""
                   + QByteArray(64, 'a') + "\"}"
            << "line 2: size " + whole;
        // 64 MiB of hex on one line: refused at 1 MiB.
        QTest::newRow("a 64 MiB line")
            << "text" << header + "{\"t_ms\":0,\"ev\":\"sent\",\"channel\":\"serial\",\"hex\":\"" + QByteArray(64 << 20, 'a') + "\"}"
            << "line 2: longer than 1048576 bytes";
        QTest::newRow("a line of 1048577 bytes")
            << "text" << header + QByteArray(1048577, ' ') + "\n" << "line 2: longer than 1048576 bytes";
        QTest::newRow("a file over 1 GiB") << "sparse" << QByteArray() << "the recording is over 1073741824 bytes";
        QTest::newRow("a FIFO with no writer")
            << "fifo" << QByteArray()
            << "not a regular file (a recording is read from a file, not a pipe or a device)";
    }

    void refusesInputOutOfBounds()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("session.jsonl"));
        if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            if (kind == QLatin1String("sparse"))
                QVERIFY(file.resize((qint64(1) << 30) + 1));  // no blocks: a hole
            else
                QCOMPARE(file.write(text), qint64(text.size()));
        }
        text.clear();
        // A generous bound that only catches a hang (such as a blocking open); the times
        // seen are printed. 48 MiB of data memory is far below the 64 MiB line: the
        // simulator's own start-up and one line at most fit, the line read whole does not.
        // AddressSanitizer's shadow memory alone is larger than any such cap: the sanitizer
        // build checks the refusals, the normal build also the memory bound.
#ifdef __SANITIZE_ADDRESS__
        const rlim_t cap = 0;
#else
        const rlim_t cap = 48 << 20;
#endif
        const Ended ended = runDevsim({QStringLiteral("--replay"), path}, 10000, cap);
        qInfo("%s: %lld ms", QTest::currentDataTag(), ended.tookMs);
        QVERIFY2(ended.status == 2, ended.err.constData());
        QCOMPARE(QString::fromUtf8(ended.err.trimmed()), QStringLiteral("morvex-devsim: %1: %2").arg(path, error));
    }

    // However the host's bytes are cut, and wherever the device's turns fall between
    // them, the device writes the same replies, and a changed byte gives the same report.
    void piecesDoNotMatter()
    {
        const QList<Exchange> load = smallLoad();
        QByteArray hostStream, expected;
        for (const Exchange &x : load) {
            hostStream += x.sent;
            for (const QByteArray &r : x.replies)
                expected += r;
        }
        const devsim::replay::Session s = session(recording(load, QStringLiteral("serial")));
        QCOMPARE(s.events.size(), 10);
        // Byte 700 of the first block (event 4) is changed.
        QByteArray changed = hostStream;
        const int at = 18 + 700;
        changed[at] = '\x12';
        QRandomGenerator rng(20261216);
        for (int round = 0; round < 300; ++round) {
            for (const bool corrupt : {false, true}) {
                Player player(s);
                player.hostOpened(0);
                const QByteArray &stream = corrupt ? changed : hostStream;
                QByteArray written;
                for (int pos = 0; pos < stream.size();) {
                    const int n = round == 0 ? 1 : int(rng.bounded(1, 1200));
                    player.hostBytes(stream.mid(pos, n), 1000);
                    pos += n;
                    if (rng.bounded(2))
                        written += drainActions(player, 1000);
                }
                written += drainActions(player, 1000);
                if (corrupt) {
                    QCOMPARE(player.divergence(),
                             QStringLiteral("replay diverged at event 4: byte 700 of 1029 differs: "
                                            "expected 0x11, received 0x12"));
                    QCOMPARE(written, expected.left(18));  // the preparation's reply only
                } else {
                    QVERIFY2(!player.diverged(), qPrintable(player.divergence()));
                    QCOMPARE(written.toHex(), expected.toHex());
                    player.hostClosed(2000);
                    QVERIFY(player.atEnd());
                }
            }
        }
    }

    // Replies keep the recording's timing from the moment the host's frame was whole.
    void timing()
    {
        const devsim::replay::Session s = session(recording(smallLoad(), QStringLiteral("serial")));
        Player player(s);
        player.hostOpened(0);
        player.hostBytes(smallLoad().at(0).sent, 500);
        qint64 due = 0;
        QByteArray b;
        QCOMPARE(int(player.nextAction(&due, &b)), int(Player::Action::Write));
        QCOMPARE(due, qint64(504));
        player.actionDone(504);
        player.hostBytes(smallLoad().at(1).sent, 2000);
        QCOMPARE(int(player.nextAction(&due, &b)), int(Player::Action::Write));
        QCOMPARE(due, qint64(2090));
    }

    // The host lets go in the middle: reported at the event it was due to send.
    void hostLetsGoEarly()
    {
        Player player(session(recording(smallLoad(), QStringLiteral("serial"))));
        player.hostOpened(0);
        player.hostBytes(smallLoad().at(0).sent, 10);
        drainActions(player, 20);
        player.hostBytes(smallLoad().at(1).sent.left(100), 30);
        player.hostClosed(40);
        QCOMPARE(player.divergence(), QStringLiteral("replay diverged at event 4: the host closed the serial link "
                                                     "where the recording has the host sending 1029 bytes after 100 "
                                                     "of its bytes"));
    }

    // A network session's connections in turn: the device ends the first after its
    // reply; on the second the host sends a command that gets no answer (the network
    // module's load) and ends it.
    void tcpConnectionsInTurn()
    {
        QByteArray text = recording(smallLoad().mid(0, 1), QStringLiteral("tcp"), {}, true);
        text.truncate(text.lastIndexOf("{\"ev\":\"end\""));
        text += line({{"t_ms", 500}, {"ev", "open"}, {"channel", "tcp"}});
        text += line({{"t_ms", 501}, {"ev", "sent"}, {"channel", "tcp"}, {"hex", "0a0b"}});
        text += line({{"t_ms", 503}, {"ev", "close"}, {"channel", "tcp"}});
        text += line({{"t_ms", 504}, {"ev", "end"}, {"result", "success"}});
        Player player(session(text));
        player.hostOpened(0);
        player.hostBytes(smallLoad().at(0).sent, 1);
        qint64 due = 0;
        QByteArray b;
        QCOMPARE(int(player.nextAction(&due, &b)), int(Player::Action::Write));
        player.actionDone(due);
        QCOMPARE(int(player.nextAction(&due, &b)), int(Player::Action::CloseLink));
        player.actionDone(due);
        player.hostOpened(100);
        player.hostBytes(bytes({0x0a, 0x0b}), 101);
        QCOMPARE(drainActions(player, 200), QByteArray());
        QVERIFY(!player.atEnd());  // the host's close is still to come
        player.hostClosed(300);
        QVERIFY(player.atEnd());
        QVERIFY2(!player.diverged(), qPrintable(player.divergence()));
    }

    // What the host does instead of what was recorded, and the event it is reported at.
    void hostDoesOtherwise_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<int>("step");  // 0: bytes after the end, 1: a second connection, 2: closes before the reply
        QTest::addColumn<QString>("report");
        QTest::newRow("bytes after the end") << "serial" << 0
                                             << "replay diverged at event 10: the host sent 1 bytes (first 0x7f) "
                                                "where the recording has the end";
        QTest::newRow("an unrecorded connection") << "tcp" << 1
                                                  << "replay diverged at event 4: the host connected where the "
                                                     "recording has the host sending 1029 bytes";
        QTest::newRow("closed before the reply") << "serial" << 2
                                                 << "replay diverged at event 3: the host closed the serial link "
                                                    "where the recording has the device answering";
    }

    void hostDoesOtherwise()
    {
        QFETCH(QString, channel);
        QFETCH(int, step);
        QFETCH(QString, report);
        const QList<Exchange> load = smallLoad();
        Player player(session(recording(load, channel)));
        player.hostOpened(0);
        player.hostBytes(load.at(0).sent, 1);
        if (step == 2) {
            player.hostClosed(2);
        } else {
            drainActions(player, 10);
            if (step == 1) {
                player.hostOpened(20);
            } else {
                for (int i = 1; i < load.size(); ++i) {
                    player.hostBytes(load.at(i).sent, 20);
                    drainActions(player, 30);
                }
                player.hostClosed(40);
                QVERIFY(player.atEnd() && !player.diverged());
                player.hostBytes(bytes({0x7f}), 50);
            }
        }
        QCOMPARE(player.divergence(), report);
    }

    // The replayer's line, like a simulator's, is never a number let go a moment ago, and
    // its own is passed over once it ended: a program still after an old line (a station
    // polling an unplugged slot's path) would otherwise meet this session.
    void replayLineIsNoNumberJustFreed()
    {
        QString freed;
        {
            devsim::Device first;
            freed = first.startSerial();
            QVERIFY(freed.startsWith(QLatin1String("/dev/pts/")));
        }
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("session.jsonl"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(recording(smallLoad(), QStringLiteral("serial")));
        f.close();
        Replayer device;
        QVERIFY(device.start(file));
        // The number just let go is free (the system would give the lowest free one next),
        // and so may be others let go in the last 20 s: none of them is taken.
        QVERIFY2(device.where != freed, qPrintable(device.where));
        const QString note = QStringLiteral("/tmp/morvex-devsim-freed/") + device.where.mid(5).replace('/', '_');
        const QDateTime before = QFileInfo(note).lastModified();
        QVERIFY2(!before.isValid() || QDateTime::currentSecsSinceEpoch() - before.toSecsSinceEpoch() >= 20,
                 qPrintable(QStringLiteral("%1 was let go at %2").arg(device.where, before.toString(Qt::ISODate))));
        device.process.terminate();
        QVERIFY2(device.process.waitForFinished(10000), "morvex-devsim --replay did not end on SIGTERM");
        const QFileInfo noted(note);
        QVERIFY2(noted.exists() && noted.lastModified() != before, qPrintable(note));
    }

    void overTheLine_data()
    {
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QList<int>>("pieces");  // how the host cuts each frame
        QTest::addColumn<int>("changeAt");       // offset in the second block (-1: none)
        QTest::addColumn<int>("exitCode");
        QTest::newRow("pty, whole frames") << "serial" << QList<int>{} << -1 << 0;
        QTest::newRow("pty, frames in pieces") << "serial" << QList<int>{1, 2, 600, 7} << -1 << 0;
        QTest::newRow("pty, a changed byte") << "serial" << QList<int>{300} << 1020 << 1;
        QTest::newRow("tcp, whole frames") << "tcp" << QList<int>{} << -1 << 0;
        QTest::newRow("tcp, frames in pieces") << "tcp" << QList<int>{3, 1, 512} << -1 << 0;
        QTest::newRow("tcp, a changed byte") << "tcp" << QList<int>{} << 3 << 1;
    }

    // morvex-devsim --replay as the engine meets it: the whole session to its end, a
    // changed byte stopping it at the right event and byte, on both kinds of line.
    void overTheLine()
    {
        QFETCH(QString, channel);
        QFETCH(QList<int>, pieces);
        QFETCH(int, changeAt);
        QFETCH(int, exitCode);
        const bool tcp = channel == QLatin1String("tcp");
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("session.jsonl"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(recording(smallLoad(), channel));
        f.close();
        Replayer device;
        QVERIFY(device.start(file, tcp ? QStringList{QStringLiteral("--tcp"), QStringLiteral("127.3.4.1:8000")}
                                       : QStringList{}));
        Host host;
        QVERIFY(tcp ? host.connectTcp("127.3.4.1", 8000) : host.openPty(device.where));
        const QList<Exchange> load = smallLoad();
        for (int i = 0; i < load.size(); ++i) {
            QByteArray frame = load.at(i).sent;
            const bool change = i == 2 && changeAt >= 0;
            if (change)
                frame[changeAt] = static_cast<char>(frame.at(changeAt) ^ 0x40);
            QElapsedTimer sentAt;
            sentAt.start();
            host.send(frame, pieces);
            const QByteArray expected = load.at(i).replies.join();
            const QByteArray got = host.receive(expected.size(), change ? 600 : 5000);
            if (change) {
                QVERIFY(got.isEmpty());  // it stops answering
                break;
            }
            if (got != expected) {
                // What the player saw is on its error output once the host lets go.
                host.close();
                QByteArray err;
                const int status = device.finish(&err);
                QFAIL(qPrintable(QStringLiteral("reply %1 after %2 ms: %3, expected %4; morvex-devsim ended with "
                                                "%5: %6")
                                     .arg(i + 1)
                                     .arg(sentAt.elapsed())
                                     .arg(QString::fromLatin1(got.toHex()), QString::fromLatin1(expected.toHex()))
                                     .arg(status)
                                     .arg(QString::fromLocal8Bit(err.trimmed()))));
            }
            // Not before the recorded gap (less what the pieces took to write).
            TIMING_VERIFY_AT_LEAST(0, sentAt.elapsed(), load.at(i).gapMs - 5, QStringLiteral("reply %1").arg(i + 1));
        }
        host.close();
        QByteArray err;
        QCOMPARE(device.finish(&err), exitCode);
        if (exitCode == 1) {
            const QByteArray want = QStringLiteral("replay diverged at event %1: byte %2 of 1029 differs: expected "
                                                   "0x%3, received 0x%4")
                                        .arg(6)
                                        .arg(changeAt)
                                        .arg(quint8(load.at(2).sent.at(changeAt)), 2, 16, QLatin1Char('0'))
                                        .arg(quint8(load.at(2).sent.at(changeAt) ^ 0x40), 2, 16, QLatin1Char('0'))
                                        .toLatin1();
            QVERIFY2(err.contains(want), err.constData());
        } else {
            QVERIFY2(err.isEmpty(), err.constData());
        }
    }

    // The host closes the line and opens it again where the recording says so (the
    // device's restart); the device closes a TCP connection where it did.
    void closesAndReopens()
    {
        QTemporaryDir dir;
        const QList<Exchange> load = smallLoad();
        {
            QByteArray text = recording(load.mid(0, 1), QStringLiteral("serial"));
            // Cut before the close, add a reopen and one more exchange.
            text.truncate(text.lastIndexOf("{\"channel\":\"serial\",\"ev\":\"close\""));
            text += line({{"t_ms", 200}, {"ev", "reopen"}, {"channel", "serial"}});
            text += line({{"t_ms", 205}, {"ev", "sent"}, {"channel", "serial"}, {"hex", "0102"}});
            text += line({{"t_ms", 206}, {"ev", "received"}, {"channel", "serial"}, {"hex", "0304"}});
            text += line({{"t_ms", 210}, {"ev", "close"}, {"channel", "serial"}});
            text += line({{"t_ms", 211}, {"ev", "end"}, {"result", "success"}});
            QFile f(dir.filePath(QStringLiteral("reopen.jsonl")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(text);
        }
        Replayer device;
        QVERIFY(device.start(dir.filePath(QStringLiteral("reopen.jsonl"))));
        Host host;
        QVERIFY(host.openPty(device.where));
        host.send(load.at(0).sent);
        QCOMPARE(host.receive(18, 5000).size(), 18);
        host.close();
        // The device sees the line let go. It shows that to nobody, so a moment passes here
        // before the line is opened again (a wait of time, not for an event).
        QTest::qWait(100);
        QCOMPARE(device.process.state(), QProcess::Running);
        QVERIFY(host.openPty(device.where));
        host.send(bytes({0x01, 0x02}));
        QCOMPARE(host.receive(2, 5000), bytes({0x03, 0x04}));
        host.close();
        QByteArray err;
        QCOMPARE(device.finish(&err), 0);

        // TCP: the device ends the connection after its reply; the share copy is checked.
        const QByteArray image = QByteArray(5000, '\x5A');
        QFile rec(dir.filePath(QStringLiteral("net.jsonl")));
        QVERIFY(rec.open(QIODevice::WriteOnly));
        rec.write(recording(load.mid(0, 1), QStringLiteral("tcp"), image, true));
        rec.close();
        for (const bool sameImage : {true, false}) {
            QTemporaryDir share;
            QFile copy(share.filePath(QStringLiteral("firmware_mcu.bin")));
            QVERIFY(copy.open(QIODevice::WriteOnly));
            copy.write(sameImage ? image : image.left(4999) + 'x');
            copy.close();
            Replayer net;
            QVERIFY(net.start(rec.fileName(), {QStringLiteral("--tcp"), QStringLiteral("127.3.4.2"),
                                               QStringLiteral("--share-dir"), share.path()}));
            QCOMPARE(net.where, QStringLiteral("127.3.4.2:8000"));
            Host client;
            QVERIFY(client.connectTcp("127.3.4.2", 8000));
            client.send(load.at(0).sent);
            bool eof = false;
            const QByteArray got = client.receive(100, sameImage ? 3000 : 500, &eof);
            client.close();
            QCOMPARE(net.finish(&err), sameImage ? 0 : 1);
            if (sameImage) {
                QCOMPARE(got.size(), 18);
                QVERIFY(eof);
            } else {
                QVERIFY(got.isEmpty());
                QVERIFY2(err.startsWith("replay diverged at event 1: firmware_mcu.bin on the share differs"),
                         err.constData());
            }
        }
    }
};

MORVEX_TEST(test_devsim_replay, ReplaySimulator)
#include "test_devsim_replay.moc"
