// morvex-cli station against a simulated fixture: each slot a link in a temporary folder
// pointing to the pseudo-terminal of the simulated unit on it now; a unit is put on the
// slot by starting a simulator and pointing the link at it, and taken off by stopping it
// (its line goes away). The test plays the operator: it types each unit's id when the
// slot asks for it, takes the unit off at "remove", puts the next one on at "waiting".

#include "testmain.h"
#include "clitest.h"
#include "serialside.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <QTextCodec>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <QSysInfo>
#include <csignal>
#include <functional>
#include <memory>

namespace {

struct UnitPlan {
    QString id;
    QStringList simArgs;  // --fault ..., --firmware-version ...
};

// One simulated unit on a slot: its simulator and, once it is gone, its frame log.
struct PlacedUnit {
    std::unique_ptr<QProcess> sim;
    int slot = 0;
    QString line;  // the simulator's pseudo-terminal
    QByteArray frameLog;
};

class Fixture
{
public:
    explicit Fixture(const QString &folder) : folder(folder) {}
    ~Fixture()
    {
        for (auto &u : units)
            if (u.sim) {
                u.sim->kill();
                u.sim->waitForFinished(5000);
            }
    }
    QString slotPath(int slot) const { return QDir(folder).filePath(QStringLiteral("slot%1").arg(slot + 1)); }

    // Starts a unit and points the slot's link at its line; the unit's index.
    int place(int slot, const QStringList &simArgs)
    {
        PlacedUnit u;
        u.sim = std::make_unique<QProcess>();
        u.sim->start(QStringLiteral(MORVEX_DEVSIM_PATH), QStringList{QStringLiteral("--frame-log")} + simArgs);
        if (!u.sim->waitForStarted(10000))
            qFatal("the simulator did not start");
        QElapsedTimer waited;
        waited.start();
        QByteArray out;
        const QRegularExpression pts(QStringLiteral("(/dev/pts/\\d+)"));
        QRegularExpressionMatch m;
        while (!(m = pts.match(QString::fromLatin1(out))).hasMatch()) {
            if (waited.elapsed() > 20000)
                qFatal("the simulator never said where it listens: %s", out.constData());
            u.sim->waitForReadyRead(500);
            out += u.sim->readAllStandardOutput();
        }
        const QString link = slotPath(slot);
        const QString next = link + QStringLiteral(".new");
        QFile::remove(next);
        if (!QFile::link(m.captured(1), next) || ::rename(QFile::encodeName(next), QFile::encodeName(link)) != 0)
            qFatal("cannot point %s at %s", qPrintable(link), qPrintable(m.captured(1)));
        u.slot = slot;
        u.line = m.captured(1);
        units.push_back(std::move(u));
        return int(units.size()) - 1;
    }

    // Unplugs the unit: its slot's path goes first, as an adapter's does. A link left
    // pointing at the ended simulator's pseudo-terminal would lead the station to the
    // next one that takes that number: another test's line, whose replies it would read.
    void take(int unit)
    {
        PlacedUnit &u = units.at(size_t(unit));
        const QString link = slotPath(u.slot);
        if (QFileInfo(link).symLinkTarget() == u.line)
            QFile::remove(link);
        u.sim->terminate();
        if (!u.sim->waitForFinished(10000))
            u.sim->kill();
        u.sim->waitForFinished(5000);
        u.frameLog = u.sim->readAllStandardError();
        u.sim.reset();
    }

