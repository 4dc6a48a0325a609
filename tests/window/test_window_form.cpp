// The window as built: every widget of the form, the fixed size, the state at start and
// the address validator.

#include "testmain.h"
#include "filenames.h"
#include "windowtest.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QRegExpValidator>
#include <QtTest>

namespace {
// Compared character for character with the bar's style sheet in initialState(), so even a change
// of spacing in the form has to be repeated here.
const char progressStyle[] =
    "QProgressBar {text-align: center;} QProgressBar::chunk {background-color: #009000; "
    "text-align: center; border-width: 2px; border-color: #707070; border-style: solid;}";

// The caption a user would read, whatever the class keeps it in. QAbstractButton covers push
// buttons, radio buttons and check boxes alike. Combo boxes and the progress bar fall through to
// the empty string, which is why their rows in widgets_data() expect "".
QString widgetText(QWidget *w)
{
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        return b->text();
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text();
    if (auto *g = qobject_cast<QGroupBox *>(w))
        return g->title();
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->text();
    return QString();
}
}  // namespace

// Each test function, and each data row of it, builds a TestWindow of its own, so no choice, port
// list or typed text carries over from one check to the next.
class WindowFormTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the private slots in the order declared here and feeds each test from the slot
    // of the same name with _data added; renaming one of a pair without the other cuts the test
    // off from its rows.
    void widgets_data();
    void widgets();
    void fixedSizeWithoutMaximize();
    void fontAndFocus();
    void initialState();
    void portListFilledByTheTimer();
    void validator_data();
    void validator();
    void typedAddress_data();
    void typedAddress();
    void linkModeSwitchesControls();
    void closesAtOnceWithoutRun();
};

// The row name is also data: widgets() looks the widget up by it, so it must be the exact object
// name. Geometry is relative to the parent named in the row, not to the window.
void WindowFormTest::widgets_data()
{
    QTest::addColumn<QString>("cls");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");

    QTest::newRow("groupBox") << "QGroupBox" << "protocol" << QRect(20, 30, 500, 300) << "COM";
    QTest::newRow("comComboBox") << "QComboBox" << "groupBox" << QRect(10, 140, 131, 40) << "";
    QTest::newRow("baudRatecomboBox") << "QComboBox" << "groupBox" << QRect(200, 140, 121, 40) << "";
    QTest::newRow("connectPushButton") << "QPushButton" << "groupBox" << QRect(380, 140, 110, 40) << "connect";
    QTest::newRow("label") << "QLabel" << "groupBox" << QRect(20, 100, 71, 31) << "port";
    QTest::newRow("label_4") << "QLabel" << "groupBox" << QRect(200, 100, 110, 31) << "baud rate";
    QTest::newRow("label_5") << "QLabel" << "groupBox" << QRect(20, 200, 81, 31) << "IP";
    QTest::newRow("IPComboBox") << "QComboBox" << "groupBox" << QRect(10, 240, 320, 40) << "";
    QTest::newRow("searchPushButton") << "QPushButton" << "groupBox" << QRect(380, 240, 110, 40) << "Search";
    QTest::newRow("COMRadioButton") << "QRadioButton" << "groupBox" << QRect(20, 40, 150, 40) << "COM";
    QTest::newRow("IPRadioButton") << "QRadioButton" << "groupBox" << QRect(210, 40, 150, 40) << "IP";
    QTest::newRow("BitModCheckBox") << "QCheckBox" << "groupBox" << QRect(380, 40, 100, 40) << "13 Byte";
    QTest::newRow("groupBox_2") << "QGroupBox" << "protocol" << QRect(20, 370, 500, 200) << "Upgrade";
    // The label's markup is compared as source text, not as it is rendered.
    QTest::newRow("label_2") << "QLabel" << "groupBox_2" << QRect(20, 40, 90, 45)
                             << "<html><head/><body>Open BIN<br>File</body></html>";
    QTest::newRow("fileNameLineEdit") << "QLineEdit" << "groupBox_2" << QRect(115, 40, 240, 45) << "";
    QTest::newRow("openButton") << "QPushButton" << "groupBox_2" << QRect(380, 40, 100, 45) << "Open";
    QTest::newRow("progressBar") << "QProgressBar" << "groupBox_2" << QRect(115, 140, 240, 45) << "";
    QTest::newRow("upgradeButton") << "QPushButton" << "groupBox_2" << QRect(380, 140, 100, 45) << "Upgrade";
    QTest::newRow("label_3") << "QLabel" << "protocol" << QRect(20, 590, 500, 45) << "";
}

