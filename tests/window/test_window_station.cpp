// The station window, offscreen, against simulated units on pseudo-terminals: ids typed
// into the scan field reach the slot that waits for one (a bare id only when exactly one
// waits), a unit that refuses a block gets a red FAIL tile with its cause, a healthy one a
// green PASS tile; the totals, the units table, the report and the history agree; a slot
// locked after a failure takes its Unlock button. Against morvex-devsim --units, the window
// keeps the command line's records (report, metrics, --on-unit) while its own thread never
// stalls. With MORVEX_RENDER_DIR set, the window is saved there as station.png.

#include "testmain.h"
#include "devsim.h"
#include "historystore.h"
#include "stationtile.h"
#include "stationwindow.h"
#include "windowtest.h"
#include "simfaults.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

const QColor green(0x2e, 0x9d, 0x3a);
const QColor red(0xc6, 0x28, 0x28);

QString tileText(StationTile *tile, const char *label)
{
    auto *l = tile ? tile->findChild<QLabel *>(QLatin1String(label)) : nullptr;
    return l ? l->text() : QStringLiteral("(no tile or no %1)").arg(QLatin1String(label));
}

QColor tileColour(StationTile *tile)
{
    return tile->palette().color(QPalette::Window);
}

// As a barcode scanner types: the characters, then Enter.
void typeScan(StationWindow &w, const QString &text)
{
    auto *field = w.findChild<QLineEdit *>(QStringLiteral("scanField"));
    QVERIFY(field);
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

}  // namespace

class WindowStationTest : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;
    QString image;
    std::vector<std::unique_ptr<devsim::Device>> units;

    // One simulated unit per entry, in place from the start; the options for a station on
    // their lines with the test's image, history and report.
    StationOptions fixture(const QList<QList<devsim::Fault>> &faults, const QString &name)
    {
        units.clear();
        StationOptions o;
        for (const QList<devsim::Fault> &unitFaults : faults) {
            units.push_back(std::make_unique<devsim::Device>());
            for (const devsim::Fault &f : unitFaults)
                units.back()->addFault(f);
            o.slotNames << units.back()->startSerial();
        }
        o.files << image;
        o.history = dir.filePath(name + QStringLiteral(".sqlite"));
        o.report = dir.filePath(name + QStringLiteral(".jsonl"));
        o.operatorName = QStringLiteral("tester");
        return o;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        qputenv("MORVEX_HISTORY", QFile::encodeName(dir.filePath("history.sqlite")));
        image = dir.filePath("FPGA_1_A.bin");
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QByteArray bytes(6 * 1024, '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char((i * 13 + 5) & 0xFF);
        QVERIFY(f.write(bytes) == bytes.size());
    }
    void cleanup() { units.clear(); }

    void scannedIdsReachTheirSlotsWithPassAndFailTiles();
    void lockedSlotIsUnlockedByItsButton();
    void refusedRelease();
    void recordsWhileTheWindowKeepsUp();
    void optionsRefused_data();
    void optionsRefused();
    void optionsTaken();
};

