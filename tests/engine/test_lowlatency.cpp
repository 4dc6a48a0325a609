// Low-latency mode of serial ports: the flag word's arithmetic, and what happens on a port
// that has no such mode (a pseudo-terminal): refused quietly, the port left as it was.

#include "testmain.h"
#include "lowlatency.h"

#include <QtTest>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Messages of one category, caught while a test runs.
struct Captured {
    QtMsgType type;
    QString category;
    QString text;
};
QList<Captured> captured;
QtMessageHandler previousHandler = nullptr;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    captured.append({type, QString::fromLatin1(context.category ? context.category : ""), text});
}

}  // namespace

class TestLowLatency : public QObject
{
    Q_OBJECT

private slots:
    void flagArithmetic_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<int>("requested");
        // The low-latency bit is bit 13 (0x2000) of the driver's flag word.
        QTest::newRow("nothing set") << 0 << 0x2000;
        QTest::newRow("other bits kept") << 0x10000040 << 0x10002040;
        QTest::newRow("already on") << 0x2040 << 0x2040;
    }
    void flagArithmetic()
    {
        QFETCH(int, flags);
        QFETCH(int, requested);
        QCOMPARE(morvex::flagsWithLowLatency(flags), requested);
    }

    void restoreArithmetic_data()
    {
        QTest::addColumn<bool>("changed");
        QTest::addColumn<int>("previous");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("restored");
        // Only the one bit goes back; what the driver changed meanwhile in other bits stays.
        QTest::newRow("set by us, was off") << true << 0x0040 << 0x2041 << 0x0041;
        QTest::newRow("set by us, others changed") << true << 0x0000 << 0x12000 << 0x10000;
        QTest::newRow("not ours: untouched") << false << 0x0000 << 0x2040 << 0x2040;
        QTest::newRow("was on before") << true << 0x2000 << 0x2000 << 0x2000;
    }
    void restoreArithmetic()
    {
        QFETCH(bool, changed);
        QFETCH(int, previous);
        QFETCH(int, current);
        QFETCH(int, restored);
        morvex::LowLatencyState saved;
        saved.changed = changed;
        saved.previousFlags = previous;
        QCOMPARE(morvex::flagsRestored(current, saved), restored);
    }

    // A pseudo-terminal has no serial settings: the request is refused as unsupported, with
    // a debug line of morvex.serial and no warning, and the port keeps working afterwards.
    void pseudoTerminalIsUsedAsItIs()
    {
        int master = -1, slave = -1;
        QVERIFY(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
        termios raw;
        QVERIFY(::tcgetattr(slave, &raw) == 0);
        ::cfmakeraw(&raw);
        QVERIFY(::tcsetattr(slave, TCSANOW, &raw) == 0);

        QLoggingCategory::setFilterRules(QStringLiteral("morvex.serial.debug=true"));
        captured.clear();
        previousHandler = qInstallMessageHandler(capture);
        morvex::LowLatencyState saved;
        saved.changed = true;  // must be overwritten
        saved.previousFlags = 0x1234;
        QString detail;
        const bool on = morvex::requestLowLatency(slave, &saved, &detail);
        morvex::restoreLatency(slave, saved);
        qInstallMessageHandler(previousHandler);
        QLoggingCategory::setFilterRules(QString());

        QVERIFY(!on);
        QVERIFY(!saved.changed);
        QVERIFY2(detail.contains(QLatin1String("not supported")), qPrintable(detail));
        QCOMPARE(captured.size(), 1);
        QCOMPARE(captured.first().type, QtDebugMsg);
        QCOMPARE(captured.first().category, QStringLiteral("morvex.serial"));

        // Still a working line in both directions.
        QCOMPARE(::write(master, "ab", 2), ssize_t(2));
        char in[4] = {};
        QCOMPARE(::read(slave, in, sizeof in), ssize_t(2));
        QCOMPARE(QByteArray(in, 2), QByteArray("ab"));
        QCOMPARE(::write(slave, "c", 1), ssize_t(1));
        QCOMPARE(::read(master, in, sizeof in), ssize_t(1));
        ::close(master);
        ::close(slave);
    }

    // Not a terminal at all, or already closed: refused, never a crash or a hang.
    void notATerminal()
    {
        QTemporaryFile file;
        QVERIFY(file.open());
        morvex::LowLatencyState saved;
        QVERIFY(!morvex::requestLowLatency(file.handle(), &saved, nullptr));
        QVERIFY(!saved.changed);
        QString detail;
        QVERIFY(!morvex::requestLowLatency(-1, &saved, &detail));
        QVERIFY(!detail.isEmpty());
        morvex::restoreLatency(-1, saved);
    }
};

MORVEX_TEST(test_lowlatency, TestLowLatency)
#include "test_lowlatency.moc"