void WindowFormTest::widgets()
{
    QFETCH(QString, cls);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    TestWindow window;
    QCOMPARE(window.objectName(), QString("protocol"));
    const QString name = QString::fromLatin1(QTest::currentDataTag());
    const QList<QWidget *> found = window.findChildren<QWidget *>(name);
    // The search goes through all levels below the window, so exactly one hit also proves that no
    // other widget shares the name; the tests that use findChild with it depend on that.
    QCOMPARE(found.size(), 1);
    QWidget *w = found.first();
    // The class name must match exactly: a subclass with its own meta-object would fail even
    // though it behaves the same.
    QCOMPARE(QString(w->metaObject()->className()), cls);
    QCOMPARE(w->parentWidget()->objectName(), parent);
    QCOMPARE(w->geometry(), geometry);
    QCOMPARE(widgetText(w), text);
}

void WindowFormTest::fixedSizeWithoutMaximize()
{
    TestWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.size(), QSize(550, 650));
    QCOMPARE(window.minimumSize(), QSize(550, 650));
    QCOMPARE(window.maximumSize(), QSize(550, 650));
    QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(window.windowTitle(), QString("Morvex V1.00.15"));

    // Minimum and maximum size are equal, so a resize from code is clamped back to 550 x 650 as
    // well, not just one made by dragging the frame.
    window.resize(800, 700);
    QCOMPARE(window.size(), QSize(550, 650));
}

void WindowFormTest::fontAndFocus()
{
    TestWindow window;
    const QString family = QString::fromUtf8("微软雅黑");
    // family() gives the name that was asked for, not the font the system found for it, so this
    // holds on a machine without that font.
    QCOMPARE(window.font().family(), family);
    QCOMPARE(window.font().pointSize(), 9);
    auto *groupBox = window.findChild<QGroupBox *>("groupBox");
    // WA_SetFont marks a font set on the widget itself. Comparing family and size alone could not
    // tell that from an inherited one.
    QVERIFY(groupBox->testAttribute(Qt::WA_SetFont));
    QCOMPARE(groupBox->font().family(), family);
    QCOMPARE(groupBox->font().pointSize(), 9);
    // Every other widget inherits it.
    auto *label5 = window.findChild<QLabel *>("label_5");
    QVERIFY(!label5->testAttribute(Qt::WA_SetFont));
    QCOMPARE(label5->font().family(), family);
    QCOMPARE(window.findChild<QLabel *>("label_3")->font().pointSize(), 9);

    QCOMPARE(window.focusPolicy(), Qt::StrongFocus);
    // Without a focus policy the button takes the keyboard focus neither by a click nor by Tab.
    QCOMPARE(window.findChild<QPushButton *>("upgradeButton")->focusPolicy(), Qt::NoFocus);
}

