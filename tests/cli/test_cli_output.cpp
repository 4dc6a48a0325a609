// What morvex-cli writes for a script and for a person. For a script: the JSON lines of
// docs/json.md, every line checked against the documented fields of its event, for a
// one-device upgrade, a many-device upgrade with a failing device, a refusal, an
// interruption, the main microcontroller's restart and the version command; and the exit
// status of a run of several devices. For a person: the board on a terminal of a set
// width, against a silent device, a device that stalls in the middle of an image, and the
// main microcontroller's restart.

#include "testmain.h"
#include "clitest.h"
#include "devsim.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>
#include <vector>

using clitest::Run;

namespace {

devsim::Fault fault(const char *spec)
{
    devsim::Fault f;
    devsim::LoadFault load;
    QString error;
    if (!devsim::parseFault(QString::fromLatin1(spec), &f, &load, &error))
        qFatal("fault %s: %s", spec, qPrintable(error));
    return f;
}

// One shape of a JSON line as docs/json.md lists it: the fields it always has and the
// ones it has where they apply. "t_ms" and "event" go with every line.
struct Shape {
    const char *event;
    QStringList required;
    QStringList optional;
};

const QList<Shape> &contract()
{
    static const QList<Shape> shapes{
        {"start", {"schema", "tool", "version", "command", "devices", "files", "jobs"}, {}},
        {"device", {"address"}, {}},
        {"image", {"device", "file", "index", "count", "size", "link"}, {"part", "expected_version", "unit", "unit_kind"}},
        {"stage", {"device", "file", "text"}, {}},
        {"progress", {"device", "file", "value", "total", "bytes", "size"}, {}},
        {"waiting", {"device", "file", "text", "attempt", "attempts", "code"}, {}},
        {"waiting", {"device", "file", "text", "seconds_left"}, {}},
        {"status", {"device", "file", "text", "show"}, {}},
        {"ok", {"device", "file", "text"}, {}},
        {"error", {"text"}, {"device", "file", "cause", "code", "rule", "member"}},
        {"version", {"device", "text"}, {"file", "numbers"}},
        {"interrupted", {"device", "file", "stage", "device_untouched", "every_block_confirmed"}, {}},
        // An image's end, and the end of a version or discover command.
        {"done", {"result", "device", "file", "part"},
         {"elapsed_ms", "reason", "code", "cause", "refused", "version_before", "version_after", "expected_version",
          "device_version", "unit", "unit_kind"}},
        {"done", {"result"}, {"device"}},
        // A device's one result, in a run of several devices or images.
        {"device_done", {"result", "device", "elapsed_ms"},
         {"file", "code", "cause", "refused", "part", "version", "unit", "unit_kind"}},
        {"summary", {"devices", "success", "failure", "unconfirmed", "interrupted", "skipped", "would_load",
                     "device_results"}, {}},
        {"warning", {"text"}, {"device", "file"}},
        {"usage", {"text", "code"}, {}},
        {"log", {"category", "text"}, {}},
        {"port", {"name", "description", "by_id"}, {}},
        // The bundle commands' own.
        {"created", {"file", "release", "images", "signed"}, {}},
        {"bundle", {"file", "release", "description", "created", "images", "total_bytes", "signature"}, {"requires"}},
    };
    return shapes;
}

// Why a line breaks the contract; empty when it keeps it.
QString breach(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return QStringLiteral("not a JSON object: ") + error.errorString();
    if (!line.startsWith("{\"event\":"))
        return QStringLiteral("\"event\" is not the first key");
    const QJsonObject o = doc.object();
    if (!o.value(QStringLiteral("t_ms")).isDouble())
        return QStringLiteral("no t_ms");
    if (o.contains(QStringLiteral("cause")) && !o.contains(QStringLiteral("code")))
        return QStringLiteral("a cause without its code");
    const QString event = o.value(QStringLiteral("event")).toString();
    QStringList tried;
    for (const Shape &s : contract()) {
        if (event != QLatin1String(s.event))
            continue;
        QSet<QString> keys;
        for (const QString &k : o.keys())
            keys << k;
        keys.remove(QStringLiteral("event"));
        keys.remove(QStringLiteral("t_ms"));
        bool fits = true;
        for (const QString &k : s.required)
            fits = fits && keys.remove(k);
        for (const QString &k : s.optional)
            keys.remove(k);
        if (fits && keys.isEmpty())
            return QString();
        tried << (fits ? QStringLiteral("undocumented fields ") + QStringList(keys.values()).join(QLatin1Char(','))
                       : QStringLiteral("a documented field missing"));
    }
    return tried.isEmpty() ? QStringLiteral("an undocumented event") : tried.join(QStringLiteral("; "));
}

// The whole output of a run, line by line, against the contract.
void checkLines(const Run &r, const char *what)
{
    const QList<QByteArray> lines = r.out.split('\n');
    QVERIFY2(lines.last().isEmpty(), what);  // every line ends
    for (int i = 0; i + 1 < lines.size(); ++i) {
        const QString why = breach(lines[i]);
        QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("%1, line %2: %3\n%4")
                                               .arg(QLatin1String(what)).arg(i + 1).arg(why,
                                                    QString::fromUtf8(lines[i]))));
    }
    QCOMPARE(r.events.size(), lines.size() - 1);
}