// Two units in place, both waiting for their ids: a bare id is refused naming both slots;
// "2 ID" gives slot 2 its unit (which refuses a block: a red FAIL tile with the cause);
// then only slot 1 waits and a bare id goes there (a green PASS tile). The totals, the
// units table, the report and the history tell the same.
void WindowStationTest::scannedIdsReachTheirSlotsWithPassAndFailTiles()
{
    BoxAnswerer boxes(nullptr, QStringLiteral("no message box from the station window"));
    StationOptions o = fixture({{}, {blockRefused(1)}}, QStringLiteral("scan"));
    o.lockAfter = 0;
    StationWindow w(o);
    w.show();
    QSignalSpy started(&w, &StationWindow::stationStarted);
    QSignalSpy verdicts(&w, &StationWindow::unitDone);
    QVERIFY2(started.wait(20000), "waited 20 s for the station to start");
    StationTile *one = w.tile(0);
    StationTile *two = w.tile(1);
    QVERIFY(one && two && !w.tile(2));
    QTRY_COMPARE_WITH_TIMEOUT(tileText(one, "stateLabel"), QString("scan the unit"), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(tileText(two, "stateLabel"), QString("scan the unit"), 10000);

    auto *notice = w.findChild<QLabel *>(QStringLiteral("noticeLabel"));
    typeScan(w, QStringLiteral("UNIT-A"));
    QTRY_VERIFY_WITH_TIMEOUT(notice->text().contains("1, 2 wait for an id"), 5000);
    QVERIFY(notice->text().startsWith("refused: \"UNIT-A\""));
    QCOMPARE(tileText(one, "stateLabel"), QString("scan the unit"));
    QCOMPARE(tileText(two, "stateLabel"), QString("scan the unit"));

    typeScan(w, QStringLiteral("2 UNIT-B"));
    QTRY_COMPARE_WITH_TIMEOUT(verdicts.size(), 1, 30000);
    const auto failed = verdicts.at(0).at(0).value<morvex::station::UnitVerdict>();
    QCOMPARE(failed.slot, 1);
    QCOMPARE(failed.unit, QString("UNIT-B"));
    QCOMPARE(failed.result, QString("fail"));
    const QString code = QLatin1String(failed.cause.code());
    QVERIFY(!code.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(tileText(two, "stateLabel"), "FAIL: " + code, 5000);
    QCOMPARE(tileText(two, "unitLabel"), QString("Unit UNIT-B"));
    QVERIFY2(tileText(two, "adviceLabel").contains(failed.cause.text()), qPrintable(tileText(two, "adviceLabel")));
    QVERIFY(tileText(two, "adviceLabel").contains("set it aside"));
    QCOMPARE(tileColour(two), red);
    QCOMPARE(tileText(one, "stateLabel"), QString("scan the unit"));

    typeScan(w, QStringLiteral("UNIT-A"));
    QTRY_COMPARE_WITH_TIMEOUT(verdicts.size(), 2, 30000);
    const auto passed = verdicts.at(1).at(0).value<morvex::station::UnitVerdict>();
    QCOMPARE(passed.slot, 0);
    QCOMPARE(passed.unit, QString("UNIT-A"));
    QCOMPARE(passed.result, QString("pass"));
    QTRY_COMPARE_WITH_TIMEOUT(tileText(one, "stateLabel"), QString("PASS"), 5000);
    QCOMPARE(tileText(one, "unitLabel"), QString("Unit UNIT-A"));
    QCOMPARE(tileColour(one), green);
    QVERIFY(units[0]->lastBlockSeen());
    QCOMPARE(tileColour(two), red);  // each tile keeps its own verdict

    QTRY_VERIFY_WITH_TIMEOUT(w.totals().units == 2, 5000);
    QCOMPARE(w.totals().passed, 1);
    QCOMPARE(w.totals().failed, 1);
    QCOMPARE(w.totals().firstPassYield(), 0.5);
    QVERIFY(w.findChild<QLabel *>(QStringLiteral("totalsLabel"))->text().startsWith("Units 2 · passed 1 · failed 1 · "));
    QVERIFY(w.findChild<QLabel *>(QStringLiteral("totalsLabel"))->text().endsWith("first-pass yield 50.0 %"));
    auto *table = w.findChild<QTableWidget *>(QStringLiteral("unitsTable"));
    QCOMPARE(table->rowCount(), 2);
    QCOMPARE(table->item(0, 2)->text(), QString("UNIT-A"));
    QCOMPARE(table->item(0, 3)->text(), QString("PASS"));
    QCOMPARE(table->item(1, 2)->text(), QString("UNIT-B"));
    QCOMPARE(table->item(1, 4)->text(), code);
    renderWindow(w, QStringLiteral("station.png"));

    // The report: one line per unit, as the command line writes it.
    QFile report(o.report);
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = report.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines.at(0).contains("\"unit\":\"UNIT-B\"") && lines.at(0).contains("\"result\":\"fail\""));
    QVERIFY(lines.at(1).contains("\"unit\":\"UNIT-A\"") && lines.at(1).contains("\"result\":\"pass\""));
    // The history: the unit's attempt under its id, written by the window.
    QString warning;
    auto store = morvex::HistoryStore::open(o.history, &warning, morvex::HistoryStore::Access::Read);
    QVERIFY2(store, qPrintable(warning));
    morvex::HistoryFilter filter;
    filter.unit = QStringLiteral("UNIT-A");
    const auto rows = store->rows(filter);
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().result, QString("success"));
    QCOMPARE(rows.first().front_end, QString("window"));

    QSignalSpy finished(&w, &StationWindow::stationFinished);
    w.stop();
    QVERIFY2(finished.wait(20000), "waited 20 s for the station to end after Stop");
    QVERIFY(boxes.answered.isEmpty());
}

