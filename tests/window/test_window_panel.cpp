// The connection panel: the port list kept equal to the system's, and the connect button
// querying the simulated device over a pseudo-terminal and over loopback TCP.

#include "testmain.h"
#include "devsim.h"
#include "windowtest.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QRadioButton>
#include <QSignalSpy>
#include <QtTest>

namespace {
// A loopback address of its own, so that no other test's device answers on port 8000.
const char tcpDeviceAddress[] = "127.0.77.23";
// A second address, so the silent device of queryWithoutAnswer and the answering one of
// queryOverTcp never compete for the same address on port 8000.
const char silentTcpDeviceAddress[] = "127.0.77.25";

// Entries are taken in index order, so comparing the result checks the order of the box as well as
// its content.
QStringList items(const QComboBox *box)
{
    QStringList names;
    for (int i = 0; i < box->count(); ++i)
        names << box->itemText(i);
    return names;
}

// The slot is called by name and, as the window lives in the test's thread, runs before
// invokeMethod returns: the box can be checked straight after tick(). Renaming the slot makes
// invokeMethod return false at run time, with no error from the build.
void tick(TestWindow &w)
{
    QVERIFY(QMetaObject::invokeMethod(&w, "timeoutSlot"));
}
}  // namespace

class WindowPanelTest : public QObject
{
    Q_OBJECT

private slots:
    void portRefresh_data();
    void portRefresh();
    void emptyTarget_data();
    void emptyTarget();
    void queryOverSerial();
    void queryOverTcp();
    void queryWithoutAnswer_data();
    void queryWithoutAnswer();
    void queryThatCannotOpenThePort();
};

// before is the system's list at the first tick, chosen the index then selected (-1 leaves the
// selection alone), now the list at the second tick. expected and current are the entries and the
// selected text after it.
void WindowPanelTest::portRefresh_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<int>("chosen");
    QTest::addColumn<QStringList>("now");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("current");

    QTest::newRow("first ports") << QStringList() << -1 << QStringList({"ttyS0", "ttyUSB0"})
                                 << QStringList({"ttyS0", "ttyUSB0"}) << "ttyS0";
    // The surviving entry keeps its place and the new ones follow in the system's order: ttyUSB1
    // stays at 0, then come ttyS0 and ttyUSB0.
    QTest::newRow("new ports go last, unsorted")
        << QStringList({"ttyUSB1"}) << 0 << QStringList({"ttyS0", "ttyUSB0", "ttyUSB1"})
        << QStringList({"ttyUSB1", "ttyS0", "ttyUSB0"}) << "ttyUSB1";
    // B and C sit at 1 and 2. Once B is removed C moves to 1, so a loop that steps forward after
    // each removal would miss it.
    QTest::newRow("two adjacent removed in one tick")
        << QStringList({"A", "B", "C", "D"}) << 0 << QStringList({"A", "D"})
        << QStringList({"A", "D"}) << "A";
    // The choice follows the port, not the index: C is chosen at 2 and must still be chosen at 0
    // after A and B go.
    QTest::newRow("apart and at the end removed")
        << QStringList({"A", "B", "C", "D", "E"}) << 2 << QStringList({"C", "D"})
        << QStringList({"C", "D"}) << "C";
    QTest::newRow("all gone") << QStringList({"A", "B"}) << 1 << QStringList()
                              << QStringList() << "";
    // The chosen port itself goes, so the selection has to pass to the new one rather than end up
    // empty.
    QTest::newRow("one replaced by another") << QStringList({"A"}) << 0 << QStringList({"B"})
                                             << QStringList({"B"}) << "B";
    // Only the set of ports counts: the box keeps its own order A, B, C and the choice B.
    QTest::newRow("system order changed only")
        << QStringList({"A", "B", "C"}) << 1 << QStringList({"C", "A", "B"})
        << QStringList({"A", "B", "C"}) << "B";
    // Port names are compared with case, so COM1 counts as removed and com1 as new.
    QTest::newRow("names differ in case") << QStringList({"COM1"}) << 0 << QStringList({"com1"})
                                          << QStringList({"com1"}) << "com1";
    QTest::newRow("unchanged keeps the choice")
        << QStringList({"A", "B", "C"}) << 2 << QStringList({"A", "B", "C"})
        << QStringList({"A", "B", "C"}) << "C";
}

