/*
 * Takes one image through one device: the file's name and the device's link pick a procedure, a
 * link and a RunContext are built around the opened image, the procedure runs, and the context's
 * end state becomes the ImageOutcome. A serial run needs only its port, while a network run is
 * bracketed by a share logon and logoff whose session the runner holds. Failures met before a
 * procedure starts fill the outcome directly, without a context. The device, recorder and account
 * are set beforehand and stay in force for later runs.
 */
#include "imagerun.h"

#include "filenames.h"
#include "netload.h"
#include "runevent.h"
#include "serial_procedure.h"
#include "seriallink.h"
#include "sessionrecord.h"
#include "shareaccount.h"
#include "sharesession.h"
#include "tcplink.h"
#include "timetable.h"

#include <QFileInfo>
#include <limits>

namespace morvex {

namespace {
// A failure before any procedure runs (no image, no logon).
void failEarly(RunReporter &report, ImageOutcome &out, const char *text, const Cause &cause)
{
    out.outcome = RunOutcome::Failure;
    // Only an image problem counts as refused; a logon that failed with ShareProblem leaves this
    // false.
    out.refused = cause.why == Cause::Why::ImageProblem;
    out.cause = cause;
    qCDebug(lcRun).noquote() << text << "--" << cause.text();
    report.error(text, cause);
}

void finish(const RunContext &context, ImageOutcome &out)
{
    out.outcome = context.outcome();
    out.cause = context.lastCause;
    out.refused = context.refused;
    out.stage = context.stage.text();
    out.reachedSuccess = context.reachedSuccess;
}
}  // namespace

// Only a reference is kept, so the StopRequest must outlive the runner.
ImageRunner::ImageRunner(const StopRequest &s) : stop(s) {}

// Defined here because the header only declares ShareSession, and destroying the unique_ptr needs
// the whole type.
ImageRunner::~ImageRunner() = default;

// The flag decides, not the content: an empty user or password given here still replaces the saved
// settings.
void ImageRunner::useShareAccount(const QByteArray &user, const QByteArray &password)
{
    shareUser = user;
    sharePassword = password;
    shareAccountGiven = true;
}

ImageOutcome ImageRunner::load(const QString &path, RunReporter &report)
{
    ImageOutcome out;
    // The folder has no say in the choice, only the file's own name and the link.
    const Procedure procedure = procedureFor(QFileInfo(path).fileName(), dev.link);
    if (dev.link == LinkKind::Network)
        runNetwork(path, procedure, report, out);
    else
        runSerial(path, procedure, report, out);
    return out;
}

void ImageRunner::runSerial(const QString &path, Procedure procedure, RunReporter &report, ImageOutcome &out)
{
    // The outcome keeps its defaults here: Unconfirmed, with no cause and no report.
    if (procedure == Procedure::None)
        return;
    // This comes before the image is opened, so a simulated serial run needs no file at path.
    if (testSeam && testSeam->procedure) {
        testSeam->procedure(procedure);
        return;
    }
    Cause why;
    const std::unique_ptr<Image> image = Image::open(path, &why);
    if (!image) {
        failEarly(report, out, "open file error", why);
        return;
    }
    SerialLink link(dev.name, dev.baudRate);
    link.setStopRequest(&stop);
    link.setObserver(sessionRecorder);
    RunContext context{*image, link, report, stop, dev.frame};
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
    finish(context, out);
}

std::unique_ptr<Image> openNetworkImage(const QString &path, Cause *why, const char **refusal)
{
    std::unique_ptr<Image> image = Image::open(path, why);
    // Leaves room to add preparationProgress to the size within an int: largest plus
    // preparationProgress is exactly the int maximum. The sum is done in 64 bits.
    const qint64 largest = qint64(std::numeric_limits<int>::max()) - preparationProgress;
    if (!image) {
        *refusal = "open file error";
    } else if (image->size() == 0) {
        *refusal = "empty image";
        *why = Cause::of(Cause::Why::ImageProblem, QStringLiteral("%1 is empty").arg(image->fileName()));
        // Dropped only after the cause is written, because the text takes the file name (below,
        // the size) from the image.
        image.reset();
    } else if (image->size() > largest) {
        *refusal = "image too large";
        *why = Cause::of(Cause::Why::ImageProblem, QStringLiteral("an image of %1 bytes; a network load takes at most %2")
                                                       .arg(image->size()).arg(largest));
        image.reset();
    }
    // On success *refusal is left untouched, so it has a meaning only beside a null image.
    return image;
}

void ImageRunner::runNetwork(const QString &path, Procedure procedure, RunReporter &report, ImageOutcome &out)
{
    // A simulated run skips the image but still goes through the logon and logoff around the
    // procedure.
    const bool simulated = testSeam && testSeam->procedure;
    std::unique_ptr<Image> image;
    // From here on image is non-null exactly when a real procedure will run; the branch that
    // dereferences it below relies on this.
    if (procedure != Procedure::None && !simulated) {
        Cause why;
        const char *refusal = nullptr;
        image = openNetworkImage(path, &why, &refusal);
        if (!image) {
            failEarly(report, out, refusal, why);
            return;
        }
    }

    logOff();  // a session left from an earlier run
    const ShareAccount account = shareAccountGiven ? ShareAccount{shareUser, sharePassword} : loadShareAccount();
    Cause logonProblem;
    if (!logOn(account.user, account.password, &logonProblem)) {
        // A stop also makes the logon fail, so it is looked at first; otherwise a stopped run
        // would end as a failed logon. It is not reported as an error.
        if (stop.requested()) {
            out.outcome = RunOutcome::Interrupted;
            out.stage = QString::fromLatin1(stages::shareLogon);
            out.cause = Cause::of(Cause::Why::Stopped, out.stage);
        } else {
            failEarly(report, out, "network error!", logonProblem);
        }
        return;
    }
    if (procedure != Procedure::None && simulated) {
        testSeam->procedure(procedure);
    } else if (procedure != Procedure::None) {
        TcpLink link(dev.name, times::connectMs);
        link.setStopRequest(&stop);
        link.setObserver(sessionRecorder);
        RunContext context{*image, link, report, stop, dev.frame, sessionRecorder};
        // The procedure borrows the session; the runner owns it until logOff.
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
        finish(context, out);
    }
    // Reached with Procedure::None too: such a run is a logon and a logoff with nothing between.
    logOff();
}

bool ImageRunner::logOn(const QByteArray &user, const QByteArray &password, Cause *why)
{
    if (testSeam && testSeam->shareLogon) {
        // The test seam's logon says nothing of why.
        if (testSeam->shareLogon(dev.name, user, password))
            return true;
        *why = refusedLogon(dev.name, user);
        return false;
    }
    // Only four dotted numbers ever reach the library or a URL.
    if (!isDottedIPv4(dev.name)) {
        *why = Cause::of(Cause::Why::ShareProblem, QStringLiteral("\"%1\" is not an IPv4 address").arg(dev.name));
        return false;
    }
    // The assignment below would let go of the old session only after the new one was open, so it
    // is dropped first.
    share.reset();  // one logon at a time
    // A logon to a share that does not answer can take the library's whole time-out; a
    // stop ends it at once.
    share = ShareSession::open(dev.name, user, password, [this] { return stop.requested(); }, why);
    return share != nullptr;
}

// Does nothing when no session is held. A test's logoff is called regardless, so a network run
// that logs on calls it twice: before the logon and at the end.
void ImageRunner::logOff()
{
    if (testSeam && testSeam->shareLogoff) {
        testSeam->shareLogoff(dev.name);
        return;
    }
    share.reset();
}

}  // namespace morvex