// One slot whose unit refuses a block, locking after one failure: the tile says it is
// locked, in red, with the Unlock button; the button unlocks it and the slot asks for the
// unit to be removed (it is not loaded again).
void WindowStationTest::lockedSlotIsUnlockedByItsButton()
{
    BoxAnswerer boxes(nullptr, QStringLiteral("no message box from the station window"));
    StationOptions o = fixture({{blockRefused(0)}}, QStringLiteral("lock"));
    o.lockAfter = 1;
    StationWindow w(o);
    w.show();
    QSignalSpy started(&w, &StationWindow::stationStarted);
    QVERIFY2(started.wait(20000), "waited 20 s for the station to start");
    StationTile *tile = w.tile(0);
    QTRY_COMPARE_WITH_TIMEOUT(tileText(tile, "stateLabel"), QString("scan the unit"), 10000);
    auto *unlock = tile->findChild<QPushButton *>(QStringLiteral("unlockButton"));
    QVERIFY(unlock && unlock->isHidden());
    typeScan(w, QStringLiteral("UNIT-C"));
    QTRY_COMPARE_WITH_TIMEOUT(tileText(tile, "stateLabel"), QString("locked: check the fixture"), 30000);
    QVERIFY(unlock->isVisible());
    QCOMPARE(tileColour(tile), red);
    QVERIFY(tileText(tile, "adviceLabel").contains("the adapter of slot 1"));
    const int framesBefore = units[0]->frames().size();

    unlock->click();
    QTRY_COMPARE_WITH_TIMEOUT(tileText(tile, "stateLabel"), QString("remove the unit"), 5000);
    QVERIFY(unlock->isHidden());
    // The unit still in place is asked for its version only: no load begins again.
    QTest::qWait(1200);
    QCOMPARE(tileText(tile, "stateLabel"), QString("remove the unit"));
    for (const devsim::Frame &f : units[0]->frames().mid(framesBefore))
        QVERIFY2(!f.bytes.startsWith("\xFE\xEF"), "a block was sent after the unlock");
    QCOMPARE(w.totals().units, 1);
}

// A release that is no image: the form says why, and the window stays ready for another.
void WindowStationTest::refusedRelease()
{
    StationOptions o = fixture({{}}, QStringLiteral("refused"));
    o.files = QStringList{dir.filePath("NOTHING_HERE.bin")};
    StationWindow w(o);
    QSignalSpy refused(&w, &StationWindow::stationRefused);
    QVERIFY2(refused.wait(20000), "waited 20 s for the release to be refused");
    QVERIFY(!w.isRunning());
    QVERIFY(w.findChild<QLabel *>(QStringLiteral("formNote"))->text().startsWith("The station cannot start: "));
    QVERIFY(w.findChild<QPushButton *>(QStringLiteral("startButton"))->isEnabled());
}