    // Data blocks the unit took: frames of the serial load that carry image bytes.
    int blocks(int unit) const { return units.at(size_t(unit)).frameLog.count("serial rx FE EF"); }

private:
    const QString folder;
    std::vector<PlacedUnit> units;
};

// A station runs until it is told to end. One left behind by a test that aborted would go
// on opening its slot's path, and the pseudo-terminal that next takes that number belongs
// to another test's simulator: it dies with the test instead.
void startStation(QProcess &p, const QStringList &args)
{
    p.start(QStringLiteral("setpriv"),
            QStringList{QStringLiteral("--pdeathsig"), QStringLiteral("KILL"), QStringLiteral(MORVEX_CLI_PATH)} + args);
}

// The station's process, read a line at a time.
class StationRun
{
public:
    void start(const QStringList &args)
    {
        arguments = args;
        startStation(p, args);
        QVERIFY2(p.waitForStarted(10000), "morvex-cli did not start");
    }
    // The next JSON line, within `ms`; empty once the program ended.
    QJsonObject next(int ms, const char *what)
    {
        QElapsedTimer waited;
        waited.start();
        while (!buffer.contains('\n')) {
            if (p.state() == QProcess::NotRunning) {
                buffer += p.readAllStandardOutput();
                if (!buffer.contains('\n'))
                    return {};
                break;
            }
            if (waited.elapsed() > ms)
                qFatal("waited %d ms for %s; last lines:\n%s", ms, what, all.right(2000).constData());
            p.waitForReadyRead(200);
            buffer += p.readAllStandardOutput();
        }
        const int end = buffer.indexOf('\n');
        const QByteArray line = buffer.left(end);
        buffer.remove(0, end + 1);
        all += line + '\n';
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        events << o;
        return o;
    }
    void write(const QString &line) { p.write(line.toUtf8() + '\n'); }
    int finish()
    {
        p.closeWriteChannel();
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        buffer += p.readAllStandardOutput();
        for (const QByteArray &line : buffer.split('\n'))
            if (!line.isEmpty()) {
                all += line + '\n';
                events << QJsonDocument::fromJson(line).object();
            }
        buffer.clear();
        clitest::keepJson(arguments, all);
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    QList<QJsonObject> named(const QString &event) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject &o : events)
            if (o.value(QStringLiteral("event")).toString() == event)
                found << o;
        return found;
    }
    QProcess p;
    QStringList arguments;
    QByteArray buffer;
    QByteArray all;
    QList<QJsonObject> events;
};

// Plays the operator for every slot until the station's summary: each slot's units in
// order, their ids typed when asked; a slot that locks is unlocked after its unit left.
// `beforeNext` runs before a slot's next unit (from the second) is put on.
void operate(StationRun &run, Fixture &fixture, const QList<QList<UnitPlan>> &plans, QList<QList<int>> *placed,
             int timeoutMs, const std::function<void(int slot)> &beforeNext = {})
{
    QList<int> nextUnit;
    for (int s = 0; s < plans.size(); ++s) {
        (*placed) << QList<int>{fixture.place(s, plans.at(s).first().simArgs)};
        nextUnit << 1;
    }
    QList<bool> onSlot;
    for (int s = 0; s < plans.size(); ++s)
        onSlot << true;
    for (;;) {
        const QJsonObject e = run.next(timeoutMs, "the station's next line");
        if (e.isEmpty() || e.value(QStringLiteral("event")) == QLatin1String("summary")) {
            for (int s = 0; s < plans.size(); ++s)
                if (onSlot.at(s))
                    fixture.take(placed->at(s).last());
            return;
        }
        if (e.value(QStringLiteral("event")) != QLatin1String("slot"))
            continue;
        const int s = e.value(QStringLiteral("slot")).toInt() - 1;
        const QString state = e.value(QStringLiteral("state")).toString();
        if (state == QLatin1String("scan")) {
            run.write(QStringLiteral("%1 %2").arg(s + 1).arg(plans.at(s).at(placed->at(s).size() - 1).id));
        } else if ((state == QLatin1String("remove") || state == QLatin1String("locked")) && onSlot.at(s)) {
            fixture.take(placed->at(s).last());
            onSlot[s] = false;
            if (state == QLatin1String("locked"))
                run.write(QStringLiteral("unlock %1").arg(s + 1));
        } else if (state == QLatin1String("waiting") && !onSlot.at(s) && nextUnit.at(s) < plans.at(s).size()) {
            if (beforeNext)
                beforeNext(s);
            (*placed)[s] << fixture.place(s, plans.at(s).at(nextUnit.at(s)).simArgs);
            ++nextUnit[s];
            onSlot[s] = true;
        }
    }
}

// A terminal of `columns` columns, as far as the board uses one: carriage return, line
// feed, cursor up, erase line, colours (ignored). Every line as it stood when the cursor
// left it is kept, and the widest a line ever got.
class Screen
{
public:
    explicit Screen(int columns) : columns(columns), decoder(QTextCodec::codecForName("UTF-8")->makeDecoder()) {}
    void feed(const QByteArray &bytes)
    {
        for (const QChar c : decoder->toUnicode(bytes)) {
            if (!escape.isEmpty()) {
                escape += c;
                if (escape.size() >= 2 && escape.at(1) == QLatin1Char('[') ? (escape.size() > 2 && c.unicode() >= 0x40 && c.unicode() <= 0x7e)
                                                                           : escape.size() >= 2)
                    control(std::exchange(escape, QString()));
                continue;
            }
            if (c == QChar(0x1b)) {
                escape = c;
            } else if (c == QLatin1Char('\r')) {
                col = 0;
            } else if (c == QLatin1Char('\n')) {
                left << rows[row];
                ++row;
            } else if (c.unicode() >= 0x20) {
                if (col >= columns) {  // the terminal would wrap here
                    widest = std::max(widest, col + 1);
                    left << rows[row];
                    ++row;
                    col = 0;
                }
                QString &r = rows[row];
                if (r.size() <= col)
                    r += QString(col - r.size() + 1, QLatin1Char(' '));
                r[col] = c;
                ++col;
                widest = std::max(widest, col);
            }
        }
    }
    QMap<int, QString> rows;
    QStringList left;
    int widest = 0;

private:
    void control(const QString &seq)
    {
        const QChar final = seq.at(seq.size() - 1);
        const int n = std::max(1, seq.mid(2, seq.size() - 3).toInt());
        if (final == QLatin1Char('A'))
            row = std::max(0, row - n);
        else if (final == QLatin1Char('K'))
            rows[row].clear();
    }
    const int columns;
    std::unique_ptr<QTextDecoder> decoder;
    QString escape;
    int row = 0;
    int col = 0;
};