void WindowFormTest::initialState()
{
    TestWindow window;
    auto *com = window.findChild<QComboBox *>("comComboBox");
    auto *baud = window.findChild<QComboBox *>("baudRatecomboBox");
    auto *ip = window.findChild<QComboBox *>("IPComboBox");
    auto *file = window.findChild<QLineEdit *>("fileNameLineEdit");
    auto *progress = window.findChild<QProgressBar *>("progressBar");
    auto *label2 = window.findChild<QLabel *>("label_2");
    auto *label3 = window.findChild<QLabel *>("label_3");

    QVERIFY(window.findChild<QRadioButton *>("COMRadioButton")->isChecked());
    QVERIFY(!window.findChild<QRadioButton *>("IPRadioButton")->isChecked());
    // The port list is still empty because no event loop has run since the window was built, so
    // its timer has had no chance to fill it.
    QVERIFY(com->isEnabled() && !com->isEditable() && com->count() == 0);
    QVERIFY(baud->isEnabled() && !baud->isEditable());
    QStringList rates;
    for (int i = 0; i < baud->count(); ++i)
        rates << baud->itemText(i);
    // The order counts, since it is the order shown in the list; the current rate is checked
    // separately below.
    QCOMPARE(rates, QStringList({"115200", "57600", "38400", "19200", "9600", "4800"}));
    QCOMPARE(baud->currentText(), QString("115200"));
    QVERIFY(!ip->isEnabled() && ip->isEditable() && ip->count() == 0);
    QVERIFY(ip->currentText().isEmpty());
    QVERIFY(!window.findChild<QPushButton *>("searchPushButton")->isEnabled());
    QCOMPARE(window.findChild<QPushButton *>("connectPushButton")->text(), QString("connect"));
    QVERIFY(!window.findChild<QCheckBox *>("BitModCheckBox")->isChecked());
    QVERIFY(file->text().isEmpty() && file->isReadOnly());
    QVERIFY(!window.findChild<QPushButton *>("upgradeButton")->isEnabled());
    QVERIFY(window.findChild<QPushButton *>("openButton")->isEnabled());
    QCOMPARE(progress->value(), 0);
    QCOMPARE(progress->styleSheet(), QString::fromLatin1(progressStyle));
    QCOMPARE(label2->minimumSize(), QSize(59, 22));
    QCOMPARE(label3->alignment(), Qt::AlignCenter);
    QVERIFY(label3->text().isEmpty());
    // The status box exists from the start but stays hidden, and it is a child of the window,
    // which therefore deletes it.
    QVERIFY(window.statusBox());
    QVERIFY(!window.statusBox()->isVisible());
    QCOMPARE(window.statusBox()->parentWidget(), static_cast<QWidget *>(&window));
}

void WindowFormTest::portListFilledByTheTimer()
{
    TestWindow window;
    window.ports = QStringList({"ttyUSB0", "ttyS3"});
    auto *com = window.findChild<QComboBox *>("comComboBox");
    QCOMPARE(com->count(), 0);  // nothing before the first tick
    // Waiting here runs the event loop, which is what lets the refresh timer tick.
    QTRY_COMPARE_WITH_TIMEOUT(com->count(), 2, 5000);
    QCOMPARE(com->itemText(0), QString("ttyUSB0"));
    QCOMPARE(com->currentText(), QString("ttyUSB0"));
    // Removes the port that is currently selected; the refresh has to drop its entry and keep the
    // other one.
    window.ports = QStringList({"ttyS3"});
    QTRY_COMPARE_WITH_TIMEOUT(com->count(), 1, 5000);
    QCOMPARE(com->itemText(0), QString("ttyS3"));
}

void WindowFormTest::validator_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("state");
    const int ok = QValidator::Acceptable, partial = QValidator::Intermediate,
              bad = QValidator::Invalid;

    QTest::newRow("plain") << "192.168.1.10" << ok;
    QTest::newRow("zeros") << "0.0.0.0" << ok;
    QTest::newRow("top") << "255.255.255.255" << ok;
    QTest::newRow("two-digit leading zero") << "01.02.09.00" << ok;
    QTest::newRow("one hundred") << "100.199.200.249" << ok;
    QTest::newRow("being typed") << "192.168." << partial;
    QTest::newRow("empty") << "" << partial;
    QTest::newRow("letter") << "192.168.1.a" << bad;
    QTest::newRow("fourth dot") << "1.2.3.4." << bad;
    QTest::newRow("over 255") << "256.1.1.1" << bad;
    QTest::newRow("260 last") << "1.1.1.260" << bad;
    QTest::newRow("three-digit leading zero") << "010.1.1.1" << bad;
    QTest::newRow("double zero hundred") << "1.001.1.1" << bad;
    QTest::newRow("four digits") << "1000.1.1.1" << bad;
    QTest::newRow("space") << " 1.1.1.1" << bad;
}

