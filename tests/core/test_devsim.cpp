// The simulated device itself: its replies to every kind of block, the image it
// assembles, where its faults land, its pace, the TCP load dialogue, the network
// module's restart, the discovery answer, and morvex-devsim as a person runs it.

#include "testmain.h"
#include "skip.h"
#include "timing.h"
#include "testbytes.h"
#include "devsim.h"
#include "frame.h"
#include "frameops.h"
#include "netfixture.h"
#include "sendthread.h"
#include "serialport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSerialPort>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

unsigned char *u(QByteArray &b) { return reinterpret_cast<unsigned char *>(b.data()); }

QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator rng(seed);
    QByteArray b(size, '\0');
    for (char &c : b)
        c = static_cast<char>(rng.bounded(256));
    return b;
}

// The engine's side of a line to the simulator: builds frames with the engine's own
// rules and exchanges them as a procedure would.
struct Line {
    explicit Line(int frameMode, const devsim::Config &config = {}) : device(config), mode(frameMode)
    {
        worker.setFrameMode(frameMode);
        path = device.startSerial();
        open = !path.isEmpty() && morvex::openSerialPort(port, path, 115200);
    }

    int commandLength() const { return mode == 1 ? 13 : 18; }

    // Sends a command frame; returns the reply (empty when none came).
    QByteArray command(int c1, int c2, int param = 0, int timeoutMs = 1000)
    {
        const unsigned char p = static_cast<unsigned char>(param);
        QByteArray frame(commandLength(), '\0');
        morvex::frame::buildCommand(u(frame), morvex::frameSizeOf(mode), static_cast<unsigned char>(c1), static_cast<unsigned char>(c2),
                                    &p, 1);
        return exchange(frame, timeoutMs);
    }

    // Sends a block frame: FE EF, the head bytes, the payload padded to `length`.
    QByteArray block(const QByteArray &head, const QByteArray &payload, int length, int timeoutMs = 1000)
    {
        QByteArray frame = bytes({0xFE, 0xEF}) + head + payload;
        frame.append(QByteArray(length - frame.size(), '\0'));
        worker.appendChecksum(u(frame), quint32(length));
        return exchange(frame, timeoutMs);
    }

    QByteArray exchange(QByteArray &frame, int timeoutMs)
    {
        lastSent = frame;
        QByteArray reply(commandLength(), '\0');
        result = worker.exchangeFrame(&port, u(frame), u(reply), quint32(frame.size()), quint32(reply.size()),
                                      timeoutMs);
        return result == 0 ? reply : QByteArray();
    }

    devsim::Device device;
    int mode;
    FrameOps worker;
    QSerialPort port;
    QString path;
    bool open = false;
    int result = 0;
    QByteArray lastSent;
};

QByteArray loadCommand(int frameMode, int target, const QByteArray &image, int index = 0)
{
    quint32 sum = 0;
    for (char c : image)
        sum += static_cast<unsigned char>(c);
    const quint32 size = quint32(image.size());
    QByteArray c = frameMode == 1 ? bytes({0xA5, 0x5B}) : bytes({0x50, 0x56, 0x54});
    c += bytes({0xF7, target, int(sum >> 8) & 0xFF, int(sum) & 0xFF, int(size >> 24) & 0xFF, int(size >> 16) & 0xFF,
                int(size >> 8) & 0xFF, int(size) & 0xFF, index});
    return c + QByteArray((frameMode == 1 ? 13 : 18) - c.size(), '\0');
}

// Everything the device sends on a connection until it closes it or falls silent.
QByteArray readUntilQuiet(QTcpSocket &socket, int quietMs, bool *closed)
{
    QByteArray all;
    *closed = false;
    while (true) {
        if (!socket.waitForReadyRead(quietMs)) {
            all += socket.readAll();
            *closed = socket.state() != QAbstractSocket::ConnectedState;
            return all;
        }
        all += socket.readAll();
    }
}

}  // namespace

class DeviceSimulator : public QObject
{
    Q_OBJECT

private slots:
    // Each preparation decides how long the next block frames are and how the device
    // answers them.
    void blockReplies_data()
    {
        QTest::addColumn<int>("frameMode");
        QTest::addColumn<int>("c1");
        QTest::addColumn<int>("c2");
        QTest::addColumn<QByteArray>("head");  // the block's bytes after FE EF
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("replyHead");
        QTest::newRow("main, 13") << 1 << 0x08 << 0x07 << bytes({0x80, 0x02}) << 1029
                                  << bytes({0xFE, 0xEF, 0x80, 0x02, 0x00});
        QTest::newRow("secondary, 18") << 2 << 0xF8 << 0x08 << bytes({0x00, 0x03}) << 1029
                                       << bytes({0xFE, 0xEF, 0x00, 0x03, 0x00});
        QTest::newRow("FPGA, 13") << 1 << 0xF8 << 0x0B << bytes({0x01, 0x00}) << 1029
                                  << bytes({0xFE, 0xEF, 0x01, 0x00, 0x00});
        QTest::newRow("EDID, 18") << 2 << 0x03 << 0x08 << bytes({0x80, 0x00, 0x00}) << 262
                                  << bytes({0xFE, 0xEF, 0x80, 0x00, 0x00, 0x00});
        QTest::newRow("SIL_L, 13") << 1 << 0xF8 << 0x09 << bytes({0x05, 0x00, 0x02}) << 262
                                   << bytes({0xFE, 0xEF, 0x05, 0x00, 0x02});
        QTest::newRow("SIL_L last, 18") << 2 << 0xF8 << 0x09 << bytes({0x85, 0x01, 0x02}) << 262
                                        << bytes({0xFE, 0xEF, 0x85, 0x01, 0x02});
        QTest::newRow("SIL_H, 18") << 2 << 0xF8 << 0x09 << bytes({0x00, 0x00, 0x06}) << 2054
                                   << bytes({0xFE, 0xEF, 0x00, 0x00, 0x06, 0x00});
        QTest::newRow("SIL_H last, 13") << 1 << 0xF8 << 0x09 << bytes({0x80, 0x00, 0x02}) << 2054
                                        << bytes({0xFE, 0xEF, 0x80, 0x00, 0x02, 0x00});
    }

