// Upgrade control and feedback: the progress range, the empty targets, the frame size
// taken at the click, the status box, closing during a run, and a whole main
// microcontroller upgrade through the window against the simulated device. With
// MORVEX_RENDER_DIR set, the window is saved there as PNG at start and after that upgrade.

#include "testmain.h"
#include "skip.h"
#include "devsim.h"
#include "timetable.h"
#include "windowtest.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QRadioButton>
#include <QSemaphore>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <thread>

using morvex::Procedure;

namespace {
void tick(TestWindow &w)
{
    QVERIFY(QMetaObject::invokeMethod(&w, "timeoutSlot"));
}

template <typename T>
T *child(QWidget &w, const char *name)
{
    return w.findChild<T *>(QString::fromLatin1(name));
}

bool buttonsEnabled(QWidget &w)
{
    return child<QPushButton>(w, "upgradeButton")->isEnabled()
        && child<QPushButton>(w, "openButton")->isEnabled();
}

// Saves the window where MORVEX_RENDER_DIR says; checks the picture either way.
void render(QWidget &w, const QString &name)
{
    const QPixmap picture = w.grab();
    QCOMPARE(picture.size(), QSize(550, 650));
    const QString dir = qEnvironmentVariable("MORVEX_RENDER_DIR");
    if (!dir.isEmpty()) {
        QDir().mkpath(dir);
        QVERIFY(picture.save(QDir(dir).filePath(name), "PNG"));
    }
}
}  // namespace

class WindowUpgradeTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { morvex::times::setTimeScaleForTests(1.0); }
    void fileChoiceEnablesUpgrade();
    void fileDialog_data();
    void fileDialog();
    void dialogLeftOpenIsClosedAndNamed();
    void progressRangeFromFileSize();
    void emptyTarget_data();
    void emptyTarget();
    void networkRunTakesTheAddress();
    void nameThatFitsNoPart_data();
    void nameThatFitsNoPart();
    void frameSizeTakenAtTheClick_data();
    void frameSizeTakenAtTheClick();
    void statusBoxClosedByLaterText();
    void statusBoxClosedByEndOfRun();
    void messageBoxes();
    void clickWhileTheEndedRunFinishes();
    void closeDuringRun();
    void mainMcuUpgradeEndToEnd();
};

void WindowUpgradeTest::fileChoiceEnablesUpgrade()
{
    TestWindow w;
    auto *upgrade = child<QPushButton>(w, "upgradeButton");
    QVERIFY(!upgrade->isEnabled());
    w.chooseFile("/tmp/MCU_MAIN_V1.bin");
    QVERIFY(upgrade->isEnabled());
    QCOMPARE(child<QLineEdit>(w, "fileNameLineEdit")->text(), QString("/tmp/MCU_MAIN_V1.bin"));
    child<QLineEdit>(w, "fileNameLineEdit")->clear();
    QVERIFY(!upgrade->isEnabled());
}

void WindowUpgradeTest::fileDialog_data()
{
    QTest::addColumn<bool>("nameFieldFocused");
    QTest::newRow("focus elsewhere") << false;
    // A shown dialog whose name field has the focus keeps that field as it is on
    // selectFile(): the answer must not depend on it.
    QTest::newRow("name field focused") << true;
}

