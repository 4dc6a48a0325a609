// The worker's shell: settings in, one image run through the ImageRunner, events out, and
// the window's six signals made from those events.

#include "sendthread.h"

#include "eventreporter.h"
#include "versioncheck.h"
#include "exchange.h"
#include "frame.h"
#include "netload.h"
#include "sessionrecord.h"
#include "sharesession.h"
#include "tcplink.h"
#include "timetable.h"

#include <QElapsedTimer>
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
    emit runEvent(e);
    switch (e.kind) {
    case RunEvent::Kind::Progress: emit sendFileSize(int(e.value)); break;
    case RunEvent::Kind::Error: emit errMessage(e.literal); break;
    case RunEvent::Kind::Ok: emit okMessage(e.literal); break;
    case RunEvent::Kind::Status: emit infoMessageSignal(e.literal, e.show); break;
    case RunEvent::Kind::Version:
        // One run emits the version at most once, after which nothing writes the buffer
        // again until the next run; the window reads it when the queued signal arrives.
        std::snprintf(versionBuffer, sizeof versionBuffer, "MCU: %s", e.text.toUtf8().constData());
        emit versionSignal(versionBuffer);
        break;
    default: break;
    }
}

void SendThread::run()
{
    last = {};
    runner.setDevice(deviceOfSettings());
    runner.setRecorder(sessionRecorder);
    runner.setSeam(testSeam);
    if (shareAccountGiven)
        runner.setShareAccount(shareUser, sharePassword);
    EventReporter reporter([this](const RunEvent &e) { deliver(e); });
    reporter.setDevice(0, runner.device().name, runner.device().link);
    reporter.setImage(0, 1, filePath, QFileInfo(filePath).size());
    const Part *part = partFor(QFileInfo(filePath).fileName(), runner.device().link);
    RunEvent started = reporter.make(RunEvent::Kind::ImageStarted);
    if (part)
        started.part = QLatin1String(part->name);
    started.expectedVersion = expectedVersion(part, filePath, QString());
    if (hooks && part && !(testSeam && testSeam->procedure)) {
        if (const auto image = Image::open(filePath, nullptr))
            started.sha256 = QString::fromLatin1(image->sha256Hex(&stop));
        hooks->beforeImage(started, runner);
    }
    deliver(started);
    QElapsedTimer clock;
    clock.start();
    last = runner.run(filePath, reporter);

    RunEvent done = reporter.make(RunEvent::Kind::ImageDone);
    done.part = started.part;
    done.sha256 = started.sha256;
    done.expectedVersion = started.expectedVersion;
    done.result = resultOf(last.outcome);
    done.cause = last.cause;
    done.refused = last.refused;
    done.versionAfter = reporter.lastVersion();
    done.elapsedMs = clock.elapsed();
    done.blocksSent = reporter.blocksConfirmed();
    if (done.result == ImageResult::Success) {
        // The window keeps its texts; a device that came back with another version is
        // told in a warning of its own.
        const Cause mismatch = versionCheck(done.expectedVersion, done.versionAfter, QFileInfo(filePath).fileName());
        if (mismatch.isSet()) {
            done.result = ImageResult::Unconfirmed;
            done.cause = mismatch;
            last.outcome = RunOutcome::Unconfirmed;
            last.cause = mismatch;
            RunEvent warning = reporter.make(RunEvent::Kind::Warning);
            warning.cause = mismatch;
            warning.text = mismatch.text();
            deliver(warning);
        }
    }
    deliver(done);
    if (hooks && part && !(testSeam && testSeam->procedure)) {
        hooks->afterImage(done, runner);
        hooks->deviceEnded(0);
    }
    // A stop asked for after the run had already ended belongs to no run.
    stop.clear();
    emit sendOver();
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
    return runner.shareLogon(user, password, &why);
}

void SendThread::shareLogoff(const QString &address)
{
    if (runner.shareSession() && runner.shareSession()->address == address)
        runner.shareLogoff();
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
    RunContext context{*image, link, reporter, stop, frameMode};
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
        last.outcome = RunOutcome::Failure;
        last.cause = why;
        reporter.error("time out!", why);
        return;
    }
    BorrowedLink link(socket, "tcp");
    RunContext context{*image, link, reporter, stop, frameMode};
    net::followLoadProgress(context);
    last.outcome = context.outcome();
    last.cause = context.lastCause;
    last.refused = context.refused;
    last.stage = context.stage.text();
}
