// exchangeFrame and queryVersion of the real engine against the simulated device over a
// real pseudo-terminal, and against a raw peer for replies the device never makes.

#include "testmain.h"
#include "timing.h"
#include "testbytes.h"
#include "devsim.h"
#include "serialside.h"
#include "exchange.h"
#include "frame.h"
#include "frameops.h"
#include "seriallink.h"
#include "serialport.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QtTest>

#include <atomic>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

// Each test builds a request in a QByteArray, hands it to the engine as raw bytes, and compares
// the return code and the whole reply buffer with bytes written out by hand. Most tests call
// openDevice first, queue faults on the simulated device and then send through the shared port;
// cleanup takes both down after each data row. Tests that need exact control of the answer use a
// RawPeer or a thread of their own on the master side. The metatype declaration lets a list of
// faults travel through a test-data column.
Q_DECLARE_METATYPE(devsim::Fault)

namespace {

// data() detaches the array from any copy sharing its bytes, so the engine writes into this array
// alone. The pointer holds only until the array is resized or destroyed.
unsigned char *u(QByteArray &b) { return reinterpret_cast<unsigned char *>(b.data()); }

// The version request and the simulator's reply (version 1.2.3), checksums by hand.
QByteArray request(int frameMode)
{
    // Mode 1 ends with the negated byte sum: A5+5B+01+13 = 0x114, and 0x100 - 0x14 = EC. Mode 2
    // ends with the plain low byte: 50+56+54+01+13 = 0x10E gives 0E. The zero padding adds nothing
    // to either sum.
    return frameMode == 1 ? padded(bytes({0xA5, 0x5B, 0x01, 0x13}), 12) + bytes({0xEC})
                          : padded(bytes({0x50, 0x56, 0x54, 0x01, 0x13}), 17) + bytes({0x0E});
}

// The three version numbers sit two bytes apart after the echoed code 01 13: offsets 4, 6 and 8 in
// the 13-byte frame, and one further on in the 18-byte frame because its header has three bytes.
QByteArray versionReply(int frameMode)
{
    // 13: A5+5B+01+13+01+02+03 = 0x11A -> E6; 18: 0x10E+6 = 0x114 -> 14
    return frameMode == 1 ? padded(bytes({0xA5, 0x5B, 0x01, 0x13, 0x01, 0x00, 0x02, 0x00, 0x03}), 12) + bytes({0xE6})
                          : padded(bytes({0x50, 0x56, 0x54, 0x01, 0x13, 0x01, 0x00, 0x02, 0x00, 0x03}), 17)
                                + bytes({0x14});
}

// Fields not set here, such as target, skip and count, keep the defaults of Fault; tests that need
// others set them on the returned copy before addFault.
devsim::Fault fault(devsim::FaultKind kind, int pieceSize = 4, int delayMs = 20)
{
    devsim::Fault f;
    f.kind = kind;
    f.pieceSize = pieceSize;
    f.delayMs = delayMs;
    return f;
}

// A peer that answers the first frame with bytes of the test's choice, for replies the
// simulated device never makes.
class RawPeer
{
public:
    // expect is the number of request bytes to read before answering. If no pseudo-terminal can be
    // opened, path stays empty and no thread starts, so callers check path first.
    explicit RawPeer(const QByteArray &answer, int expect) : answer(answer), expect(expect)
    {
        char name[128] = {};
        master = devsim::openFreshMaster(name, sizeof name);
        if (master < 0)
            return;
        path = QString::fromLocal8Bit(name);
        // Holding the slave side open keeps the line up and its settings in place until the engine
        // opens the same path, and after it closes it. O_NOCTTY stops the terminal from becoming
        // the controlling one of the test process.
        kept = ::open(name, O_RDWR | O_NOCTTY);
        // Raw mode has to be set before any byte flows. With the usual terminal settings the
        // answer would be echoed back to the master, held until a newline, and have some of its
        // bytes translated or taken as control characters.
        termios tio {};
        ::tcgetattr(kept, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(kept, TCSANOW, &tio);
        // Started last, when both descriptors are set. All members, including done, which is
        // declared below worker, are initialised before the constructor body runs.
        worker = std::thread([this] { serve(); });
    }
    // The order matters: raise the flag, join, then close, so that serve() cannot poll or read a
    // descriptor that is already closed.
    ~RawPeer()
    {
        done = true;
        // False when the constructor returned early; joining a thread that was not started would
        // throw.
        if (worker.joinable())
            worker.join();
        ::close(kept);
        ::close(master);
    }
    // Slave path for the engine to open; empty means the set-up failed.
    QString path;

private:
    // Counts bytes without looking at them, so a request that arrives in several reads is added up
    // until expect is reached. The answer then goes out once, in a single write.
    void serve()
    {
        int got = 0;
        char buf[256];
        while (!done && got < expect) {
            // The 50 ms limit lets the loop look at done again when nothing arrives, which bounds
            // how long the destructor waits in join.
            pollfd fd{master, POLLIN, 0};
            if (::poll(&fd, 1, 50) > 0 && (fd.revents & POLLIN)) {
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n > 0)
                    got += int(n);
            }
        }
        // Skipped when the loop ended because the peer is being destroyed.
        if (!done)
            (void)!::write(master, answer.constData(), size_t(answer.size()));
    }
    QByteArray answer;
    int expect;
    int master = -1, kept = -1;
    std::thread worker;
    // Written by the destructor's thread and read by the worker, hence atomic.
    std::atomic<bool> done{false};
};

}  // namespace

