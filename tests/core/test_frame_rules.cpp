// The frame rules without a port: the version request in both frame sizes, the checksum
// by length and frameMode, reply matching and the chip reply reading; and the simulated
// device's own checksum rule against bytes worked out by hand.

#include "testmain.h"
#include "testbytes.h"
#include "devsim.h"
#include "frame.h"
#include "frameops.h"

#include <QRandomGenerator>
#include <QtTest>

namespace {

// data() detaches first, so writing through this pointer into a copy of a frame leaves the
// original array unchanged.
unsigned char *u(QByteArray &b)
{
    return reinterpret_cast<unsigned char *>(b.data());
}

// constData() does not detach, so this version suits const arrays that are only read.
const unsigned char *cu(const QByteArray &b)
{
    return reinterpret_cast<const unsigned char *>(b.constData());
}

// Frames with known checksums, all worked out by hand:
//   version 01 13: A5+5B+01+13 = 0x114 -> EC; 50+56+54+01+13 = 0x10E -> 0E
//   version 01 03: 0x104 -> FC; 0xFE -> FE
//   preparation 08 07 / 08 08: F1 / F0 (13) and 09 / 0A (18)
//   262 and 2054 bytes FE EF 80 00 00 + zeros: 0x26D -> 6D plain, 93 negated
//   1029 bytes FE EF 80 00 + 1024 x 01: 0x66D -> 6D plain, 93 negated
struct KnownFrame {
    const char *name;
    QByteArray frame;  // the last byte is the checksum
    // Decides the checksum rule only for the frames above 18 bytes; the shorter ones appear with
    // both modes to show that it makes no difference there.
    int frameMode;
};

// The same long frame is listed twice with different last bytes: mode 2 stores the low byte 6D,
// mode 1 its negation, 0x100 - 0x6D = 93. Both the engine's rule and the simulator's are tested
// against this one list.
QList<KnownFrame> knownFrames()
{
    const QByteArray v13 = padded(bytes({0xA5, 0x5B, 0x01, 0x13}), 12) + bytes({0xEC});
    const QByteArray v18 = padded(bytes({0x50, 0x56, 0x54, 0x01, 0x13}), 17) + bytes({0x0E});
    const QByteArray edid = padded(bytes({0xFE, 0xEF, 0x80, 0x00, 0x00}), 261);
    const QByteArray large = padded(bytes({0xFE, 0xEF, 0x80, 0x00, 0x00}), 2053);
    // The 1024 data bytes of 01 add 0x400, which leaves the low byte of the sum alone, so this
    // frame ends in the same 6D or 93 as the 262-byte one.
    const QByteArray data = padded(bytes({0xFE, 0xEF, 0x80, 0x00}), 1028, 0x01);
    // Twelve bytes that already sum to 0 modulo 256 get the checksum 0x00.
    const QByteArray zeroSum = bytes({0xA5, 0x5B, 0xF8, 0x09, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0x00});
    return {
        {"13, version 01 13", v13, 1},
        {"13, version 01 13, frameMode 2", v13, 2},
        {"18, version 01 13", v18, 2},
        {"18, version 01 13, frameMode 1", v18, 1},
        {"13, version 01 03", padded(bytes({0xA5, 0x5B, 0x01, 0x03}), 12) + bytes({0xFC}), 1},
        {"18, version 01 03", padded(bytes({0x50, 0x56, 0x54, 0x01, 0x03}), 17) + bytes({0xFE}), 2},
        {"13, prepare 08 07", padded(bytes({0xA5, 0x5B, 0x08, 0x07}), 12) + bytes({0xF1}), 1},
        {"13, prepare 08 08", padded(bytes({0xA5, 0x5B, 0x08, 0x08}), 12) + bytes({0xF0}), 1},
        {"18, prepare 08 07", padded(bytes({0x50, 0x56, 0x54, 0x08, 0x07}), 17) + bytes({0x09}), 2},
        {"18, prepare 08 08", padded(bytes({0x50, 0x56, 0x54, 0x08, 0x08}), 17) + bytes({0x0A}), 2},
        {"13, first twelve sum to zero", zeroSum, 1},
        {"1029, frameMode 1", data + bytes({0x93}), 1},
        {"1029, frameMode 2", data + bytes({0x6D}), 2},
        {"262, frameMode 1", edid + bytes({0x93}), 1},
        {"262, frameMode 2", edid + bytes({0x6D}), 2},
        {"2054, frameMode 2", large + bytes({0x6D}), 2},
        {"2054, frameMode 1", large + bytes({0x93}), 1},
    };
}

}  // namespace

