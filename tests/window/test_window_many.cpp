// The window for many devices, offscreen, against simulated devices on pseudo-terminals:
// one healthy, one that refuses a block, one slow (paced at 19200 baud). Rows reach
// success, failure with its cause, and interrupted after Stop for their row; Stop all
// ends the rest; the summary and the saved report match the run; the window's thread
// never stalls (a timer on it measures the largest gap). Also: ports coming and going
// with their tooltips, versions asked off the window's thread, the checks before Start
// (files and a bundle), the history of the selected device, closing during a run.
// With MORVEX_RENDER_DIR set, the window is saved there as many-devices.png during a run.

#include "testmain.h"
#include "bundle.h"
#include "devsim.h"
#include "devicedelegate.h"
#include "devicemodel.h"
#include "imagemodel.h"
#include "manydevices.h"
#include "timetable.h"
#include "windowtest.h"
#include "simfaults.h"

#include <array>

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTableWidget>
#include <QtTest>

#include <memory>
#include <vector>


// The window's thread never waits: no gap of its timer as long as one version request's
// reply wait (versionReplyMs, 300 ms), not counting the time the thread stood ready to run
// while other programs had the processors (GapWatch). A request made on the window's
// thread to a silent device waits at least that long. On a quiet machine the gap is a few
// milliseconds (the test prints it); on a loaded one, a lock held by a worker that waits
// for a processor shows in it too (109 ms seen beside two busy loops and four tests).
// The sanitizer build runs every call several times slower (795 ms seen there), and there
// the bound only catches a hang.
#ifdef __SANITIZE_ADDRESS__
constexpr qint64 gapBoundMs = 3000;
#else
constexpr qint64 gapBoundMs = morvex::times::versionReplyMs;
#endif
namespace {

class TestMany : public ManyDevices
{
public:
    QStringList ports;
    using ManyDevices::runQueue;
    using ManyDevices::setByIdFolder;

protected:
    QStringList availablePorts() const override { return ports; }
};

template <typename T>
T *child(QWidget &w, const char *name)
{
    return w.findChild<T *>(QString::fromLatin1(name));
}

QTableView *table(QWidget &w)
{
    return child<QTableView>(w, "devicesTable");
}

QModelIndex at(QWidget &w, int row, int column)
{
    return table(w)->model()->index(row, column);
}

QString cell(QWidget &w, int row, int column)
{
    const QModelIndex index = at(w, row, column);
    return index.isValid() ? index.data().toString() : QStringLiteral("<none>");
}

QString tipOf(QWidget &w, int row, int column)
{
    return at(w, row, column).data(Qt::ToolTipRole).toString();
}

void tick(QWidget &w, int row, bool ticked)
{
    QVERIFY(table(w)->model()->setData(at(w, row, DeviceModel::DeviceColumn), ticked ? Qt::Checked : Qt::Unchecked,
                                       Qt::CheckStateRole));
}

void select(QWidget &w, int row)
{
    table(w)->setCurrentIndex(at(w, row, DeviceModel::DeviceColumn));
}

QPushButton *stopButton(QWidget &w, int row)
{
    return qobject_cast<QPushButton *>(table(w)->indexWidget(at(w, row, DeviceModel::StopColumn)));
}

// The row's progress bar, on its scale (image size + 2048).
qint64 progress(QWidget &w, int row)
{
    return at(w, row, DeviceModel::ProgressColumn).data(DeviceModel::ProgressValueRole).toLongLong();
}

QString imageCell(QWidget &w, int row, int column)
{
    const QModelIndex index = child<QTableView>(w, "imagesTable")->model()->index(row, column);
    return index.isValid() ? index.data().toString() : QStringLiteral("<none>");
}

int imageRows(QWidget &w)
{
    return child<QTableView>(w, "imagesTable")->model()->rowCount();
}

// The largest gap between the ticks of a 5 ms timer on the window's thread, less the time
// the thread waited for a processor in that gap (the kernel's per-thread run-queue time,
// /proc/thread-self/schedstat): what is left is the thread's own work and its own waits,
// whatever else the machine runs. Where the kernel keeps no such figure, the whole gap.
class GapWatch : public QObject
{
public:
    GapWatch()
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            const qint64 queued = runQueueMs();
            if (clock.isValid()) {
                const qint64 wall = clock.restart();
                largestWall = qMax(largestWall, wall);
                largest = qMax(largest, wall - (queued - queuedBefore));
            } else {
                clock.start();
            }
            queuedBefore = queued;
        });
        timer.start(5);
        clock.start();
        queuedBefore = runQueueMs();
    }
    ~GapWatch() override
    {
        qInfo("largest gap on the window's thread: %lld ms of its own, %lld ms by the clock", largest,
              largestWall);
    }
    qint64 largest = 0;
    qint64 largestWall = 0;
    // The test's own work on the window's thread (a picture saved) is not the window's.
    void skipGap() { clock.invalidate(); }

