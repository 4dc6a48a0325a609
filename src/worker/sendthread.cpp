// The worker's shell: settings in, the queue's run of one, events out, and the window's
// six signals made from those events.

#include "sendthread.h"

#include "devicequeue.h"
#include "eventreporter.h"
#include "exchange.h"
#include "frame.h"
#include "netload.h"
#include "sessionrecord.h"
#include "sharesession.h"
#include "tcplink.h"
#include "timetable.h"
#include "versionquery.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaType>
#include <QTcpSocket>
#include <cstdio>

using namespace morvex;

SendThread::SendThread()
    : QThread(nullptr)
{
    // The text signals carry bare pointers; registering the type lets them queue.
    qRegisterMetaType<const char *>("const char*");
    qRegisterMetaType<morvex::RunEvent>();
}

SendThread::~SendThread() = default;

void SendThread::setFilePath(const QString &path) { filePath = path; }
void SendThread::setPortName(const QString &name) { portName = name; }
void SendThread::setIpAddress(const QString &address) { ipAddress = address; }
void SendThread::setFrameMode(qint32 mode) { frameMode = mode; }
void SendThread::setLinkMode(qint32 mode) { linkMode = mode; }
void SendThread::setBaudRate(qint32 rate) { baudRate = rate; }

void SendThread::setShareAccount(const QByteArray &user, const QByteArray &password)
{
    shareUser = user;
    sharePassword = password;
    shareAccountGiven = true;
}

DeviceSpec SendThread::deviceOfSettings() const
{
    DeviceSpec d;
    d.link = linkKindOf(linkMode);
    d.name = d.link == LinkKind::Network ? ipAddress : portName;
    d.baudRate = baudRate;
    d.frame = frameSizeOf(frameMode);
    return d;
}

// The window's signals, made from the events: the texts the protocol gave, in its order.
void SendThread::deliver(const RunEvent &e)
{
    if (e.kind == RunEvent::Kind::ImageDone && e.result == ImageResult::Unconfirmed
        && e.cause.why == Cause::Why::VersionMismatch) {
        // The window keeps its texts; a device that came back with another version is
        // told in a warning of its own, before the image's end.
        RunEvent warning = e;
        warning.kind = RunEvent::Kind::Warning;
        warning.text = e.cause.text();
        emit runEvent(warning);
    }
    emit runEvent(e);
    switch (e.kind) {
    case RunEvent::Kind::Progress: emit sendFileSize(int(barPosition(e).value)); break;
    case RunEvent::Kind::Error: emit errMessage(e.literal); break;
    case RunEvent::Kind::Ok: emit okMessage(e.literal); break;
    case RunEvent::Kind::Status: emit infoMessageSignal(e.literal, e.show); break;
    case RunEvent::Kind::Version:
        // One run emits the version at most once, after which nothing writes the buffer
        // again until the next run; the window reads it when the queued signal arrives.
        versionText = QByteArrayLiteral("MCU: ") + e.text.toUtf8();
        emit versionSignal(versionText.constData());
        break;
    default: break;
    }
}

// The queue's run of one device and one image, on this thread; its events become the
// window's signals as they come, and sendOver ends every run.
void SendThread::run()
{
    QueuePlan plan;
    plan.devices << deviceOfSettings();
    plan.images << QueueImage{filePath, QString(), QString()};
    plan.seam = testSeam;
    plan.netReadBack = false;
    runner.setRecorder(sessionRecorder);
    if (shareAccountGiven) {
        plan.shareAccountGiven = true;
        plan.shareUser = shareUser;
        plan.sharePassword = sharePassword;
    }
    {
        DeviceQueue queue(std::move(plan));
        queue.addHooks(hooks);
        connect(&queue, &DeviceQueue::event, &queue, [this](const RunEvent &e) { deliver(e); },
                Qt::DirectConnection);
        queue.runHere(stop, runner);
    }
    // A stop asked for after the run had already ended belongs to no run.
    stop.clear();
    emit sendOver();
}

// The connect button's query, on the caller's thread.
qint32 SendThread::queryDeviceVersion(const QString &address, char *text, qint32 linkMode,
                                      const qint32 *frameModeOfCaller, qint32 baudRate)
{
    // The link and the frame size are the caller's ints, taken here once; this worker's own settings belong to a run.
    DeviceSpec device;
    device.link = linkKindOf(linkMode);
    device.name = address;
    device.baudRate = baudRate;
    device.frame = frameSizeOf(*frameModeOfCaller);
    const VersionAnswer answer = askVersion(device, sessionRecorder);
    if (!answer.opened) {
        RunEvent e;
        e.kind = RunEvent::Kind::Error;
        e.deviceName = address;
        e.link = device.link;
        e.literal = answer.openError;
        e.text = QString::fromLatin1(answer.openError);
        e.cause = answer.cause;
        emit runEvent(e);
        emit errMessage(answer.openError);
        return -1;
    }
    if (!answer.text.isEmpty())
        std::snprintf(text, 21, "MCU: %s", answer.text.toLatin1().constData());
    else
        text[0] = '\0';
    return 0;
}

// Share operations, on the runner's logon.

bool SendThread::shareLogon(const QString &address, const QByteArray &user, const QByteArray &password)
{
    DeviceSpec d = deviceOfSettings();
    d.link = LinkKind::Network;
    d.name = address;
    runner.setDevice(d);
    runner.setSeam(nullptr);
    Cause why;
    return runner.logOn(user, password, &why);
}

void SendThread::shareLogoff(const QString &address)
{
    if (runner.shareSession() && runner.shareSession()->address == address)
        runner.logOff();
}

bool SendThread::copyToShare(const QByteArray &shareFileName)
{
    EventReporter reporter([this](const RunEvent &e) { deliver(e); });
    Cause why;
    const std::unique_ptr<Image> image = Image::open(filePath, &why);
    if (!image) {
        reporter.error("copy file error!", why);
        return false;
    }
    TcpLink link(ipAddress, times::connectMs);
    RunContext context{*image, link, reporter, stop, deviceOfSettings().frame};
    net::NetRun run{context, link, runner.shareSession()};
    return net::copyToShare(run, shareFileName);
}

quint32 SendThread::imageByteSum(const QByteArray &localPath)
{
    const std::unique_ptr<Image> image = Image::open(QFile::decodeName(localPath), nullptr);
    return image ? image->byteSum() : 0;
}

void SendThread::followLoadProgress(QTcpSocket *socket)
{
    EventReporter reporter([this](const RunEvent &e) { deliver(e); });
    reporter.setDevice(0, ipAddress, LinkKind::Network);
    reporter.setImage(0, 1, filePath, QFileInfo(filePath).size());
    Cause why;
    const std::unique_ptr<Image> image = Image::open(filePath, &why);
    if (!image) {
        reporter.error("time out!", why);
        return;
    }
    BorrowedLink link(socket, "tcp");
    RunContext context{*image, link, reporter, stop, deviceOfSettings().frame};
    net::followLoadProgress(context);
}