    void blockReplies()
    {
        QFETCH(int, frameMode);
        QFETCH(int, c1);
        QFETCH(int, c2);
        QFETCH(QByteArray, head);
        QFETCH(int, length);
        QFETCH(QByteArray, replyHead);
        Line line(frameMode);
        QVERIFY(line.open);
        const morvex::frame::Geometry g = morvex::frame::geometryFor(morvex::frameSizeOf(frameMode));
        const QByteArray prepared = line.command(c1, c2, c1 == 0xF8 && c2 == 0x09 ? 0xFF : 1);
        QVERIFY(line.worker.replyMatches(reinterpret_cast<const unsigned char *>(prepared.constData()), g.header,
                                         static_cast<unsigned char>(c1), static_cast<unsigned char>(c2),
                                         quint32(g.headerLength)));
        const QByteArray reply = line.block(head, randomBytes(64, 7), length);
        QCOMPARE(line.result, 0);
        QCOMPARE(reply.left(replyHead.size()).toHex(' '), replyHead.toHex(' '));
        if (c1 == 0xF8 && c2 == 0x09 && length == 262)
            QCOMPARE(int(line.worker.chipReplyStatus(reinterpret_cast<const unsigned char *>(reply.constData()),
                                                     reinterpret_cast<const unsigned char *>(line.lastSent.constData()))),
                     0);
        QCOMPARE(line.device.frames().last().bytes.size(), length);
    }

    // A line let go a moment ago, or one whose name has a lock file (a program still holds
    // a port of that number), is not handed out again: a program that held the old line
    // and opens its path once more would meet this device, or find it locked.
    void freedNumberIsNotHandedOut_data()
    {
        QTest::addColumn<bool>("freedLongAgo");
        QTest::addColumn<bool>("locked");
        QTest::newRow("let go a moment ago") << false << false;
        QTest::newRow("let go long ago, locked") << true << true;
    }