void WindowFormTest::validator()
{
    QFETCH(QString, text);
    QFETCH(int, state);

    TestWindow window;
    auto *v = qobject_cast<const QRegExpValidator *>(
        window.findChild<QComboBox *>("IPComboBox")->validator());
    QVERIFY(v);
    // With no parent, the validator is not deleted along with the combo box or the window through
    // the object tree.
    QCOMPARE(v->parent(), static_cast<QObject *>(nullptr));
    QCOMPARE(v->regExp().pattern(), QString::fromLatin1(morvex::addressPattern));
    // The line above follows any edit of the shared constant; the fixed length makes an edit that
    // adds or drops characters show up here too.
    QCOMPARE(v->regExp().pattern().size(), 73);
    QCOMPARE(v->regExp().caseSensitivity(), Qt::CaseSensitive);
    QCOMPARE(v->regExp().patternSyntax(), QRegExp::RegExp);

    // validate() takes the cursor position by reference, so it needs a variable even though the
    // value is not used afterwards.
    int pos = 0;
    QCOMPARE(int(v->validate(text, pos)), state);
}

void WindowFormTest::typedAddress_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter refused") << "10.0.x0.1" << "10.0.0.1";
    QTest::newRow("fourth dot refused") << "1.2.3.4.5" << "1.2.3.45";
    QTest::newRow("digit over 255 refused") << "256.1.1.1" << "25.1.1.1";
    QTest::newRow("third digit after leading zero refused") << "012.1.1.1" << "01.1.1.1";
    QTest::newRow("whole address") << "172.16.254.3" << "172.16.254.3";
}

void WindowFormTest::typedAddress()
{
    QFETCH(QString, typed);
    QFETCH(QString, shown);

    TestWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The address field is disabled until the network is chosen, and a disabled field takes no
    // keys.
    window.findChild<QRadioButton *>("IPRadioButton")->click();
    auto *ip = window.findChild<QComboBox *>("IPComboBox");
    QVERIFY(ip->isEnabled());
    // The keys go one at a time to the inner line edit, so the validator judges every text on the
    // way and not just the final one.
    QTest::keyClicks(ip->lineEdit(), typed);
    QCOMPARE(ip->currentText(), shown);
}

void WindowFormTest::linkModeSwitchesControls()
{
    TestWindow window;
    auto *com = window.findChild<QComboBox *>("comComboBox");
    auto *baud = window.findChild<QComboBox *>("baudRatecomboBox");
    auto *ip = window.findChild<QComboBox *>("IPComboBox");
    auto *search = window.findChild<QPushButton *>("searchPushButton");
    auto *connect = window.findChild<QPushButton *>("connectPushButton");
    auto *bits = window.findChild<QCheckBox *>("BitModCheckBox");

    window.ports = QStringList({"ttyUSB0"});
    // The list must hold a port before the switch, or the later check that it is kept would prove
    // nothing.
    QTRY_COMPARE_WITH_TIMEOUT(com->count(), 1, 5000);

    window.findChild<QRadioButton *>("IPRadioButton")->click();
    QVERIFY(!com->isEnabled() && !baud->isEnabled());
    QVERIFY(ip->isEnabled() && search->isEnabled());
    QVERIFY(connect->isEnabled() && bits->isEnabled());
    QCOMPARE(com->count(), 1);  // kept while the network is chosen
    // The refresh stops in network mode: a new port does not show up.
    window.ports = QStringList({"ttyUSB0", "ttyUSB1"});
    // Time passing on purpose: longer than the refresh's period, which would have listed it.
    QTest::qWait(1200);
    QCOMPARE(com->count(), 1);

    window.findChild<QRadioButton *>("COMRadioButton")->click();
    QVERIFY(com->isEnabled() && baud->isEnabled());
    QVERIFY(!ip->isEnabled() && !search->isEnabled());
    // The second port was set while the network was chosen; its arrival now shows that switching
    // back starts the refresh again.
    QTRY_COMPARE_WITH_TIMEOUT(com->count(), 2, 5000);
}

void WindowFormTest::closesAtOnceWithoutRun()
{
    TestWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // close() returns false when the window refuses the close event, so this also proves that
    // nothing asked to wait.
    QVERIFY(window.close());
    QVERIFY(!window.isVisible());
    QVERIFY(!window.upgradeWorker()->isRunning());
}

// Widgets need a QApplication, hence this form of the macro. It defines a static of a fixed name,
// so a source file can register one test only.
MORVEX_WIDGETS_TEST(test_window_form, WindowFormTest)
#include "test_window_form.moc"