void WindowPanelTest::portRefresh()
{
    QFETCH(QStringList, before);
    QFETCH(int, chosen);
    QFETCH(QStringList, now);
    QFETCH(QStringList, expected);
    QFETCH(QString, current);

    TestWindow w;
    auto *com = w.findChild<QComboBox *>("comComboBox");
    w.ports = before;
    tick(w);
    QCOMPARE(items(com), before);
    if (chosen >= 0)
        com->setCurrentIndex(chosen);

    // The spies are made after the first fill and the selection, so they count only what the
    // second tick does.
    QSignalSpy inserted(com->model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(com->model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(com->model(), &QAbstractItemModel::modelReset);
    QSignalSpy currentChanged(com, QOverload<int>::of(&QComboBox::currentIndexChanged));
    w.ports = now;
    tick(w);
    QCOMPARE(items(com), expected);
    QCOMPARE(com->currentText(), current);
    // Sets ignore order, so this holds for the reordered row as well as for the unchanged one; in
    // the other rows the ports differ.
    if (QSet<QString>(before.begin(), before.end()) == QSet<QString>(now.begin(), now.end())) {
        // The same ports: the box is not touched at all.
        QCOMPARE(inserted.count() + removed.count() + reset.count() + currentChanged.count(), 0);
    }
}

void WindowPanelTest::emptyTarget_data()
{
    QTest::addColumn<bool>("network");
    QTest::newRow("serial, no port listed") << false;
    QTest::newRow("network, no address") << true;
}

// With no target for the selected link, a click must end in one warning, with the button still at
// "connect" and no version shown.
void WindowPanelTest::emptyTarget()
{
    QFETCH(bool, network);

    TestWindow w;
    w.show();
    BoxAnswerer boxes(w.statusBox());
    // The other link's target is filled and must not count.
    w.findChild<QComboBox *>("IPComboBox")->setEditText("10.0.0.1");
    // The serial row changes nothing here: it relies on serial being the link selected at the
    // start and on no port being listed. The network row lists a port, then empties the address
    // filled in above.
    if (network) {
        w.ports = QStringList({"ttyUSB0"});
        tick(w);
        w.findChild<QRadioButton *>("IPRadioButton")->click();
        w.findChild<QComboBox *>("IPComboBox")->setEditText(QString());
    }
    auto *button = w.findChild<QPushButton *>("connectPushButton");
    button->click();
    QCOMPARE(boxes.answered.size(), 1);
    QCOMPARE(boxes.answered.first().title, QString("error"));
    QCOMPARE(boxes.answered.first().text, QString("invalid COM or IPADDR"));
    QCOMPARE(boxes.answered.first().icon, QMessageBox::Warning);
    QCOMPARE(button->text(), QString("connect"));
    QVERIFY(w.findChild<QLabel *>("label_3")->text().isEmpty());
}

void WindowPanelTest::queryOverSerial()
{
    devsim::Device device;
    const QString pty = device.startSerial();
    QVERIFY(!pty.isEmpty());

    TestWindow w;
    w.show();
    BoxAnswerer boxes(w.statusBox());
    w.ports = QStringList({pty});  // and no address: the serial query needs none
    tick(w);
    auto *button = w.findChild<QPushButton *>("connectPushButton");
    auto *label = w.findChild<QLabel *>("label_3");

    // The whole query runs inside click(): the label and the button are checked right after it,
    // without waiting.
    button->click();
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(label->text(), QString("MCU: V1.02.03"));
    QCOMPARE(button->text(), QString("disconnect"));
    QVERIFY(!device.frames().isEmpty());
    QCOMPARE(device.frames().first().bytes.left(3), QByteArray("\x50\x56\x54"));

    // "disconnect" only turns the button back: nothing goes to the device.
    const int framesBefore = device.frames().size();
    button->click();
    QCOMPARE(button->text(), QString("connect"));
    // Time passing on purpose: nothing goes late either.
    QTest::qWait(100);
    QCOMPARE(device.frames().size(), framesBefore);
    QCOMPARE(label->text(), QString("MCU: V1.02.03"));

    // The query speaks in the frames of the "13 Byte" box.
    device.clearFrames();
    // The frame list was just emptied, so first() below belongs to this query. With the box
    // checked its frame starts with A5 5B and has 13 bytes, where the earlier one started with 50
    // 56 54.
    w.findChild<QCheckBox *>("BitModCheckBox")->setChecked(true);
    button->click();
    QCOMPARE(button->text(), QString("disconnect"));
    QVERIFY(!device.frames().isEmpty());
    QCOMPARE(device.frames().first().bytes.left(2), QByteArray("\xA5\x5B"));
    QCOMPARE(device.frames().first().bytes.size(), 13);
    QCOMPARE(boxes.texts(), QStringList());
}

void WindowPanelTest::queryOverTcp()
{
    devsim::Config config;
    // The numbers show the label's format: 4, 0, 17 must read V4.00.17, with minor and patch
    // padded to two digits and major left as it is.
    config.versionMajor = 4;
    config.versionMinor = 0;
    config.versionPatch = 17;
    devsim::Device device(config);
    // The address typed below carries no port, so the device has to listen on 8000, where the
    // window connects.
    if (!device.startTcp(QHostAddress(QString::fromLatin1(tcpDeviceAddress)), 8000))
        QFAIL("the simulated device cannot listen on 127.0.77.23:8000");

    TestWindow w;  // no serial port at all: the network query needs none
    w.show();
    BoxAnswerer boxes(w.statusBox());
    w.findChild<QRadioButton *>("IPRadioButton")->click();
    w.findChild<QComboBox *>("IPComboBox")->setEditText(QString::fromLatin1(tcpDeviceAddress));
    auto *button = w.findChild<QPushButton *>("connectPushButton");

    button->click();
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(w.findChild<QLabel *>("label_3")->text(), QString("MCU: V4.00.17"));
    QCOMPARE(button->text(), QString("disconnect"));
    QVERIFY(!device.frames().isEmpty());
}

void WindowPanelTest::queryWithoutAnswer_data()
{
    QTest::addColumn<bool>("network");
    QTest::newRow("serial") << false;
    QTest::newRow("network") << true;
}

// A line that opens, or a connection that is taken, is not yet a device: without a
// version the button stays at "connect", a box says so, and the next click asks again.
void WindowPanelTest::queryWithoutAnswer()
{
    QFETCH(bool, network);
    devsim::Config config;
    // Both version requests must go unanswered, since the window tries the second when the first
    // brings nothing.
    config.answerVersion13 = false;
    config.answerVersion03 = false;
    devsim::Device device(config);
    TestWindow w;
    w.show();
    BoxAnswerer boxes(w.statusBox());
    if (network) {
        if (!device.startTcp(QHostAddress(QString::fromLatin1(silentTcpDeviceAddress)), 8000))
            QFAIL("the simulated device cannot listen on 127.0.77.25:8000");
        w.findChild<QRadioButton *>("IPRadioButton")->click();
        w.findChild<QComboBox *>("IPComboBox")->setEditText(QString::fromLatin1(silentTcpDeviceAddress));
    } else {
        const QString pty = device.startSerial();
        QVERIFY(!pty.isEmpty());
        w.ports = QStringList({pty});
        tick(w);
    }
    auto *label = w.findChild<QLabel *>("label_3");
    // An old version is put on the label first; otherwise the later check for an empty label would
    // pass even if the click cleared nothing.
    QVERIFY(QMetaObject::invokeMethod(&w, "setVersion", Q_ARG(const char *, "MCU: V9.9.9")));
    QCOMPARE(label->text(), QString("MCU: V9.9.9"));

    auto *button = w.findChild<QPushButton *>("connectPushButton");
    button->click();
    // One click sends two frames, so the count is 2 here and 4 after the second click. Had the
    // button turned to "disconnect", that click would send nothing and the count would stay at 2.
    QCOMPARE(device.frames().size(), 2);  // 0x01 0x13, then 0x01 0x03
    QCOMPARE(boxes.answered.size(), 1);
    QCOMPARE(boxes.answered.first().title, QString("error"));
    QCOMPARE(boxes.answered.first().text, QString("the device did not answer"));
    QCOMPARE(button->text(), QString("connect"));
    QVERIFY(label->text().isEmpty());  // the old version is not the device's

    // Still not connected: the next click queries again rather than "disconnecting".
    button->click();
    QCOMPARE(device.frames().size(), 4);
    QCOMPARE(boxes.answered.size(), 2);
    QCOMPARE(button->text(), QString("connect"));
}

// The port is listed but cannot be opened, so the failure comes before any request and has its own
// text, "open serial error".
void WindowPanelTest::queryThatCannotOpenThePort()
{
    TestWindow w;
    w.show();
    BoxAnswerer boxes(w.statusBox());
    w.ports = QStringList({"ttyMorvexAbsent"});
    tick(w);
    auto *label = w.findChild<QLabel *>("label_3");
    QVERIFY(QMetaObject::invokeMethod(&w, "setVersion", Q_ARG(const char *, "MCU: V1.0.0")));

    auto *button = w.findChild<QPushButton *>("connectPushButton");
    button->click();
    QCOMPARE(boxes.answered.size(), 1);
    QCOMPARE(boxes.answered.first().title, QString("error"));
    QCOMPARE(boxes.answered.first().text, QString("open serial error"));
    QCOMPARE(button->text(), QString("connect"));
    // Unlike in queryWithoutAnswer, the old version stays on the label: it is cleared when a
    // device fails to answer, not when the port fails to open.
    QCOMPARE(label->text(), QString("MCU: V1.0.0"));
}

MORVEX_WIDGETS_TEST(test_window_panel, WindowPanelTest)
#include "test_window_panel.moc"