    void freedNumberIsNotHandedOut()
    {
        QFETCH(bool, freedLongAgo);
        QFETCH(bool, locked);
        QString number;
        {
            devsim::Device first;
            const QString path = first.startSerial();
            QVERIFY(path.startsWith(QLatin1String("/dev/pts/")));
            number = path.mid(9);
        }
        const QString note = QStringLiteral("/tmp/morvex-devsim-freed/pts_") + number;
        QVERIFY2(QFileInfo::exists(note), "the simulator noted no line let go");
        if (freedLongAgo) {
            const timespec longAgo[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
            QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(note).constData(), longAgo, 0) == 0);
        }
        QFile lock(QStringLiteral("/run/lock/LCK..pts_") + number);
        if (locked && !lock.open(QIODevice::WriteOnly))
            MORVEX_SKIP("no lock folder to write in (/run/lock)");
        const auto removeLock = qScopeGuard([&] {
            if (locked)
                lock.remove();
        });
        // The number just let go is the lowest free one: the system would give it next.
        devsim::Device second;
        const QString path = second.startSerial();
        QVERIFY(!path.isEmpty());
        QVERIFY2(path != QStringLiteral("/dev/pts/") + number, qPrintable(path));
    }

    // A frame whose checksum fails the device's rule (here: built for the other frame
    // mode) is recorded and not answered.
    void wrongChecksumIsIgnored()
    {
        Line line(1);
        QVERIFY(line.open);
        line.command(0x08, 0x07);
        QByteArray frame = bytes({0xFE, 0xEF, 0x00, 0x00}) + QByteArray(1025, '\x01');
        morvex::frame::appendChecksum(u(frame), 1029, morvex::FrameSize::Long18);  // the plain sum, while 13-byte frames run
        line.exchange(frame, 200);
        QCOMPARE(line.result, -1);
        QVERIFY(line.device.waitForFrames(2, 1000));
        QCOMPARE(line.device.frames().at(1).checksumOk, false);
        QVERIFY(line.device.loadedImage().isEmpty());
    }

    void assemblesTheImage_data()
    {
        QTest::addColumn<int>("c1");
        QTest::addColumn<int>("c2");
        QTest::addColumn<int>("payload");
        QTest::addColumn<int>("imageSize");
        QTest::addColumn<int>("frameLength");
        QTest::newRow("data blocks, 2500 bytes") << 0x08 << 0x07 << 1024 << 2500 << 1029;
        QTest::newRow("data blocks, exactly 2048") << 0xF8 << 0x0B << 1024 << 2048 << 1029;
        QTest::newRow("chip blocks, 600 bytes") << 0xF8 << 0x09 << 256 << 600 << 262;
        QTest::newRow("large blocks, 5000 bytes") << 0xF8 << 0x09 << 2048 << 5000 << 2054;
        QTest::newRow("EDID, 128 bytes") << 0x03 << 0x08 << 256 << 128 << 262;
    }

    void assemblesTheImage()
    {
        QFETCH(int, c1);
        QFETCH(int, c2);
        QFETCH(int, payload);
        QFETCH(int, imageSize);
        QFETCH(int, frameLength);
        QByteArray image = randomBytes(imageSize, quint32(imageSize));
        image[image.size() - 1] = '\x5A';
        Line line(2);
        QVERIFY(line.open);
        line.command(c1, c2, 0xFF);
        const int blocks = (imageSize + payload - 1) / payload;
        for (int i = 0; i < blocks; ++i) {
            const bool last = i == blocks - 1;
            QByteArray head;
            if (frameLength == 1029)
                head = bytes({(i >> 8) | (last ? 0x80 : 0), i & 0xFF});
            else if (frameLength == 262 && c1 == 0xF8)
                head = bytes({last ? 0x85 : 0x05, i >> 8, i & 0xFF});
            else
                head = bytes({last ? 0x80 : 0x00, i >> 8, i & 0xFF});
            QVERIFY(!line.block(head, image.mid(i * payload, payload), frameLength).isEmpty());
            QCOMPARE(line.device.lastBlockSeen(), last);
        }
        QCOMPARE(line.device.loadedImage().toHex(), image.toHex());
        QVERIFY(line.device.imageMatches(image));
        QVERIFY(!line.device.imageMatches(image + 'x'));
        QVERIFY(!line.device.imageMatches(image.left(imageSize - 1)));

        // A new preparation starts a new load.
        line.command(c1, c2, 0xFF);
        QVERIFY(line.device.loadedImage().isEmpty());
        QVERIFY(!line.device.lastBlockSeen());
    }

    // Trailing zeros of an image cannot be told from padding by the device; imageMatches
    // still can check such an image.
    void imageEndingInZeros()
    {
        Line line(1);
        QVERIFY(line.open);
        line.command(0x08, 0x07);
        const QByteArray image = randomBytes(700, 3) + QByteArray(10, '\0');
        QVERIFY(!line.block(bytes({0x80, 0x00}), image, 1029).isEmpty());
        QVERIFY(line.device.imageMatches(image));
        QVERIFY(!line.device.imageMatches(image.left(500)));
    }

    void faultsLand_data()
    {
        QTest::addColumn<QString>("spec");
        QTest::addColumn<QByteArray>("expectedStatuses");  // the statuses of four block replies
        QTest::newRow("status 1 twice after one") << "block:status=1:count=2:skip=1" << bytes({0, 1, 1, 0});
        QTest::newRow("status 2 on block 2 only") << "block:status=2:index=2" << bytes({0, 0, 2, 0});
        QTest::newRow("status 3 on every block") << "block:status=3" << bytes({3, 3, 3, 3});
        QTest::newRow("last block only") << "lastblock:status=4" << bytes({0, 0, 0, 4});
        QTest::newRow("preparations only") << "prepare:status=1" << bytes({0, 0, 0, 0});
    }

    void faultsLand()
    {
        QFETCH(QString, spec);
        QFETCH(QByteArray, expectedStatuses);
        Line line(2);
        QVERIFY(line.open);
        devsim::Fault f;
        QString error;
        QVERIFY2(devsim::parseFault(spec, &f, nullptr, &error), qPrintable(error));
        line.device.addFault(f);
        line.command(0x08, 0x08);
        QByteArray statuses;
        for (int i = 0; i < 4; ++i) {
            const QByteArray reply = line.block(bytes({i == 3 ? 0x80 : 0, i}), QByteArray(1024, '\x21'), 1029);
            QCOMPARE(reply.left(4).toHex(), line.lastSent.left(4).toHex());
            statuses.append(reply.at(4));
        }
        QCOMPARE(statuses.toHex(' '), expectedStatuses.toHex(' '));
    }

    void commandFaults()
    {
        Line line(1);
        QVERIFY(line.open);
        const morvex::frame::Geometry g = morvex::frame::geometryFor(morvex::FrameSize::Short13);
        devsim::Fault restart;
        restart.target = devsim::Target::Prepare1;
        restart.kind = devsim::FaultKind::RestartFlag;
        restart.count = 1;
        line.device.addFault(restart);
        const auto flag = [&](const QByteArray &r) { return int(quint8(r.at(g.headerLength + 3))); };
        QCOMPARE(flag(line.command(0x08, 0x07)), 0x00);  // step 0 is not the target
        QCOMPARE(flag(line.command(0x08, 0x08)), 0x80);
        QCOMPARE(flag(line.command(0x08, 0x08)), 0x00);  // count used up
        // Without a count: every preparation reply, whatever its step.
        devsim::Fault always;
        QVERIFY(devsim::parseFault(QStringLiteral("prepare:restart"), &always, nullptr, nullptr));
        line.device.addFault(always);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(flag(line.command(0x08, 0x07)), 0x80);
            QCOMPARE(flag(line.command(0x08, 0x08)), 0x80);
        }
        line.device.clearFaults();

        // SIL_L chip blocks: "send again" and a refusal, as chipReplyStatus reads them.
        line.command(0xF8, 0x09, 0xFF);
        devsim::Fault again;
        again.target = devsim::Target::Block;
        again.kind = devsim::FaultKind::Status;
        again.value = 1;
        again.count = 1;
        line.device.addFault(again);
        devsim::Fault refuse = again;
        refuse.value = 0;
        refuse.skip = 1;
        line.device.addFault(refuse);
        const auto chip = [&](const QByteArray &r) {
            return int(line.worker.chipReplyStatus(reinterpret_cast<const unsigned char *>(r.constData()),
                                                   reinterpret_cast<const unsigned char *>(line.lastSent.constData())));
        };
        QCOMPARE(chip(line.block(bytes({0x85, 0x00, 0x04}), {}, 262)), 1);
        QCOMPARE(chip(line.block(bytes({0x85, 0x00, 0x04}), {}, 262)), -1);
    }

    // A stalled device answers late, but answers: the first block's reply is held
    // 1500 ms, the next one is not.
    void stall()
    {
        Line line(2);
        QVERIFY(line.open);
        devsim::Fault f;
        QVERIFY(devsim::parseFault(QStringLiteral("block:stall=1500:count=1"), &f, nullptr, nullptr));
        line.device.addFault(f);
        line.command(0x08, 0x07);
        QElapsedTimer clock;
        clock.start();
        QByteArray reply = line.block(bytes({0x00, 0x00}), QByteArray(1024, '\x01'), 1029, 5000);
        TIMING_VERIFY_AT_LEAST(0, clock.elapsed(), 1500, QStringLiteral("the stalled reply, after the block"));
        QCOMPARE(reply.left(5).toHex(), QByteArray("feef000000"));
        clock.restart();
        reply = line.block(bytes({0x00, 0x01}), QByteArray(1024, '\x01'), 1029, 5000);
        QVERIFY(clock.elapsed() < 1000);  // count=1: only the first (a bound that still catches a second stall)
        QCOMPARE(reply.left(5).toHex(), QByteArray("feef000100"));

        // Over TCP the same: the version reply held, then whole.
        devsim::Device device;
        QVERIFY(devsim::parseFault(QStringLiteral("version:stall=600"), &f, nullptr, nullptr));
        device.addFault(f);
        QVERIFY(device.startTcp(QHostAddress(QStringLiteral("127.3.3.6")), 8000));
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.3.3.6"), 8000);
        QVERIFY(socket.waitForConnected(5000));
        QByteArray request(18, '\0');
        const unsigned char p = 0;
        morvex::frame::buildCommand(u(request), morvex::FrameSize::Long18, 0x01, 0x13, &p, 1);
        clock.restart();
        socket.write(request);
        QByteArray got;
        while (got.size() < 18 && socket.waitForReadyRead(5000))
            got += socket.readAll();
        TIMING_VERIFY_AT_LEAST(0, clock.elapsed(), 600, QStringLiteral("the stalled version reply, after the request"));
        QCOMPARE(got.size(), 18);
        QCOMPARE(got.left(5).toHex(), request.left(5).toHex());
    }

    // At a given baud rate each byte takes 10 bits, both ways: at 38400 baud the
    // 1029-byte frame is in 1029 x 260416 ns after its first bytes were read, and the
    // 18-byte reply is handed over 18 x 260416 ns after that, never before.
    void paceHoldsTheLineRate()
    {
        devsim::Config config;
        config.baudRate = 38400;
        Line line(2, config);
        QVERIFY(line.open);
        line.command(0x08, 0x07);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!line.block(bytes({0x00, 0x00}), QByteArray(1024, '\x01'), 1029, 5000).isEmpty());
        TIMING_VERIFY_AT_LEAST(0, clock.elapsed(), 270, QStringLiteral("the block's reply at 38400 baud"));
        // The device notes a frame's timing just after its reply has gone out: on a busy
        // machine the note may come a moment after the reply.
        QTRY_COMPARE_WITH_TIMEOUT(line.device.lineTimings().size(), 2, 2000);
        const QList<devsim::LineTiming> t = line.device.lineTimings();
        QVERIFY(t.at(0).frameEndNs - t.at(0).frameReadNs >= 18 * 260416);
        QVERIFY(t.at(1).frameEndNs - t.at(1).frameReadNs >= 1029 * 260416);
        for (const devsim::LineTiming &x : t)
            QVERIFY(x.replyWrittenNs >= x.replyDueNs);
        QCOMPARE(t.at(0).replyDueNs - t.at(0).frameEndNs, qint64(18 * 260416));
        QCOMPARE(t.at(1).replyDueNs - t.at(1).frameEndNs, qint64(18 * 260416));
    }

    // A USB serial adapter's latency timer: with 16 ms every reply waits for the next
    // multiple of 16 ms on the device's clock, so back-to-back blocks take 16 ms each
    // however fast the line is.
    void replyLatency()
    {
        devsim::Config config;
        config.replyLatencyMs = 16;
        Line line(2, config);
        QVERIFY(line.open);
        line.command(0x08, 0x07);
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 10; ++i)
            QVERIFY(!line.block(bytes({0x00, i}), QByteArray(1024, '\x01'), 1029, 5000).isEmpty());
        TIMING_VERIFY_AT_LEAST(0, clock.elapsed(), 150, QStringLiteral("the tenth reply with a 16 ms latency"));
        // The last reply's note may come a moment after the reply (see above).
        QTRY_COMPARE_WITH_TIMEOUT(line.device.lineTimings().size(), 11, 2000);
        const QList<devsim::LineTiming> t = line.device.lineTimings();
        for (const devsim::LineTiming &x : t) {
            QCOMPARE(x.replyDueNs % 16000000, qint64(0));
            QVERIFY(x.replyDueNs >= x.frameEndNs);
            QVERIFY(x.replyDueNs - x.frameEndNs <= 16000000);
            QVERIFY(x.replyWrittenNs >= x.replyDueNs);
        }

        // Paced, the tick comes after the reply's own line time, and a reply in pieces
        // is held at each piece.
        config.baudRate = 115200;
        Line paced(2, config);
        QVERIFY(paced.open);
        devsim::Fault pieces;
        QVERIFY(devsim::parseFault(QStringLiteral("prepare:pieces:piece=6:delay=1"), &pieces, nullptr, nullptr));
        paced.device.addFault(pieces);
        clock.restart();
        QCOMPARE(paced.command(0x08, 0x07).size(), 18);
        // Three pieces: the first tick, then two more.
        TIMING_VERIFY_AT_LEAST(0, clock.elapsed(), 32, QStringLiteral("the reply in three pieces"));
        QTRY_COMPARE_WITH_TIMEOUT(paced.device.lineTimings().size(), 1, 2000);
        const devsim::LineTiming p = paced.device.lineTimings().value(0);
        QCOMPARE(p.replyDueNs % 16000000, qint64(0));
        QVERIFY(p.replyDueNs - p.frameEndNs >= 18 * 86805);
    }

    void loadDialogue_data()
    {
        QTest::addColumn<int>("frameMode");
        QTest::addColumn<int>("target");
        QTest::addColumn<QString>("shareName");
        QTest::addColumn<int>("loadFault");
        QTest::addColumn<bool>("corrupt");  // the command's sum does not match the file
        QTest::addColumn<QByteArray>("ending");
        QTest::addColumn<bool>("closes");
        using L = devsim::LoadFault;
        QTest::newRow("main, 13") << 1 << 0x04 << "firmware_mcu.bin" << int(L::None) << false << QByteArray("ok!") << false;
        QTest::newRow("SIL_L, 18") << 2 << 0x05 << "firmware_9396.bin" << int(L::None) << false << QByteArray("ok!")
                                   << false;
        QTest::newRow("FPGA, capitals") << 2 << 0x06 << "firmware_fpga.bin" << int(L::Capitals) << false
                                        << QByteArray("OK!") << false;
        QTest::newRow("coprocessor, newline") << 1 << 0x09 << "firmware_coprocessor.bin" << int(L::TrailingNewline)
                                              << false << QByteArray("ok!\n") << false;
        QTest::newRow("closes early") << 1 << 0x04 << "firmware_mcu.bin" << int(L::CloseEarly) << false
                                      << QByteArray("load 271/9C4") << true;
        QTest::newRow("silence") << 1 << 0x04 << "firmware_mcu.bin" << int(L::Silence) << false << QByteArray()
                                 << false;
        QTest::newRow("sum mismatch") << 1 << 0x04 << "firmware_mcu.bin" << int(L::None) << true
                                      << QByteArray("image check error") << false;
        QTest::newRow("no such image") << 1 << 0x06 << "firmware_mcu.bin" << int(L::None) << false
                                       << QByteArray("image not found") << false;
    }

    void loadDialogue()
    {
        QFETCH(int, frameMode);
        QFETCH(int, target);
        QFETCH(QString, shareName);
        QFETCH(int, loadFault);
        QFETCH(bool, corrupt);
        QFETCH(QByteArray, ending);
        QFETCH(bool, closes);
        QTemporaryDir share;
        const QByteArray image = randomBytes(2500, 11);  // 0x9C4 bytes
        QFile file(share.filePath(shareName));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(image);
        file.close();

        devsim::Config config;
        config.shareDir = share.path();
        config.loadFault = devsim::LoadFault(loadFault);
        devsim::Device device(config);
        QVERIFY(device.startTcp(QHostAddress(QStringLiteral("127.3.3.2")), 8000));
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.3.3.2"), 8000);
        QVERIFY(socket.waitForConnected(5000));
        QByteArray command = loadCommand(frameMode, target, image, 3);
        if (corrupt)
            command[frameMode == 1 ? 5 : 6] = static_cast<char>(command.at(frameMode == 1 ? 5 : 6) + 1);
        socket.write(command);
        bool closed = false;
        // Some texts end in a zero byte; the engine reads up to it.
        const QByteArray all = readUntilQuiet(socket, 400, &closed).replace('\0', QByteArray());
        QCOMPARE(closed, closes);
        QVERIFY2(all.endsWith(ending), all.constData());
        if (loadFault != int(devsim::LoadFault::Silence) && !corrupt && target == 0x04 && !closes)
            QVERIFY(all.startsWith("load 271/9C4"));
        QCOMPARE(device.loadCommands(), QList<QByteArray>{command});
    }

    // Two progress reports reach the engine in one chunk.
    void twoReportsInOneChunk()
    {
        QTemporaryDir share;
        const QByteArray image = randomBytes(0x400, 5);
        QFile file(share.filePath(QStringLiteral("firmware_mcu.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(image);
        file.close();
        devsim::Config config;
        config.shareDir = share.path();
        config.loadFault = devsim::LoadFault::TwoReports;
        config.progressIntervalMs = 100;
        devsim::Device device(config);
        QVERIFY(device.startTcp(QHostAddress(QStringLiteral("127.3.3.3")), 8000));
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.3.3.3"), 8000);
        QVERIFY(socket.waitForConnected(5000));
        socket.write(loadCommand(1, 0x04, image));
        QVERIFY(socket.waitForReadyRead(5000));
        QCOMPARE(socket.read(256), QByteArray("load 100/400\nload 200/400"));
    }

    // The last two reports and the end text in one write; with the switch for it, every
    // other dialogue does so without being told.
    void coalescedTexts()
    {
        QTemporaryDir share;
        const QByteArray image = randomBytes(0x10000, 6);
        QFile file(share.filePath(QStringLiteral("firmware_mcu.bin")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(image);
        file.close();
        // Each dialogue's last write and how many writes it took, as the device wrote them
        // (a reader late on a busy machine gets several in one read). What arrives must be
        // the same bytes.
        const auto chunks = [&](const devsim::Config &config, int dialogues) {
            devsim::Device device(config);
            QList<QByteArray> last;
            if (!device.startTcp(QHostAddress(QStringLiteral("127.3.3.7")), 8000))
                return last;
            for (int i = 0; i < dialogues; ++i) {
                QTcpSocket socket;
                socket.connectToHost(QStringLiteral("127.3.3.7"), 8000);
                socket.waitForConnected(5000);
                socket.write(loadCommand(2, 0x04, image));
                QByteArray received;
                while (!received.endsWith("ok!") && socket.waitForReadyRead(10000))
                    received += socket.readAll();
                const QList<QByteArray> writes = device.loadWrites().value(i);
                if (received != writes.join())
                    return QList<QByteArray>{"received " + received + ", written " + writes.join()};
                last << writes.value(writes.size() - 1) + " (" + QByteArray::number(writes.size()) + " chunks)";
            }
            return last;
        };
        devsim::Config config;
        config.shareDir = share.path();
        config.progressIntervalMs = 80;
        config.loadFault = devsim::LoadFault::Coalesce;
        QCOMPARE(chunks(config, 1),
                 QList<QByteArray>{QByteArray("load C000/10000\0load 10000/10000ok! (3 chunks)", 46)});
        config.loadFault = devsim::LoadFault::None;
        config.coalesceSometimes = false;
        QCOMPARE(chunks(config, 1), QList<QByteArray>{"ok! (5 chunks)"});
        config.coalesceSometimes = true;
        QCOMPARE(chunks(config, 3), (QList<QByteArray>{QByteArray("load C000/10000\0load 10000/10000ok! (3 chunks)", 46),
                                                       "ok! (5 chunks)",
                                                       QByteArray("load C000/10000\0load 10000/10000ok! (3 chunks)", 46)}));
    }

    void moduleRestart()
    {
        devsim::Config config;
        config.moduleRestartMs = 600;
        devsim::Device device(config);
        const QString address = QStringLiteral("127.3.3.4");
        QVERIFY(device.startTcp(QHostAddress(address), 8000));
        {
            QTcpSocket socket;
            socket.connectToHost(address, 8000);
            QVERIFY(socket.waitForConnected(5000));
            socket.write(loadCommand(1, 0x03, randomBytes(100, 1)));
            QVERIFY(socket.waitForBytesWritten(5000));
            QVERIFY(device.waitForFrames(1, 5000));
            QCOMPARE(socket.waitForReadyRead(200), false);  // the module answers nothing
        }
        QTRY_VERIFY_WITH_TIMEOUT(!device.tcpListening(), 5000);
        QTcpSocket refused;
        refused.connectToHost(address, 8000);
        QVERIFY(!refused.waitForConnected(300));
        QTRY_VERIFY_WITH_TIMEOUT(device.tcpListening(), 10000);
        QTcpSocket again;
        again.connectToHost(address, 8000);
        QVERIFY(again.waitForConnected(5000));
    }

    void discovery_data()
    {
        QTest::addColumn<int>("answerBytes");
        QTest::addColumn<QByteArray>("search");
        QTest::addColumn<int>("expected");  // size of the answer, -1 none
        QTest::newRow("search, 17 bytes") << 17 << QByteArray("a") << 17;
        QTest::newRow("search, 16 bytes") << 16 << QByteArray("a") << 16;
        QTest::newRow("another device's answer") << 17 << QByteArray(17, 'x') << -1;
        QTest::newRow("answers switched off") << 0 << QByteArray("a") << -1;
    }

    void discovery()
    {
        QFETCH(int, answerBytes);
        QFETCH(QByteArray, search);
        QFETCH(int, expected);
        devsim::Config config;
        config.discoveryAnswerBytes = answerBytes;
        devsim::Device device(config);
        const QHostAddress deviceAddress(QStringLiteral("127.3.3.8"));
        QVERIFY(device.startDiscovery(deviceAddress));
        QUdpSocket window;
        QVERIFY(window.bind(QHostAddress(QStringLiteral("127.3.3.9")), 30600));
        window.writeDatagram(search, deviceAddress, 30600);
        const int searches = search.size() < 17 ? 1 : 0;
        if (expected < 0) {
            QVERIFY(!window.waitForReadyRead(300));
            QTRY_COMPARE_WITH_TIMEOUT(device.discoveryRequests(), searches, 5000);
            return;
        }
        QVERIFY(window.waitForReadyRead(5000));
        QByteArray answer(int(window.pendingDatagramSize()), '\0');
        QHostAddress sender;
        window.readDatagram(answer.data(), answer.size(), &sender);
        QCOMPARE(answer.size(), expected);
        QCOMPARE(sender, deviceAddress);
        QCOMPARE(device.discoveryRequests(), 1);
    }

    void faultSpecs_data()
    {
        QTest::addColumn<QString>("spec");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("target");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("skip");
        QTest::addColumn<int>("value");
        using T = devsim::Target;
        using K = devsim::FaultKind;
        QTest::newRow("block:status=1:count=4") << "block:status=1:count=4" << true << int(T::Block) << int(K::Status) << 4
                                                << 0 << 1;
        QTest::newRow("prepare:restart:count=1") << "prepare:restart:count=1" << true << int(T::Prepare)
                                                 << int(K::RestartFlag) << 1 << 0 << 0;
        QTest::newRow("any:silence") << "any:silence" << true << int(T::Any) << int(K::Silence) << -1 << 0 << 0;
        QTest::newRow("block:hangup:skip=5") << "block:hangup:skip=5" << true << int(T::Block) << int(K::HangUp) << -1
                                             << 5 << 0;
        QTest::newRow("lastblock:status=0x85") << "lastblock:status=0x85" << true << int(T::LastBlock)
                                               << int(K::Status) << -1 << 0 << 0x85;
        QTest::newRow("prepare:restart") << "prepare:restart" << true << int(T::Prepare) << int(K::RestartFlag) << -1
                                         << 0 << 0;
        QTest::newRow("block:stall=4000:count=1") << "block:stall=4000:count=1" << true << int(T::Block)
                                                  << int(K::Stall) << 1 << 0 << 4000;
        QTest::newRow("stall without time") << "block:stall" << false << 0 << 0 << 0 << 0 << 0;
        QTest::newRow("unknown target") << "blocks:silence" << false << 0 << 0 << 0 << 0 << 0;
        QTest::newRow("status without value") << "block:status" << false << 0 << 0 << 0 << 0 << 0;
        QTest::newRow("unknown key") << "block:silence:times=2" << false << 0 << 0 << 0 << 0 << 0;
        QTest::newRow("kind missing") << "block" << false << 0 << 0 << 0 << 0 << 0;
    }

    void faultSpecs()
    {
        QFETCH(QString, spec);
        QFETCH(bool, ok);
        devsim::Fault f;
        QString error;
        QCOMPARE(devsim::parseFault(spec, &f, nullptr, &error), ok);
        if (!ok) {
            QVERIFY(error.contains(spec));
            return;
        }
        QFETCH(int, target);
        QFETCH(int, kind);
        QFETCH(int, count);
        QFETCH(int, skip);
        QFETCH(int, value);
        QCOMPARE(int(f.target), target);
        QCOMPARE(int(f.kind), kind);
        QCOMPARE(f.count, count);
        QCOMPARE(f.skip, skip);
        QCOMPARE(f.value, value);
    }

    void loadFaultSpec()
    {
        devsim::LoadFault lf = devsim::LoadFault::None;
        devsim::Fault f;
        QVERIFY(devsim::parseFault(QStringLiteral("load:capitals"), &f, &lf, nullptr));
        QCOMPARE(int(lf), int(devsim::LoadFault::Capitals));
        QVERIFY(devsim::parseFault(QStringLiteral("load:coalesce"), &f, &lf, nullptr));
        QCOMPARE(int(lf), int(devsim::LoadFault::Coalesce));
        QVERIFY(!devsim::parseFault(QStringLiteral("load:shout"), &f, &lf, nullptr));
    }

    // The --units text: what units 1 to 3 and the line come to, or the error line.
    void unitSpecs_data()
    {
        QTest::addColumn<QString>("spec");
        QTest::addColumn<QString>("expected");
        const auto ok = [](const char *spec, const char *expected) {
            QTest::newRow(spec) << QString::fromUtf8(spec) << QString::fromUtf8(expected);
        };
        const auto bad = [](const char *spec, const char *why) {
            QTest::newRow(spec) << QString::fromUtf8(spec)
                                << QStringLiteral("bad --units \"%1\": %2").arg(QString::fromUtf8(spec), QString::fromUtf8(why));
        };
        // Each unit: present ms (-1 until loaded) / absent ms / loads / blank / version / after / faults.
        ok("present=4s,absent=1s,version=1.2.3",
           "count 0 | 4000/1000/1/- v1.2.3 a- f0 | 4000/1000/1/- v1.2.3 a- f0 | 4000/1000/1/- v1.2.3 a- f0");
        ok("present=until-loaded", "count 0 | -1/1000/1/- v- a- f0 | -1/1000/1/- v- a- f0 | -1/1000/1/- v- a- f0");
        ok(" present=1.5s , absent=0s ,loads=2,count=6",
           "count 6 | 1500/0/2/- v- a- f0 | 1500/0/2/- v- a- f0 | 1500/0/2/- v- a- f0");
        ok("absent=250ms,after=2.3.0,u2@blank,u2@version=1.4.7,u3@present=2s,u3@after=-1.0.255",
           "count 0 | -1/250/1/- v- a2.3.0 f0 | -1/250/1/blank v1.4.7 a2.3.0 f0 | 2000/250/1/- v- a-1.0.255 f0");
        ok("u2@block:status=2,u2@version:silence:count=1,u3@load:capitals",
           "count 0 | -1/1000/1/- v- a- f0 | -1/1000/1/- v- a- f2 | -1/1000/1/- v- a- f0 load");
        ok("version=1.4", "count 0 | -1/1000/1/- v1.4.0 a- f0 | -1/1000/1/- v1.4.0 a- f0 | -1/1000/1/- v1.4.0 a- f0");
        bad("", "empty; e.g. present=4s,absent=1s");
        bad("present=4", "present=4: present is until-loaded or a duration above 0, e.g. 4s or 500ms");
        bad("present=0s", "present=0s: present is until-loaded or a duration above 0, e.g. 4s or 500ms");
        bad("absent=1", "absent=1: a duration needs its unit, e.g. 1s or 500ms");
        bad("absent=1.0005s", "absent=1.0005s: a duration needs its unit, e.g. 1s or 500ms");
        bad("present=4s,,absent=1s", "an empty item");
        bad("colour=red", "colour=red: unknown key; known: present, absent, loads, version, after, blank, count");
        bad("version=1.2.300", "version=1.2.300: a version is A.B.C with numbers from -128 to 255");
        bad("after", "after: after needs a value");
        bad("blank=yes", "blank=yes: blank takes no value");
        bad("loads=0", "loads=0: loads is a number from 1");
        bad("u0@blank", "u0@blank: units are counted from u1");
        bad("2@blank", "2@blank: a unit is written uK@ (K from 1)");
        bad("u2@count=3", "u2@count=3: count is for every line, not for one unit");
        bad("block:status=2", "block:status=2: a fault here is for one unit: uK@FAULT (--fault for every unit)");
        bad("u2@block:shout", "u2@block:shout: bad fault \"block:shout\": unknown kind");
    }

    void unitSpecs()
    {
        QFETCH(QString, spec);
        QFETCH(QString, expected);
        devsim::UnitPlan plan;
        QString error;
        const bool ok = devsim::parseUnits(spec, &plan, &error);
        if (expected.startsWith(QLatin1String("bad "))) {
            QVERIFY2(!ok, "accepted");
            QCOMPARE(error, expected);
            QVERIFY(!plan.enabled);  // a refused text leaves the plan as it was
            return;
        }
        QVERIFY2(ok, qPrintable(error));
        QVERIFY(plan.enabled);
        const auto version = [](const std::optional<devsim::VersionNumbers> &v) {
            return v ? devsim::versionText(*v) : QStringLiteral("-");
        };
        QString got = QStringLiteral("count %1").arg(plan.count);
        for (int k = 1; k <= 3; ++k) {
            const devsim::UnitSettings s = plan.settingsOf(k);
            got += QStringLiteral(" | %1/%2/%3/%4 v%5 a%6 f%7")
                       .arg(*s.presentMs)
                       .arg(*s.absentMs)
                       .arg(*s.loads)
                       .arg(QLatin1String(*s.blank ? "blank" : "-"), version(s.version), version(s.afterLoad))
                       .arg(s.faults.size());
            if (s.loadFault)
                got += QStringLiteral(" load");
        }
        QCOMPARE(got, expected);
    }

    // An until-loaded unit leaves once asked its version after a load it gave up, or after
    // its complete load; a timed one on its clock, and after the last unit the line stays
    // empty. Gaps are silent, each unit answers with its own version, and each coming and
    // going is reported once, with the unit's loads.
    void unitsComeAndGo()
    {
        devsim::Config config;
        QString error;
        QVERIFY2(devsim::parseUnits(QStringLiteral("absent=2s,count=3,u1@prepare:status=2,u2@version=1.4.0,"
                                                   "u2@after=2.3.0,u3@present=2s,u3@version=1.5.0"),
                                    &config.units, &error),
                 qPrintable(error));
        Line line(2, config);
        QVERIFY(line.open);
        const auto version = [&](int timeoutMs) {
            const QByteArray r = line.command(0x01, 0x13, 0, timeoutMs);
            return r.isEmpty() ? QByteArray() : QByteArray() + r.at(5) + r.at(7) + r.at(9);
        };
        // Polls until the line answers `expected` (empty: falls silent for a whole second, as a
        // simulator thread kept off the processor on a loaded machine answers late, not never),
        // at most 10 s.
        const auto until = [&](const QByteArray &expected) {
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < 10000)
                if (version(expected.isEmpty() ? 1000 : 300) == expected)
                    return true;
            return false;
        };

        QCOMPARE(version(1000), bytes({1, 2, 3}));
        QCOMPARE(version(1000), bytes({1, 2, 3}));  // not loaded: it stays
        // The status byte of a preparation reply, -1 when none came.
        const auto prepared = [&](int c2) {
            const QByteArray r = line.command(0x08, c2);
            return r.size() > 5 ? int(r.at(5)) : -1;
        };
        QCOMPARE(prepared(0x07), 2);  // unit 1's fault: a load begun and given up
        QCOMPARE(version(1000), bytes({1, 2, 3}));  // answered, then taken away
        QCOMPARE(version(100), QByteArray());
        QVERIFY2(until(bytes({1, 4, 0})), "unit 2 did not answer with 1.4.0 within 10 s");

        QCOMPARE(prepared(0x07), 0);  // taken: unit 1's fault went with it
        QCOMPARE(prepared(0x08), 0);
        QVERIFY(!line.block(bytes({0x80, 0x00}), randomBytes(700, 5), 1029).isEmpty());  // block 0, the last
        QCOMPARE(version(1000), bytes({2, 3, 0}));  // the new version, then taken away
        QCOMPARE(version(100), QByteArray());

        QVERIFY2(until(bytes({1, 5, 0})), "unit 3 did not answer with 1.5.0 within 10 s");
        QVERIFY2(until(QByteArray()), "unit 3 did not leave on its clock within 10 s");
        QCOMPARE(int(line.device.currentUnit().state), int(devsim::UnitStatus::State::Empty));

        QStringList changes;
        for (const devsim::UnitStatus &s : line.device.takeUnitChanges())
            changes << s.line();
        QCOMPARE(changes, QStringList({
                              "unit S1U1 slot=1 unit=1 state=present loaded=no loads=0 version=1.2.3 blank=no",
                              "unit S1U1 slot=1 unit=1 state=removed loaded=no loads=0 version=1.2.3 blank=no",
                              "unit S1U2 slot=1 unit=2 state=present loaded=no loads=0 version=1.4.0 blank=no",
                              "unit S1U2 slot=1 unit=2 state=removed loaded=yes loads=1 version=2.3.0 blank=no",
                              "unit S1U3 slot=1 unit=3 state=present loaded=no loads=0 version=1.5.0 blank=no",
                              "unit S1U3 slot=1 unit=3 state=removed loaded=no loads=0 version=1.5.0 blank=no",
                          }));
        QVERIFY(line.device.takeUnitChanges().isEmpty());
        // Each frame carries the unit it reached; the gaps' frames none.
        const QList<devsim::Frame> frames = line.device.frames();
        QCOMPARE(frames.first().unit, 1);
        QCOMPARE(frames.at(4).unit, 0);
        QCOMPARE(frames.last().unit, 0);
    }

    // An until-loaded unit that expects two loads: the two version requests between its
    // images (the first image's read-back, the second's check) keep it in place, and it
    // leaves after its second load. One whose run ended after its first image (the rest
    // skipped) hears only the station's polls after it: the third version request in a
    // row takes it away, so the slot sees it leave.
    void unitShortOfItsLoadsLeaves()
    {
        devsim::Config config;
        QString error;
        QVERIFY2(devsim::parseUnits(QStringLiteral("loads=2,absent=200ms,count=2"), &config.units, &error),
                 qPrintable(error));
        Line line(2, config);
        QVERIFY(line.open);
        const auto answers = [&](int timeoutMs) { return !line.command(0x01, 0x13, 0, timeoutMs).isEmpty(); };
        const auto fpgaLoad = [&](unsigned char seed) {
            return !line.command(0xF8, 0x0B, 1).isEmpty()
                   && !line.block(bytes({0x80, 0x00}), randomBytes(300, seed), 1029).isEmpty();
        };
        QVERIFY(answers(1000));
        QVERIFY(fpgaLoad(8));
        QVERIFY(answers(1000));  // read back
        QVERIFY(answers(1000));  // the next image's check
        QVERIFY(fpgaLoad(9));
        QVERIFY(answers(1000));  // read back, then taken away
        QVERIFY(!answers(100));

        QElapsedTimer waited;
        waited.start();
        while (!answers(300))
            QVERIFY2(waited.elapsed() < 10000, "unit 2 did not come within 10 s");
        QVERIFY(fpgaLoad(10));
        QVERIFY(answers(1000));  // read back; the rest of its run is skipped
        QVERIFY(answers(1000));  // the station's polls
        QVERIFY(answers(1000));
        QVERIFY2(!answers(100), "a unit short of its loads stayed after its run had ended");
        QCOMPARE(int(line.device.currentUnit().state), int(devsim::UnitStatus::State::Empty));
        QStringList removed;
        for (const devsim::UnitStatus &s : line.device.takeUnitChanges())
            if (s.state == devsim::UnitStatus::State::Removed)
                removed << s.line();
        QCOMPARE(removed, QStringList({
                              "unit S1U1 slot=1 unit=1 state=removed loaded=yes loads=2 version=1.2.3 blank=no",
                              "unit S1U2 slot=1 unit=2 state=removed loaded=yes loads=1 version=1.2.3 blank=no",
                          }));
    }

    // A blank unit answers no version request until its main microcontroller is loaded;
    // other parts' loads leave it blank.
    void blankUnit()
    {
        devsim::Config config;
        QString error;
        QVERIFY2(devsim::parseUnits(QStringLiteral("blank,after=2.3.0,loads=3"), &config.units, &error),
                 qPrintable(error));
        Line line(2, config);
        QVERIFY(line.open);
        QVERIFY(line.command(0x01, 0x13, 0, 300).isEmpty());
        QVERIFY(!line.command(0xF8, 0x0B, 1).isEmpty());  // an FPGA load
        QVERIFY(!line.block(bytes({0x80, 0x00}), randomBytes(300, 6), 1029).isEmpty());
        QVERIFY(line.command(0x01, 0x13, 0, 300).isEmpty());
        QVERIFY(!line.command(0x08, 0x07).isEmpty());  // the main microcontroller's
        QVERIFY(!line.command(0x08, 0x08).isEmpty());
        QVERIFY(!line.block(bytes({0x80, 0x00}), randomBytes(300, 7), 1029).isEmpty());
        const QByteArray r = line.command(0x01, 0x13, 0, 1000);
        QCOMPARE(r.isEmpty() ? QByteArray() : QByteArray() + r.at(5) + r.at(7) + r.at(9), bytes({2, 3, 0}));
        QCOMPARE(line.device.currentUnit().loads, 2);
    }

    // Two devices in one process, each with its own version and faults: frames sent to
    // one never reach the other (the frame log names the device that got each).
    void severalDevices()
    {
        QProcess sim;
        sim.start(QStringLiteral(MORVEX_DEVSIM_EXE),
                  {QStringLiteral("--count"), QStringLiteral("2"), QStringLiteral("--firmware-version"),
                   QStringLiteral("2@4.5.6"), QStringLiteral("--fault"), QStringLiteral("2@version:silence:count=1"),
                   QStringLiteral("--tcp"), QStringLiteral("127.3.3.10"), QStringLiteral("--frame-log")});
        QVERIFY(sim.waitForStarted(10000));
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += sim.readAllStandardOutput()).contains("tcp 2:"), 10000);
        const QList<QByteArray> lines = out.trimmed().split('\n');
        QCOMPARE(lines.size(), 4);
        QVERIFY2(lines.at(0).startsWith("serial 1: /dev/pts/") && lines.at(1).startsWith("serial 2: /dev/pts/"),
                 out.constData());
        QCOMPARE(lines.at(2), QByteArray("tcp 1: 127.3.3.10:8000"));
        QCOMPARE(lines.at(3), QByteArray("tcp 2: 127.3.3.11:8000"));

        QByteArray request(18, '\0');
        const unsigned char p = 0;
        morvex::frame::buildCommand(u(request), morvex::FrameSize::Long18, 0x01, 0x13, &p, 1);
        // The version bytes of a reply (major, minor, patch), empty when none came.
        const auto version = [](const QByteArray &r) {
            return r.size() < 18 ? QByteArray() : QByteArray() + r.at(5) + r.at(7) + r.at(9);
        };
        const auto serial = [&](int k, int waitMs) {
            QSerialPort port;
            if (!morvex::openSerialPort(port, QString::fromLatin1(lines.at(k - 1).mid(10)), 115200))
                return QByteArray("not open");
            port.write(request);
            port.waitForBytesWritten(1000);
            QByteArray r;
            while (r.size() < 18 && port.waitForReadyRead(waitMs))
                r += port.readAll();
            return version(r);
        };
        const auto tcp = [&](const char *address) {
            QTcpSocket socket;
            socket.connectToHost(QString::fromLatin1(address), 8000);
            socket.waitForConnected(5000);
            socket.write(request);
            QByteArray r;
            while (r.size() < 18 && socket.waitForReadyRead(5000))
                r += socket.readAll();
            return version(r);
        };
        QCOMPARE(serial(1, 5000), bytes({1, 2, 3}));
        QCOMPARE(serial(2, 300), QByteArray());  // device 2's silence, once
        QCOMPARE(serial(2, 5000), bytes({4, 5, 6}));
        QCOMPARE(tcp("127.3.3.10"), bytes({1, 2, 3}));
        QCOMPARE(tcp("127.3.3.11"), bytes({4, 5, 6}));
        sim.terminate();
        QVERIFY(sim.waitForFinished(10000));
        const QByteArray log = sim.readAllStandardError();
        QCOMPARE(log.count("device 1 serial rx"), 1);
        QCOMPARE(log.count("device 2 serial rx"), 2);
        QCOMPARE(log.count("device 1 tcp rx"), 1);
        QCOMPARE(log.count("device 2 tcp rx"), 1);
        QCOMPARE(log.count(" rx "), 5);

        QProcess wrong;
        wrong.start(QStringLiteral(MORVEX_DEVSIM_EXE),
                    {QStringLiteral("--count"), QStringLiteral("2"), QStringLiteral("--fault"),
                     QStringLiteral("3@any:silence")});
        QVERIFY(wrong.waitForFinished(10000));
        QCOMPARE(wrong.exitCode(), 2);
    }

    // morvex-devsim as a person uses it: the printed path answers the version query,
    // and SIGTERM ends it.
    void executable()
    {
        QProcess help;
        help.start(QStringLiteral(MORVEX_DEVSIM_EXE), {QStringLiteral("--help")});
        QVERIFY(help.waitForFinished(10000));
        const QByteArray usage = help.readAllStandardOutput();
        for (const char *option : {"--frame-log", "--firmware-version", "--only-03", "--baud", "--tcp", "--share-dir",
                                   "--fault", "--module-restart-ms", "--count", "--replay", "--reply-latency", "--version-after-load",
                                   "--units", "present=DURATION|until-loaded", "serial: /dev/pts/N"})
            QVERIFY2(usage.contains(option), option);

        QProcess own;
        own.start(QStringLiteral(MORVEX_DEVSIM_EXE), {QStringLiteral("--version")});
        QVERIFY(own.waitForFinished(10000));
        QCOMPARE(own.exitCode(), 0);
        QCOMPARE(own.readAllStandardOutput(), QByteArray("morvex-devsim 1.0.15\n"));

        QProcess sim;
        sim.start(QStringLiteral(MORVEX_DEVSIM_EXE), {QStringLiteral("--firmware-version"), QStringLiteral("4.5.6"),
                                                      QStringLiteral("--tcp"), QStringLiteral("127.3.3.5:8000")});
        QVERIFY(sim.waitForStarted(10000));
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += sim.readAllStandardOutput()).contains("tcp:"), 10000);
        const QByteArray line = out.split('\n').value(0);
        QVERIFY2(line.startsWith("serial: /dev/pts/"), out.constData());
        SendThread worker;
        char text[32] = {};
        const qint32 mode = 1;
        QCOMPARE(int(worker.queryDeviceVersion(QString::fromLatin1(line.mid(8)), text, 1, &mode, 9600)), 0);
        QCOMPARE(QByteArray(text), QByteArray("MCU: V4.05.06"));
        QCOMPARE(int(worker.queryDeviceVersion(QStringLiteral("127.3.3.5"), text, 2, &mode, 0)), 0);
        QCOMPARE(QByteArray(text), QByteArray("MCU: V4.05.06"));
        sim.terminate();
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.exitCode(), 0);
    }
};

// In a network of its own: a window on this machine (another test's) holds the discovery
// port on every address of it.
static int runTest(int argc, char **argv)
{
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    DeviceSimulator test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_devsim, runTest)
#include "test_devsim.moc"