// Two slots of morvex-devsim --units, two units each (the second of each line refuses a
// block), ids typed as each slot asks: the window's station writes a report line per
// verdict, a metrics file promtool accepts with the final counts, and gives --on-unit each
// verdict's JSON once. All the while a 10 ms timer on the window's thread measures its
// largest gap: a stall of 2 s is a call that waits (a file, a command, a device), not a
// slow machine.
void WindowStationTest::recordsWhileTheWindowKeepsUp()
{
    if (QStandardPaths::findExecutable(QStringLiteral("promtool")).isEmpty())
        QSKIP("promtool (Debian's prometheus) is not installed");
    BoxAnswerer boxes(nullptr, QStringLiteral("no message box from the station window"));
    QProcess sim;
    sim.start(QStringLiteral(MORVEX_DEVSIM_EXE),
              {QStringLiteral("--count"), QStringLiteral("2"), QStringLiteral("--units"),
               QStringLiteral("present=until-loaded,absent=3s,count=2,u2@block:status=2")});
    QVERIFY2(sim.waitForStarted(10000), "morvex-devsim did not start");
    QStringList ports;
    QByteArray out;
    const QRegularExpression serial(QStringLiteral("^serial (\\d): (/dev/pts/\\d+)$"), QRegularExpression::MultilineOption);
    QElapsedTimer waited;
    waited.start();
    while (ports.size() < 2) {
        QVERIFY2(waited.elapsed() < 20000, qPrintable("waited 20 s for the simulator's lines: " + out));
        sim.waitForReadyRead(200);
        out += sim.readAllStandardOutput();
        ports.clear();
        for (auto it = serial.globalMatch(QString::fromLatin1(out)); it.hasNext();)
            ports << it.next().captured(2);
    }

    StationOptions o;
    o.slotNames = ports;
    o.files << image;
    o.history = dir.filePath(QStringLiteral("records.sqlite"));
    o.report = dir.filePath(QStringLiteral("records.csv"));
    o.metrics = dir.filePath(QStringLiteral("records.prom"));
    const QString seen = dir.filePath(QStringLiteral("seen.jsonl"));
    o.onUnit = QStringLiteral("cat >> '%1'").arg(seen);
    o.onUnitTimeoutMs = 10000;
    o.operatorName = QStringLiteral("tester");
    o.stopAfter = 4;
    o.lockAfter = 0;

    qint64 largestGapMs = 0;
    QElapsedTimer sinceTick;
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        largestGapMs = std::max(largestGapMs, sinceTick.restart());
    });
    sinceTick.start();
    ticker.start();

    StationWindow w(o);
    w.show();
    QSignalSpy finished(&w, &StationWindow::stationFinished);
    QSignalSpy verdicts(&w, &StationWindow::unitDone);
    // Each slot's units in turn: an id as soon as the slot asks for one.
    int typed[2] = {0, 0};
    waited.restart();
    while (finished.isEmpty()) {
        QVERIFY2(waited.elapsed() < 120000, qPrintable(QStringLiteral("waited 120 s for 4 verdicts; %1 so far, slots: %2 / %3")
                                                           .arg(verdicts.size())
                                                           .arg(tileText(w.tile(0), "stateLabel"), tileText(w.tile(1), "stateLabel"))));
        for (int slot = 0; slot < 2; ++slot)
            if (tileText(w.tile(slot), "stateLabel") == QLatin1String("scan the unit") && typed[slot] < 2)
                typeScan(w, QStringLiteral("%1 R-%1-%2").arg(slot + 1).arg(++typed[slot]));
        QTest::qWait(50);
    }
    ticker.stop();
    QVERIFY2(largestGapMs < 2000,
             qPrintable(QStringLiteral("the window's thread stalled for %1 ms").arg(largestGapMs)));
    QCOMPARE(verdicts.size(), 4);
    QCOMPARE(w.totals().passed, 2);
    QCOMPARE(w.totals().failed, 2);

    // The report: a header and one line per verdict.
    QFile report(o.report);
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = report.readAll().trimmed().split('\n');
    QCOMPARE(lines.size(), 1 + 4);
    QVERIFY(lines.first().startsWith("time,host,slot,"));
    // --on-unit: each verdict's JSON once, in the order given.
    QFile given(seen);
    QVERIFY(given.open(QIODevice::ReadOnly));
    QStringList units;
    for (const QByteArray &line : given.readAll().trimmed().split('\n'))
        units << QJsonDocument::fromJson(line).object().value(QStringLiteral("unit")).toString();
    QStringList expected;
    for (const QVariantList &v : qAsConst(verdicts))
        expected << v.at(0).value<morvex::station::UnitVerdict>().unit;
    QCOMPARE(units, expected);
    QVERIFY(units.contains("R-1-2") && units.contains("R-2-1"));
    // The metrics: promtool's check, and each slot's one pass and one fail.
    QFile m(o.metrics);
    QVERIFY(m.open(QIODevice::ReadOnly));
    const QByteArray text = m.readAll();
    QProcess promtool;
    promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
    promtool.write(text);
    promtool.closeWriteChannel();
    QVERIFY2(promtool.waitForFinished(30000), "promtool did not end");
    QVERIFY2(promtool.exitCode() == 0, promtool.readAll().constData());
    for (int slot = 1; slot <= 2; ++slot)
        for (const char *result : {"pass", "fail"}) {
            const QByteArray line = "morvex_station_units_total{slot=\"" + QByteArray::number(slot) + "\",port=\""
                                    + ports.at(slot - 1).toUtf8() + "\",result=\"" + result + "\"} 1";
            QVERIFY2(text.contains(line), text.constData());
        }
    sim.terminate();
    QVERIFY(sim.waitForFinished(10000));
    QVERIFY(boxes.answered.isEmpty());
}

