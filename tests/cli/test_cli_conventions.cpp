// The command line's habits as a script meets them: --version and help on standard
// output with status 0, --option=value, results and progress on standard output and
// errors on standard error, and with --json everything on standard output, one object a
// line with its time stamp, usage errors included. The real morvex-cli against the real
// morvex-devsim on a pseudo-terminal.

#include "testmain.h"
#include "clitest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using clitest::Run;
using clitest::runCli;

// Every line a JSON object with an event name and a whole-number time stamp, the stamps
// never going back. Returns the objects, or an empty list with `why` set.
QList<QJsonObject> jsonLines(const QByteArray &out, QString *why)
{
    QList<QJsonObject> objects;
    qint64 lastT = -1;
    const QList<QByteArray> lines = out.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        if (i == lines.size() - 1 && lines[i].isEmpty())
            break;  // the last newline
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(lines[i], &error);
        const QJsonObject o = doc.object();
        if (!doc.isObject() || !o.value("event").isString() || !o.value("t_ms").isDouble()) {
            *why = QStringLiteral("not an event object: ") + QString::fromUtf8(lines[i]);
            return {};
        }
        const qint64 t = o.value("t_ms").toVariant().toLongLong();
        if (t < lastT || o.value("t_ms").toDouble() != double(t)) {
            *why = QStringLiteral("time stamp out of order: ") + QString::fromUtf8(lines[i]);
            return {};
        }
        lastT = t;
        objects << o;
    }
    return objects;
}

// morvex-devsim as a user starts it; its first line names the pseudo-terminal.
class Devsim
{
public:
    QString start()
    {
        process.start(QStringLiteral(MORVEX_DEVSIM_PATH), QStringList());
        if (!process.waitForStarted(5000))
            return QString();
        QElapsedTimer t;
        t.start();
        while (!process.canReadLine() && t.elapsed() < 10000)
            process.waitForReadyRead(200);
        const QByteArray line = process.readLine().trimmed();
        return line.startsWith("serial: ") ? QString::fromLocal8Bit(line.mid(8)) : QString();
    }
    ~Devsim()
    {
        process.terminate();
        if (!process.waitForFinished(5000))
            process.kill();
        process.waitForFinished();
    }
    QProcess process;
};

}  // namespace

