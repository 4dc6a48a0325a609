// The worker's shell: settings in, one RunContext built for the procedure that the file
// name picks, signals out.

#include "sendthread.h"

#include "exchange.h"
#include "frame.h"
#include "netload.h"
#include "serial_procedure.h"
#include "seriallink.h"
#include "sessionrecord.h"
#include "shareaccount.h"
#include "sharesession.h"
#include "tcplink.h"
#include "timetable.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaType>
#include <QTcpSocket>
#include <cstdio>
#include <limits>

using namespace morvex;

// Turns what a procedure reports into the worker's signals.
class SendThread::SignalReporter : public RunReporter
{
public:
    explicit SignalReporter(SendThread &worker) : w(worker) {}
    void progress(int value) override { emit w.sendFileSize(value); }
    void error(const char *text, const Cause &cause) override
    {
        emit w.errorCause(cause.text());
        emit w.errMessage(text);
    }
    void ok(const char *text) override { emit w.okMessage(text); }
    void status(const char *text, bool show) override { emit w.infoMessageSignal(text, show); }
    void version(const char *versionText) override
    {
        // One run emits the version at most once, after which nothing writes the buffer
        // again until the next run; the window reads it when the queued signal arrives.
        std::snprintf(w.versionBuffer, sizeof w.versionBuffer, "MCU: %s", versionText);
        emit w.versionSignal(w.versionBuffer);
    }
    void waiting(const Cause &cause, int attempt, int attempts) override
    {
        // "no reply to the preparation command, attempt 3 of 10"
        Cause last = cause;
        last.attempts = 0;  // one attempt's story; the count follows
        emit w.waitingSignal(QStringLiteral("%1, attempt %2 of %3").arg(last.text()).arg(attempt).arg(attempts));
    }

    // A failure before any procedure runs (no image, no logon).
    void failEarly(const char *text, const Cause &cause)
    {
        w.outcome = RunOutcome::Failure;
        w.refused = cause.why == Cause::Why::ImageProblem;
        w.cause = cause;
        qCDebug(lcRun).noquote() << text << "--" << cause.text();
        error(text, cause);
    }

private:
    SendThread &w;
};

