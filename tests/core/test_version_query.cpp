// The connect button's version query against the simulated device, over a real
// pseudo-terminal and over TCP port 8000 on a loopback address.

#include "testmain.h"
#include "testbytes.h"
#include "devsim.h"
#include "sendthread.h"
#include "timetable.h"

#include <QtTest>
#include <cstring>

namespace {

// The requests on the wire, checksums worked out by hand.
QByteArray request13(int c2) { return padded(bytes({0xA5, 0x5B, 0x01, c2}), 12) + bytes({c2 == 0x13 ? 0xEC : 0xFC}); }
// The head plus zeros fill 17 bytes and the checksum makes 18. Here the checksum is the low byte
// of the sum: 0x50+0x56+0x54+0x01+0x13 = 0x10E gives 0x0E, and 0xFE with c2 = 0x03. The 13-byte
// form instead ends in the byte that brings its sum to zero: 0x114 + 0xEC = 0x200.
QByteArray request18(int c2)
{
    return padded(bytes({0x50, 0x56, 0x54, 0x01, c2}), 17) + bytes({c2 == 0x13 ? 0x0E : 0xFE});
}

struct Query {
    int result = 0;
    QString text;
    QStringList errors;
};

// Runs one query in the calling thread and gathers all that a test can check. In these tests
// linkMode 1 goes with a serial port and 2 with an IP address.
Query query(const QString &address, int linkMode, int frameMode)
{
    SendThread worker;
    Query q;
    // The direct connection runs the lambda inside the emit, so each message is copied while its
    // pointer is still valid and is in q.errors before the query returns; no event loop is needed.
    QObject::connect(&worker, &SendThread::errMessage, &worker,
                     [&](const char *s) { q.errors << QString::fromUtf8(s); }, Qt::DirectConnection);
    char text[32];
    // The buffer starts as 31 'x' and a terminator, so a query that leaves it alone can be told
    // from one that writes an empty text.
    std::memset(text, 'x', sizeof text);
    text[31] = '\0';
    const qint32 mode = frameMode;
    q.result = worker.queryDeviceVersion(address, text, linkMode, &mode, 115200);
    q.text = QString::fromLatin1(text);
    return q;
}

// Equals the text query() returns when the buffer was not written, as the failing connections
// below expect; a device that stays silent gives "" instead.
const QString untouched = QString(31, QLatin1Char('x'));

}  // namespace