// Qt Test runs each private slot as a test, once for each row that the slot of the same name with
// _data adds. The device and port belong to one row at a time: openDevice makes them and cleanup
// drops them.
class Exchange : public QObject
{
    Q_OBJECT

    std::unique_ptr<devsim::Device> device;
    // Declared after device, so the port is also destroyed before it when the test object goes
    // away.
    std::unique_ptr<QSerialPort> port;

    // The device must be running before the port opens, because the path to open comes from
    // startSerial. A config matters only here, as it is handed over when the device is
    // constructed.
    void openDevice(const devsim::Config &config = {})
    {
        device = std::make_unique<devsim::Device>(config);
        const QString path = device->startSerial();
        QVERIFY(!path.isEmpty());
        port = std::make_unique<QSerialPort>();
        QVERIFY(morvex::openSerialPort(*port, path, 115200));
    }

private slots:
    void cleanup()
    {
        // The port closes first, while the device still holds the other end. Both pointers may be
        // null, since some tests make their own line and leave these unused.
        port.reset();
        device.reset();
    }

    // replyIs names what the reply buffer must hold afterwards, which is checked for failures as
    // well as successes.
    void replies_data()
    {
        QTest::addColumn<int>("frameMode");
        QTest::addColumn<QList<devsim::Fault>>("faults");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("replyIs");  // "reply", "zero", "reply, checksum + 1"
        using K = devsim::FaultKind;
        for (int mode : {1, 2}) {
            const QByteArray m = mode == 1 ? "13: " : "18: ";
            QTest::newRow(m + "plain") << mode << QList<devsim::Fault>{} << 500 << 0 << "reply";
            QTest::newRow(m + "stray bytes first") << mode << QList<devsim::Fault>{fault(K::StrayBytes)} << 500 << 0
                                                  << "reply";
            // Pieces of 4 bytes with 20 ms between them: 13 bytes make 4 pieces and 3 gaps, about
            // 60 ms; 18 bytes make 5 pieces and 4 gaps, about 80 ms. Both fit well inside 500 ms.
            QTest::newRow(m + "in pieces") << mode << QList<devsim::Fault>{fault(K::Pieces, 4, 20)} << 500 << 0
                                          << "reply";
            // Five bytes are fewer than a whole reply, and the caller gets zeros, not the
            // fragment. This row and the silent one must sit through the time-out, so theirs is
            // short.
            QTest::newRow(m + "short reply, then silence")
                << mode << QList<devsim::Fault>{fault(K::ShortReply, 5)} << 150 << -1 << "zero";
            QTest::newRow(m + "silence") << mode << QList<devsim::Fault>{fault(K::Silence)} << 150 << -1 << "zero";
            // A complete reply with a bad checksum returns -1, yet its bytes still reach the
            // caller's buffer unchanged.
            QTest::newRow(m + "wrong checksum") << mode << QList<devsim::Fault>{fault(K::WrongChecksum)} << 500 << -1
                                               << "reply, checksum + 1";
        }
    }