private:
    // Milliseconds this thread has waited on a run queue since it started (0 where unknown).
    static qint64 runQueueMs()
    {
        QFile stat(QStringLiteral("/proc/thread-self/schedstat"));
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> fields = stat.readAll().simplified().split(' ');
        return fields.size() >= 2 ? fields.at(1).toLongLong() / 1000000 : 0;
    }

    QTimer timer;
    QElapsedTimer clock;
    qint64 queuedBefore = 0;
};

QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return bytes;
}

}  // namespace

class WindowManyTest : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;
    QString imageA, imageB;
    QByteArray contentA, contentB;

    QString write(const QString &name, const QByteArray &content)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            return QString();
        return path;
    }

    // Simulated devices paced at the given rates (0: unpaced), listed by the window, each
    // with its version read.
    struct Rig {
        std::vector<std::unique_ptr<devsim::Device>> devices;
        QStringList paths;
    };
    void makeRig(Rig &rig, TestMany &w, const QList<int> &pacedBauds)
    {
        for (int i = 0; i < pacedBauds.size(); ++i) {
            devsim::Config config;
            config.baudRate = pacedBauds.at(i);
            rig.devices.push_back(std::make_unique<devsim::Device>(config));
            rig.paths << rig.devices.back()->startSerial();
            QVERIFY(!rig.paths.last().isEmpty());
        }
        w.ports = rig.paths;
        QTRY_COMPARE_WITH_TIMEOUT(table(w)->model()->rowCount(), pacedBauds.size(), 5000);
        for (int i = 0; i < pacedBauds.size(); ++i)
            tick(w, w.rowOf(rig.paths.at(i)), true);
        for (int i = 0; i < pacedBauds.size(); ++i)
            QTRY_COMPARE_WITH_TIMEOUT(cell(w, w.rowOf(rig.paths.at(i)), DeviceModel::VersionColumn),
                                      QString("V1.02.03"), 10000);
    }
    // Three devices: a healthy one, one whose block 1 is refused, a slow one (19200 baud) to be
    // stopped through its row's button; their rows, in that order.
    std::array<int, 3> healthyFailingSlow(Rig &rig, TestMany &w)
    {
        makeRig(rig, w, {0, 0, 19200});
        rig.devices[1]->addFault(blockRefused(1));
        return {w.rowOf(rig.paths[0]), w.rowOf(rig.paths[1]), w.rowOf(rig.paths[2])};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // A history of this run's own: pseudo-terminal names come back in later runs, and a
        // history kept from them would list their attempts under this run's devices.
        useOwnHistoryAndKeys(dir);
        contentA = pattern(8 * 1024, 1);
        contentB = pattern(3 * 1024 + 100, 2);
        imageA = write("FPGA_1_A.bin", contentA);
        imageB = write("FPGA_1_B.bin", contentB);
        QVERIFY(!imageA.isEmpty() && !imageB.isEmpty());
    }
    // The protocol's waits three times over: a simulated device's thread kept off the
    // processor by a loaded machine missed the version request's 300 ms, and a row read
    // "no answer" where the test expects the version. Nothing here asserts a wait's length.
    void init() { morvex::times::setTimeScaleForTests(3.0); }

    void rowsReachSuccessFailureAndInterrupted();
    void stopAllEndsTheRest();
    void onlyWhenChanged();
    void closingDuringARunStopsEveryDevice();
    void portsComeAndGoWithTheirVersions();
    void checksBeforeStart();
    void bundleInLoadingOrder();
    void typedDevicesAddedOrRefused();
    void countsAndRunFailedAgain();
    void networkModuleNotice();
    void longTextsCutAtAWord();
};