class VersionQuery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // 300 ms reply waits become 150 ms: still far above a loaded machine's latency.
        morvex::times::setTimeScaleForTests(0.5);
    }

    // Request 0x13 goes first and, once answered, is the only one. Without an answer 0x03 follows,
    // whose reply has two numbers. With neither answered the result is still 0 and no error is
    // sent, only the text is empty.
    void serial_data()
    {
        QTest::addColumn<int>("frameMode");
        QTest::addColumn<bool>("answers13");
        QTest::addColumn<bool>("answers03");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<QByteArray>>("wire");
        QTest::newRow("13, three numbers") << 1 << true << true << "MCU: V1.02.03" << QList<QByteArray>{request13(0x13)};
        QTest::newRow("18, three numbers") << 2 << true << true << "MCU: V1.02.03" << QList<QByteArray>{request18(0x13)};
        QTest::newRow("frameMode 0 means 18 bytes") << 0 << true << true << "MCU: V1.02.03"
                                                    << QList<QByteArray>{request18(0x13)};
        QTest::newRow("13, only 01 03: two numbers")
            << 1 << false << true << "MCU: V1.02" << QList<QByteArray>{request13(0x13), request13(0x03)};
        QTest::newRow("18, only 01 03: two numbers")
            << 2 << false << true << "MCU: V1.02" << QList<QByteArray>{request18(0x13), request18(0x03)};
        QTest::newRow("13, neither: empty text")
            << 1 << false << false << "" << QList<QByteArray>{request13(0x13), request13(0x03)};
        QTest::newRow("18, neither: empty text")
            << 2 << false << false << "" << QList<QByteArray>{request18(0x13), request18(0x03)};
    }

    void serial()
    {
        QFETCH(int, frameMode);
        QFETCH(bool, answers13);
        QFETCH(bool, answers03);
        QFETCH(QString, text);
        QFETCH(QList<QByteArray>, wire);
        devsim::Config config;
        config.answerVersion13 = answers13;
        config.answerVersion03 = answers03;
        devsim::Device device(config);
        const QString path = device.startSerial();
        QVERIFY(!path.isEmpty());

        const Query q = query(path, 1, frameMode);
        QCOMPARE(q.result, 0);
        QCOMPARE(q.text, text);
        QVERIFY(q.errors.isEmpty());
        // Whole lists are compared, so an extra, missing or reordered request fails too. Both
        // sides become spaced hex to make a mismatch readable; wire is the row's local copy and
        // may be changed.
        QList<QByteArray> seen;
        for (const devsim::Frame &f : device.frames())
            seen << f.bytes.toHex(' ');
        for (QByteArray &w : wire)
            w = w.toHex(' ');
        QCOMPARE(seen, wire);
    }

    void negativeVersionByte()
    {
        devsim::Config config;
        // The major number is read as a signed byte: 0x85 is 133, and 133 - 256 = -123.
        config.versionMajor = 0x85;
        devsim::Device device(config);
        const Query q = query(device.startSerial(), 1, 1);
        QCOMPARE(q.text, QStringLiteral("MCU: V-123.02.03"));
    }

    void unknownSerialPort_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("not listed") << "ttyMORVEX97";
        QTest::newRow("no such path") << "/dev/morvex-no-such-port";
        QTest::newRow("a path that is no character device") << "/tmp";
    }

    void unknownSerialPort()
    {
        QFETCH(QString, name);
        const Query q = query(name, 1, 2);
        QCOMPARE(q.result, -1);
        QCOMPARE(q.errors, QStringList{QStringLiteral("open serial error")});
        QCOMPARE(q.text, untouched);
    }

    void nothingListening()
    {
        // No device is started for this address, which differs from the one overTcp() listens on.
        const Query q = query(QStringLiteral("127.3.3.77"), 2, 2);
        QCOMPARE(q.result, -1);
        QCOMPARE(q.errors, QStringList{QStringLiteral("connect failed")});
        QCOMPARE(q.text, untouched);
    }

    void overTcp_data()
    {
        QTest::addColumn<int>("frameMode");
        QTest::addColumn<bool>("answers13");
        QTest::addColumn<QString>("text");
        QTest::newRow("13, three numbers") << 1 << true << "MCU: V1.02.03";
        QTest::newRow("18, three numbers") << 2 << true << "MCU: V1.02.03";
        QTest::newRow("18, only 01 03") << 2 << false << "MCU: V1.02";
    }

    void overTcp()
    {
        QFETCH(int, frameMode);
        QFETCH(bool, answers13);
        QFETCH(QString, text);
        devsim::Config config;
        config.answerVersion13 = answers13;
        // answerVersion03 keeps its default here; the last row relies on that default answering.
        devsim::Device device(config);
        QVERIFY(device.startTcp(QHostAddress(QStringLiteral("127.3.3.1")), 8000));
        const Query q = query(QStringLiteral("127.3.3.1"), 2, frameMode);
        QCOMPARE(q.result, 0);
        QVERIFY(q.errors.isEmpty());
        QCOMPARE(q.text, text);
        const QList<devsim::Frame> frames = device.frames();
        // Must come before first(), which may not be called on an empty list.
        QVERIFY(!frames.isEmpty());
        QVERIFY(frames.first().overTcp);
        // Only the first frame is compared, and it is the 0x13 request in every row, even where
        // 0x03 has to follow.
        QCOMPARE(frames.first().bytes.toHex(' '), (frameMode == 1 ? request13(0x13) : request18(0x13)).toHex(' '));
    }
};

MORVEX_TEST(test_version_query, VersionQuery)
#include "test_version_query.moc"