// The engine functions are called directly on byte arrays, so no port or device is opened. Table
// slots ending in _data supply hand-made frames, and the slot of the same name runs once per row.
// The last tests compare the engine's sums with a plain loop and with the simulator's separate
// checksum on generated bytes, where no expected value is written down.
class FrameRules : public QObject
{
    Q_OBJECT

private slots:
    // The expected frames are spelled out here and not built with the engine's own functions, so a
    // mistake in buildCommand cannot cancel itself out.
    void versionRequestBytes_data()
    {
        QTest::addColumn<int>("frameMode");
        QTest::addColumn<int>("c2");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("13, 01 13") << 1 << 0x13 << padded(bytes({0xA5, 0x5B, 0x01, 0x13}), 12) + bytes({0xEC});
        QTest::newRow("18, 01 13") << 2 << 0x13 << padded(bytes({0x50, 0x56, 0x54, 0x01, 0x13}), 17) + bytes({0x0E});
        QTest::newRow("13, 01 03") << 1 << 0x03 << padded(bytes({0xA5, 0x5B, 0x01, 0x03}), 12) + bytes({0xFC});
        QTest::newRow("18, 01 03") << 2 << 0x03 << padded(bytes({0x50, 0x56, 0x54, 0x01, 0x03}), 17) + bytes({0xFE});
    }

    void versionRequestBytes()
    {
        QFETCH(int, frameMode);
        QFETCH(int, c2);
        QFETCH(QByteArray, expected);
        // Filled with 0x55 so that any byte buildCommand fails to write, zero padding included,
        // shows up in the comparison.
        QByteArray built(expected.size(), '\x55');
        morvex::frame::buildCommand(u(built), morvex::frameSizeOf(frameMode), 0x01, static_cast<unsigned char>(c2));
        QCOMPARE(built.toHex(' '), expected.toHex(' '));

        const morvex::frame::Geometry g = morvex::frame::geometryFor(morvex::frameSizeOf(frameMode));
        QCOMPARE(int(g.length), expected.size());
        // The header is copied by its stated length, so this checks both the length (2 or 3) and
        // the bytes against the start of the expected frame.
        QCOMPARE(QByteArray(g.header, int(g.headerLength)), expected.left(int(g.headerLength)));
    }

