#include "upgrade.h"

#include "account.h"
#include "presenter.h"
#include "signals.h"

#include "devicequeue.h"
#include "devicesearch.h"
#include "historystore.h"
#include "image.h"
#include "portnames.h"
#include "regularfile.h"
#include "runadmission.h"
#include "sessionrecord.h"
#include "unitidentity.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace cli {

namespace {

// Every device of the run refused for the same cause before anything was staged or sent:
// each ends as the run would have ended it (failure, refused), so that the table, the JSON
// and whatever reads them show each device's result, and the summary counts them.
void refusedEveryDevice(const morvex::Cause &cause, const QList<Target> &devices, const QString &file,
                        Presenter &presenter)
{
    using R = morvex::ImageResult;
    morvex::RunEvent runDone;
    runDone.kind = morvex::RunEvent::Kind::RunDone;
    runDone.summary.devices = int(devices.size());
    presenter.setFleet(devices.size() > 1);
    for (int i = 0; i < devices.size(); ++i) {
        morvex::RunEvent end;
        end.kind = morvex::RunEvent::Kind::DeviceDone;
        end.device = i;
        end.deviceName = devices.at(i).name;
        end.file = file;
        end.bundle = file;
        end.result = R::Failure;
        end.refused = true;
        end.cause = cause;
        presenter.event(end);
        runDone.deviceEnds.push_back(end);
        ++runDone.summary.counts[int(R::Failure)];
        ++runDone.summary.deviceCounts[int(R::Failure)];
        ++runDone.summary.refused;
    }
    presenter.summary(runDone);
}

// A run refused by its admission, said as the command line always said it: a bundle that
// is not whole or not trusted, a requirement no device meets, a stop while it was read,
// an --expect-version no image can confirm, a recording that cannot be made.
void presentRefusal(const morvex::RunPlan &plan, const Options &o, const QList<Target> &devices, bool single,
                    Presenter &presenter)
{
    namespace bundle = morvex::bundle;
    const bundle::Error &e = plan.refusal;
    using Why = morvex::Cause::Why;
    const bool usage = e.code == QLatin1String(morvex::usageCode);
    const bool requirement = e.code == QLatin1String("requirement");
    const Why why = usage ? Why::Usage
                          : requirement ? Why::Requirement
                                        : e.code == QLatin1String(bundle::stoppedCode) ? Why::Stopped : Why::BundleInvalid;
    const morvex::Cause cause = morvex::Cause::of(why, e.text);
    if (why == Why::BundleInvalid)
        presenter.problem(QStringLiteral("the bundle is refused (%1, rule %2)").arg(e.code, e.rule), cause);
    else
        presenter.problem(cause.text(), cause);
    if (requirement && devices.size() > 1)
        return refusedEveryDevice(cause, devices, o.files.first(), presenter);
    // Refused after the images were admitted (the run has begun): named as a run's end is.
    if (e.rule == QLatin1String(morvex::recordRule))
        return presenter.refusedRun(cause, single ? devices.first().name : QString(),
                                    single ? o.files.first() : QString(), devices.size(), !single);
    presenter.refusedRun(cause, devices.size() == 1 ? devices.first().name : QString(), o.files.first(),
                         devices.size(), devices.size() > 1);
}

int exitStatus(const morvex::QueueSummary &s, bool single, const StopSignals &stopSignals)
{
    using R = morvex::ImageResult;
    // One image on one device that the engine refused before sending: as refused as a
    // usage error is.
    if (single && s.anyRefused())
        return 2;
    // Every image of every device refused before anything was sent (older than the device,
    // outside what the release requires, a unit id given twice): those that were not
    // refused were skipped after the refusal. A run that refused some and loaded, or would
    // have loaded, others is a failure.
    if (s.refused > 0 && s.of(R::Failure) == s.refused && s.of(R::Interrupted) == 0 && s.of(R::Success) == 0
        && s.of(R::Unconfirmed) == 0 && s.of(R::WouldLoad) == 0 && s.current == 0 && !stopSignals.received())
        return 2;
    if (stopSignals.received() && (s.of(R::Interrupted) > 0 || s.of(R::Skipped) > 0))
        return stopSignals.exitStatus();
    if (s.of(R::Failure) > 0 || s.of(R::Interrupted) > 0)
        return 1;
    if (s.of(R::Unconfirmed) > 0)
        return 3;
    return 0;
}


// The unit ids of the run's devices, by their place in `devices`: from --units-file (lines
// "DEVICE ID"; blank lines and lines starting with # aside; devices not in this run are
// ignored, so one file may list a whole station), then --unit (DEVICE=ID, or ID alone for
// a run of one device), which wins. False, with the reason, when an id or a line is bad.
bool unitIdsOf(const Options &o, const QList<Target> &devices, QStringList *ids, QString *error)
{
    *ids = QStringList();
    for (int i = 0; i < devices.size(); ++i)
        *ids << QString();
    const auto place = [&](const QString &name) {
        for (int i = 0; i < devices.size(); ++i)
            if (devices.at(i).name == name || morvex::portSystemLocation(devices.at(i).name) == name
                || (!devices.at(i).network && devices.at(i).name == morvex::portSystemLocation(name)))
                return i;
        return -1;
    };
    const auto take = [&](int i, const QString &id, const QString &where) {
        const QString problem = morvex::unitIdProblem(id);
        if (!problem.isEmpty()) {
            *error = QStringLiteral("%1: %2").arg(where, problem);
            return false;
        }
        (*ids)[i] = id;
        return true;
    };
    if (!o.unitsFile.isEmpty()) {
        QFile file;
        const bool opened = o.unitsFile == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                               : (file.setFileName(o.unitsFile), file.open(QIODevice::ReadOnly));
        if (!opened) {
            *error = QStringLiteral("cannot read the units file %1: %2").arg(o.unitsFile, file.errorString());
            return false;
        }
        constexpr qint64 largest = 1 << 20;
        const QByteArray content = file.read(largest + 1);
        if (content.size() > largest) {
            *error = QStringLiteral("the units file %1 is larger than 1 MiB").arg(o.unitsFile);
            return false;
        }
        const QStringList lines = QString::fromUtf8(content).split(QLatin1Char('\n'));
        for (int n = 0; n < lines.size(); ++n) {
            const QString line = lines.at(n).trimmed();
            if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
                continue;
            const int space = line.indexOf(QRegularExpression(QStringLiteral("\\s")));
            const QString where = QStringLiteral("%1 line %2").arg(o.unitsFile).arg(n + 1);
            if (space < 0) {
                *error = QStringLiteral("%1: a device and a unit id, separated by a space").arg(where);
                return false;
            }
            const int i = place(line.left(space));
            if (i >= 0 && !take(i, line.mid(space + 1).trimmed(), where))
                return false;
        }
    }
    for (const QString &given : o.units) {
        const int equals = given.indexOf(QLatin1Char('='));
        const int i = equals > 0 ? place(given.left(equals)) : -1;
        if (i >= 0) {
            if (!take(i, given.mid(equals + 1), QStringLiteral("--unit %1").arg(given)))
                return false;
        } else if (devices.size() == 1 && !o.discover) {
            if (!take(0, given, QStringLiteral("--unit")))
                return false;
        } else {
            *error = equals > 0 ? QStringLiteral("--unit %1: no device %2 in this run").arg(given, given.left(equals))
                                : QStringLiteral("--unit ID names the unit of a single device; give DEVICE=ID");
            return false;
        }
    }
    return true;
}

}  // namespace