class TestCliConventions : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;
    QString pty;
    Devsim device;
    QString image;  // FPGA image, 3000 bytes
    static constexpr int imageSize = 3000;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        pty = device.start();
        QVERIFY2(!pty.isEmpty(), "morvex-devsim gave no pseudo-terminal");
        image = dir.filePath(QStringLiteral("FPGA_1_V2.bin"));
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        for (int i = 0; i < imageSize; ++i)
            f.putChar(char(i * 13));
    }

    // Where each kind of output goes. "@pty" and "@image" stand for the device's port and
    // an FPGA image; out/err are patterns that must match the whole stream.
    void streams_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        const QString usageOut = QStringLiteral("Usage:\n  morvex-cli upgrade FILE[\\s\\S]*\n");
        QTest::newRow("--version") << "--version" << 0 << "morvex-cli 1\\.0\\.15\n" << "";
        QTest::newRow("--help") << "--help" << 0 << usageOut << "";
        QTest::newRow("-h") << "-h" << 0 << usageOut << "";
        QTest::newRow("help") << "help" << 0 << usageOut << "";
        QTest::newRow("usage error") << "version --port" << 2 << "" << "morvex-cli: --port needs a value\n";
        QTest::newRow("usage error, =") << "version --port=@pty --frame=12" << 2 << ""
                                        << "morvex-cli: --frame takes 13 or 18: 12\n";
        QTest::newRow("run error") << "version --port=/dev/ttyMorvexAbsent" << 1 << "result: failure\n"
                                   << "error: open serial error\ncause: /dev/ttyMorvexAbsent: not found[^\n]*\n";
        QTest::newRow("version, =") << "version --port=@pty --baud=115200 --frame=18" << 0
                                    << "MCU: V1\\.02\\.03\nresult: success\n" << "";
        // Into a pipe: plain progress lines, first and last at least.
        QTest::newRow("upgrade, =") << "upgrade @image --port=@pty --frame=18" << 0
                                    << "progress \\d+% \\(0/3000 bytes\\)\n[\\s\\S]*progress 100% \\(3000/3000 bytes\\)\n"
                                       "update successful!\nresult: success\n"
                                    << "";
        QTest::newRow("upgrade, trace") << "upgrade @image --port @pty --trace" << 0
                                        << "progress [\\s\\S]*result: success\n"
                                        << "(morvex\\.wire: [^\n]*\n)+";
    }

    void streams()
    {
        QFETCH(QString, args);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        args.replace(QStringLiteral("@pty"), pty).replace(QStringLiteral("@image"), image);
        const Run r = runCli(args.split(QLatin1Char(' ')));
        QCOMPARE(r.exitCode, exitCode);
        const auto whole = [](const QString &p) { return QRegularExpression(QRegularExpression::anchoredPattern(p)); };
        QVERIFY2(whole(out).match(QString::fromUtf8(r.out)).hasMatch(), r.out.left(3000).constData());
        QVERIFY2(whole(err).match(QString::fromUtf8(r.err)).hasMatch(), r.err.left(3000).constData());
    }

    // With --json nothing goes to standard error, whatever happens.
    void jsonEverythingOnStandardOutput_data()
    {
        QTest::addColumn<QString>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("events");  // without progress and log events
        QTest::newRow("usage error") << "upgrade --json --frame=16" << 2 << QStringList{"usage --frame takes 13 or 18: 16"};
        QTest::newRow("unknown command") << "flash --json" << 2 << QStringList{"usage unknown command: flash"};
        QTest::newRow("run error") << "version --json --port /dev/ttyMorvexAbsent" << 1
                                   << QStringList{"error open serial error", "done failure"};
        QTest::newRow("upgrade") << "upgrade @image --port=@pty --json" << 0
                                 << QStringList{"status update successful!", "done success"};
        QTest::newRow("upgrade, trace") << "upgrade @image --port=@pty --json --trace" << 0
                                        << QStringList{"status update successful!", "done success"};
    }

    void jsonEverythingOnStandardOutput()
    {
        QFETCH(QString, args);
        QFETCH(int, exitCode);
        QFETCH(QStringList, events);
        args.replace(QStringLiteral("@pty"), pty).replace(QStringLiteral("@image"), image);
        const Run r = runCli(args.split(QLatin1Char(' ')));
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY2(r.err.isEmpty(), r.err.constData());
        QString why;
        const QList<QJsonObject> objects = jsonLines(r.out, &why);
        QVERIFY2(!objects.isEmpty(), qPrintable(why));

        QStringList seen;
        int logs = 0;
        QList<QJsonObject> progress;
        for (const QJsonObject &o : objects) {
            const QString event = o.value("event").toString();
            if (event == QLatin1String("progress"))
                progress << o;
            else if (event == QLatin1String("log"))
                ++logs;
            else if (event == QLatin1String("start") || event == QLatin1String("image") || event == QLatin1String("stage"))
                continue;  // the course of the run, looked at by the JSON contract's test
            else
                seen << event + QLatin1Char(' ') + o.value("text").toString(o.value("result").toString());
        }
        QCOMPARE(seen, events);
        QCOMPARE(logs > 0, args.contains(QLatin1String("--trace")));
        if (exitCode != 0 || !args.startsWith(QLatin1String("upgrade ")))
            return;

        // Progress: the window's value and total, and the image bytes behind them: none
        // while the device is prepared, then every block, ending at the image's size.
        QVERIFY(progress.size() >= 2);
        for (const QJsonObject &p : qAsConst(progress)) {
            const int value = p.value("value").toInt();
            QCOMPARE(p.value("total").toInt(), imageSize + 2048);
            QCOMPARE(p.value("size").toInt(), imageSize);
            QCOMPARE(p.value("bytes").toInt(), qBound(0, value - 2048, imageSize));
        }
        QCOMPARE(progress.first().value("bytes").toInt(), 0);
        QCOMPARE(progress.at(1).value("bytes").toInt(), 1024);
        QCOMPARE(progress.last().value("bytes").toInt(), imageSize);
    }
};

MORVEX_TEST(test_cli_conventions, TestCliConventions)
#include "test_cli_conventions.moc"