// One healthy device, one whose block 1 is refused, one slow one stopped through its row's
// button: success, failure with its fixed text and cause, interrupted; every second image
// is skipped after a failure or a stop. The summary, the details, the history pane and both
// report forms agree, and the window's thread never stalls.
void WindowManyTest::rowsReachSuccessFailureAndInterrupted()
{
    TestMany w;
    w.show();
    Rig rig;
    const auto [healthy, failing, slow] = healthyFailingSlow(rig, w);
    w.addImages({imageA, imageB});
    auto *start = child<QPushButton>(w, "startButton");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 5000);
    QCOMPARE(child<QLabel>(w, "checksLabel")->text(), QString("Ready: 2 image(s) for 3 device(s)."));

    GapWatch gaps;
    QSignalSpy finished(&w, &ManyDevices::runFinished);
    start->click();
    QVERIFY(w.isRunning());
    QVERIFY(!start->isEnabled());
    // The slow device has sent some blocks: its row shows where it stands, then is stopped.
    QTRY_VERIFY_WITH_TIMEOUT(progress(w, slow) > 2048 + 1024, 10000);
    QCOMPARE(cell(w, slow, DeviceModel::ImageColumn), QString("FPGA_1_A.bin (1/2)"));
    QVERIFY(!cell(w, slow, DeviceModel::SpeedColumn).isEmpty());
    QVERIFY(!cell(w, slow, DeviceModel::TimeLeftColumn).isEmpty());
    QCOMPARE(cell(w, slow, DeviceModel::StateColumn), QString("sending the image"));
    select(w, failing);
    renderWindow(w, QStringLiteral("many-devices.png"));
    gaps.skipGap();
    QVERIFY(stopButton(w, slow)->isEnabled());
    stopButton(w, slow)->click();
    QVERIFY(finished.wait(30000));
    qInfo("largest gap on the window's thread: %lld ms", gaps.largest);
    QVERIFY2(gaps.largest < gapBoundMs, qPrintable(QString("largest gap %1 ms").arg(gaps.largest)));

    QCOMPARE(cell(w, healthy, DeviceModel::StateColumn), QString("success"));
    QCOMPARE(cell(w, healthy, DeviceModel::ResultColumn), QString("success: 2 image(s) loaded"));
    QCOMPARE(cell(w, healthy, DeviceModel::ImageColumn), QString("FPGA_1_B.bin (2/2)"));
    QVERIFY(rig.devices[0]->imageMatches(contentB));

    QCOMPARE(cell(w, failing, DeviceModel::StateColumn), QString("failure"));
    const QString failure = cell(w, failing, DeviceModel::ResultColumn);
    QCOMPARE(failure, QString("send timeout: the device refused block 2 of 8"));
    const QString tip = tipOf(w, failing, DeviceModel::ResultColumn);
    QVERIFY2(tip.contains("the device refused block 2 of 8") && tip.contains("FPGA_1_A.bin (1/2)"), qPrintable(tip));
    QVERIFY(!stopButton(w, failing)->isEnabled());

    QCOMPARE(cell(w, slow, DeviceModel::StateColumn), QString("interrupted"));
    QCOMPARE(cell(w, slow, DeviceModel::ResultColumn), QString("interrupted: the device may need the image loaded again"));
    QVERIFY(!rig.devices[2]->lastBlockSeen());

    QCOMPARE(child<QLabel>(w, "summaryLabel")->text(), QString("Loaded 2, failed 1, skipped 2, interrupted 1"));
    const morvex::QueueSummary s = w.lastSummary();
    QCOMPARE(s.of(morvex::ImageResult::Success), 2);
    QCOMPARE(s.of(morvex::ImageResult::Failure), 1);
    QCOMPARE(s.of(morvex::ImageResult::Skipped), 2);
    QCOMPARE(s.of(morvex::ImageResult::Interrupted), 1);
    QVERIFY(start->isEnabled());
    QVERIFY(child<QPushButton>(w, "saveButton")->isEnabled());

    // The failing row's details: each image's end, with the whole cause.
    select(w, failing);
    const QString details = child<QPlainTextEdit>(w, "detailsPane")->toPlainText();
    QVERIFY2(details.contains("FPGA_1_A.bin (1/2): send timeout: the device refused block 2 of 8"), qPrintable(details));
    QVERIFY2(details.contains("FPGA_1_B.bin (2/2): skipped (after_failure)"), qPrintable(details));

    // The healthy device's history, newest first.
    select(w, healthy);
    auto *history = child<QTableWidget>(w, "historyTable");
    QTRY_VERIFY_WITH_TIMEOUT(history->rowCount() >= 2, 5000);
    QCOMPARE(history->item(0, 2)->text(), QString("FPGA_1_B.bin"));
    QCOMPARE(history->item(1, 2)->text(), QString("FPGA_1_A.bin"));
    QCOMPARE(history->item(0, 3)->text(), QString("success"));
    // Times in local time, the zone named.
    QVERIFY(history->horizontalHeaderItem(0)->text().startsWith("Started (local time, "));
    QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\S+$").match(history->item(0, 0)->text()).hasMatch(),
             qPrintable(history->item(0, 0)->text()));

    // The report as JSON lines: the start, every event, the summary last.
    const QString jsonl = dir.filePath("report.jsonl");
    QVERIFY(w.saveReport(jsonl));
    QFile json(jsonl);
    QVERIFY(json.open(QIODevice::ReadOnly));
    QList<QJsonObject> lines;
    for (const QByteArray &line : json.readAll().split('\n'))
        if (!line.isEmpty())
            lines << QJsonDocument::fromJson(line).object();
    QCOMPARE(lines.first().value("event").toString(), QString("start"));
    QCOMPARE(lines.first().value("devices").toArray().size(), 3);
    QCOMPARE(lines.last().value("event").toString(), QString("summary"));
    QCOMPARE(lines.last().value("success").toInt(), 2);
    QCOMPARE(lines.last().value("failure").toInt(), 1);
    QCOMPARE(lines.last().value("skipped").toInt(), 2);
    QCOMPARE(lines.last().value("interrupted").toInt(), 1);
    QStringList dones;
    for (const QJsonObject &o : lines)
        if (o.value("event").toString() == "done")
            dones << QStringLiteral("%1 %2 %3").arg(rig.paths.indexOf(o.value("device").toString()))
                         .arg(QFileInfo(o.value("file").toString()).fileName(), o.value("result").toString());
    dones.sort();
    QCOMPARE(dones, QStringList({"0 FPGA_1_A.bin success", "0 FPGA_1_B.bin success", "1 FPGA_1_A.bin failure",
                                 "1 FPGA_1_B.bin skipped", "2 FPGA_1_A.bin interrupted", "2 FPGA_1_B.bin skipped"}));
    // Each device's one result, as the engine gave it and the rows show it.
    QStringList deviceDones;
    for (const QJsonObject &o : lines)
        if (o.value("event").toString() == "device_done")
            deviceDones << QStringLiteral("%1 %2").arg(rig.paths.indexOf(o.value("device").toString()))
                               .arg(o.value("result").toString());
    deviceDones.sort();
    QCOMPARE(deviceDones, QStringList({"0 success", "1 failure", "2 interrupted"}));

    // And as CSV: a header and one line per device and image.
    const QString csvPath = dir.filePath("report.csv");
    QVERIFY(w.saveReport(csvPath));
    QFile csv(csvPath);
    QVERIFY(csv.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = csv.readAll().split('\n');
    QCOMPARE(rows.size(), 8);  // header, six lines, the empty rest after the last line break
    QVERIFY(rows.first().startsWith("device,link,index,count,file,part,result,reason,code,cause,"));
    const QByteArray failureLine = QStringLiteral("%1,serial,1,2,%2,FPGA,failure,,%3,").arg(rig.paths[1], imageA, QStringLiteral("refused")).toUtf8();
    int found = 0;
    for (const QByteArray &r : rows)
        found += r.startsWith(failureLine) ? 1 : 0;
    QVERIFY2(found == 1, rows.join('\n').constData());
    // Every line carries its device's one result.
    QVERIFY2(rows.first().endsWith(",device_result\r"), rows.first().constData());
    const QList<QByteArray> deviceResults{"success", "failure", "interrupted"};
    for (int i = 1; i + 1 < rows.size(); ++i) {
        const int device = rig.paths.indexOf(QString::fromUtf8(rows.at(i).left(rows.at(i).indexOf(','))));
        QVERIFY2(device >= 0 && rows.at(i).endsWith("," + deviceResults.at(device) + "\r"), rows.at(i).constData());
    }
}