    // appendChecksum and replyChecksumOk of the worker, whose frameMode decides only for
    // frames longer than 18 bytes.
    void checksumByLengthAndMode_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("frameMode");
        for (const KnownFrame &k : knownFrames())
            QTest::newRow(k.name) << k.frame << k.frameMode;
    }

    // Each known frame is checked three ways: its checksum is rebuilt, the intact frame is
    // accepted, and the frame with its last byte off by one is refused.
    void checksumByLengthAndMode()
    {
        QFETCH(QByteArray, frame);
        QFETCH(int, frameMode);
        FrameOps worker;
        worker.setFrameMode(frameMode);

        QByteArray built = frame;
        // None of the known checksums is 5A, so the comparison below can pass only if
        // appendChecksum really wrote the last byte. The length passed to it includes that byte.
        built[built.size() - 1] = '\x5A';
        worker.appendChecksum(u(built), quint32(built.size()));
        QCOMPARE(quint8(built.back()), quint8(frame.back()));
        QVERIFY(worker.replyChecksumOk(u(frame), quint32(frame.size())));
        // The free function gets the mode as a frame size and must agree with the worker, which
        // holds it as state.
        QVERIFY(morvex::frame::checksumOk(u(frame), std::size_t(frame.size()), morvex::frameSizeOf(frameMode)));

        QByteArray broken = frame;
        broken[broken.size() - 1] = static_cast<char>(frame.back() + 1);
        QVERIFY(!worker.replyChecksumOk(u(broken), quint32(broken.size())));
    }

    // A long frame built with one frameMode fails the other's rule (its sum is not 0x80).
    void longFramesFollowFrameMode()
    {
        // The first 1028 bytes sum to 0x1EE + 0x400 = 0x5EE. Mode 1 therefore stores 12 and mode 2
        // would want EE. The two rules agree only when the low byte is 00 or 80, which would make
        // this test meaningless.
        QByteArray data = padded(bytes({0xFE, 0xEF, 0x00, 0x01}), 1029, 0x01);
        FrameOps one, two;
        one.setFrameMode(1);
        two.setFrameMode(2);
        one.appendChecksum(u(data), 1029);
        QVERIFY(one.replyChecksumOk(u(data), 1029));
        QVERIFY(!two.replyChecksumOk(u(data), 1029));
    }

    // 12 and 14 lie on either side of the 13-byte frame, and 17 just below the 18-byte one, so a
    // rule that used a range instead of the exact lengths would be caught.
    void lengthsWithoutChecksum_data()
    {
        QTest::addColumn<int>("length");
        for (int length : {1, 2, 5, 12, 14, 17})
            QTest::newRow(qPrintable(QString::number(length))) << length;
    }

    void lengthsWithoutChecksum()
    {
        QFETCH(int, length);
        for (int mode : {1, 2}) {
            FrameOps worker;
            worker.setFrameMode(mode);
            QByteArray frame(length, '\x37');
            worker.appendChecksum(u(frame), quint32(length));
            // For these lengths appendChecksum must leave the last byte alone, and replyChecksumOk
            // must accept whatever the frame holds.
            QCOMPARE(frame, QByteArray(length, '\x37'));
            QVERIFY(worker.replyChecksumOk(u(frame), quint32(length)));
        }
    }

    // Only the flag values 00 and 80 match; 01, 7F and 81 are their neighbours and must fail. The
    // matching rows end in a zero byte that is not their right checksum, so replyMatches has to
    // judge the header, codes, status and flag alone.
    void replyMatchesTable_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("c1");
        QTest::addColumn<int>("c2");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<int>("headerMode");  // the header looked for: 1 A5 5B, 2 PVT
        // The code bytes are at offsets 2 and 3, the status at 4 and the flag at 5. h0 replaces
        // the first header byte for the row with a wrong header.
        const auto r13 = [](int c1, int c2, int status, int flag, int h0 = 0xA5) {
            return padded(bytes({h0, 0x5B, c1, c2, status, flag}), 13);
        };
        // The same fields as in r13, each one place later because of the three-byte header.
        const auto r18 = [](int c1, int c2, int status, int flag) {
            return padded(bytes({0x50, 0x56, 0x54, c1, c2, status, flag}), 18);
        };
        QTest::newRow("13, flag 00") << r13(0x08, 0x07, 0, 0x00) << 0x08 << 0x07 << true << 1;
        QTest::newRow("13, restart flag 80") << r13(0x08, 0x07, 0, 0x80) << 0x08 << 0x07 << true << 1;
        QTest::newRow("13, flag 01") << r13(0x08, 0x07, 0, 0x01) << 0x08 << 0x07 << false << 1;
        QTest::newRow("13, flag 7F") << r13(0x08, 0x07, 0, 0x7F) << 0x08 << 0x07 << false << 1;
        QTest::newRow("13, flag 81") << r13(0x08, 0x07, 0, 0x81) << 0x08 << 0x07 << false << 1;
        QTest::newRow("13, status 01") << r13(0x08, 0x07, 1, 0x00) << 0x08 << 0x07 << false << 1;
        QTest::newRow("13, other step") << r13(0x08, 0x08, 0, 0x00) << 0x08 << 0x07 << false << 1;
        QTest::newRow("13, other command") << r13(0xF8, 0x07, 0, 0x00) << 0x08 << 0x07 << false << 1;
        QTest::newRow("13, other header") << r13(0x08, 0x07, 0, 0x00, 0xA4) << 0x08 << 0x07 << false << 1;
        QTest::newRow("18, flag 80") << r18(0xF8, 0x09, 0, 0x80) << 0xF8 << 0x09 << true << 2;
        QTest::newRow("18, status FF") << r18(0xF8, 0x09, 0xFF, 0x00) << 0xF8 << 0x09 << false << 2;
        QTest::newRow("18, flag 7F") << r18(0xF8, 0x09, 0, 0x7F) << 0xF8 << 0x09 << false << 2;
        QTest::newRow("13 reply, 18 header") << r13(0x08, 0x07, 0, 0) << 0x08 << 0x07 << false << 2;
    }

    void replyMatchesTable()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, c1);
        QFETCH(int, c2);
        QFETCH(bool, expected);
        QFETCH(int, headerMode);
        // No frame mode is set: which header to look for, and its length, come in as arguments.
        FrameOps worker;
        const morvex::frame::Geometry g = morvex::frame::geometryFor(morvex::frameSizeOf(headerMode));
        QCOMPARE(worker.replyMatches(u(reply), g.header, static_cast<unsigned char>(c1),
                                     static_cast<unsigned char>(c2), quint32(g.headerLength)),
                 expected);
    }

    // Result 0 accepts the block, 1 asks for it to be sent again and -1 is a failure. The table
    // pairs each reply with the block it is judged against.
    void chipReplyStatusTable_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<int>("expected");
        // Index 0x0007, held in bytes 3 and 4 with the high byte first, with 05 in byte 2.
        const QByteArray block7 = padded(bytes({0xFE, 0xEF, 0x05, 0x00, 0x07}), 262, 0x11);
        // Index 0x0102, with 85 in byte 2 to mark the last block. Its high byte is not zero, so a
        // reply that leaves it out can be told apart.
        const QByteArray last2 = padded(bytes({0xFE, 0xEF, 0x85, 0x01, 0x02}), 262);
        const auto r = [](std::initializer_list<int> head) { return padded(bytes(head), 18); };
        QTest::newRow("05, index echoed") << r({0xFE, 0xEF, 0x05, 0x00, 0x07}) << block7 << 0;
        QTest::newRow("85, index echoed") << r({0xFE, 0xEF, 0x85, 0x00, 0x07}) << block7 << 0;
        QTest::newRow("05 to the last block") << r({0xFE, 0xEF, 0x05, 0x01, 0x02}) << last2 << 0;
        QTest::newRow("05, low index differs") << r({0xFE, 0xEF, 0x05, 0x00, 0x08}) << block7 << -1;
        QTest::newRow("05, high index differs") << r({0xFE, 0xEF, 0x05, 0x01, 0x07}) << block7 << -1;
        // With status 00 only the high index byte is an echo. Byte 4 is a code of its own: here it
        // is 01 although the low index sent was 02, and the result is still 1.
        QTest::newRow("00, high echoed, 01: send again") << r({0xFE, 0xEF, 0x00, 0x01, 0x01}) << last2 << 1;
        QTest::newRow("00, byte 4 00") << r({0xFE, 0xEF, 0x00, 0x01, 0x00}) << last2 << -1;
        QTest::newRow("00, high differs") << r({0xFE, 0xEF, 0x00, 0x00, 0x01}) << last2 << -1;
        QTest::newRow("status 02") << r({0xFE, 0xEF, 0x02, 0x00, 0x07}) << block7 << -1;
        QTest::newRow("status 80") << r({0xFE, 0xEF, 0x80, 0x00, 0x07}) << block7 << -1;
        QTest::newRow("other mark") << r({0xFE, 0xEE, 0x05, 0x00, 0x07}) << block7 << -1;
        // An exchange that times out leaves zeros in the buffer; without the FE EF mark they must
        // not be read as status 00.
        QTest::newRow("all zero (nothing came)") << QByteArray(18, '\0') << block7 << -1;
    }

    void chipReplyStatusTable()
    {
        QFETCH(QByteArray, reply);
        QFETCH(QByteArray, sent);
        QFETCH(int, expected);
        FrameOps worker;
        QCOMPARE(int(worker.chipReplyStatus(cu(reply), cu(sent))), expected);
    }

    // The numbers lie at offsets 2, 4 and 6 after the header. Only the second and third are padded
    // to two digits, so 1, 2, 3 reads V1.02.03.
    void versionTextSignedBytes_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("headerLength");
        QTest::addColumn<QString>("expected");
        QTest::newRow("13, three numbers")
            << padded(bytes({0xA5, 0x5B, 0x01, 0x13, 0x01, 0x00, 0x02, 0x00, 0x03}), 13) << 2 << "V1.02.03";
        QTest::newRow("13, two numbers")
            << padded(bytes({0xA5, 0x5B, 0x01, 0x03, 0x01, 0x00, 0x02, 0x00, 0x03}), 13) << 2 << "V1.02";
        // The 0x77 bytes between the numbers must be skipped. As signed bytes, 0x85 is -123, 0x80
        // is -128 and 0xFF is -1.
        QTest::newRow("18, 0x85 is -123")
            << padded(bytes({0x50, 0x56, 0x54, 0x01, 0x13, 0x85, 0x77, 0x80, 0x77, 0xFF}), 18) << 3 << "V-123.-128.-1";
        // A second code, 30, also gives three numbers. 7F is the largest positive value, 127, and
        // a last number of zero still prints as 00.
        QTest::newRow("18, code 30 gives three")
            << padded(bytes({0x50, 0x56, 0x54, 0x01, 0x30, 0x7F, 0, 0x0A, 0, 0x00}), 18) << 3 << "V127.10.00";
    }

    void versionTextSignedBytes()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, headerLength);
        QFETCH(QString, expected);
        // Only the header length is passed, which is enough to find the code bytes and the numbers
        // behind them.
        QCOMPARE(morvex::frame::versionText(u(reply), std::size_t(headerLength)), expected);
    }

    // The simulated device's rule, kept apart from the engine's, against the same bytes.
    void deviceChecksumRule_data() { checksumByLengthAndMode_data(); }

    void deviceChecksumRule()
    {
        QFETCH(QByteArray, frame);
        QFETCH(int, frameMode);
        // devsim::checksum takes the frame without its checksum byte, whereas appendChecksum takes
        // the full length. A 13-byte frame is therefore passed here as 12 bytes.
        QCOMPARE(int(devsim::checksum(frame.left(frame.size() - 1), frameMode)), int(quint8(frame.back())));
    }

    void deviceChecksumOnShortLengths()
    {
        // Four bytes stand for a 5-byte frame. Their sum is 0xA0, so a result of 0 shows that no
        // checksum is worked out for this length.
        QCOMPARE(int(devsim::checksum(bytes({0x10, 0x20, 0x30, 0x40}), 1)), 0);
        QCOMPARE(int(devsim::checksum(QByteArray(16, '\x01'), 2)), 0);  // a 17-byte frame
    }

    // The byte sum taken eight bytes at a time against one byte at a time: lengths around
    // the word and the 128-word runs, bytes all 0xFF (the most a lane can carry) and random.
    void byteSumMatchesOneByteAtATime()
    {
        // The fixed seed gives the same bytes on each run, so a failure can be repeated.
        QRandomGenerator rng(20261216);
        // 1024 bytes are exactly 128 words of 8, with 1023 and 1025 on either side. 70001 is 8750
        // words and one byte over, which takes in many full runs, a partial run and a leftover
        // byte.
        for (int length : {0, 1, 7, 8, 9, 1023, 1024, 1025, 1029, 2054, 70001}) {
            for (bool full : {true, false}) {
                QByteArray bytes(length, '\xFF');
                if (!full)
                    for (char &c : bytes)
                        c = static_cast<char>(rng.bounded(256));
                quint32 expected = 0;
                // The cast matters where char is signed: without it 0xFF would count as -1 and not
                // 255. Even 70001 bytes of 0xFF sum to 17850255, which fits 32 bits.
                for (char c : bytes)
                    expected += quint8(c);
                QCOMPARE(morvex::frame::byteSum(u(bytes), std::size_t(length)), expected);
            }
        }
    }

    // The two rules, written apart, agree on random frames of every interesting length.
    void engineAndDeviceAgree()
    {
        QRandomGenerator rng(20261215);
        // 19 is the first length above 18, where the mode begins to choose the rule; 13 and 18
        // have fixed rules, and both modes must give the same result there.
        for (int length : {13, 18, 19, 262, 1029, 2054}) {
            for (int mode : {1, 2}) {
                for (int round = 0; round < 50; ++round) {
                    QByteArray frame(length, '\0');
                    for (char &c : frame)
                        c = static_cast<char>(rng.bounded(256));
                    // The random last byte is overwritten here, and the simulator is given only
                    // the bytes before it, so both sides sum the same data.
                    morvex::frame::appendChecksum(u(frame), std::size_t(length), morvex::frameSizeOf(mode));
                    QCOMPARE(int(quint8(frame.back())), int(devsim::checksum(frame.left(length - 1), mode)));
                }
            }
        }
    }
};

// The moc output is included after this line because FrameRules, a Q_OBJECT class, is defined in
// this source file.
MORVEX_TEST(test_frame_rules, FrameRules)
#include "test_frame_rules.moc"