// unit@slot=code, ... for a failure message.
QString describe(const QMap<QString, QString> &verdicts)
{
    QStringList parts;
    for (auto i = verdicts.cbegin(); i != verdicts.cend(); ++i)
        parts << i.key() + QLatin1Char('=') + i.value();
    return parts.join(QStringLiteral(", "));
}

QStringList plainIds(const QString &prefix, int n)
{
    QStringList ids;
    for (int i = 1; i <= n; ++i)
        ids << QStringLiteral("%1-%2").arg(prefix).arg(i);
    return ids;
}

}  // namespace

class TestCliStation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        mcu = dir.filePath(QStringLiteral("MCU_MAIN_V1.2.3.bin"));
        fpga = dir.filePath(QStringLiteral("FPGA_1_V2.bin"));
        QVERIFY(clitest::writeFile(mcu, clitest::pattern(3000, 1)));
        QVERIFY(clitest::writeFile(fpga, clitest::pattern(2500, 2)));
    }

    // Two slots, six units each, ids typed per slot: one unit refuses a block, one reports
    // another version after its load, one is given the id of a unit that already passed.
    // Exactly those fail, with their codes; every unit is loaded once; the report and the
    // history hold one line per unit and per image; the station ends after 12 verdicts.
    void twoSlotsTwelveUnits()
    {
        QTemporaryDir work;
        Fixture fixture(work.path());
        QList<QList<UnitPlan>> plans;
        for (int s = 0; s < 2; ++s) {
            QList<UnitPlan> units;
            for (const QString &id : plainIds(QStringLiteral("S%1").arg(s + 1), 6))
                units << UnitPlan{id, {}};
            plans << units;
        }
        plans[0][2].simArgs = QStringList{QStringLiteral("--fault"), QStringLiteral("block:status=1")};
        plans[1][3].simArgs = QStringList{QStringLiteral("--firmware-version"), QStringLiteral("1.0.0")};
        plans[1][5].id = QStringLiteral("S1-1");  // passed on slot 1 already
        const QString report = work.filePath(QStringLiteral("report.csv"));
        const QString history = work.filePath(QStringLiteral("history.sqlite"));
        StationRun run;
        run.start({QStringLiteral("station"), fpga, mcu, QStringLiteral("--slot"), fixture.slotPath(0),
                   QStringLiteral("--slot"), fixture.slotPath(1), QStringLiteral("--ids"), QStringLiteral("-"),
                   QStringLiteral("--stop-after"), QStringLiteral("12"), QStringLiteral("--json"),
                   QStringLiteral("--report"), report, QStringLiteral("--history"), history});
        QList<QList<int>> placed;
        operate(run, fixture, plans, &placed, 120000);
        QCOMPARE(run.finish(), 1);

        QMap<QString, QString> codes;  // unit -> "pass" or its code
        for (const QJsonObject &u : run.named(QStringLiteral("unit")))
            codes.insert(u.value(QStringLiteral("unit")).toString() + QLatin1Char('@') + QString::number(u.value(QStringLiteral("slot")).toInt()),
                         u.value(QStringLiteral("result")) == QLatin1String("pass") ? QStringLiteral("pass")
                                                                                   : u.value(QStringLiteral("code")).toString());
        QCOMPARE(codes.size(), 12);
        QMap<QString, QString> expected;
        for (int s = 0; s < 2; ++s)
            for (const UnitPlan &u : plans.at(s))
                expected.insert(u.id + QLatin1Char('@') + QString::number(s + 1), QStringLiteral("pass"));
        expected[QStringLiteral("S1-3@1")] = QStringLiteral("refused");
        expected[QStringLiteral("S2-4@2")] = QStringLiteral("version_mismatch");
        expected[QStringLiteral("S1-1@2")] = QStringLiteral("duplicate_unit");
        QVERIFY2(codes == expected, qPrintable(QStringLiteral("verdicts %1, expected %2; the station's lines:\n%3")
                                                   .arg(describe(codes), describe(expected),
                                                        QString::fromUtf8(run.all.right(6000)))));

        // Loaded once each (two images of 3 blocks each); the repeated id reached no load.
        for (int s = 0; s < 2; ++s)
            for (int i = 0; i < placed.at(s).size(); ++i) {
                const QString id = plans.at(s).at(i).id;
                const int blocks = fixture.blocks(placed.at(s).at(i));
                if (expected.value(id + QLatin1Char('@') + QString::number(s + 1)) == QLatin1String("pass")
                    || id == QLatin1String("S2-4"))
                    QVERIFY2(blocks == 6, qPrintable(QStringLiteral("%1: %2 blocks").arg(id).arg(blocks)));
                else if (id == QLatin1String("S1-1"))
                    QVERIFY2(blocks == 0, qPrintable(QStringLiteral("the repeated id: %1 blocks").arg(blocks)));
            }

        const QSummary summary = summaryOf(run);
        QCOMPARE(summary.units, 12);
        QCOMPARE(summary.passed, 9);
        QCOMPARE(summary.failed, 3);

        QFile csv(report);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        QCOMPARE(csv.readAll().count('\n'), 1 + 12);
        // One history row per image begun: 11 units reached a load (the repeated id none),
        // S1-1 twice over counted once; the unit that refused a block has no row for the
        // image after it, which was skipped.
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"),
                     {history, QStringLiteral("SELECT count(*), count(DISTINCT unit) FROM attempts WHERE unit_kind = 'unit_id';"
                                              "SELECT unit, part, result FROM attempts WHERE result != 'success' ORDER BY unit, part")});
        QVERIFY(sqlite.waitForFinished(30000));
        const QByteArray rows = sqlite.readAllStandardOutput().trimmed();
        QCOMPARE(rows, QByteArray("21|11\nS1-3|FPGA|failure\nS2-4|MCU_MAIN|unconfirmed"));
    }

    // Three failures in a row lock the slot; "unlock 1" frees it, and the next unit loads.
    void locksAfterThreeFailures()
    {
        QTemporaryDir work;
        Fixture fixture(work.path());
        QList<UnitPlan> units;
        for (const QString &id : plainIds(QStringLiteral("L"), 4))
            units << UnitPlan{id, {QStringLiteral("--fault"), QStringLiteral("block:status=1")}};
        units[3].simArgs.clear();
        const QString report = work.filePath(QStringLiteral("report.jsonl"));
        StationRun run;
        run.start({QStringLiteral("station"), fpga, QStringLiteral("--slot"), fixture.slotPath(0),
                   QStringLiteral("--ids"), QStringLiteral("-"), QStringLiteral("--stop-after"),
                   QStringLiteral("4"), QStringLiteral("--json"), QStringLiteral("--history"),
                   work.filePath(QStringLiteral("h.sqlite")), QStringLiteral("--report"), report,
                   QStringLiteral("--operator"), QStringLiteral("night shift")});
        QList<QList<int>> placed;
        operate(run, fixture, {units}, &placed, 60000);
        QCOMPARE(run.finish(), 1);
        QStringList states;
        for (const QJsonObject &o : run.named(QStringLiteral("slot")))
            states << o.value(QStringLiteral("state")).toString();
        QCOMPARE(states.count(QStringLiteral("locked")), 1);
        // Locked right after the third failure, never before.
        QCOMPARE(states.indexOf(QStringLiteral("locked")), [&] {
            int fails = 0;
            for (int i = 0; i < states.size(); ++i)
                if (states.at(i) == QLatin1String("fail") && ++fails == 3)
                    return i + 1;
            return -1;
        }());
        bool said = false;
        for (const QJsonObject &w : run.named(QStringLiteral("warning")))
            said = said || w.value(QStringLiteral("text")) == QLatin1String("check the fixture and the adapter of slot 1");
        QVERIFY(said);
        const QList<QJsonObject> verdicts = run.named(QStringLiteral("unit"));
        QCOMPARE(verdicts.size(), 4);
        QCOMPARE(verdicts.last().value(QStringLiteral("result")).toString(), QStringLiteral("pass"));

        // The report in JSON lines (its name does not end in .csv): a line per unit, the
        // unit event's fields without "event", a failure's code and cause.
        QFile lines(report);
        QVERIFY(lines.open(QIODevice::ReadOnly));
        QList<QJsonObject> rows;
        for (const QByteArray &line : lines.readAll().split('\n'))
            if (!line.isEmpty()) {
                QJsonParseError error;
                rows << QJsonDocument::fromJson(line, &error).object();
                QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
            }
        QCOMPARE(rows.size(), 4);
        for (int i = 0; i < 4; ++i) {
            const QJsonObject &r = rows.at(i);
            QVERIFY2(!r.contains(QStringLiteral("event")), qPrintable(QJsonDocument(r).toJson()));
            QCOMPARE(r.value(QStringLiteral("unit")).toString(), QStringLiteral("L-%1").arg(i + 1));
            QCOMPARE(r.value(QStringLiteral("slot")).toInt(), 1);
            QCOMPARE(r.value(QStringLiteral("operator")).toString(), QStringLiteral("night shift"));
            QCOMPARE(r.value(QStringLiteral("release_sha256")).toString().size(), 64);
            QVERIFY(QDateTime::fromString(r.value(QStringLiteral("time")).toString(), Qt::ISODateWithMs).isValid());
            const QJsonArray images = r.value(QStringLiteral("images")).toArray();
            QCOMPARE(images.size(), 1);
            QCOMPARE(images.first().toObject().value(QStringLiteral("file")).toString(), QStringLiteral("FPGA_1_V2.bin"));
            if (i < 3) {
                QCOMPARE(r.value(QStringLiteral("result")).toString(), QStringLiteral("fail"));
                QCOMPARE(r.value(QStringLiteral("code")).toString(), QStringLiteral("refused"));
                QCOMPARE(r.value(QStringLiteral("cause")).toString(),
                         QStringLiteral("the device refused block 1 of 3: the device asked for the block again 5 times"));
                QCOMPARE(images.first().toObject().value(QStringLiteral("result")).toString(), QStringLiteral("failure"));
            } else {
                QCOMPARE(r.value(QStringLiteral("result")).toString(), QStringLiteral("pass"));
                QVERIFY(!r.contains(QStringLiteral("code")) && !r.contains(QStringLiteral("cause")));
                QCOMPARE(images.first().toObject().value(QStringLiteral("result")).toString(), QStringLiteral("success"));
            }
        }
    }

    // --start-on scan: blank units, which answer no version request before their load, are
    // loaded when their id arrives; after each one leaves, the slot asks for the next id.
    void scanStartsBlankUnits()
    {
        QTemporaryDir work;
        Fixture fixture(work.path());
        StationRun run;
        run.start({QStringLiteral("station"), mcu, QStringLiteral("--slot"), fixture.slotPath(0),
                   QStringLiteral("--start-on"), QStringLiteral("scan"), QStringLiteral("--ids"), QStringLiteral("-"),
                   QStringLiteral("--stop-after"), QStringLiteral("2"), QStringLiteral("--json"),
                   QStringLiteral("--history"), work.filePath(QStringLiteral("h.sqlite"))});
        const QStringList ids{QStringLiteral("B-1"), QStringLiteral("B-2")};
        QList<int> placed;
        for (const QString &id : ids) {
            placed << fixture.place(0, {QStringLiteral("--units"), QStringLiteral("blank,count=1,after=1.2.3")});
            for (;;) {
                const QJsonObject e = run.next(60000, "the slot to ask for the unit's id");
                QVERIFY2(!e.isEmpty(), run.all.constData());
                if (e.value(QStringLiteral("event")) == QLatin1String("slot") && e.value(QStringLiteral("state")) == QLatin1String("scan"))
                    break;
            }
            run.write(QStringLiteral("1 %1").arg(id));
            for (;;) {
                const QJsonObject e = run.next(60000, "the unit's verdict");
                QVERIFY2(!e.isEmpty(), run.all.constData());
                if (e.value(QStringLiteral("event")) == QLatin1String("unit")) {
                    QCOMPARE(e.value(QStringLiteral("unit")).toString(), id);
                    QVERIFY2(e.value(QStringLiteral("result")) == QLatin1String("pass"), qPrintable(QJsonDocument(e).toJson()));
                    QCOMPARE(e.value(QStringLiteral("images")).toArray().first().toObject().value(QStringLiteral("version")).toString(),
                             QStringLiteral("V1.02.03"));
                    break;
                }
            }
            if (id == ids.last())
                break;
            // The blank unit leaves once loaded and asked its version; the slot sees it go.
            for (;;) {
                const QJsonObject e = run.next(60000, "the slot to see the loaded unit leave");
                QVERIFY2(!e.isEmpty(), run.all.constData());
                if (e.value(QStringLiteral("event")) == QLatin1String("slot") && e.value(QStringLiteral("state")) == QLatin1String("remove"))
                    break;
            }
            fixture.take(placed.last());
        }
        QCOMPARE(run.finish(), 0);
        fixture.take(placed.last());
        for (int unit : placed)
            QCOMPARE(fixture.blocks(unit), 3);
        QCOMPARE(run.named(QStringLiteral("unit")).size(), 2);
    }

    // The board on a terminal of 80 columns, the operator typing at it: no line wider, and
    // the slot's state in the board's words from waiting to locked. A unit that passes,
    // then one that never answers its preparation, which locks the slot (--lock-after 1).
    void boardOnTerminal()
    {
        QTemporaryDir work;
        Fixture fixture(work.path());
        char name[128] = {};
        const int master = devsim::openFreshMaster(name, sizeof name);
        QVERIFY(master >= 0 && name[0] != 0);
        const QString slave = QString::fromLocal8Bit(name);
        struct winsize size {};
        size.ws_row = 24;
        size.ws_col = 80;
        QVERIFY(::ioctl(master, TIOCSWINSZ, &size) == 0);
        const int held = ::open(QFile::encodeName(slave), O_RDWR | O_NOCTTY);  // the line stays up
        QVERIFY(held >= 0);

        int unit = fixture.place(0, {});
        QProcess station;
        station.setStandardInputFile(slave);
        station.setStandardOutputFile(slave);
        startStation(station,
                     {QStringLiteral("station"), fpga, mcu, QStringLiteral("--slot"), fixture.slotPath(0),
                      QStringLiteral("--ids"), QStringLiteral("-"), QStringLiteral("--lock-after"), QStringLiteral("1"),
                      QStringLiteral("--history"), work.filePath(QStringLiteral("h.sqlite"))});
        QVERIFY(station.waitForStarted(10000));

        Screen screen(80);
        QSet<QString> states;  // slot 1's state text, each as drawn
        QStringList typed;
        bool second = false;
        bool onSlot = true;
        QElapsedTimer waited;
        waited.start();
        const QRegularExpression slotLine(QStringLiteral("^ 1 .{16} (.*?)(  \\S+)?$"));
        while (!states.contains(QStringLiteral("locked: check the fixture"))) {
            if (waited.elapsed() > 180000 || station.state() == QProcess::NotRunning)
                QFAIL(qPrintable(QStringLiteral("waited for the slot to lock; states drawn: %1").arg(QStringList(states.values()).join(QStringLiteral(" | ")))));
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 200) > 0) {
                char buffer[4096];
                const ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0)
                    screen.feed(QByteArray(buffer, int(n)));
            }
            QString now;  // the slot's line as the board stands
            for (const QString &line : screen.left) {
                const QRegularExpressionMatch m = slotLine.match(line);
                if (m.hasMatch())
                    states.insert(m.captured(1));
            }
            screen.left.clear();
            for (auto it = screen.rows.cbegin(); it != screen.rows.cend(); ++it) {
                const QRegularExpressionMatch m = slotLine.match(it.value());
                if (m.hasMatch())
                    now = m.captured(1);
            }
            if (now == QLatin1String("scan the unit") && typed.size() < (second ? 2 : 1)) {
                typed << QStringLiteral("B-%1").arg(typed.size() + 1);
                const QByteArray line = "1 " + typed.last().toUtf8() + "\n";
                QCOMPARE(::write(master, line.constData(), size_t(line.size())), ssize_t(line.size()));
            } else if (now == QLatin1String("remove the unit") && onSlot) {
                fixture.take(unit);
                onSlot = false;
            } else if (now == QLatin1String("waiting for a unit") && !onSlot && !second) {
                unit = fixture.place(0, {QStringLiteral("--fault"), QStringLiteral("prepare:silence")});
                onSlot = second = true;
            }
        }
        ::kill(pid_t(station.processId()), SIGTERM);
        QVERIFY2(station.waitForFinished(30000), "the station did not end after SIGTERM");
        QCOMPARE(station.exitCode(), 143);
        ::close(held);
        ::close(master);

        QVERIFY2(screen.widest <= 80, qPrintable(QStringLiteral("a line of %1 columns").arg(screen.widest)));
        // Redrawn in place: one line for the slot on the screen, however often an id was typed.
        QStringList shown;
        for (const QString &row : screen.rows)
            if (slotLine.match(row).hasMatch())
                shown << row;
        QVERIFY2(shown.size() == 1, qPrintable(shown.join(QLatin1Char('\n'))));
        for (const QString &text : {QStringLiteral("waiting for a unit"), QStringLiteral("scan the unit"), QStringLiteral("PASS"),
                                    QStringLiteral("FAIL: no_reply"), QStringLiteral("remove the unit"),
                                    QStringLiteral("locked: check the fixture")})
            QVERIFY2(states.contains(text), qPrintable(text + QStringLiteral(" never drawn; drawn: ") + QStringList(states.values()).join(QStringLiteral(" | "))));
        bool loadingBoth = false;
        const QRegularExpression loading(QStringLiteral("^loading 2/2 \\S+ \\d{1,3}%$"));
        for (const QString &text : states)
            loadingBoth = loadingBoth || loading.match(text).hasMatch();
        QVERIFY2(loadingBoth, qPrintable(QStringList(states.values()).join(QStringLiteral(" | "))));
    }

    // SIGINT and SIGTERM during a load: that unit is interrupted, with the block it stood
    // at; the station ends with 130 or 143 and its summary.
    void signalDuringLoad_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
    }

    void signalDuringLoad()
    {
        QFETCH(int, signal);
        QTemporaryDir work;
        Fixture fixture(work.path());
        // A slow line: the blocks take seconds each, the signal comes between them.
        fixture.place(0, {QStringLiteral("--baud"), QStringLiteral("2400")});
        StationRun run;
        run.start({QStringLiteral("station"), fpga, QStringLiteral("--slot"), fixture.slotPath(0),
                   QStringLiteral("--json"), QStringLiteral("--history"), work.filePath(QStringLiteral("h.sqlite"))});
        for (;;) {
            const QJsonObject e = run.next(60000, "the first block's progress");
            QVERIFY2(!e.isEmpty(), run.all.constData());
            if (e.value(QStringLiteral("event")) == QLatin1String("progress"))
                break;
        }
        ::kill(pid_t(run.p.processId()), signal);
        QCOMPARE(run.finish(), 128 + signal);
        const QList<QJsonObject> units = run.named(QStringLiteral("unit"));
        QCOMPARE(units.size(), 1);
        QCOMPARE(units.first().value(QStringLiteral("result")).toString(), QStringLiteral("interrupted"));
        QVERIFY2(QRegularExpression(QStringLiteral("^block \\d+ of 3$"))
                     .match(units.first().value(QStringLiteral("stage")).toString())
                     .hasMatch(),
                 qPrintable(QJsonDocument(units.first()).toJson()));
        QCOMPARE(run.events.last().value(QStringLiteral("event")).toString(), QStringLiteral("summary"));
        QCOMPARE(run.events.last().value(QStringLiteral("units")).toInt(), 1);
        QCOMPARE(run.events.last().value(QStringLiteral("interrupted")).toInt(), 1);
    }

    // Ids the station makes: host, slot, UTC date and time, a counter; never one the
    // history holds, across a restart within the same second.
    void madeUpIds()
    {
        QTemporaryDir work;
        Fixture fixture(work.path());
        const QString history = work.filePath(QStringLiteral("h.sqlite"));
        QString host = QSysInfo::machineHostName();
        host.replace(QLatin1Char(' '), QLatin1Char('-'));
        host = host.left(24);
        const QRegularExpression form(QStringLiteral("^%1-s1-(\\d{8}T\\d{6}Z)-(\\d+)$").arg(QRegularExpression::escape(host)));
        const auto runOnce = [&] {
            const int unit = fixture.place(0, {});
            StationRun run;
            run.start({QStringLiteral("station"), fpga, QStringLiteral("--slot"), fixture.slotPath(0),
                       QStringLiteral("--stop-after"), QStringLiteral("1"), QStringLiteral("--json"),
                       QStringLiteral("--history"), history});
            const int status = run.finish();
            fixture.take(unit);
            const QList<QJsonObject> units = run.named(QStringLiteral("unit"));
            return status == 0 && units.size() == 1 ? units.first().value(QStringLiteral("unit")).toString() : QString();
        };
        const QString first = runOnce();
        const QRegularExpressionMatch m = form.match(first);
        QVERIFY2(m.hasMatch(), qPrintable(first));
        const QDateTime at = QDateTime::fromString(m.captured(1), QStringLiteral("yyyyMMddTHHmmssZ"));
        QVERIFY2(at.isValid() && qAbs(at.secsTo(QDateTime::currentDateTimeUtc())) < 600, qPrintable(first));

        // The history already holds counter 1 of every second of the next ten minutes, as
        // a station that ran a moment ago would have left it.
        QString sql = QStringLiteral("BEGIN;");
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int s = -5; s < 600; ++s)
            sql += QStringLiteral("INSERT INTO attempts(run_id, started, device, part, result, unit, unit_kind) "
                                  "VALUES('x', '%1', 'd', 'FPGA', 'success', '%2-s1-%3-1', 'unit_id');")
                       .arg(now.toString(Qt::ISODate), host, now.addSecs(s).toString(QStringLiteral("yyyyMMddTHHmmssZ")));
        sql += QStringLiteral("COMMIT;");
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"), {history, sql});
        QVERIFY2(sqlite.waitForFinished(30000) && sqlite.exitCode() == 0, sqlite.readAllStandardError().constData());

        const QString second = runOnce();
        const QRegularExpressionMatch n = form.match(second);
        QVERIFY2(n.hasMatch(), qPrintable(second));
        QVERIFY2(n.captured(2).toInt() >= 2, qPrintable(second));
        QVERIFY(second != first);
    }

    // The metrics file after the run passes promtool; --on-unit reads one JSON object per
    // verdict, and a command that hangs is ended at its time-out while the station goes on.
    void metricsAndOnUnit()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("promtool")).isEmpty())
            QSKIP("promtool (Debian's prometheus) is not installed");
        QTemporaryDir work;
        Fixture fixture(work.path());
        const QString metrics = work.filePath(QStringLiteral("morvex.prom"));
        const QString seen = work.filePath(QStringLiteral("seen.jsonl"));
        // The first verdict's command hangs; the second's returns at once.
        const QString command = QStringLiteral("cat >> '%1'; [ \"$(wc -l < '%1')\" -eq 1 ] && exec sleep 60; exit 0").arg(seen);
        StationRun run;
        run.start({QStringLiteral("station"), fpga, QStringLiteral("--slot"), fixture.slotPath(0),
                   QStringLiteral("--ids"), QStringLiteral("-"), QStringLiteral("--stop-after"), QStringLiteral("2"),
                   QStringLiteral("--json"), QStringLiteral("--history"), work.filePath(QStringLiteral("h.sqlite")),
                   QStringLiteral("--metrics"), metrics, QStringLiteral("--on-unit"), command,
                   QStringLiteral("--on-unit-timeout"), QStringLiteral("1")});
        // The second unit goes on only once the first command was ended at its time-out,
        // while the station runs: a time-out that only the station's end enforces fails here.
        const auto endedAtTimeout = [&] {
            for (const QJsonObject &w : run.named(QStringLiteral("warning")))
                if (w.value(QStringLiteral("text")).toString().contains(QLatin1String("M-1 was ended after its time-out of 1000 ms")))
                    return true;
            return false;
        };
        QList<QList<int>> placed;
        operate(run, fixture, {{UnitPlan{QStringLiteral("M-1"), {}}, UnitPlan{QStringLiteral("M-2"), {}}}}, &placed, 60000,
                [&](int) {
                    while (!endedAtTimeout())
                        if (run.next(30000, "the warning that the first --on-unit command was ended at its time-out").isEmpty())
                            QFAIL("the station ended before the first --on-unit command was ended");
                });
        QCOMPARE(run.finish(), 0);
        QFile file(seen);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList units;
        for (const QByteArray &line : file.readAll().split('\n'))
            if (!line.isEmpty())
                units << QJsonDocument::fromJson(line).object().value(QStringLiteral("unit")).toString();
        QCOMPARE(units, (QStringList{QStringLiteral("M-1"), QStringLiteral("M-2")}));
        QVERIFY2(endedAtTimeout(), run.all.constData());
        QProcess promtool;
        promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
        QFile m(metrics);
        QVERIFY(m.open(QIODevice::ReadOnly));
        const QByteArray text = m.readAll();
        promtool.write(text);
        promtool.closeWriteChannel();
        QVERIFY2(promtool.waitForFinished(30000), "promtool did not end");
        QVERIFY2(promtool.exitCode() == 0, promtool.readAll().constData());
        QVERIFY2(text.contains("morvex_station_units_total{slot=\"1\",port=\"" + QFile::encodeName(fixture.slotPath(0)) + "\",result=\"pass\"} 2"),
                 text.constData());
    }

private:
    struct QSummary {
        int units = -1;
        int passed = -1;
        int failed = -1;
    };
    static QSummary summaryOf(const StationRun &run)
    {
        const QList<QJsonObject> s = run.named(QStringLiteral("summary"));
        if (s.size() != 1)
            return {};
        return {s.first().value(QStringLiteral("units")).toInt(), s.first().value(QStringLiteral("passed")).toInt(),
                s.first().value(QStringLiteral("failed")).toInt()};
    }

    QTemporaryDir dir;
    QString mcu;
    QString fpga;
};

MORVEX_TEST(test_cli_station, TestCliStation)
#include "test_cli_station.moc"