QString eventOf(const QJsonObject &o)
{
    return o.value(QStringLiteral("event")).toString();
}

// The text of a terminal as lines: escape sequences gone, cut at carriage returns and line
// feeds (a redraw starts with one).
QStringList screenLines(const QByteArray &raw)
{
    QString text = QString::fromUtf8(raw);
    text.remove(QRegularExpression(QStringLiteral("\x1b\\[[0-9;?]*[A-Za-z]")));
    return text.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts);
}

// morvex-cli on a pseudo-terminal `columns` wide (through script(1)); what it wrote, and
// when its first byte came.
struct Screen {
    QByteArray raw;
    int exitCode = -1;
    qint64 firstOutputMs = -1;
};

class TerminalRun
{
public:
    void start(const QStringList &args, int columns)
    {
        QStringList quoted;
        for (const QString &a : args)
            quoted << QLatin1Char('\'') + a + QLatin1Char('\'');
        const QString command = QStringLiteral("stty cols %1 rows 40; exec %2 %3")
                                    .arg(columns)
                                    .arg(QStringLiteral(MORVEX_CLI_PATH), quoted.join(QLatin1Char(' ')));
        clock.start();
        process.start(QStringLiteral("script"), {QStringLiteral("-qefc"), command, QStringLiteral("/dev/null")});
    }
    // Takes what arrived; false once the program has ended (or was ended at the limit).
    bool poll(int timeoutMs)
    {
        const QByteArray bytes = process.readAllStandardOutput();
        if (!bytes.isEmpty() && screen.firstOutputMs < 0)
            screen.firstOutputMs = clock.elapsed();
        screen.raw += bytes;
        if (process.state() == QProcess::NotRunning) {
            if (!ended) {
                ended = true;
                screen.raw += process.readAllStandardOutput();
                screen.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
            }
            return false;
        }
        if (clock.elapsed() > timeoutMs) {
            process.kill();
            process.waitForFinished();
            ended = true;
            return false;
        }
        return true;
    }
    const Screen &result() const { return screen; }

    // Every run read as it goes (each one's first output is timed as it comes).
    static void finishAll(const QList<TerminalRun *> &runs, int timeoutMs)
    {
        for (;;) {
            bool running = false;
            for (TerminalRun *r : runs)
                running = r->poll(timeoutMs) || running;
            if (!running)
                return;
            QTest::qWait(10);  // QProcess reads its pipes in the event loop
        }
    }

private:
    QProcess process;
    QElapsedTimer clock;
    Screen screen;
    bool ended = false;
};

}  // namespace