// Two at a time: the third waits in its queue; Stop all interrupts the two running ones
// and the third never begins.
void WindowManyTest::stopAllEndsTheRest()
{
    TestMany w;
    w.show();
    Rig rig;
    makeRig(rig, w, {19200, 19200, 19200});
    w.addImages({imageA});
    child<QSpinBox>(w, "jobsBox")->setValue(2);
    auto *start = child<QPushButton>(w, "startButton");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 5000);
    for (auto &d : rig.devices)
        d->clearFrames();
    GapWatch gaps;
    QSignalSpy finished(&w, &ManyDevices::runFinished);
    start->click();
    const int first = w.rowOf(rig.paths[0]), second = w.rowOf(rig.paths[1]), third = w.rowOf(rig.paths[2]);
    QTRY_VERIFY_WITH_TIMEOUT(progress(w, first) > 2048 && progress(w, second) > 2048, 10000);
    QCOMPARE(cell(w, third, DeviceModel::StateColumn), QString("queued"));
    QCOMPARE(rig.devices[2]->frames().size(), 0);
    child<QPushButton>(w, "stopAllButton")->click();
    QVERIFY(finished.wait(10000));
    qInfo("largest gap on the window's thread: %lld ms", gaps.largest);
    QVERIFY2(gaps.largest < gapBoundMs, qPrintable(QString("largest gap %1 ms").arg(gaps.largest)));

    for (const int r : {first, second}) {
        QCOMPARE(cell(w, r, DeviceModel::StateColumn), QString("interrupted"));
        QCOMPARE(cell(w, r, DeviceModel::ResultColumn), QString("interrupted: the device may need the image loaded again"));
    }
    // Its images were skipped, none begun: the device's result is skipped, and why is said.
    QCOMPARE(cell(w, third, DeviceModel::StateColumn), QString("skipped"));
    QCOMPARE(cell(w, third, DeviceModel::ResultColumn), QString("interrupted before it began: nothing was sent"));
    QCOMPARE(rig.devices[2]->frames().size(), 0);
    QCOMPARE(child<QLabel>(w, "summaryLabel")->text(), QString("Loaded 0, failed 0, skipped 1, interrupted 2"));
}