// The dialog is answered by the test: once with a file, once cancelled.
void WindowUpgradeTest::fileDialog()
{
    QFETCH(bool, nameFieldFocused);
    const Image image("MCU_MAIN_dialog.bin", 10);
    TestWindow w;
    w.show();
    QString title;
    QStringList filters;
    QString pick;  // empty: cancel
    bool focused = false;
    ModalGuard guard(QStringLiteral("the file dialog to be answered"), [&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog || !dialog->isVisible())
            return;
        title = dialog->windowTitle();
        filters = dialog->nameFilters();
        if (nameFieldFocused) {
            auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QApplication::setActiveWindow(dialog);
            if (field)
                field->setFocus(Qt::OtherFocusReason);
            focused = field && field->hasFocus();
        }
        if (pick.isEmpty())
            dialog->reject();
        else
            chooseInFileDialog(dialog, pick);
    });
    auto *open = child<QPushButton>(w, "openButton");
    auto *name = child<QLineEdit>(w, "fileNameLineEdit");
    auto *upgrade = child<QPushButton>(w, "upgradeButton");

    pick = image.path;
    guard.setWaitingFor("the file dialog to take " + pick);
    open->click();
    QCOMPARE(title, QString::fromUtf8("升级文件"));
    QCOMPARE(filters, QStringList(
        "Binary File(MCU_*.bin FPGA_*.bin EDID_*.bin SIL_*.bin IP_MODULE_*.bin)"));
    QCOMPARE(focused, nameFieldFocused);
    QCOMPARE(QFileInfo(name->text()).canonicalFilePath(), QFileInfo(image.path).canonicalFilePath());
    QVERIFY(upgrade->isEnabled());

    // Cancelled: the file chosen before stays, and so does the button.
    const QString chosen = name->text();
    pick.clear();
    title.clear();
    guard.setWaitingFor(QStringLiteral("the file dialog to be cancelled"));
    open->click();
    QCOMPARE(title, QString::fromUtf8("升级文件"));
    QCOMPARE(name->text(), chosen);
    QVERIFY(upgrade->isEnabled());
}

// A dialog whose answer has no effect is closed after the bound, and the failure names
// it and what the test waited for: the opening call returns instead of hanging.
void WindowUpgradeTest::dialogLeftOpenIsClosedAndNamed()
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("confirm"), QStringLiteral("really load?"),
                    QMessageBox::Ok);
    box.setInformativeText(QStringLiteral("the device restarts"));
    QStringList reports;
    ModalGuard guard(QStringLiteral("the load to be confirmed"), [](QWidget *) {}, 300);
    guard.report = [&](const QString &message) { reports << message; };
    QTimer::singleShot(15000, &box, [&] { box.done(-1); });  // only if the guard failed to
    QCOMPARE(box.exec(), int(QDialog::Rejected));
    QCOMPARE(reports, QStringList(QStringLiteral(
        "QMessageBox \"confirm\" (really load? / the device restarts) was still open after 300 ms "
        "while the test waited for the load to be confirmed; closed it")));
    QVERIFY(!box.isVisible());
}

void WindowUpgradeTest::progressRangeFromFileSize()
{
    const Image image("MCU_MAIN_range.bin", 100000);
    TestWindow w;
    w.show();
    BoxAnswerer boxes(w.statusBox());
    QList<Procedure> called;
    SendThread::TestSeam seam;
    seam.procedure = [&](Procedure p) { called << p; };
    w.upgradeWorker()->setTestSeam(&seam);
    w.ports = QStringList({"ttyUSB7"});
    tick(w);
    w.chooseFile(image.path);
    auto *progress = child<QProgressBar>(w, "progressBar");
    progress->setRange(0, 10);
    progress->setValue(7);

    child<QPushButton>(w, "upgradeButton")->click();
    QCOMPARE(progress->minimum(), 0);
    QCOMPARE(progress->maximum(), 102048);
    QCOMPARE(progress->value(), 0);
    QVERIFY(!buttonsEnabled(w));
    QTRY_VERIFY_WITH_TIMEOUT(buttonsEnabled(w), 10000);
    QVERIFY(w.upgradeWorker()->wait(5000));
    QCOMPARE(called, QList<Procedure>({Procedure::MainMcu}));
    QCOMPARE(boxes.texts(), QStringList());

    // A file that has gone away: the range of an empty file, and the worker still runs.
    w.chooseFile(image.path + ".gone");
    child<QPushButton>(w, "upgradeButton")->click();
    QCOMPARE(progress->maximum(), 2048);
    QTRY_VERIFY_WITH_TIMEOUT(buttonsEnabled(w), 10000);
    QVERIFY(w.upgradeWorker()->wait(5000));
    QCOMPARE(called.size(), 2);
}

void WindowUpgradeTest::emptyTarget_data()
{
    QTest::addColumn<bool>("network");
    QTest::addColumn<QString>("text");
    QTest::newRow("serial") << false << "invalid COM";
    QTest::newRow("network") << true << "invalid IPADDR";
}