QJsonObject recordingHeader(const Options &o, const Target &device, const QString &file, const QString &command)
{
    QJsonObject h = morvex::SessionRecorder::header(QStringLiteral("morvex-cli"), command);
    if (!device.network) {
        h.insert(QStringLiteral("link"), QStringLiteral("serial"));
        h.insert(QStringLiteral("port"), device.name);
        h.insert(QStringLiteral("baud"), o.baudRate);
    } else {
        h.insert(QStringLiteral("link"), QStringLiteral("network"));
        h.insert(QStringLiteral("address"), device.name);
    }
    h.insert(QStringLiteral("frame_mode"), morvex::frameModeOf(o.frame));
    if (!file.isEmpty()) {
        QJsonObject image{{QStringLiteral("name"), QFileInfo(file).fileName()}};
        if (const auto f = morvex::Image::open(file, nullptr)) {
            image.insert(QStringLiteral("size"), f->size());
            image.insert(QStringLiteral("sha256"), QString::fromLatin1(f->sha256Hex()));
        }
        h.insert(QStringLiteral("image"), image);
    }
    return h;
}

bool recordPathUsable(const QString &path, QString *error)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (::stat(native.constData(), &st) == 0) {
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
            return true;
        *error = QStringLiteral("--record %1 is %2, neither a regular file nor a folder")
                     .arg(path, morvex::fileKindName(st.st_mode));
        return false;
    }
    const int missing = errno;
    if (missing == ENOENT && !path.endsWith(QLatin1String(".jsonl")))
        return true;  // a folder that several sessions' recordings make
    const QString folder = QFileInfo(path).absolutePath();
    if (missing == ENOENT && ::stat(QFile::encodeName(folder).constData(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    *error = QStringLiteral("cannot write the recording %1: %2")
                 .arg(path, missing == ENOENT ? QStringLiteral("the folder %1 does not exist").arg(folder)
                                              : QString::fromLocal8Bit(std::strerror(missing)));
    return false;
}

bool prepareUpgrade(const Options &o, UpgradeSetup *setup, QString *error)
{
    if (!o.recordFile.isEmpty() && !recordPathUsable(o.recordFile, error))
        return false;
    if (!morvex::loadTrust(o.trustKeys, &setup->trust, &setup->trustWarnings, error))
        return false;
    // Only where a device may be reached over the network: a serial run never waits for a
    // password on its standard input.
    bool anyNetwork = o.discover;
    for (const Target &t : o.targets)
        anyNetwork = anyNetwork || t.network;
    if (anyNetwork && !o.sharePasswordFile.isEmpty()) {
        if (!readPasswordFor(o.sharePasswordFile, &setup->password, error))
            return false;
        setup->passwordRead = true;
    }
    // A unit id that cannot be used makes the command line unusable: said before the start
    // wherever the devices are known by then.
    if (!o.discover) {
        if (!unitIdsOf(o, o.targets, &setup->unitIds, error))
            return false;
        setup->unitIdsRead = true;
    }
    return true;
}

int runUpgrades(const Options &o, const UpgradeSetup &setup, Presenter &presenter, StopSignals &stopSignals)
{
    QList<Target> devices = o.targets;
    if (o.discover) {
        morvex::DeviceSearch search;
        QString error;
        if (!search.start(&error))
            presenter.problem(error);
        QObject::connect(&stopSignals, &StopSignals::stopRequested, &search, &morvex::DeviceSearch::stop);
        for (const QString &address : error.isEmpty() ? search.wait(o.waitMs) : QStringList()) {
            const Target t{address, true};
            if (devices.contains(t))
                continue;
            devices << t;
            presenter.foundDevice(t.name);
        }
        if (stopSignals.received()) {
            presenter.done("interrupted");
            return stopSignals.exitStatus();
        }
        if (devices.isEmpty()) {
            presenter.problem(QStringLiteral("no device answered"));
            presenter.done("failure");
            return 1;
        }
    }
    QStringList unitIds = setup.unitIds;
    QString unitError;
    if (!setup.unitIdsRead && !unitIdsOf(o, devices, &unitIds, &unitError)) {
        presenter.usage(unitError);
        return 2;
    }

    // Warnings come from the devices' threads; the presenter is the main thread's.
    QObject mainThread;
    morvex::RunRequest request;
    for (const Target &t : devices) {
        morvex::DeviceSpec d;
        d.unit = unitIds.at(request.devices.size());
        d.link = t.network ? morvex::LinkKind::Network : morvex::LinkKind::Serial;
        d.name = t.name;
        d.baudRate = o.baudRate;
        d.frame = o.frame;
        request.devices << d;
    }
    // A release bundle is read and checked whole before anything is sent; its images stay
    // in its private folder until the run is over, however it ends.
    request.files = o.files;
    request.trust = setup.trust;
    request.trustWarnings = setup.trustWarnings;
    request.allowUnsigned = o.allowUnsigned;
    request.askRequirement = true;
    // A large bundle takes a while to read and hash: a stop signal ends that at once.
    request.stopped = [] { return StopSignals::caught() != 0; };
    request.expectVersion = o.expectVersion;
    if (!o.noHistory) {
        request.historyPath = o.historyFile.isEmpty() ? morvex::HistoryStore::defaultPath() : o.historyFile;
        request.tool = QStringLiteral("morvex-cli");
        request.frontEnd = QStringLiteral("cli");
    }
    request.recordPath = o.recordFile;
    request.recordingHeader = [&o, &devices](int device, const QString &file) {
        return recordingHeader(o, devices.at(device), file, QStringLiteral("upgrade"));
    };
    request.receiver = &mainThread;
    // The recordings' warnings are said at once, the history's on the main thread.
    request.warn = [&presenter](const QString &text) { presenter.warning(text); };
    const morvex::RunPlan admitted = morvex::admitRun(request);
    const bool single = devices.size() == 1 && admitted.queue.images.size() == 1;
    const bool begun = !admitted.refused() || admitted.refusal.rule == QLatin1String(morvex::recordRule);
    if (begun)
        for (const QString &w : admitted.warnings)
            presenter.warning(w);
    if (begun)
        presenter.setFleet(!single);
    if (admitted.refused()) {
        presentRefusal(admitted, o, devices, single, presenter);
        return !begun && StopSignals::caught() ? 128 + StopSignals::caught() : 2;
    }

    morvex::QueuePlan plan = admitted.queue;
    plan.jobs = o.jobs;
    bool anyNetwork = false;
    for (const Target &t : devices)
        anyNetwork = anyNetwork || t.network;
    if (anyNetwork)
        morvex::setShareAccount(&plan, o.shareUser, setup.passwordRead ? &setup.password : nullptr);
    plan.dryRun = o.dryRun;
    plan.ifChanged = o.ifChanged;
    plan.noDowngrade = o.noDowngrade;

    morvex::DeviceQueue queue(plan);
    admitted.addHooksTo(queue);
    QObject::connect(&queue, &morvex::DeviceQueue::event, &queue,
                     [&presenter](const morvex::RunEvent &e) { presenter.event(e); });
    morvex::RunEvent result;
    QObject::connect(&queue, &morvex::DeviceQueue::runDone, &queue, [&result](const morvex::RunEvent &e) { result = e; });
    QEventLoop loop;
    QObject::connect(&queue, &morvex::DeviceQueue::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &queue, [&queue] { queue.stopAll(); });
    if (stopSignals.received())
        queue.stopAll();
    queue.start();
    if (!queue.isFinished())
        loop.exec();
    // Events and warnings still on their way from the devices' threads.
    QCoreApplication::sendPostedEvents(&queue);
    QCoreApplication::sendPostedEvents(&mainThread);
    if (!single)
        presenter.summary(result);
    return exitStatus(result.summary, single, stopSignals);
}

}  // namespace cli