SendThread::SendThread()
    : QThread(nullptr)
{
    // The text signals carry bare pointers; registering the type lets them queue.
    qRegisterMetaType<const char *>("const char*");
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

void SendThread::run()
{
    outcome = RunOutcome::Unconfirmed;
    cause = {};
    stage.clear();
    refused = false;
    const Procedure procedure = procedureFor(QFileInfo(filePath).fileName(), linkMode);
    SignalReporter reporter(*this);
    if (linkMode == 2)
        runNetwork(procedure, reporter);
    else
        runSerial(procedure, reporter);
    // A stop asked for after the run had already ended belongs to no run.
    stop.clear();
    emit sendOver();
}

void SendThread::finish(const RunContext *context)
{
    if (!context)
        return;
    outcome = context->outcome();
    cause = context->lastCause;
    refused = context->refused;
    stage = context->stage;
}

void SendThread::runSerial(Procedure procedure, SignalReporter &reporter)
{
    if (procedure == Procedure::None)
        return;
    if (testSeam && testSeam->procedure) {
        testSeam->procedure(procedure);
        return;
    }
    Cause why;
    const std::unique_ptr<Image> image = Image::open(filePath, &why);
    if (!image) {
        reporter.failEarly("open file error", why);
        return;
    }
    SerialLink link(portName, baudRate);
    link.setStopRequest(&stop);
    link.setObserver(sessionRecorder);
    RunContext context{*image, link, reporter, stop, frameMode};
    switch (procedure) {
    case Procedure::MainMcu: serial::upgradeMainMcu(context); break;
    case Procedure::SubMcu: serial::upgradeSubMcu(context); break;
    case Procedure::Fpga: serial::upgradeFpga(context); break;
    case Procedure::Edid: serial::upgradeEdid(context); break;
    case Procedure::SilL: serial::upgradeSilL(context); break;
    case Procedure::SilH: serial::upgradeSilH(context); break;
    default: break;
    }
    link.close();
    finish(&context);
}

// What a network image must be, checked before the share or the device is touched: a
// regular file that can be read, not empty, and small enough for the progress scale (and
// the load command's size field) to hold. Null, after saying why, when it is not.
static std::unique_ptr<Image> networkImage(const QString &path, Cause *why, const char **refusal)
{
    std::unique_ptr<Image> image = Image::open(path, why);
    if (!image) {
        *refusal = "open file error";
    } else if (image->size() == 0) {
        *refusal = "empty image";
        *why = Cause::of(Cause::Why::ImageProblem, QStringLiteral("%1 is empty").arg(image->fileName()));
        image.reset();
    } else if (image->size() > qint64(std::numeric_limits<int>::max()) - preparationProgress) {
        *refusal = "image too large";
        *why = Cause::of(Cause::Why::ImageProblem,
                         QStringLiteral("an image of %1 bytes; a network load takes at most %2")
                             .arg(image->size()).arg(std::numeric_limits<int>::max() - preparationProgress));
        image.reset();
    }
    return image;
}

void SendThread::runNetwork(Procedure procedure, SignalReporter &reporter)
{
    const bool simulated = testSeam && testSeam->procedure;
    std::unique_ptr<Image> image;
    if (procedure != Procedure::None && !simulated) {
        Cause why;
        const char *refusal = nullptr;
        image = networkImage(filePath, &why, &refusal);
        if (!image) {
            reporter.failEarly(refusal, why);
            return;
        }
    }

    const auto logoff = [this] {
        if (testSeam && testSeam->shareLogoff)
            testSeam->shareLogoff(ipAddress);
        else
            shareLogoff(ipAddress);
    };
    logoff();  // a session left from an earlier run
    const ShareAccount account = shareAccountGiven ? ShareAccount{shareUser, sharePassword}
                                                   : loadShareAccount();
    const bool loggedOn = testSeam && testSeam->shareLogon
        ? testSeam->shareLogon(ipAddress, account.user, account.password)
        : shareLogon(ipAddress, account.user, account.password);
    if (!loggedOn && stop.requested()) {
        outcome = RunOutcome::Interrupted;
        stage = QString::fromLatin1(stages::shareLogon);
        cause = Cause::of(Cause::Why::Stopped, stage);
        return;
    }
    if (!loggedOn) {
        // The test seam's logon says nothing of why.
        reporter.failEarly("network error!", testSeam && testSeam->shareLogon ? refusedLogon(ipAddress, account.user)
                                                                              : shareProblem);
        return;
    }
    if (procedure != Procedure::None && simulated) {
        testSeam->procedure(procedure);
    } else if (procedure != Procedure::None) {
        TcpLink link(ipAddress, times::connectMs);
        link.setStopRequest(&stop);
        link.setObserver(sessionRecorder);
        RunContext context{*image, link, reporter, stop, frameMode, sessionRecorder};
        net::NetRun run{context, link, share.get()};
        switch (procedure) {
        case Procedure::NetMainMcu: net::upgradeMainMcu(run); break;
        case Procedure::NetSilL: net::upgradeSilL(run); break;
        case Procedure::NetFpga: net::upgradeFpga(run); break;
        case Procedure::NetCoprocessor: net::upgradeCoprocessor(run); break;
        case Procedure::NetIpModule: net::upgradeIpModule(run); break;
        default: break;
        }
        link.close();
        finish(&context);
    }
    logoff();
}

// Frame operations with this worker's frameMode.

void SendThread::appendChecksum(unsigned char *frame, quint32 length) const
{
    frame::appendChecksum(frame, length, frameMode);
}

bool SendThread::replyChecksumOk(const unsigned char *reply, quint32 length) const
{
    return frame::checksumOk(reply, length, frameMode);
}

qint32 SendThread::exchangeFrame(QIODevice *port, const unsigned char *frame, unsigned char *reply,
                                 quint32 writeLength, quint32 replyLength, qint32 timeoutMs) const
{
    BorrowedLink link(port, "serial");
    return exchange::exchangeFrame(frameMode, link, frame, reply, writeLength, replyLength, timeoutMs);
}

bool SendThread::replyMatches(const unsigned char *reply, const char *header, unsigned char c1,
                              unsigned char c2, quint32 headerLength) const
{
    return frame::replyMatches(reply, header, c1, c2, headerLength);
}

qint32 SendThread::chipReplyStatus(const unsigned char *reply, const unsigned char *sent) const
{
    return frame::chipReplyStatus(reply, sent);
}

qint32 SendThread::queryVersion(QIODevice *port, unsigned char *request, unsigned char *reply,
                                const char *header, quint32 writeLength, quint32 replyLength,
                                quint32 headerLength, unsigned char c1, unsigned char c2,
                                char *text, qint32 timeoutMs, qint32 attempts) const
{
    BorrowedLink link(port, "serial");
    return exchange::queryVersion(frameMode, link, request, reply, header, writeLength, replyLength,
                                  headerLength, c1, c2, text, timeoutMs, attempts);
}

// Share operations.

bool SendThread::shareLogon(const QString &address, const QByteArray &user, const QByteArray &password)
{
    // Only four dotted numbers ever reach the library or a URL.
    shareProblem = {};
    if (!isDottedIPv4(address)) {
        shareProblem = Cause::of(Cause::Why::ShareProblem, QStringLiteral("\"%1\" is not an IPv4 address").arg(address));
        return false;
    }
    share.reset();  // the worker holds one logon at a time
    // A logon to a share that does not answer can take the library's whole time-out; a
    // stop ends it at once.
    share = ShareSession::open(address, user, password, [this] { return stop.requested(); }, &shareProblem);
    return share != nullptr;
}

void SendThread::shareLogoff(const QString &address)
{
    if (share && share->address == address)
        share.reset();
}

bool SendThread::copyToShare(const QByteArray &shareFileName)
{
    SignalReporter reporter(*this);
    Cause why;
    const std::unique_ptr<Image> image = Image::open(filePath, &why);
    if (!image) {
        reporter.failEarly("copy file error!", why);
        return false;
    }
    TcpLink link(ipAddress, times::connectMs);
    RunContext context{*image, link, reporter, stop, frameMode};
    net::NetRun run{context, link, share.get()};
    return net::copyToShare(run, shareFileName);
}

quint32 SendThread::imageByteSum(const QByteArray &localPath)
{
    const std::unique_ptr<Image> image = Image::open(QFile::decodeName(localPath), nullptr);
    return image ? image->byteSum() : 0;
}

void SendThread::followLoadProgress(QTcpSocket *socket)
{
    SignalReporter reporter(*this);
    Cause why;
    const std::unique_ptr<Image> image = Image::open(filePath, &why);
    if (!image) {
        reporter.failEarly("time out!", why);
        return;
    }
    BorrowedLink link(socket, "tcp");
    RunContext context{*image, link, reporter, stop, frameMode};
    net::followLoadProgress(context);
    finish(&context);
}