class TestCliOutput : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;

    QString image(const QString &name, int size, quint32 seed)
    {
        const QString path = dir.filePath(name);
        clitest::writeFile(path, clitest::pattern(size, seed));
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // Every documented event has a shape, and the document has every shape's event.
        QFile doc(QStringLiteral(MORVEX_SOURCE_DIR "/docs/json.md"));
        QVERIFY(doc.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(doc.readAll());
        QSet<QString> documented;
        const QRegularExpression row(QStringLiteral("^\\| `(\\w+)` \\|"), QRegularExpression::MultilineOption);
        for (auto it = row.globalMatch(text.section(QStringLiteral("## Events"), 1).section(QStringLiteral("## Results"), 0, 0));
             it.hasNext();)
            documented << it.next().captured(1);
        QSet<QString> shaped;
        for (const Shape &s : contract())
            shaped << QLatin1String(s.event);
        QCOMPARE(shaped, documented);
    }

    // Every line of every kind of run keeps the contract; the run's first and last lines
    // are the documented ones.
    void jsonContract()
    {
        const QString fpga = image(QStringLiteral("FPGA_1_V2.bin"), 6000, 1);
        const QString fpga2 = image(QStringLiteral("FPGA_1_V3.bin"), 3000, 2);

        // The main microcontroller's restart (10 s) goes on while the others run.
        devsim::Device main;
        const QString mainPort = main.startSerial();
        QProcess mainRun;
        mainRun.start(QStringLiteral(MORVEX_CLI_PATH),
                      {QStringLiteral("upgrade"), image(QStringLiteral("MCU_MAIN_V1.2.3.bin"), 3000, 3),
                       QStringLiteral("--port"), mainPort, QStringLiteral("--json")});

        // One device, one image.
        {
            devsim::Device device;
            const Run r = clitest::runCli({QStringLiteral("upgrade"), fpga, QStringLiteral("--port"),
                                           device.startSerial(), QStringLiteral("--json")});
            QCOMPARE(r.exitCode, 0);
            checkLines(r, "one device");
            const QJsonObject start = r.events.first();
            QCOMPARE(eventOf(start), QStringLiteral("start"));
            QCOMPARE(start.value(QStringLiteral("schema")).toInt(), 1);
            QCOMPARE(start.value(QStringLiteral("tool")).toString(), QStringLiteral("morvex-cli"));
            QCOMPARE(start.value(QStringLiteral("command")).toString(), QStringLiteral("upgrade"));
            QCOMPARE(eventOf(r.events.last()), QStringLiteral("done"));
            QCOMPARE(r.events.last().value(QStringLiteral("result")).toString(), QStringLiteral("success"));
            QCOMPARE(r.named(QStringLiteral("done")).size(), 1);
            QVERIFY(r.named(QStringLiteral("summary")).isEmpty());
        }
        // Three devices, two images; the second device is silent and the third refuses a
        // block: they fail with their causes, and their second image is skipped.
        {
            std::vector<std::unique_ptr<devsim::Device>> devices;
            QStringList args{QStringLiteral("upgrade"), fpga, fpga2, QStringLiteral("--json")};
            for (int i = 0; i < 3; ++i) {
                devices.push_back(std::make_unique<devsim::Device>());
                args << QStringLiteral("--port") << devices.back()->startSerial();
            }
            devices[1]->addFault(fault("any:silence"));
            devices[2]->addFault(fault("block:status=2:index=2"));
            const Run r = clitest::runCli(args, 60000);
            QCOMPARE(r.exitCode, 1);
            checkLines(r, "several devices");
            QCOMPARE(eventOf(r.events.first()), QStringLiteral("start"));
            const QJsonObject summary = r.events.last();
            QCOMPARE(eventOf(summary), QStringLiteral("summary"));
            QCOMPARE(summary.value(QStringLiteral("devices")).toInt(), 3);
            QCOMPARE(summary.value(QStringLiteral("success")).toInt(), 2);
            QCOMPARE(summary.value(QStringLiteral("failure")).toInt(), 2);
            QCOMPARE(summary.value(QStringLiteral("skipped")).toInt(), 2);
            QStringList codes;
            for (const QJsonObject &e : r.named(QStringLiteral("done")))
                if (e.contains(QStringLiteral("code")))
                    codes << e.value(QStringLiteral("code")).toString();
            codes.sort();
            QCOMPARE(codes, (QStringList{"no_reply", "refused"}));
            QVERIFY(!r.named(QStringLiteral("waiting")).isEmpty());
            for (const QJsonObject &e : r.named(QStringLiteral("done")))
                if (e.value(QStringLiteral("result")).toString() == QLatin1String("skipped"))
                    QCOMPARE(e.value(QStringLiteral("reason")).toString(), QStringLiteral("after_failure"));
        }
        // Refused before anything is sent: an EDID image larger than the store, and a file
        // name that fits no part (a usage error: one line, no start).
        {
            devsim::Device device;
            const QString port = device.startSerial();
            Run r = clitest::runCli({QStringLiteral("upgrade"), image(QStringLiteral("EDID_1.bin"), 300, 4),
                                     QStringLiteral("--port"), port, QStringLiteral("--json")});
            QCOMPARE(r.exitCode, 2);
            checkLines(r, "EDID too large");
            const QJsonObject last = r.events.last();
            if (eventOf(last) == QLatin1String("done")) {
                QCOMPARE(last.value(QStringLiteral("result")).toString(), QStringLiteral("failure"));
                QCOMPARE(last.value(QStringLiteral("code")).toString(), QStringLiteral("image_problem"));
            } else {
                QCOMPARE(eventOf(last), QStringLiteral("usage"));
            }
            r = clitest::runCli({QStringLiteral("upgrade"), image(QStringLiteral("notes.bin"), 30, 5),
                                 QStringLiteral("--port"), port, QStringLiteral("--json")});
            QCOMPARE(r.exitCode, 2);
            checkLines(r, "no part");
            QCOMPARE(r.events.size(), 1);
            QCOMPARE(eventOf(r.events.first()), QStringLiteral("usage"));
            // Scripts tell a wrong image from a wrong command line by the code.
            QCOMPARE(r.events.first().value(QStringLiteral("code")).toString(), QStringLiteral("image_problem"));
            r = clitest::runCli({QStringLiteral("upgrade"), fpga, QStringLiteral("--json")});
            QCOMPARE(r.exitCode, 2);
            QCOMPARE(r.events.size(), 1);
            QCOMPARE(r.events.first().value(QStringLiteral("code")).toString(), QStringLiteral("usage"));
            // Time passing on purpose: whatever the run wrote before it ended reaches the device.
            QTest::qWait(100);
            QVERIFY(device.frames().isEmpty());
        }
        // SIGINT in the middle of the blocks.
        {
            devsim::Device device;
            device.addFault(fault("block:stall=5000:skip=3:count=1"));
            QProcess cli;
            cli.start(QStringLiteral(MORVEX_CLI_PATH),
                      {QStringLiteral("upgrade"), fpga, QStringLiteral("--port"), device.startSerial(),
                       QStringLiteral("--json")});
            QVERIFY(device.waitForFrames(5, 20000));
            ::kill(pid_t(cli.processId()), SIGINT);
            const Run r = clitest::finish(cli, 10000);
            QCOMPARE(r.exitCode, 130);
            checkLines(r, "interrupted");
            QCOMPARE(r.named(QStringLiteral("interrupted")).size(), 1);
            QVERIFY(r.named(QStringLiteral("interrupted")).first().value(QStringLiteral("stage")).toString().startsWith(
                QLatin1String("block")));
            QCOMPARE(eventOf(r.events.last()), QStringLiteral("done"));
            QCOMPARE(r.events.last().value(QStringLiteral("result")).toString(), QStringLiteral("interrupted"));
        }
        // The version command.
        {
            devsim::Device device;
            const Run r = clitest::runCli({QStringLiteral("version"), QStringLiteral("--port"), device.startSerial(),
                                           QStringLiteral("--json")});
            QCOMPARE(r.exitCode, 0);
            checkLines(r, "version");
            QCOMPARE(eventOf(r.events.first()), QStringLiteral("start"));
            QCOMPARE(r.named(QStringLiteral("version")).first().value(QStringLiteral("numbers")).toArray(),
                     (QJsonArray{1, 2, 3}));
            QCOMPARE(eventOf(r.events.last()), QStringLiteral("done"));
        }
        // The main microcontroller: its restart counted down, its version read back.
        const Run r = clitest::finish(mainRun, 60000);
        QCOMPARE(r.exitCode, 0);
        checkLines(r, "main microcontroller");
        QVERIFY(r.named(QStringLiteral("waiting")).size() >= 8);
        QCOMPARE(r.named(QStringLiteral("version")).size(), 1);
        const QJsonObject done = r.events.last();
        QCOMPARE(eventOf(done), QStringLiteral("done"));
        QCOMPARE(done.value(QStringLiteral("version_after")).toString(), QStringLiteral("V1.02.03"));
        QCOMPARE(done.value(QStringLiteral("expected_version")).toString(), QStringLiteral("1.2.3"));
    }

    // The exit status of a run of several devices: the worst result decides, in the order
    // interrupted (130), failure (1), unconfirmed (3); refused everywhere is 2.
    void exitStatusOfSeveralDevices_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("firstFault");
        QTest::addColumn<QString>("secondFault");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("both succeed") << "FPGA_1_V2.bin" << "" << "" << 0;
        QTest::newRow("one unconfirmed") << "FPGA_1_V2.bin" << "" << "lastblock:status=2" << 3;
        QTest::newRow("one failed, one unconfirmed")
            << "FPGA_1_V2.bin" << "block:status=2:index=1" << "lastblock:status=2" << 1;
        QTest::newRow("refused on both") << "EDID_1.bin" << "" << "" << 2;
    }

    void exitStatusOfSeveralDevices()
    {
        QFETCH(QString, file);
        QFETCH(QString, firstFault);
        QFETCH(QString, secondFault);
        QFETCH(int, exitCode);
        devsim::Device first, second;
        if (!firstFault.isEmpty())
            first.addFault(fault(firstFault.toLatin1().constData()));
        if (!secondFault.isEmpty())
            second.addFault(fault(secondFault.toLatin1().constData()));
        const Run r = clitest::runCli({QStringLiteral("upgrade"), image(file, file.startsWith(QLatin1String("EDID")) ? 300 : 5000, 9),
                                       QStringLiteral("--port"), first.startSerial(), QStringLiteral("--port"),
                                       second.startSerial(), QStringLiteral("--json")});
        QCOMPARE(r.exitCode, exitCode);
        QCOMPARE(eventOf(r.events.last()), QStringLiteral("summary"));
    }

    // A terminal 60 columns wide: something shows within a second, a silent or stalled
    // device shows that it is waited for (not a speed that decays), the main
    // microcontroller's restart counts down, and no line is wider than the terminal.
    void terminalBoard()
    {
        const int columns = 60;
        devsim::Device silent, stalling, main;
        silent.addFault(fault("any:silence"));
        // Block 4 is answered after 4 s: past its 3 s limit, so it is asked again.
        stalling.addFault(fault("block:stall=4000:index=4:count=1"));
        TerminalRun silentRun, stallRun, mainRun;
        mainRun.start({QStringLiteral("upgrade"), image(QStringLiteral("MCU_MAIN_V1.2.3.bin"), 3000, 11),
                       QStringLiteral("--port"), main.startSerial()},
                      columns);
        silentRun.start({QStringLiteral("upgrade"), image(QStringLiteral("FPGA_1_S.bin"), 6000, 12),
                         QStringLiteral("--port"), silent.startSerial()},
                        columns);
        stallRun.start({QStringLiteral("upgrade"), image(QStringLiteral("FPGA_1_T.bin"), 12000, 13),
                        QStringLiteral("--port"), stalling.startSerial()},
                       columns);
        TerminalRun::finishAll({&silentRun, &stallRun, &mainRun}, 60000);
        const Screen &silentScreen = silentRun.result();
        const Screen &stallScreen = stallRun.result();
        const Screen &mainScreen = mainRun.result();

        const struct {
            const char *name;
            const Screen &screen;
            int exitCode;
        } runs[] = {{"silent", silentScreen, 1}, {"stall", stallScreen, 0}, {"restart", mainScreen, 0}};
        for (const auto &run : runs) {
            const QString all = QString::fromUtf8(run.screen.raw);
            QVERIFY2(run.screen.exitCode == run.exitCode, qPrintable(QStringLiteral("%1: exit %2\n%3")
                                                                      .arg(QLatin1String(run.name))
                                                                      .arg(run.screen.exitCode)
                                                                      .arg(all)));
            QVERIFY2(run.screen.firstOutputMs >= 0 && run.screen.firstOutputMs < 1000,
                     qPrintable(QStringLiteral("%1: first output after %2 ms")
                                    .arg(QLatin1String(run.name)).arg(run.screen.firstOutputMs)));
            for (const QString &line : screenLines(run.screen.raw))
                QVERIFY2(line.size() <= columns, qPrintable(QStringLiteral("%1: %2 columns: %3")
                                                                .arg(QLatin1String(run.name)).arg(line.size()).arg(line)));
        }

        // The silent device: what it is waited for, and the attempt, fit on the line.
        const QRegularExpression waitingLine(QStringLiteral("^\\s*\\d+% .*waiting: no reply.*attempt (\\d+) of 10$"));
        QSet<int> attempts;
        for (const QString &line : screenLines(silentScreen.raw)) {
            const QRegularExpressionMatch m = waitingLine.match(line);
            if (m.hasMatch())
                attempts << m.captured(1).toInt();
            QVERIFY2(!line.contains(QLatin1String("KiB/s")), qPrintable(line));
        }
        QVERIFY2(attempts.contains(2) && attempts.contains(10), silentScreen.raw.constData());

        // The stall: the board says it waits, with no speed beside it; a speed shown for a
        // number of bytes never changes while those bytes stay (it does not decay).
        const QRegularExpression bar(QStringLiteral("(\\d+)/\\d+ bytes ([0-9.]+) KiB/s"));
        bool waitedMidImage = false;
        for (const QString &line : screenLines(stallScreen.raw)) {
            if (line.contains(QLatin1String("waiting: no reply"))) {
                waitedMidImage = waitedMidImage || !line.contains(QLatin1String(" 0%"));
                QVERIFY2(!line.contains(QLatin1String("KiB/s")), qPrintable(line));
            }
        }
        QVERIFY2(waitedMidImage, stallScreen.raw.constData());
        QHash<QString, QString> speedAt;
        int bars = 0;
        for (const QString &line : screenLines(stallScreen.raw)) {
            const QRegularExpressionMatch m = bar.match(line);
            if (!m.hasMatch())
                continue;
            ++bars;
            const QString bytes = m.captured(1);
            QVERIFY2(!speedAt.contains(bytes) || speedAt.value(bytes) == m.captured(2), qPrintable(line));
            speedAt.insert(bytes, m.captured(2));
        }
        QVERIFY(bars > 0);

        // The restart: a countdown of ten seconds, a second at a time.
        QList<int> seconds;
        const QRegularExpression countdown(QStringLiteral("restart: (\\d+) s"));
        for (const QString &line : screenLines(mainScreen.raw)) {
            const QRegularExpressionMatch m = countdown.match(line);
            if (m.hasMatch() && (seconds.isEmpty() || seconds.last() != m.captured(1).toInt()))
                seconds << m.captured(1).toInt();
        }
        QVERIFY2(seconds.size() >= 8 && seconds.first() == 10, qPrintable(QString::fromUtf8(mainScreen.raw)));
        for (int i = 1; i < seconds.size(); ++i)
            QCOMPARE(seconds[i], seconds[i - 1] - 1);
        QVERIFY(mainScreen.raw.contains("MCU: V1.02.03"));
    }
};

MORVEX_TEST(test_cli_output, TestCliOutput)
#include "test_cli_output.moc"