// The one reader of the station's options: the command line's refusals (their texts are
// what morvex-cli station prints), and the window's, which takes neither --ids nor --json
// and leaves the slots and the release to its form.
void WindowStationTest::optionsRefused_data()
{
    using For = morvex::station::OptionsFor;
    QTest::addColumn<int>("who");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");
    const int cli = int(For::CommandLine);
    const int window = int(For::Window);
    QTest::newRow("no release") << cli << QStringList{"--slot", "a"} << "give the release: a bundle or the images";
    QTest::newRow("no slot") << cli << QStringList{"x.bin"} << "give the slots: --slot PORT|ADDRESS, once for each";
    QTest::newRow("scan without ids") << cli << QStringList{"x.bin", "--slot", "a", "--start-on", "scan"}
                                      << "--start-on scan needs the ids: --ids FILE|-";
    QTest::newRow("slot twice") << window << QStringList{"--slot", "a", "--slot", "b", "--slot", "a"}
                                << "the slot a is given twice";
    QTest::newRow("start-on") << window << QStringList{"--start-on", "soon"} << "--start-on takes answer or scan";
    QTest::newRow("lock-after") << cli << QStringList{"x.bin", "--slot", "a", "--lock-after", "-1"}
                                << "--lock-after takes a number from 0";
    QTest::newRow("stop-after") << window << QStringList{"--stop-after", "0"} << "--stop-after takes a number from 1";
    QTest::newRow("on-unit-timeout") << window << QStringList{"--on-unit-timeout", "x"}
                                     << "--on-unit-timeout takes a number from 1";
    QTest::newRow("no value") << cli << QStringList{"x.bin", "--slot", "a", "--metrics"} << "--metrics needs a value";
    QTest::newRow("unknown") << cli << QStringList{"x.bin", "--slot", "a", "--bogus", "1"} << "unknown option --bogus";
    QTest::newRow("window: ids") << window << QStringList{"--ids", "-"} << "unknown option --ids";
    QTest::newRow("window: json") << window << QStringList{"--json"} << "unknown option --json";
}

void WindowStationTest::optionsRefused()
{
    QFETCH(int, who);
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    StationOptions o;
    QString why;
    QVERIFY(!morvex::station::readStationOptions(args, morvex::station::OptionsFor(who), &o, &why));
    QCOMPARE(why, error);
}

void WindowStationTest::optionsTaken()
{
    StationOptions o;
    QString why;
    QVERIFY2(morvex::station::readStationOptions({}, morvex::station::OptionsFor::Window, &o, &why), qPrintable(why));
    QVERIFY(morvex::station::readStationOptions(
                {"--slot", "/dev/ttyUSB0", "--slot", "127.0.0.5", "FPGA_1_A.bin", "--metrics", "m.prom", "--on-unit",
                 "lp -d label", "--on-unit-timeout", "5", "--report", "r.csv", "--operator", "ann", "--history",
                 "h.sqlite", "--baud", "57600", "--start-on", "scan", "--stop-after", "9", "--lock-after", "0",
                 "--allow-repeat"},
                morvex::station::OptionsFor::Window, &o, &why));
    QCOMPARE(o.files, QStringList{"FPGA_1_A.bin"});
    QCOMPARE(o.metrics, QString("m.prom"));
    QCOMPARE(o.onUnit, QString("lp -d label"));
    QCOMPARE(o.onUnitTimeoutMs, 5000);
    QCOMPARE(o.report, QString("r.csv"));
    QCOMPARE(o.operatorName, QString("ann"));
    QVERIFY(o.startOnScan && o.allowRepeat);
    QCOMPARE(o.stopAfter, 9);
    QCOMPARE(o.lockAfter, 0);
    const morvex::station::StationPlan plan = morvex::station::planFromOptions(o);
    QCOMPARE(plan.slotList.size(), 2);
    QCOMPARE(int(plan.slotList.at(0).link), int(morvex::LinkKind::Serial));
    QCOMPARE(plan.slotList.at(0).baudRate, 57600);
    QCOMPARE(int(plan.slotList.at(1).link), int(morvex::LinkKind::Network));
    QCOMPARE(plan.historyPath, QString("h.sqlite"));
    QVERIFY(plan.startOnScan && plan.allowRepeat && !plan.idsGiven);
}

MORVEX_WIDGETS_TEST(test_window_station, WindowStationTest)
#include "test_window_station.moc"