void WindowUpgradeTest::emptyTarget()
{
    QFETCH(bool, network);
    QFETCH(QString, text);

    const Image image("FPGA_1_top.bin", 5000);
    TestWindow w;
    w.show();
    BoxAnswerer boxes(w.statusBox());
    bool started = false;
    SendThread::TestSeam seam;
    seam.procedure = [&](Procedure) { started = true; };
    seam.shareLogon = [&](const QString &, const QByteArray &, const QByteArray &) {
        started = true;
        return false;
    };
    seam.shareLogoff = [&](const QString &) { started = true; };
    w.upgradeWorker()->setTestSeam(&seam);
    if (network) {
        w.ports = QStringList({"ttyUSB0"});  // the serial port does not count
        tick(w);
        child<QRadioButton>(w, "IPRadioButton")->click();
    } else {
        child<QComboBox>(w, "IPComboBox")->setEditText("10.1.2.3");  // nor the address
    }
    w.chooseFile(image.path);

    child<QPushButton>(w, "upgradeButton")->click();
    QCOMPARE(boxes.answered.size(), 1);
    QCOMPARE(boxes.answered.first().title, QString("error"));
    QCOMPARE(boxes.answered.first().text, text);
    QCOMPARE(boxes.answered.first().icon, QMessageBox::Warning);
    QVERIFY(buttonsEnabled(w));
    QCOMPARE(child<QProgressBar>(w, "progressBar")->maximum(), 5000 + 2048);
    QCOMPARE(child<QProgressBar>(w, "progressBar")->value(), 0);
    // Time passing on purpose: no run starts late either.
    QTest::qWait(100);
    QVERIFY(!started);
    QVERIFY(!w.upgradeWorker()->isRunning());
    // The refresh runs again after the attempt, in either link mode.
    w.ports = QStringList({"ttyUSB0", "ttyUSB1"});
    QTRY_COMPARE_WITH_TIMEOUT(child<QComboBox>(w, "comComboBox")->count(), 2, 5000);
}

void WindowUpgradeTest::networkRunTakesTheAddress()
{
    const Image image("SIL_L2_video.bin", 700);
    TestWindow w;
    w.show();
    BoxAnswerer boxes(w.statusBox());
    QStringList logons;
    QList<Procedure> called;
    SendThread::TestSeam seam;
    seam.procedure = [&](Procedure p) { called << p; };
    seam.shareLogon = [&](const QString &address, const QByteArray &, const QByteArray &) {
        logons << address;
        return false;
    };
    seam.shareLogoff = [](const QString &) {};
    w.upgradeWorker()->setTestSeam(&seam);
    child<QRadioButton>(w, "IPRadioButton")->click();
    child<QComboBox>(w, "IPComboBox")->setEditText("127.0.77.24");
    w.chooseFile(image.path);

    child<QPushButton>(w, "upgradeButton")->click();
    QCOMPARE(child<QProgressBar>(w, "progressBar")->maximum(), 700 + 2048);
    QTRY_VERIFY_WITH_TIMEOUT(buttonsEnabled(w), 10000);
    QVERIFY(w.upgradeWorker()->wait(5000));
    QCOMPARE(logons, QStringList({"127.0.77.24"}));
    QVERIFY(called.isEmpty());
    QCOMPARE(boxes.texts(), QStringList({"network error!"}));
    QCOMPARE(boxes.answered.first().title, QString("error"));
}

void WindowUpgradeTest::nameThatFitsNoPart_data()
{
    QTest::addColumn<bool>("network");
    QTest::addColumn<QString>("file");
    QTest::newRow("serial: no prefix") << false << "firmware.bin";
    QTest::newRow("serial: the network module") << false << "IP_MODULE_a.bin";
    QTest::newRow("serial: SIL_L without its underscore") << false << "SIL_L2_video.bin";
    QTest::newRow("network: no prefix") << true << "firmware.bin";
    QTest::newRow("network: EDID") << true << "EDID_a.bin";
    QTest::newRow("network: SIL_H") << true << "SIL_H_a.bin";
}