// "Only when changed" without a unit id: the part reports no version, and the history alone
// cannot say which unit is on the port, so the image is loaded each time.
void WindowManyTest::onlyWhenChanged()
{
    TestMany w;
    w.show();
    Rig rig;
    makeRig(rig, w, {0});
    w.addImages({imageA});
    auto *start = child<QPushButton>(w, "startButton");
    QSignalSpy finished(&w, &ManyDevices::runFinished);
    for (const bool onlyChanged : {false, true, false}) {
        child<QCheckBox>(w, "onlyChanged")->setChecked(onlyChanged);
        QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 5000);
        rig.devices[0]->clearFrames();
        start->click();
        QVERIFY(finished.wait(20000));
        if (onlyChanged) {
            // The window names no unit: the history cannot tell which unit is on the port now,
            // so an image of a part that reports no version is loaded again, never skipped.
            QVERIFY(rig.devices[0]->imageMatches(contentA));
            QCOMPARE(cell(w, 0, DeviceModel::ResultColumn), QString("success: 1 image(s) loaded"));
            QCOMPARE(child<QLabel>(w, "summaryLabel")->text(), QString("Loaded 1, failed 0, skipped 0, interrupted 0"));
        } else {
            QVERIFY(rig.devices[0]->imageMatches(contentA));
            QCOMPARE(cell(w, 0, DeviceModel::ResultColumn), QString("success: 1 image(s) loaded"));
            QCOMPARE(child<QLabel>(w, "summaryLabel")->text(), QString("Loaded 1, failed 0, skipped 0, interrupted 0"));
        }
    }
}

// Closing during a run: the window stays while every device stops, then says which were
// interrupted (one box for all of them) and closes.
void WindowManyTest::closingDuringARunStopsEveryDevice()
{
    TestMany w;
    w.show();
    Rig rig;
    makeRig(rig, w, {0, 19200});
    w.addImages({imageB});
    auto *start = child<QPushButton>(w, "startButton");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 5000);
    BoxAnswerer boxes;
    GapWatch gaps;
    start->click();
    const int slow = w.rowOf(rig.paths[1]);
    QTRY_VERIFY_WITH_TIMEOUT(progress(w, slow) > 2048, 10000);
    QVERIFY(!w.close());
    QVERIFY(w.isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(!w.isVisible(), 10000);
    qInfo("largest gap on the window's thread: %lld ms", gaps.largest);
    QVERIFY2(gaps.largest < gapBoundMs, qPrintable(QString("largest gap %1 ms").arg(gaps.largest)));
    QCOMPARE(boxes.answered.size(), 1);
    QCOMPARE(boxes.answered.first().text,
             QString("Every device was stopped. Interrupted, and may need their images loaded again:\n") + rig.paths[1]);
    QVERIFY(!w.isRunning());
}

