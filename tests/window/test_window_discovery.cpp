// Device discovery, only inside network namespaces of this test's own: before anything
// else, main() moves the process into a fresh namespace ("host") and builds a second one
// ("peer") joined to it by a veth pair. The window lives in the host namespace; the
// simulated devices answer from the peer's address. No datagram can leave: the host
// namespace holds only its loopback and the veth end, and the test checks that before
// every search.

#include "testmain.h"
#include "skip.h"
#include "devsim.h"
#include "windowtest.h"

#include <QComboBox>
#include <QNetworkInterface>
#include <QRadioButton>
#include <QUdpSocket>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

const char hostAddress[] = "10.231.77.1";
const char peerAddress[] = "10.231.77.2";

struct NetLab {
    bool ready = false;
    QString whyNot;
    ino_t startNamespace = 0;  // the namespace the test was started in
    int hostNs = -1;
    int peerNs = -1;
} lab;

ino_t currentNamespace()
{
    struct stat st {};
    if (stat("/proc/thread-self/ns/net", &st) != 0)
        return 0;
    return st.st_ino;
}

bool run(const QString &command)
{
    const int status = std::system(command.toLocal8Bit().constData());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Called before QApplication exists, while the process has one thread.
void buildLab()
{
    lab.startNamespace = currentNamespace();
    if (unshare(CLONE_NEWNET) != 0) {
        lab.whyNot = QString("cannot create a network namespace (unshare: %1)")
                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    lab.hostNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (unshare(CLONE_NEWNET) != 0) {
        lab.whyNot = QString("cannot create the peer namespace (unshare: %1)")
                         .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    lab.peerNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const QString hostNsPath = QString("/proc/%1/fd/%2").arg(getpid()).arg(lab.hostNs);
    const bool peerUp =
        run("ip link set lo up")
        && run(QString("ip link add mvxpeer type veth peer name mvxhost netns %1").arg(hostNsPath))
        && run(QString("ip addr add %1/24 dev mvxpeer").arg(peerAddress))
        && run("ip link set mvxpeer up");
    if (setns(lab.hostNs, CLONE_NEWNET) != 0 || !peerUp) {
        lab.whyNot = "cannot build the veth pair between the test's namespaces (ip link)";
        return;
    }
    // The default route lets the limited broadcast out of the veth end, and nowhere else.
    lab.ready = run("ip link set lo up") && run(QString("ip addr add %1/24 dev mvxhost").arg(hostAddress))
        && run("ip link set mvxhost up") && run("ip route add default dev mvxhost");
    if (!lab.ready)
        lab.whyNot = "cannot configure the host end of the veth pair (ip addr/route)";
}

// Runs `f` with the calling thread in the peer namespace: sockets it creates, and
// threads it starts, belong there for good.
template <typename F>
void inPeer(F f)
{
    QVERIFY(setns(lab.peerNs, CLONE_NEWNET) == 0);
    f();
    QVERIFY(setns(lab.hostNs, CLONE_NEWNET) == 0);
}

// Nothing but loopback and our veth end, in a namespace the test made itself.
void verifyPrivateNamespace()
{
    QVERIFY2(currentNamespace() != lab.startNamespace, "not in the test's own namespace");
    QStringList names;
    for (const QNetworkInterface &i : QNetworkInterface::allInterfaces())
        names << i.name();
    names.sort();
    QCOMPARE(names, QStringList({"lo", "mvxhost"}));
}

QStringList items(const QComboBox *box)
{
    QStringList names;
    for (int i = 0; i < box->count(); ++i)
        names << box->itemText(i);
    return names;
}

}  // namespace

class WindowDiscoveryTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void ownSearchAddsNothing();
    void answerLength_data();
    void answerLength();
    void twoAnswersTwoItems();
    void localSenders();
    void secondSearchClearsList();

private:
    void search();
    TestWindow *window = nullptr;
    QComboBox *list = nullptr;
};

void WindowDiscoveryTest::initTestCase()
{
    if (!lab.ready)
        MORVEX_SKIP_MISSING("discovery is tested only inside a private network namespace: " + lab.whyNot);
    QVERIFY(currentNamespace() != lab.startNamespace);
}

void WindowDiscoveryTest::init()
{
    window = new TestWindow;
    window->show();
    window->findChild<QRadioButton *>("IPRadioButton")->click();
    list = window->findChild<QComboBox *>("IPComboBox");
}

void WindowDiscoveryTest::cleanup()
{
    delete window;
    window = nullptr;
}

void WindowDiscoveryTest::search()
{
    verifyPrivateNamespace();
    if (QTest::currentTestFailed())
        return;  // never broadcast outside the test's namespace
    window->findChild<QPushButton *>("searchPushButton")->click();
}

void WindowDiscoveryTest::ownSearchAddsNothing()
{
    // A listener in the peer sees the search arrive; by then the window has its own copy.
    QUdpSocket listener;
    inPeer([&] { QVERIFY(listener.bind(QHostAddress::AnyIPv4, 30600)); });
    search();
    QTRY_VERIFY_WITH_TIMEOUT(listener.hasPendingDatagrams(), 5000);
    QByteArray datagram(int(listener.pendingDatagramSize()), '\0');
    QHostAddress sender;
    quint16 senderPort = 0;
    listener.readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
    QCOMPARE(datagram, QByteArray("a"));
    QCOMPARE(sender, QHostAddress(QString(hostAddress)));
    QCOMPARE(senderPort, quint16(30600));
    // Time passing on purpose: the window's own copy of the search must not be listed,
    // and nothing marks the moment it was ignored.
    QTest::qWait(300);
    QCOMPARE(list->count(), 0);
}

void WindowDiscoveryTest::answerLength_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("added");
    QTest::newRow("16 bytes") << 16 << 0;
    QTest::newRow("17 bytes") << 17 << 1;
    QTest::newRow("64 bytes") << 64 << 1;
}