// A name that selects nothing on the chosen link gets an error box naming the prefixes
// that link takes, and nothing starts: no run, no share logon.
void WindowUpgradeTest::nameThatFitsNoPart()
{
    QFETCH(bool, network);
    QFETCH(QString, file);
    const QString serialPrefixes = "MCU_MAIN_, MCU_SUB_, MCU_IN_, MCU_OUT_, FPGA_, EDID_, SIL_L_, SIL_H_";
    const QString networkPrefixes = "MCU_MAIN_, MCU_SUB_, MCU_IN_, MCU_OUT_, FPGA_, SIL_L, IP_MODULE_";
    const Image image(file, 300);
    TestWindow w;
    w.show();
    BoxAnswerer boxes(w.statusBox());
    QList<Procedure> called;
    int logons = 0;
    SendThread::TestSeam seam;
    seam.procedure = [&](Procedure p) { called << p; };
    seam.shareLogon = [&](const QString &, const QByteArray &, const QByteArray &) { return ++logons, false; };
    seam.shareLogoff = [](const QString &) {};
    w.upgradeWorker()->setTestSeam(&seam);
    QSignalSpy started(w.upgradeWorker(), &QThread::started);
    if (network) {
        child<QRadioButton>(w, "IPRadioButton")->click();
        child<QComboBox>(w, "IPComboBox")->setEditText("127.0.77.24");
    } else {
        w.ports = QStringList({"ttyUSB7"});
        tick(w);
    }
    w.chooseFile(image.path);

    child<QPushButton>(w, "upgradeButton")->click();
    QCOMPARE(boxes.answered.size(), 1);
    QCOMPARE(boxes.answered.first().title, QString("error"));
    const QString text = boxes.answered.first().text;
    QVERIFY2(text.contains(file), qPrintable(text));
    QVERIFY2(text.endsWith(network ? networkPrefixes : serialPrefixes), qPrintable(text));
    QVERIFY(buttonsEnabled(w));
    // Time passing on purpose: no run starts late either.
    QTest::qWait(100);
    QCOMPARE(started.count(), 0);
    QVERIFY(called.isEmpty());
    QCOMPARE(logons, 0);
}

void WindowUpgradeTest::frameSizeTakenAtTheClick_data()
{
    QTest::addColumn<bool>("checkedBefore");
    QTest::addColumn<bool>("checkedAtClick");
    QTest::addColumn<QByteArray>("header");
    QTest::newRow("ticked quietly: 13 bytes") << false << true << QByteArray("\xA5\x5B");
    QTest::newRow("unticked quietly: 18 bytes") << true << false << QByteArray("\x50\x56\x54");
}

// The box's state changed without its signal: only reading it at the click gives the
// right frame size.
void WindowUpgradeTest::frameSizeTakenAtTheClick()
{
    QFETCH(bool, checkedBefore);
    QFETCH(bool, checkedAtClick);
    QFETCH(QByteArray, header);

    morvex::times::setTimeScaleForTests(0.02);
    Pty line;
    QVERIFY(!line.slavePath.isEmpty());
    const Image image("MCU_MAIN_frames.bin", 3000);
    TestWindow w;
    w.show();
    BoxAnswerer boxes(w.statusBox());
    w.ports = QStringList({line.slavePath});
    tick(w);
    w.chooseFile(image.path);
    auto *bits = child<QCheckBox>(w, "BitModCheckBox");
    bits->setChecked(checkedBefore);
    {
        const QSignalBlocker quiet(bits);
        bits->setChecked(checkedAtClick);
    }

    child<QPushButton>(w, "upgradeButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(line.read().size() >= header.size(), 10000);
    QCOMPARE(line.received.left(header.size()), header);
    // The silent line makes the run fail; the window is ready again afterwards.
    QTRY_VERIFY_WITH_TIMEOUT(buttonsEnabled(w), 30000);
    QVERIFY(w.upgradeWorker()->wait(5000));
    QVERIFY(!boxes.answered.isEmpty());
    QCOMPARE(boxes.answered.first().title, QString("error"));
}

void WindowUpgradeTest::statusBoxClosedByLaterText()
{
    const Image image("MCU_MAIN_status.bin", 100);
    TestWindow w;
    w.show();
    BoxAnswerer boxes(w.statusBox());
    QSemaphore shown;
    SendThread *worker = w.upgradeWorker();
    SendThread::TestSeam seam;
    seam.procedure = [&](Procedure) {
        emit worker->infoMessageSignal("erasing", true);
        if (!shown.tryAcquire(1, 10000))
            return;
        emit worker->infoMessageSignal("erased, loading", true);  // replaces the text
        // Time passing on purpose, as between a real run's steps: each text arrives on
        // its own, with the window's event loop turning in between.
        QThread::msleep(100);
        emit worker->infoMessageSignal("loaded", false);
        QThread::msleep(200);
        emit worker->sendFileSize(50);
    };
    worker->setTestSeam(&seam);
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] {
        if (w.statusBox()->isVisible() && w.statusBox()->text() == "erasing")
            shown.release();
    });
    watch.start(10);
    w.ports = QStringList({"ttyUSB0"});
    tick(w);
    w.chooseFile(image.path);

    child<QPushButton>(w, "upgradeButton")->click();
    // The box closes before the run ends: the progress after it arrives while it is shut.
    QTRY_COMPARE_WITH_TIMEOUT(child<QProgressBar>(w, "progressBar")->value(), 50, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(buttonsEnabled(w), 10000);
    QVERIFY(w.upgradeWorker()->wait(5000));
    QCOMPARE(boxes.statusOpenedCount, 1);
    QVERIFY(boxes.statusTexts.contains("erasing"));
    QVERIFY(!w.statusBox()->isVisible());
    QCOMPARE(w.statusBox()->text(), QString("loaded"));
    QCOMPARE(boxes.texts(), QStringList());
}

