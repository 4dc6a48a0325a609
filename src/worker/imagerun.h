#pragma once
// One image on one device: opens the image, makes the device's link (and, over the
// network, the share logon), builds the RunContext and hands it to the procedure that
// the table of parts names. It runs on the caller's thread and reports through a
// RunReporter; SendThread and the device queue both run images through it.

#include "parts.h"
#include "runcontext.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

namespace morvex {

class ShareSession;
class SessionRecorder;

// A device as a run reaches it.
struct DeviceSpec {
    LinkKind link = LinkKind::Serial;
    QString name;                         // the port (a listed name or a path), or the address
    int baudRate = 115200;                // serial only
    FrameSize frame = FrameSize::Long18;
    QString unit;                         // the operator's id for the unit on this link (its
                                          // serial number or label); empty: none given
};

// A seam for tests: when `procedure` is set, a run reports the procedure it picked and
// does no work; the share logon and logoff go to the other two. Never set in production.
struct RunSeam {
    std::function<void(Procedure)> procedure;
    std::function<bool(const QString &, const QByteArray &, const QByteArray &)> shareLogon;
    std::function<void(const QString &)> shareLogoff;
};

struct ImageOutcome {
    RunOutcome outcome = RunOutcome::Unconfirmed;
    Cause cause;       // why it failed or stopped; empty when it did not
    QString stage;     // where it stood at the end ("block 37 of 64")
    bool refused = false;        // refused before anything was sent
    bool reachedSuccess = false; // every block was confirmed (the restart may still follow)
};

class ImageRunner
{
public:
    explicit ImageRunner(const StopRequest &stop);
    ~ImageRunner();
    ImageRunner(const ImageRunner &) = delete;
    ImageRunner &operator=(const ImageRunner &) = delete;

    void setDevice(const DeviceSpec &device) { dev = device; }
    const DeviceSpec &device() const { return dev; }
    // The share account of network runs; without this call a run takes the user's saved
    // settings (shareaccount.h).
    void useShareAccount(const QByteArray &user, const QByteArray &password);
    // Every link event of the next runs goes to this recording (not owned); null for none.
    void setRecorder(SessionRecorder *recorder) { sessionRecorder = recorder; }
    SessionRecorder *recorder() const { return sessionRecorder; }
    void setSeam(const RunSeam *seam) { testSeam = seam; }

    // Loads the image at `path` into the device; every step reported to `report`.
    ImageOutcome load(const QString &path, RunReporter &report);

    // The share logon a network run makes, for the worker's own share operations.
    bool logOn(const QByteArray &user, const QByteArray &password, Cause *why);
    void logOff();
    ShareSession *shareSession() const { return share.get(); }

private:
    void runSerial(const QString &path, Procedure procedure, RunReporter &report, ImageOutcome &out);
    void runNetwork(const QString &path, Procedure procedure, RunReporter &report, ImageOutcome &out);

    const StopRequest &stop;
    DeviceSpec dev;
    QByteArray shareUser;
    QByteArray sharePassword;
    bool shareAccountGiven = false;
    SessionRecorder *sessionRecorder = nullptr;
    const RunSeam *testSeam = nullptr;
    std::unique_ptr<ShareSession> share;
};

// What a network image must be, checked before the share or the device is touched: a
// regular file that can be read, not empty, and small enough for the progress scale (and
// the load command's size field) to hold. Null, with the fixed text and the cause, when
// it is not.
std::unique_ptr<Image> openNetworkImage(const QString &path, Cause *why, const char **refusal);

}  // namespace morvex