    void replies()
    {
        QFETCH(int, frameMode);
        QFETCH(QList<devsim::Fault>, faults);
        QFETCH(int, timeoutMs);
        QFETCH(int, result);
        QFETCH(QString, replyIs);
        openDevice();
        for (const devsim::Fault &f : faults)
            device->addFault(f);
        FrameOps worker;
        worker.setFrameMode(frameMode);

        QByteArray frame = request(frameMode);
        // The filler 0x77 tells a buffer the engine zeroed from one it left alone; starting with
        // zeros would hide the difference.
        QByteArray reply(frame.size(), '\x77');
        QCOMPARE(int(worker.exchangeFrame(port.get(), u(frame), u(reply), quint32(frame.size()),
                                          quint32(reply.size()), timeoutMs)),
                 result);

        QByteArray expected = versionReply(frameMode);
        // A failed wait must leave zeros. For the wrong checksum only the last byte moves: E6
        // becomes E7 in mode 1, and 14 becomes 15 in mode 2.
        if (replyIs == QLatin1String("zero"))
            expected = QByteArray(frame.size(), '\0');
        else if (replyIs.endsWith(QLatin1String("+ 1")))
            expected[expected.size() - 1] = static_cast<char>(expected.back() + 1);
        QCOMPARE(reply.toHex(' '), expected.toHex(' '));
        // value(0) gives an empty frame if the device recorded none, so the test fails in the
        // comparison instead of indexing past the end.
        QCOMPARE(device->frames().value(0).bytes.toHex(' '), frame.toHex(' '));
    }

    // The time-out bounds each wait for bytes, not the whole reply.
    void tricklingReplyOutlastsTimeout()
    {
        openDevice();
        // One byte per piece gives about 720 ms in all for the 13-byte reply. That is over the 400
        // ms time-out passed below, while each gap stays far under it.
        device->addFault(fault(devsim::FaultKind::Pieces, 1, 60));  // 12 gaps of 60 ms
        FrameOps worker;
        worker.setFrameMode(1);
        QByteArray frame = request(1);
        QByteArray reply(13, '\0');
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(int(worker.exchangeFrame(port.get(), u(frame), u(reply), 13, 13, 400)), 0);
        // Without this check the test would also pass if the device had sent the reply quickly and
        // no total limit had been tested.
        TIMING_VERIFY_AT_LEAST(0, clock.elapsed(), 400, QStringLiteral("the trickling reply"));
        QCOMPARE(reply.toHex(' '), versionReply(1).toHex(' '));
    }