// Ports come and go with their tooltips; they are listed unticked and nothing is written to
// one until it is ticked; versions are asked on threads of their own: a device that does not
// answer holds up neither the window nor the others.
void WindowManyTest::portsComeAndGoWithTheirVersions()
{
    QTemporaryDir byId;
    TestMany w;
    w.setByIdFolder(byId.path());
    w.show();
    devsim::Device answering, silent;
    devsim::Fault quiet;
    quiet.target = devsim::Target::Version;
    quiet.kind = devsim::FaultKind::Silence;
    silent.addFault(quiet);
    const QString a = answering.startSerial(), b = silent.startSerial();
    QVERIFY(!a.isEmpty() && !b.isEmpty());
    GapWatch gaps;
    w.ports = QStringList({a, b});
    QTRY_COMPARE_WITH_TIMEOUT(table(w)->model()->rowCount(), 2, 5000);
    // Listed unticked, and asked nothing: a port gets a byte only once the user ticks it.
    for (const QString &port : {a, b})
        QCOMPARE(at(w, w.rowOf(port), DeviceModel::DeviceColumn).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    tick(w, w.rowOf(a), true);
    QTRY_COMPARE_WITH_TIMEOUT(cell(w, w.rowOf(a), DeviceModel::VersionColumn), QString("V1.02.03"), 5000);
    child<QPushButton>(w, "versionsButton")->click();
    QTRY_COMPARE_WITH_TIMEOUT(answering.frames().size(), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(cell(w, w.rowOf(a), DeviceModel::VersionColumn), QString("V1.02.03"), 5000);
    QCOMPARE(silent.frames().size(), 0);
    QCOMPARE(cell(w, w.rowOf(b), DeviceModel::VersionColumn), QString());
    tick(w, w.rowOf(b), true);
    QCOMPARE(cell(w, w.rowOf(b), DeviceModel::VersionColumn), QString("asking..."));
    QTRY_COMPARE_WITH_TIMEOUT(cell(w, w.rowOf(a), DeviceModel::VersionColumn), QString("V1.02.03"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(cell(w, w.rowOf(b), DeviceModel::VersionColumn), QString("no answer"), 10000);
    qInfo("largest gap on the window's thread: %lld ms", gaps.largest);
    QVERIFY2(gaps.largest < gapBoundMs, qPrintable(QString("largest gap %1 ms").arg(gaps.largest)));
    // Start waits for no version that has come back.
    QVERIFY(!child<QLabel>(w, "checksLabel")->text().contains("Waiting for the versions"));

    QCOMPARE(tipOf(w, w.rowOf(a), DeviceModel::DeviceColumn), QString("Description: unknown\nManufacturer: unknown\nNo /dev/serial/by-id name"));
    const QString link = byId.path() + "/usb-Morvex_Test_Adapter_0002-if00-port0";
    QVERIFY(QFile::link(a, link));
    QTRY_COMPARE_WITH_TIMEOUT(tipOf(w, w.rowOf(a), DeviceModel::DeviceColumn),
                              QString("Description: unknown\nManufacturer: unknown\n" + link), 5000);

    w.ports = QStringList({b});
    QTRY_COMPARE_WITH_TIMEOUT(table(w)->model()->rowCount(), 1, 5000);
    QCOMPARE(w.rowOf(a), -1);
    QCOMPARE(cell(w, 0, DeviceModel::DeviceColumn), b);
    w.ports = QStringList({b, a});
    QTRY_COMPARE_WITH_TIMEOUT(w.rowOf(a), 1, 5000);
}

// Each image's check is shown with its reason, and Start waits until every one passes.
void WindowManyTest::checksBeforeStart()
{
    TestMany w;
    w.show();
    devsim::Device device;
    const QString port = device.startSerial();
    w.ports = QStringList({port});
    auto *start = child<QPushButton>(w, "startButton");
    auto *checks = child<QLabel>(w, "checksLabel");
    QTRY_COMPARE_WITH_TIMEOUT(table(w)->model()->rowCount(), 1, 5000);
    QCOMPARE(checks->text(), QString("Tick at least one device."));
    tick(w, 0, true);
    QTRY_COMPARE_WITH_TIMEOUT(checks->text(), QString("Choose the images: files, or one release bundle."), 5000);
    QVERIFY(!start->isEnabled());

    const QString empty = write("EDID_empty.bin", QByteArray());
    const QString edid = write("EDID_1.bin", pattern(256, 3));
    const QString nameless = write("firmware.bin", pattern(100, 4));
    const QString large = write("EDID_large.bin", pattern(300000, 5));
    w.addImages({edid, empty, nameless, large, dir.filePath("FPGA_1_gone.bin")});
    QCOMPARE(imageRows(w), 5);
    QCOMPARE(imageCell(w, 0, ImageModel::CheckColumn), QString("ok"));
    QCOMPARE(imageCell(w, 0, ImageModel::PartColumn), QString("EDID (serial)"));
    QCOMPARE(imageCell(w, 1, ImageModel::CheckColumn), QString("empty"));
    QVERIFY2(imageCell(w, 2, ImageModel::CheckColumn).startsWith("names no part that can be loaded over the serial link (MCU_MAIN_"),
             qPrintable(imageCell(w, 2, ImageModel::CheckColumn)));
    QVERIFY2(imageCell(w, 3, ImageModel::CheckColumn).startsWith("300000 bytes: over the EDID's limit of "),
             qPrintable(imageCell(w, 3, ImageModel::CheckColumn)));
    QCOMPARE(imageCell(w, 4, ImageModel::CheckColumn), QString("no such file"));
    QCOMPARE(checks->text(), QString("EDID_empty.bin: empty"));
    QVERIFY(!start->isEnabled());

    // A network device ticked: EDID has no network procedure.
    child<QPushButton>(w, "clearImagesButton")->click();
    w.addImages({edid});
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 5000);
    QVERIFY(w.addDevice("127.0.0.10"));
    QVERIFY(!w.addDevice("127.0.0.10"));
    QVERIFY(!w.addDevice("127.0.0"));
    QVERIFY(!start->isEnabled());
    QVERIFY2(checks->text().startsWith("EDID_1.bin: names no part that can be loaded over the network link"), qPrintable(checks->text()));
    tick(w, w.rowOf("127.0.0.10"), false);
    QVERIFY(start->isEnabled());
    tick(w, w.rowOf(port), false);
    QCOMPARE(checks->text(), QString("Tick at least one device."));
    QVERIFY(!start->isEnabled());
}

// A release bundle: its images in the manifest's order, its release and signature shown;
// a damaged one is refused with its reason and Start stays off.
void WindowManyTest::bundleInLoadingOrder()
{
    TestMany w;
    w.show();
    devsim::Device device;
    w.ports = QStringList({device.startSerial()});
    QTRY_COMPARE_WITH_TIMEOUT(table(w)->model()->rowCount(), 1, 5000);
    tick(w, 0, true);
    auto *start = child<QPushButton>(w, "startButton");
    const QString path = dir.filePath("release.mvx");
    morvex::bundle::Error error;
    QVERIFY2(morvex::bundle::createBundle(path, "2.3.0", "", "", "", {imageB, imageA}, &error), qPrintable(error.text));

    w.openBundle(path);
    QTRY_COMPARE_WITH_TIMEOUT(imageRows(w), 2, 10000);
    QCOMPARE(imageCell(w, 0, ImageModel::NameColumn), QString("FPGA_1_B.bin"));
    QCOMPARE(imageCell(w, 1, ImageModel::NameColumn), QString("FPGA_1_A.bin"));
    QVERIFY2(child<QLabel>(w, "bundleLabel")->text().startsWith("Release 2.3.0 from release.mvx; signature: unsigned"),
             qPrintable(child<QLabel>(w, "bundleLabel")->text()));
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 10000);

    // A release that needs another main microcontroller: the device is asked, refused, and
    // sent no image.
    const QString needs = dir.filePath("needs-2.mvx");
    QVERIFY2(morvex::bundle::createBundle(needs, "2.4.0", "", ">=2.0.0", "", {imageB}, &error), qPrintable(error.text));
    w.openBundle(needs);
    QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>(w, "bundleLabel")->text().startsWith("Release 2.4.0"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 10000);
    QSignalSpy finished(&w, &ManyDevices::runFinished);
    start->click();
    QVERIFY2(finished.wait(30000), "the run did not end");
    QCOMPARE(cell(w, 0, DeviceModel::StateColumn), QString("failure"));
    QVERIFY2(cell(w, 0, DeviceModel::ResultColumn).contains("the release requires >=2.0.0"),
             qPrintable(cell(w, 0, DeviceModel::ResultColumn)));
    QVERIFY(!device.imageMatches(contentB));

    QFile damaged(dir.filePath("damaged.mvx"));
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    damaged.write("not a bundle at all");
    damaged.close();
    w.openBundle(damaged.fileName());
    QVERIFY(!start->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>(w, "bundleLabel")->text().startsWith("The bundle damaged.mvx is refused: "), 10000);
    QCOMPARE(imageRows(w), 0);
    QVERIFY(!start->isEnabled());
    QCOMPARE(child<QLabel>(w, "checksLabel")->text(), child<QLabel>(w, "bundleLabel")->text());
}

// The device field takes a serial port's path or an address; what it refuses, it says why.
void WindowManyTest::typedDevicesAddedOrRefused()
{
    TestMany w;
    w.show();
    devsim::Device device;
    const QString port = device.startSerial();
    QVERIFY(!port.isEmpty());
    const QString regular = write("not-a-port", "x");
    auto *edit = child<QLineEdit>(w, "deviceEdit");
    auto *note = child<QLabel>(w, "deviceNote");
    auto *add = child<QPushButton>(w, "addButton");

    edit->setText(port);
    add->click();
    const int row = w.rowOf(port);
    QVERIFY2(row >= 0, qPrintable(note->text()));
    QCOMPARE(note->text(), QString());
    QCOMPARE(edit->text(), QString());
    // Typed: ticked, and its version asked.
    QCOMPARE(at(w, row, DeviceModel::DeviceColumn).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QTRY_COMPARE_WITH_TIMEOUT(cell(w, row, DeviceModel::VersionColumn), QString("V1.02.03"), 10000);

    const struct {
        QString typed;
        QString why;
    } refused[] = {
        {port, port + " is listed already, as " + port},
        {"/dev/morvex-no-such-port", "/dev/morvex-no-such-port: no such port"},
        {regular, regular + ": not a serial port (not a character device)"},
        {"ttyS0", "ttyS0: neither a serial port's path (/dev/...) nor an IPv4 address (four numbers 0 to 255 with dots)"},
        {"127.0.0", "127.0.0: neither a serial port's path (/dev/...) nor an IPv4 address (four numbers 0 to 255 with dots)"},
        {"", "Type a serial port's path (/dev/ttyUSB0) or a network device's IPv4 address."},
    };
    for (const auto &c : refused) {
        edit->setText(c.typed);
        add->click();
        QCOMPARE(note->text(), c.why);
        QCOMPARE(edit->text(), c.typed);  // left to be corrected
        QCOMPARE(table(w)->model()->rowCount(), 1);
    }
}

// The status line counts the devices running, waiting, done and failed while the run goes
// on; "Run failed again" then runs exactly the devices that failed or were interrupted.
void WindowManyTest::countsAndRunFailedAgain()
{
    TestMany w;
    w.show();
    Rig rig;
    const auto [healthy, failing, slow] = healthyFailingSlow(rig, w);
    w.addImages({imageA});
    auto *start = child<QPushButton>(w, "startButton");
    auto *again = child<QPushButton>(w, "againButton");
    auto *status = child<QLabel>(w, "summaryLabel");
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), 5000);
    QVERIFY(!again->isEnabled());  // nothing has failed yet
    QSignalSpy finished(&w, &ManyDevices::runFinished);
    start->click();
    // The slow device is still sending while the other two have ended.
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QString("Running 1, waiting 0, done 1, failed 1"), 20000);
    QVERIFY(progress(w, slow) < 8 * 1024 + 2048);
    stopButton(w, slow)->click();
    QVERIFY(finished.wait(30000));
    QCOMPARE(cell(w, healthy, DeviceModel::StateColumn), QString("success"));
    QCOMPARE(cell(w, failing, DeviceModel::StateColumn), QString("failure"));
    QCOMPARE(cell(w, slow, DeviceModel::StateColumn), QString("interrupted"));

    for (auto &d : rig.devices)
        d->clearFrames();
    QVERIFY(again->isEnabled());
    again->click();
    QVERIFY(w.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(cell(w, failing, DeviceModel::StateColumn), QString("failure"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(progress(w, slow) > 2048, 10000);
    stopButton(w, slow)->click();
    QVERIFY(finished.wait(30000));
    const QString report = dir.filePath("again.jsonl");
    QVERIFY(w.saveReport(report));
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject first = QJsonDocument::fromJson(file.readLine()).object();
    QCOMPARE(first.value("devices").toArray(), QJsonArray({rig.paths[1], rig.paths[2]}));
    QCOMPARE(rig.devices[0]->frames().size(), 0);
    QVERIFY(rig.devices[1]->frames().size() > 0);
    QVERIFY(rig.devices[2]->frames().size() > 0);
    // The healthy row keeps its result; the ticks are the user's, untouched.
    QCOMPARE(cell(w, healthy, DeviceModel::ResultColumn), QString("success: 1 image(s) loaded"));
    QCOMPARE(at(w, healthy, DeviceModel::DeviceColumn).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
}

// A network module's row says, from the moment it is queued, that the load takes about 3.5
// minutes, and counts that time down once the load begins (fed the queue's events).
void WindowManyTest::networkModuleNotice()
{
    DeviceModel model;
    morvex::DeviceSpec spec;
    spec.link = morvex::LinkKind::Network;
    spec.name = "127.0.0.10";
    const int row = model.add(spec, false, QString());
    auto text = [&](int column) { return model.index(row, column).data().toString(); };
    model.queue({row}, true);
    QCOMPARE(text(DeviceModel::StateColumn), QString("queued: the network module's load takes about 3.5 minutes"));

    morvex::RunEvent e;
    e.device = 0;
    e.deviceName = spec.name;
    e.link = morvex::LinkKind::Network;
    e.kind = morvex::RunEvent::Kind::ImageStarted;
    e.image = 0;
    e.imageCount = 1;
    e.file = "/images/IP_MODULE_2.bin";
    e.part = "IP_MODULE";
    model.present(e, morvex::textsOf(e));
    QCOMPARE(text(DeviceModel::StateColumn), QString("loading the network module: about 3.5 minutes whatever its size"));
    QCOMPARE(text(DeviceModel::TimeLeftColumn), QString("3:30"));
    // The estimate's progress moves the bar, not the countdown.
    e.kind = morvex::RunEvent::Kind::Progress;
    e.deviceCount = 100;
    e.bytes = 100;
    e.size = 1000;
    model.present(e, morvex::textsOf(e));
    QCOMPARE(text(DeviceModel::TimeLeftColumn), QString("3:30"));
    QCOMPARE(text(DeviceModel::SpeedColumn), QString());
    QTRY_COMPARE_WITH_TIMEOUT((model.tick(), text(DeviceModel::TimeLeftColumn)), QString("3:29"), 3000);

    // Another part on the same link has no such notice.
    model.queue({row}, false);
    QCOMPARE(text(DeviceModel::StateColumn), QString("queued"));
}

// A result too long for its cell ends after its last whole word, with an ellipsis.
void WindowManyTest::longTextsCutAtAWord()
{
    const QFontMetrics metrics(QApplication::font());
    const QString text = "time out!: the line closed before the device answered";
    const QString ellipsis(QChar(0x2026));
    QCOMPARE(elideAtWord(text, metrics, metrics.horizontalAdvance(text)), text);
    const struct {
        QString fits;      // the widest text the cell holds
        QString expected;
    } cases[] = {
        {"time out!: the line clo", "time out!: the line" + ellipsis},
        {"time out!: the line close", "time out!: the line" + ellipsis},
        {"time out!: the line closed", "time out!: the line closed" + ellipsis},
        {"time out!: the line closed,", "time out!: the line closed" + ellipsis},
    };
    for (const auto &c : cases) {
        const QString shown = elideAtWord(text, metrics, metrics.horizontalAdvance(c.fits + ellipsis));
        QCOMPARE(shown, c.expected);
    }
    // A first word too long for the cell is cut inside it.
    const QString word = elideAtWord(text, metrics, metrics.horizontalAdvance("tim" + ellipsis));
    QVERIFY2(word.endsWith(ellipsis) && word.size() >= 2 && QString("time").startsWith(word.chopped(1)), qPrintable(word));
}

MORVEX_WIDGETS_TEST(test_window_many, WindowManyTest)
#include "test_window_many.moc"
