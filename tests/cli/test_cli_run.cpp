// morvex-cli as a script sees it: the real binary against the simulated device on a
// pseudo-terminal, its JSON event stream, exit statuses and the wire trace.

#include "clitest.h"
#include "devsim.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using CliRun = clitest::Run;
using clitest::runCli;

QStringList eventNames(const CliRun &r)
{
    // The protocol's own events, in order: the course of the run (start, image, stage)
    // and the progress and waiting lines are looked at on their own.
    static const QStringList course{"progress", "waiting", "start", "image", "stage"};
    QStringList names;
    for (const QJsonObject &e : r.events)
        if (!course.contains(e.value(QStringLiteral("event")).toString()))
            names << e.value(QStringLiteral("event")).toString() + QLatin1Char(' ')
                    + e.value(QStringLiteral("text")).toString(e.value(QStringLiteral("result")).toString());
    return names;
}

QByteArray image(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(1 + (i * 7) % 251);
    return bytes;
}

}  // namespace

class TestCliRun : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;

    QString write(const char *name, const QByteArray &content)
    {
        const QString path = dir.filePath(QString::fromUtf8(name));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return path;
    }

private slots:
    void fpgaUpgradeEventStream_data()
    {
        QTest::addColumn<int>("faultBlock");   // -2: none, -1: the last block
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("success") << -2 << 0 << 0
                                 << QStringList{"status update successful!", "done success"};
        QTest::newRow("block 4 refused") << 4 << 2 << 1
                                         << QStringList{"error send timeout", "done failure"};
        QTest::newRow("last block refused, no message") << -1 << 2 << 3 << QStringList{"done unconfirmed"};
    }

    void fpgaUpgradeEventStream()
    {
        QFETCH(int, faultBlock);
        QFETCH(int, status);
        QFETCH(int, exitCode);
        QFETCH(QStringList, texts);

        devsim::Device device;
        const QString pty = device.startSerial();
        QVERIFY(!pty.isEmpty());
        if (faultBlock != -2) {
            devsim::Fault f;
            f.target = faultBlock == -1 ? devsim::Target::LastBlock : devsim::Target::Block;
            f.blockIndex = faultBlock;
            f.kind = devsim::FaultKind::Status;
            f.value = status;
            device.addFault(f);
        }
        const QByteArray content = image(6 * 1024 + 100);
        const QString path = write("FPGA_1_V2.bin", content);

        const CliRun r = runCli({QStringLiteral("upgrade"), path, QStringLiteral("--port"), pty, QStringLiteral("--json")});
        QCOMPARE(r.exitCode, exitCode);
        QCOMPARE(eventNames(r), texts);

        // Progress in the order emitted, against the window's scale: 2048 after the
        // preparation, then one value per accepted block.
        QList<int> values;
        for (const QJsonObject &e : r.events) {
            if (e.value(QStringLiteral("event")).toString() == QLatin1String("progress")) {
                values << e.value(QStringLiteral("value")).toInt();
                QCOMPARE(e.value(QStringLiteral("total")).toInt(), content.size() + 2048);
            }
        }
        QVERIFY(!values.isEmpty());
        QCOMPARE(values.first(), 2048);
        if (exitCode == 0) {
            QCOMPARE(values.last(), content.size() + 2048);
            QVERIFY(device.imageMatches(content));
        }
        QCOMPARE(r.events.last().value(QStringLiteral("event")).toString(), QStringLiteral("done"));
    }

    void mainUpgradeEndsWithTheVersion()
    {
        // The real device restart wait (10 s) is part of this run.
        devsim::Config config;
        config.versionMajor = 2;
        config.versionMinor = 5;
        config.versionPatch = 9;
        devsim::Device device(config);
        const QString pty = device.startSerial();
        const QString path = write("MCU_MAIN_V2.bin", image(3000));

        const CliRun r = runCli({QStringLiteral("upgrade"), path, QStringLiteral("--port"), pty,
                                 QStringLiteral("--frame"), QStringLiteral("13"), QStringLiteral("--json")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(eventNames(r), (QStringList{"status update successful, wait restart", "version MCU: V2.05.09",
                                             "done success"}));
        // The restart wait counts down from 10 s, a second at a time, until the version.
        QList<int> left;
        for (const QJsonObject &e : r.events)
            if (e.value(QStringLiteral("event")).toString() == QLatin1String("waiting"))
                left << e.value(QStringLiteral("seconds_left")).toInt();
        QVERIFY(left.size() >= 8);
        for (int i = 0; i < left.size(); ++i)
            QCOMPARE(left[i], 10 - i);
    }

    void versionExitStatus_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("version") << QString() << true << 0 << QByteArray("MCU: V1.02.03\nresult: success\n");
        QTest::newRow("no version") << QString() << false << 3 << QByteArray("result: unconfirmed\n");
        QTest::newRow("unknown port") << QStringLiteral("ttyNOPE9") << true << 1
                                      << QByteArray("result: failure\n");
    }

    void versionExitStatus()
    {
        QFETCH(QString, port);
        QFETCH(bool, answers);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, output);

        devsim::Config config;
        config.answerVersion13 = answers;
        config.answerVersion03 = answers;
        devsim::Device device(config);
        const QString pty = device.startSerial();
        const CliRun r = runCli({QStringLiteral("version"), QStringLiteral("--port"), port.isEmpty() ? pty : port});
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY2(r.out.endsWith(output), r.out.constData());
    }

    void usageErrorSendsNothing()
    {
        devsim::Device device;
        const QString pty = device.startSerial();
        const QString notes = write("notes.bin", image(10));
        const QStringList bad[] = {
            {QStringLiteral("upgrade"), notes, QStringLiteral("--port"), pty},
            {QStringLiteral("upgrade"), dir.filePath(QStringLiteral("MCU_MAIN_gone.bin")), QStringLiteral("--port"), pty},
            {QStringLiteral("version"), QStringLiteral("--port"), pty, QStringLiteral("--frame"), QStringLiteral("12")},
            {QStringLiteral("upgrade"), notes, QStringLiteral("--ip"), QStringLiteral("127.0.0.1 ; true")},
        };
        for (const QStringList &args : bad) {
            const CliRun r = runCli(args);
            QCOMPARE(r.exitCode, 2);
            QVERIFY(r.out.isEmpty());
            QCOMPARE(r.err.count('\n'), 1);
            QVERIFY(r.err.startsWith("morvex-cli: "));
        }
        QTest::qWait(100);
        QVERIFY(device.frames().isEmpty());
    }

    void traceShowsTheExactFrames()
    {
        devsim::Device device;
        const QString pty = device.startSerial();
        const QString path = write("FPGA_1_V2.bin", image(100));
        const CliRun r = runCli({QStringLiteral("upgrade"), path, QStringLiteral("--port"), pty, QStringLiteral("--trace")});
        QCOMPARE(r.exitCode, 0);
        // The FPGA preparation frame for target 1 in 18-byte mode, sent and then answered.
        const QByteArray prepare = "50 56 54 f8 0b 01 00 00 00 00 00 00 00 00 00 00 00 fe";
        const QList<QByteArray> lines = r.err.split('\n');
        bool sent = false;
        bool answered = false;
        for (const QByteArray &line : lines) {
            if (!line.startsWith("morvex.wire:"))
                continue;
            if (line.contains(">>") && line.endsWith(prepare))
                sent = true;
            if (line.contains("<<") && line.contains("50 56 54 f8 0b 00"))
                answered = true;
        }
        QVERIFY2(sent && answered, r.err.left(2000).constData());
        QVERIFY(!r.out.contains("morvex.wire"));
    }
};

QTEST_GUILESS_MAIN(TestCliRun)
#include "test_cli_run.moc"
