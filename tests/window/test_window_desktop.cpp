// The window on a desktop: its icon, and ports a person can tell apart: each entry of the port list keeps its name as text and
// carries a tooltip with the port's description, maker and /dev/serial/by-id links; the
// same lookup serves morvex-cli ports.

#include "testmain.h"
#include "portnames.h"
#include "windowtest.h"

#include <QComboBox>
#include <QSerialPortInfo>
#include <QtTest>

class WindowDesktopTest : public QObject
{
    Q_OBJECT

private slots:
    void byIdLookup();
    void toolTipOfListedPort();
    void applicationIcon();
};

// Only links that lead to the port count: not links to another port, not dangling
// links, not plain files; several links to one port are all given, sorted.
void WindowDesktopTest::byIdLookup()
{
    Pty mine, other;
    QVERIFY(!mine.slavePath.isEmpty() && !other.slavePath.isEmpty());
    QTemporaryDir dir;
    const QString d = dir.path() + QLatin1Char('/');
    QVERIFY(QFile::link(mine.slavePath, d + "usb-Maker_Adapter_B-if00-port0"));
    QVERIFY(QFile::link(mine.slavePath, d + "usb-Maker_Adapter_A-if00-port0"));
    QVERIFY(QFile::link(other.slavePath, d + "usb-Other_Adapter-if00-port0"));
    QVERIFY(QFile::link(d + "gone", d + "usb-Dangling-if00-port0"));
    QFile plain(d + "plain");
    QVERIFY(plain.open(QIODevice::WriteOnly));

    QCOMPARE(morvex::serialByIdNames(mine.slavePath, dir.path()),
             QStringList({d + "usb-Maker_Adapter_A-if00-port0", d + "usb-Maker_Adapter_B-if00-port0"}));
    QCOMPARE(morvex::serialByIdNames(other.slavePath, dir.path()), QStringList({d + "usb-Other_Adapter-if00-port0"}));
    QVERIFY(morvex::serialByIdNames(QStringLiteral("/dev/ttyMorvexAbsent"), dir.path()).isEmpty());
    QVERIFY(morvex::serialByIdNames(mine.slavePath, d + "missing").isEmpty());

    QCOMPARE(morvex::portToolTip(QStringLiteral("FT232R USB UART"), QStringLiteral("FTDI"), {d + "usb-x"}),
             QString("Description: FT232R USB UART\nManufacturer: FTDI\n" + d + "usb-x"));
}

// A listed pseudo-terminal: the entry's text stays the path, its tooltip tells what the
// system knows (no description or maker for a pseudo-terminal) and follows a by-id link
// that appears after the port was listed.
void WindowDesktopTest::toolTipOfListedPort()
{
    Pty pty;
    QVERIFY(!pty.slavePath.isEmpty());
    QTemporaryDir byId;
    struct PortsWindow : TestWindow {
        using protocol::setByIdFolder;
    } window;
    window.setByIdFolder(byId.path());
    window.ports = QStringList({pty.slavePath});
    auto *com = window.findChild<QComboBox *>("comComboBox");
    QTRY_COMPARE_WITH_TIMEOUT(com->count(), 1, 5000);
    QCOMPARE(com->itemText(0), pty.slavePath);
    QTRY_COMPARE_WITH_TIMEOUT(com->itemData(0, Qt::ToolTipRole).toString(),
                              QString("Description: unknown\nManufacturer: unknown\nNo /dev/serial/by-id name"), 5000);

    const QString link = byId.path() + "/usb-Morvex_Test_Adapter_0001-if00-port0";
    QVERIFY(QFile::link(pty.slavePath, link));
    QTRY_COMPARE_WITH_TIMEOUT(com->itemData(0, Qt::ToolTipRole).toString(),
                              QString("Description: unknown\nManufacturer: unknown\n" + link), 5000);
    QCOMPARE(com->itemText(0), pty.slavePath);
    QCOMPARE(com->count(), 1);
}

// The icon the window's title bar and task switcher show: built in, in the sizes a
// desktop asks for, and the picture itself (the green screen with its arrow).
void WindowDesktopTest::applicationIcon()
{
    const QIcon icon = protocol::applicationIcon();
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.availableSizes(), QList<QSize>({QSize(64, 64), QSize(128, 128)}));
    const QImage image = icon.pixmap(QSize(64, 64)).toImage();
    QCOMPARE(image.size(), QSize(64, 64));
    QCOMPARE(QColor(image.pixel(16, 22)), QColor(0x00, 0x90, 0x00));
    QCOMPARE(QColor(image.pixel(32, 30)).name(), QStringLiteral("#ffffff"));
    QCOMPARE(qAlpha(image.pixel(1, 1)), 0);
}

MORVEX_WIDGETS_TEST(test_window_desktop, WindowDesktopTest)
#include "test_window_desktop.moc"