void WindowDiscoveryTest::answerLength()
{
    QFETCH(int, bytes);
    QFETCH(int, added);

    devsim::Config config;
    config.discoveryAnswerBytes = bytes;
    devsim::Device device(config);
    inPeer([&] { QVERIFY(device.startDiscovery(QHostAddress::AnyIPv4)); });
    search();
    QTRY_COMPARE_WITH_TIMEOUT(device.discoveryRequests(), 1, 5000);
    if (added)
        QTRY_COMPARE_WITH_TIMEOUT(list->count(), added, 5000);
    // Time passing on purpose: no second entry (nor, for a refused answer, a first) comes.
    QTest::qWait(300);
    QCOMPARE(list->count(), added);
    if (added) {
        QCOMPARE(list->itemText(0), QString(peerAddress));
        QCOMPARE(list->currentText(), QString(peerAddress));  // shown in the edit field
    }
}

void WindowDiscoveryTest::twoAnswersTwoItems()
{
    // Two devices answer from the same address: no duplicate check.
    devsim::Device first, second;
    inPeer([&] {
        QVERIFY(first.startDiscovery(QHostAddress::AnyIPv4));
        QVERIFY(second.startDiscovery(QHostAddress::AnyIPv4));
    });
    search();
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), 2, 5000);
    QCOMPARE(items(list), QStringList({peerAddress, peerAddress}));
}

void WindowDiscoveryTest::localSenders()
{
    // Before the first search the window knows no address of its own: a long datagram
    // from this host counts. After a search it is dropped, whatever its length.
    QUdpSocket local;
    QVERIFY(local.bind(QHostAddress(QString(hostAddress)), 0));
    const QByteArray answer(17, 'x');
    local.writeDatagram(answer, QHostAddress(QString(hostAddress)), 30600);
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, 5000);
    QCOMPARE(list->itemText(0), QString(hostAddress));

    QUdpSocket peer;
    inPeer([&] { QVERIFY(peer.bind(QHostAddress(QString(peerAddress)), 0)); });
    search();
    QCOMPARE(list->count(), 0);
    local.writeDatagram(answer, QHostAddress(QString(hostAddress)), 30600);
    local.writeDatagram(QByteArray(100, 'y'), QHostAddress::LocalHost, 30600);
    // The peer's answer goes last: once it is listed, the local ones have been read.
    peer.writeDatagram(answer, QHostAddress(QString(hostAddress)), 30600);
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, 5000);
    // Time passing on purpose: nothing else is listed after the peer's answer.
    QTest::qWait(100);
    QCOMPARE(items(list), QStringList({peerAddress}));
}

void WindowDiscoveryTest::secondSearchClearsList()
{
    devsim::Device device;
    inPeer([&] { QVERIFY(device.startDiscovery(QHostAddress::AnyIPv4)); });
    search();
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, 5000);

    // The answers to the second search come later than the clearing.
    devsim::Config silent;
    silent.discoveryAnswerBytes = 0;
    device.setConfig(silent);
    search();
    QCOMPARE(list->count(), 0);
    QVERIFY(list->currentText().isEmpty());
    // Time passing on purpose: a silent device's search lists nothing, ever.
    QTest::qWait(300);
    QCOMPARE(list->count(), 0);

    device.setConfig(devsim::Config());
    search();
    QCOMPARE(list->count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, 5000);
}

static int runTest(int argc, char *argv[])
{
    buildLab();
    QApplication app(argc, argv);
    WindowDiscoveryTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_window_discovery, runTest)

#include "test_window_discovery.moc"