    void rawPeerReplies_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("result");
        QTest::addColumn<QByteArray>("expected");
        // Fifteen bytes, none of them A5, so no header can be found although more than the 13
        // wanted bytes arrive.
        const QByteArray noHeader = bytes({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B,
                                           0x1C, 0x1D, 0x1E});
        QTest::newRow("no header: first R-1 bytes and a zero")
            << noHeader << -1 << noHeader.left(12) + QByteArray(1, '\0');
        // In the leading bytes A5 and 5B are split by 00 and do not count as a header. The
        // trailing A5 5B does look like one, but the complete reply before it wins.
        QTest::newRow("stray bytes before and after")
            << bytes({0xA5, 0x00, 0x5B}) + versionReply(1) + bytes({0xA5, 0x5B, 0x99}) << 0 << versionReply(1);
        // Fifteen bytes come in all, which is enough for a reply by count, but only five follow
        // the header. Those five move to the front of the buffer, the other eight become zero, and
        // the result is -1.
        QTest::newRow("fewer than R bytes after the header")
            << QByteArray(10, '\x44') + versionReply(1).left(5) << -1
            << versionReply(1).left(5) + QByteArray(8, '\0');
    }

    void rawPeerReplies()
    {
        QFETCH(QByteArray, answer);
        QFETCH(int, result);
        QFETCH(QByteArray, expected);
        // 13 is the length of the whole mode 1 request, so the peer answers only after the full
        // frame has arrived. The peer is declared before the port, so the port closes first.
        RawPeer peer(answer, 13);
        QVERIFY(!peer.path.isEmpty());
        QSerialPort serial;
        QVERIFY(morvex::openSerialPort(serial, peer.path, 115200));
        FrameOps worker;
        worker.setFrameMode(1);
        QByteArray frame = request(1);
        QByteArray reply(13, '\x77');
        QCOMPARE(int(worker.exchangeFrame(&serial, u(frame), u(reply), 13, 13, 500)), result);
        QCOMPARE(reply.toHex(' '), expected.toHex(' '));
    }

    // Block replies are as long as the command frames, whatever the block's length.
    void blockReplyTakesCommandLength_data()
    {
        QTest::addColumn<int>("frameMode");
        QTest::newRow("13-byte frames") << 1;
        QTest::newRow("18-byte frames") << 2;
    }

    void blockReplyTakesCommandLength()
    {
        QFETCH(int, frameMode);
        openDevice();
        FrameOps worker;
        worker.setFrameMode(frameMode);
        const morvex::frame::Geometry g = morvex::frame::geometryFor(morvex::frameSizeOf(frameMode));
        QByteArray prepare(int(g.length), '\0');
        // A command exchange comes first, with the same length out and back, followed by a block
        // whose 1029 bytes get a reply of only g.length.
        morvex::frame::buildCommand(u(prepare), morvex::frameSizeOf(frameMode), 0x08, 0x07);
        QByteArray reply(int(g.length), '\0');
        QCOMPARE(int(worker.exchangeFrame(port.get(), u(prepare), u(reply), g.length, g.length, 1000)), 0);
        QVERIFY(worker.replyMatches(u(reply), g.header, 0x08, 0x07, quint32(g.headerLength)));

        // 1029 bytes are a 4-byte head with the block index 0x0005, 1024 data bytes and the
        // checksum. padded fills the last place too, and appendChecksum then overwrites it.
        QByteArray block = padded(bytes({0xFE, 0xEF, 0x00, 0x05}), 1029, 0x42);
        worker.appendChecksum(u(block), 1029);
        QCOMPARE(int(worker.exchangeFrame(port.get(), u(block), u(reply), 1029, g.length, 1000)), 0);
        // The reply repeats the mark and the index, followed by a zero status byte.
        QCOMPARE(reply.left(5).toHex(' '), bytes({0xFE, 0xEF, 0x00, 0x05, 0x00}).toHex(' '));
    }

    // A device that hangs up mid-transfer ends the engine's wait at once, not after the
    // reply time-out.
    void hangUpEndsTheWait()
    {
        openDevice();
        devsim::Fault f = fault(devsim::FaultKind::HangUp);
        // With skip at 1 the first block is answered normally and the second one makes the device
        // hang up, so the line is known to work before it drops.
        f.target = devsim::Target::Block;
        f.skip = 1;
        device->addFault(f);
        FrameOps worker;
        worker.setFrameMode(2);
        QByteArray block = padded(bytes({0xFE, 0xEF, 0x00, 0x00}), 1029, 0x01);
        worker.appendChecksum(u(block), 1029);
        QByteArray reply(18, '\0');
        QCOMPARE(int(worker.exchangeFrame(port.get(), u(block), u(reply), 1029, 18, 1000)), 0);
        block[3] = 0x01;
        // The index byte changed, so the checksum must be worked out again; appendChecksum
        // replaces the old last byte.
        worker.appendChecksum(u(block), 1029);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(int(worker.exchangeFrame(port.get(), u(block), u(reply), 1029, 18, 60000)), -1);
        // The bound lies far below the 60 s passed to exchangeFrame and leaves a slow machine
        // plenty of room, so passing it means the wait was cut short.
        QVERIFY2(clock.elapsed() < 20000, "the engine waited out its time-out after a hang-up");
        // The engine sees the line gone as soon as the device closed its end; the
        // simulator shows it gone once it has closed both.
        QTRY_VERIFY_WITH_TIMEOUT(device->serialPath().isEmpty(), 5000);
    }

    // A frame written to a line whose far end has gone: the serial link says the line
    // closed, with the system's words, at once.
    void sendOnAHungUpLine()
    {
        // A local device is used because SerialLink opens the path itself and needs no
        // QSerialPort.
        devsim::Device dev;
        const QString path = dev.startSerial();
        QVERIFY(!path.isEmpty());
        devsim::Fault f = fault(devsim::FaultKind::HangUp);
        f.target = devsim::Target::Block;
        dev.addFault(f);
        morvex::SerialLink link(path, 115200);
        morvex::Cause cause;
        QVERIFY(link.open(&cause));
        QByteArray block = padded(bytes({0xFE, 0xEF, 0x00, 0x00}), 1029, 0x01);
        morvex::frame::appendChecksum(u(block), 1029, morvex::FrameSize::Long18);
        QVERIFY(link.send(block, 1000, &cause));
        // The first send succeeds, as the device hangs up only in response to that block. The test
        // then waits until the frame is recorded and the path is empty, so the second send meets a
        // line that is already gone.
        QVERIFY(dev.waitForFrames(1, 5000));
        QTRY_VERIFY_WITH_TIMEOUT(dev.serialPath().isEmpty(), 5000);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!link.send(block, 5000, &cause));
        QCOMPARE(int(cause.why), int(morvex::Cause::Why::LineClosed));
        QVERIFY2(!cause.system.isEmpty(), qPrintable(cause.text()));
        // The send was allowed 5 s; ending within 1 s shows that it failed on the closed line and
        // did not time out.
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    }

    // The serial link reads a reply straight from the line: a late reply to the block
    // before, this block's reply and stray bytes, written in two pieces cut at every
    // point, give this block's reply every time; so do stray bytes, the late reply, the
    // reply and more stray bytes in one piece (everything that came is searched, not
    // just the first R bytes; stray bytes before a reply cut short are judged with the
    // first R bytes that came, as the table above shows).
    void serialLinkReplyCutAtEveryPoint()
    {
        char name[128] = {};
        int master = devsim::openFreshMaster(name, sizeof name);
        QVERIFY(master >= 0 && name[0] != 0);
        morvex::SerialLink link(QString::fromLocal8Bit(name), 115200);
        morvex::Cause cause;
        QVERIFY(link.open(&cause));

        // Builds an 18-byte block reply: mark, index with the high byte first, status zero, and
        // the checksum in the last place.
        const auto blockReply = [](int index) {
            QByteArray r = padded(bytes({0xFE, 0xEF, index >> 8, index & 0xFF, 0x00}), 18);
            morvex::frame::appendChecksum(u(r), 18, morvex::FrameSize::Long18);
            return r;
        };
        const QByteArray after = bytes({0x00, 0xEF, 0x22, 0xFE});  // no reply starts in it
        // Two 18-byte replies and four stray bytes make 40, so cuts run from 0 (empty first piece)
        // to 40 (empty second piece).
        const int length = int(36 + after.size());
        for (int cut = -1; cut <= length; ++cut) {  // -1: stray bytes first, all in one piece
            // Indexes rise by one per case, from 1 to 42. The late reply therefore carries the
            // previous case's index, and anything left from an earlier case also counts as stale.
            // At cut 18, for example, the first piece is exactly the reply for 19 and the second
            // starts with the reply for 20.
            const int index = cut + 2;
            const QByteArray stream = (cut < 0 ? bytes({0x00, 0xFE, 0x11}) : QByteArray()) + blockReply(index - 1)
                + blockReply(index) + after;
            QByteArray block = padded(bytes({0xFE, 0xEF, index >> 8, index & 0xFF}), 1029, 0x5A);
            morvex::frame::appendChecksum(u(block), 1029, morvex::FrameSize::Long18);
            // The thread captures locals of this loop pass by reference, so it has to be joined
            // before the pass ends. It answers only after the whole block has arrived, and gives
            // up without answering if nothing comes for 2 s.
            std::thread peer([&] {
                QByteArray got;
                char buf[2048];
                while (got.size() < block.size()) {
                    pollfd p{master, POLLIN, 0};
                    if (::poll(&p, 1, 2000) <= 0)
                        return;
                    const ssize_t n = ::read(master, buf, sizeof buf);
                    if (n <= 0)
                        return;
                    got.append(buf, int(n));
                }
                // For the -1 case the first piece is empty and everything goes out in the second
                // write.
                const int first = std::max(cut, 0);
                (void)!::write(master, stream.constData(), size_t(first));
                ::usleep(3000);  // the host reads the first piece on its own
                (void)!::write(master, stream.constData() + first, size_t(stream.size() - first));
            });
            // Reads the index from bytes 2 and 3, high byte first; a lower one marks a reply to an
            // earlier block, which the exchange must pass over.
            const auto stale = [&](const unsigned char *r) { return (r[2] << 8 | r[3]) < index; };
            QByteArray reply(18, '\x77');
            const qint32 result = morvex::exchange::exchangeFrame(morvex::FrameSize::Long18, link, u(block), u(reply), 1029, 18, 2000,
                                                                  &cause, stale);
            // Joined before the checks, because a failing check returns from the function and
            // destroying a joinable thread ends the program.
            peer.join();
            QVERIFY2(result == 0, qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(cause.text())));
            QCOMPARE(reply.toHex(' '), blockReply(index).toHex(' '));
            // Stray bytes the line hands over late would come before the next case's reply.
            while (link.waitForBytes(20) == morvex::Link::Wait::Bytes)
                link.take();
        }
        ::close(master);
    }

    // Each row relates the silent replies to the allowed attempts. With three silent replies the
    // fourth request is answered, so four frames go out and the other six attempts are not used.
    void versionAttempts_data()
    {
        QTest::addColumn<int>("silentReplies");  // -1: never answers
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("framesSent");
        QTest::newRow("silent, 1 attempt") << -1 << 1 << -1 << 1;
        QTest::newRow("silent, 10 attempts") << -1 << 10 << -1 << 10;
        QTest::newRow("silent, 0 attempts still sends once") << -1 << 0 << -1 << 1;
        QTest::newRow("answers the fourth, 10 attempts") << 3 << 10 << 0 << 4;
        QTest::newRow("answers the second, 1 attempt") << 1 << 1 << -1 << 1;
    }

    void versionAttempts()
    {
        QFETCH(int, silentReplies);
        QFETCH(int, attempts);
        QFETCH(int, result);
        QFETCH(int, framesSent);
        openDevice();
        devsim::Fault f = fault(devsim::FaultKind::Silence);
        // The fault swallows this many replies and then stops; -1 keeps it in force for the whole
        // row.
        f.count = silentReplies;
        device->addFault(f);
        FrameOps worker;
        worker.setFrameMode(2);
        const morvex::frame::Geometry g = morvex::frame::geometryFor(morvex::FrameSize::Long18);
        unsigned char req[18], reply[18];
        // The marker text shows that a failed query leaves the caller's buffer as it was.
        char text[32] = "untouched";
        QCOMPARE(int(worker.queryVersion(port.get(), req, reply, g.header, 18, 18, 3, 0x01, 0x13, text, 150,
                                         attempts)),
                 result);
        // Waiting for the expected number alone would miss extra frames, so the exact count is
        // compared after a further pause.
        QVERIFY(device->waitForFrames(framesSent, 2000));
        QTest::qWait(100);  // nothing more comes (time passing on purpose)
        QCOMPARE(device->frames().size(), framesSent);
        QCOMPARE(QString::fromLatin1(text), result == 0 ? QStringLiteral("V1.02.03") : QStringLiteral("untouched"));
    }

    // Code 01 13 gives three numbers and 01 03 gives two. The bytes are read as signed: 0x85 is
    // 133, and 133 - 256 = -123.
    void versionTexts_data()
    {
        QTest::addColumn<int>("frameMode");
        QTest::addColumn<int>("c2");
        QTest::addColumn<int>("major");
        QTest::addColumn<QString>("expected");
        QTest::newRow("13, 01 13") << 1 << 0x13 << 1 << "V1.02.03";
        QTest::newRow("18, 01 13") << 2 << 0x13 << 1 << "V1.02.03";
        QTest::newRow("13, 01 03") << 1 << 0x03 << 1 << "V1.02";
        QTest::newRow("18, 01 03") << 2 << 0x03 << 1 << "V1.02";
        QTest::newRow("0x85 prints -123") << 2 << 0x13 << 0x85 << "V-123.02.03";
        QTest::newRow("0xFF prints -1, two numbers") << 1 << 0x03 << 0xFF << "V-1.02";
    }

    void versionTexts()
    {
        QFETCH(int, frameMode);
        QFETCH(int, c2);
        QFETCH(int, major);
        QFETCH(QString, expected);
        devsim::Config config;
        config.versionMajor = major;
        openDevice(config);
        FrameOps worker;
        worker.setFrameMode(frameMode);
        const morvex::frame::Geometry g = morvex::frame::geometryFor(morvex::frameSizeOf(frameMode));
        // 18 bytes hold either frame size; the lengths passed below come from the geometry.
        unsigned char req[18], reply[18];
        char text[32] = {};
        QCOMPARE(int(worker.queryVersion(port.get(), req, reply, g.header, g.length, g.length, g.headerLength, 0x01,
                                         static_cast<unsigned char>(c2), text, 500, 1)),
                 0);
        QCOMPARE(QString::fromLatin1(text), expected);
    }

    // A reply with a right checksum that does not echo the code bytes ends the query
    // without a further attempt.
    void versionWithoutEcho()
    {
        openDevice();
        // Unlike silence, this reply is complete and has a valid checksum, so nine of the ten
        // allowed attempts must stay unused.
        device->addFault(fault(devsim::FaultKind::NoEcho));
        FrameOps worker;
        worker.setFrameMode(1);
        unsigned char req[13], reply[13];
        char text[32] = "untouched";
        QCOMPARE(int(worker.queryVersion(port.get(), req, reply, morvex::frame::header13Text, 13, 13, 2, 0x01, 0x13,
                                         text, 500, 10)),
                 -1);
        QCOMPARE(QString::fromLatin1(text), QStringLiteral("untouched"));
        QTest::qWait(100);  // nothing more comes
        QCOMPARE(device->frames().size(), 1);
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
MORVEX_TEST(test_exchange, Exchange)
#include "test_exchange.moc"