void WindowUpgradeTest::statusBoxClosedByEndOfRun()
{
    const Image image("MCU_MAIN_end.bin", 100);
    TestWindow w;
    w.show();
    BoxAnswerer boxes(w.statusBox());
    SendThread *worker = w.upgradeWorker();
    SendThread::TestSeam seam;
    seam.procedure = [&](Procedure) {
        emit worker->infoMessageSignal("update successful, wait restart", true);
    };
    worker->setTestSeam(&seam);
    w.ports = QStringList({"ttyUSB0"});
    tick(w);
    w.chooseFile(image.path);

    child<QPushButton>(w, "upgradeButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(buttonsEnabled(w), 10000);
    QVERIFY(w.upgradeWorker()->wait(5000));
    QTRY_VERIFY_WITH_TIMEOUT(!w.statusBox()->isVisible(), 5000);
    QCOMPARE(w.statusBox()->text(), QString("update successful, wait restart"));
    QCOMPARE(boxes.texts(), QStringList());
    // The box was up with the text before the end of the run closed it.
    QCOMPARE(boxes.statusOpenedCount, 1);
    QCOMPARE(boxes.statusTexts.first(), QString("update successful, wait restart"));
}

void WindowUpgradeTest::messageBoxes()
{
    TestWindow w;
    w.show();
    BoxAnswerer boxes(w.statusBox());
    QVERIFY(QMetaObject::invokeMethod(&w, "errMessageSlot", Q_ARG(const char *, "update failed")));
    QVERIFY(QMetaObject::invokeMethod(&w, "okMessageSlot",
                                      Q_ARG(const char *, "升级成功")));  // UTF-8 text
    QCOMPARE(boxes.answered.size(), 2);
    QCOMPARE(boxes.answered[0].title, QString("error"));
    QCOMPARE(boxes.answered[0].text, QString("update failed"));
    QCOMPARE(boxes.answered[0].icon, QMessageBox::Warning);
    QCOMPARE(boxes.answered[1].title, QString("information"));
    QCOMPARE(boxes.answered[1].text, QString::fromUtf8("升级成功"));
    QCOMPARE(boxes.answered[1].icon, QMessageBox::Information);
}

// sendOver is the last thing a run does, yet its thread needs a moment more to finish. A
// click in that moment must still start the next run, not leave the window waiting for
// an end that never comes. Here the first run announces its end early to widen the gap.
void WindowUpgradeTest::clickWhileTheEndedRunFinishes()
{
    const Image image("MCU_MAIN_again.bin", 100);
    TestWindow w;
    w.show();
    BoxAnswerer boxes(w.statusBox());
    SendThread *worker = w.upgradeWorker();
    std::atomic<int> runs{0};
    QSemaphore clickedAgain;
    SendThread::TestSeam seam;
    seam.procedure = [&](Procedure) {
        if (++runs == 1) {
            emit worker->sendOver();
            // The run goes on until the test lets it end (bounded: a test that failed
            // before that does not hold the worker for ever).
            clickedAgain.tryAcquire(1, 10000);
        }
    };
    worker->setTestSeam(&seam);
    w.ports = QStringList({"ttyUSB0"});
    tick(w);
    w.chooseFile(image.path);

    child<QPushButton>(w, "upgradeButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(buttonsEnabled(w), 10000);
    QVERIFY(worker->isRunning());
    // The click waits for the finishing run on the window's thread, so the run is let go
    // from another one, a moment later (time passing on purpose: the click is in its wait
    // by then, or the case only covers less).
    std::thread letGo([&] {
        QThread::msleep(300);
        clickedAgain.release();
    });
    child<QPushButton>(w, "upgradeButton")->click();
    letGo.join();
    QTRY_COMPARE_WITH_TIMEOUT(runs.load(), 2, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(buttonsEnabled(w), 10000);
    QVERIFY(worker->wait(5000));
    QCOMPARE(boxes.texts(), QStringList());
}

void WindowUpgradeTest::closeDuringRun()
{
#if defined(__SANITIZE_ADDRESS__)
    // The cancelled worker unwinds without its frames' epilogues, so AddressSanitizer's
    // markings of those frames stay behind and its own consistency check aborts.
    MORVEX_SKIP("a thread cancelled while it runs cannot be followed by AddressSanitizer");
#endif
    // A device that never answers: the worker waits for the first preparation reply.
    Pty line;
    QVERIFY(!line.slavePath.isEmpty());
    const Image image("MCU_MAIN_close.bin", 200000);
    TestWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.ports = QStringList({line.slavePath});
    tick(w);
    w.chooseFile(image.path);
    child<QPushButton>(w, "upgradeButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(!line.read().isEmpty(), 10000);
    QVERIFY(w.upgradeWorker()->isRunning());

    QElapsedTimer clock;
    clock.start();
    QVERIFY(w.close());
    const qint64 took = clock.elapsed();
    QVERIFY(!w.isVisible());
    QVERIFY(!w.upgradeWorker()->isRunning());
    QVERIFY2(took < 3000, qPrintable(QString("close took %1 ms").arg(took)));
}

void WindowUpgradeTest::mainMcuUpgradeEndToEnd()
{
    // The device restarts for 10 s after a main upgrade; scaled down here.
    morvex::times::setTimeScaleForTests(0.05);
    devsim::Device device;
    const QString pty = device.startSerial();
    QVERIFY(!pty.isEmpty());
    const Image image("MCU_MAIN_V1.2.3.bin", 20000);

    TestWindow w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    render(w, "window-start.png");
    BoxAnswerer boxes(w.statusBox());
    w.ports = QStringList({pty});
    tick(w);
    w.chooseFile(image.path);
    auto *progress = child<QProgressBar>(w, "progressBar");
    int highest = 0;
    connect(progress, &QProgressBar::valueChanged, [&](int v) { highest = qMax(highest, v); });

    child<QPushButton>(w, "upgradeButton")->click();
    QCOMPARE(progress->maximum(), 20000 + 2048);
    QTRY_VERIFY_WITH_TIMEOUT(buttonsEnabled(w), 60000);
    QVERIFY(w.upgradeWorker()->wait(5000));

    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(highest, progress->maximum());
    QCOMPARE(progress->value(), progress->maximum());
    QCOMPARE(boxes.statusOpenedCount, 1);
    QVERIFY(boxes.statusTexts.contains("update successful, wait restart"));
    QVERIFY(!w.statusBox()->isVisible());
    QCOMPARE(child<QLabel>(w, "label_3")->text(), QString("MCU: V1.02.03"));
    QFile loaded(image.path);
    QVERIFY(loaded.open(QIODevice::ReadOnly));
    QVERIFY(device.imageMatches(loaded.readAll()));
    render(w, "window-upgraded.png");
}

MORVEX_WIDGETS_TEST(test_window_upgrade, WindowUpgradeTest)
#include "test_window_upgrade.moc"
