#include "upgrade.h"

#include "account.h"
#include "presenter.h"
#include "signals.h"

#include "bundle.h"
#include "devicequeue.h"
#include "historystore.h"
#include "historywriter.h"
#include "discoverycollector.h"
#include "image.h"
#include "sessionrecord.h"
#include "regularfile.h"
#include "shareaccount.h"
#include "parts.h"
#include "portnames.h"
#include "unitidentity.h"
#include "stoprequest.h"
#include "versionquery.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <memory>
#include <atomic>
#include <chrono>
#include <thread>

namespace cli {

namespace {

// A file name for a device's recording: its name with every character that is not a
// letter, digit, dot or dash made a dash.
QString fileSafe(const QString &name)
{
    QString s = name.startsWith(QLatin1String("/dev/")) ? name.mid(5) : name;
    for (QChar &c : s)
        if (!c.isLetterOrNumber() && c != QLatin1Char('.') && c != QLatin1Char('-'))
            c = QLatin1Char('-');
    return s;
}

// One session recording per device and image, opened before the image's first byte and
// ended with its result: a file for one device and one image, a folder of files otherwise.
class Recordings : public morvex::QueueHooks
{
public:
    Recordings(const Options &o, const QList<Target> &devices, bool folder, Presenter &p)
        : options(o), devices(devices), folder(folder), presenter(p)
    {
    }

    void beforeImage(morvex::RunEvent &started, morvex::ImageRunner &runner) override
    {
        const Target &device = devices.at(started.device);
        const QString path = folder ? QDir(options.recordFile)
                                          .filePath(QStringLiteral("%1-%2-%3.jsonl")
                                                        .arg(fileSafe(device.name))
                                                        .arg(started.image + 1)
                                                        .arg(QFileInfo(started.file).completeBaseName()))
                                    : options.recordFile;
        auto recorder = std::make_unique<morvex::SessionRecorder>();
        QString why;
        if (!recorder->open(path, recordingHeader(options, device, started.file, QStringLiteral("upgrade")), &why)) {
            presenter.warning(QStringLiteral("cannot write the recording %1: %2").arg(path, why));
            return;
        }
        runner.setRecorder(recorder.get());
        started.recording = path;
        QMutexLocker lock(&mutex);
        open[started.device] = std::move(recorder);
    }

    void afterImage(const morvex::RunEvent &done, morvex::ImageRunner &runner) override
    {
        std::unique_ptr<morvex::SessionRecorder> recorder;
        {
            QMutexLocker lock(&mutex);
            auto it = open.find(done.device);
            if (it == open.end())
                return;
            recorder = std::move(it->second);
            open.erase(it);
        }
        recorder->end(morvex::resultName(done.result));
        runner.setRecorder(nullptr);
    }

private:
    const Options &options;
    const QList<Target> devices;
    const bool folder;
    Presenter &presenter;
    QMutex mutex;  // each device's thread opens and ends its own
    std::map<int, std::unique_ptr<morvex::SessionRecorder>> open;
};

// The devices that answer the network search within `waitMs`, in the order they answer.
QList<Target> searchDevices(int waitMs, Presenter &presenter, StopSignals &stopSignals)
{
    QList<Target> found;
    morvex::DiscoveryCollector collector;
    QString error;
    if (!collector.listen(QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint, &error)) {
        presenter.problem(error);
        return found;
    }
    collector.search();
    QEventLoop loop;
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &loop, &QEventLoop::quit);
    loop.exec();
    for (const QString &address : collector.devices())
        found << Target{address, true};
    return found;
}

// The share account: the saved settings, with this run's overrides. The password was read
// from a file before the run began, so that it never stands on a command line.
morvex::ShareAccount shareAccountFor(const Options &o, const UpgradeSetup &setup)
{
    morvex::ShareAccount account = morvex::loadShareAccount();
    if (!o.shareUser.isEmpty())
        account.user = o.shareUser.toUtf8();
    if (setup.passwordRead)
        account.password = setup.password;
    return account;
}

// Where the recordings of several sessions go: a folder that exists or can be made, never
// a file (a name such as two.jsonl would silently become a folder).
bool recordingFolderReady(const QString &path, QString *error)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isDir()) {
        *error = QStringLiteral("--record %1 is a file, but several sessions are recorded: give a folder").arg(path);
        return false;
    }
    if (!info.exists() && path.endsWith(QLatin1String(".jsonl"))) {
        *error = QStringLiteral("--record %1 names a file, but several sessions are recorded: give a folder").arg(path);
        return false;
    }
    if (!QDir().mkpath(path)) {
        *error = QStringLiteral("cannot make the recording folder %1").arg(path);
        return false;
    }
    return true;
}

// A release's requirement, asked of every device once the manifest is read and before a
// byte of the bundle's images is staged: when no device meets it, the bundle goes no
// further (code "requirement"). A device that does not meet it beside one that does is
// refused by the run, which asks each device again as it comes to it.
morvex::bundle::Error requirementUnmet(const morvex::bundle::Manifest &m, const QList<morvex::DeviceSpec> &devices)
{
    namespace bundle = morvex::bundle;
    if (!m.mcuVersion || devices.isEmpty())
        return {};
    morvex::StopRequest stop;
    QVector<QString> answers(devices.size());
    std::atomic<int> left{int(devices.size())};
    std::vector<std::thread> asks;
    for (int i = 0; i < devices.size(); ++i)
        asks.emplace_back([&, i] {
            answers[i] = morvex::askVersion(devices.at(i), nullptr, &stop).text;
            --left;
        });
    while (left > 0) {
        if (StopSignals::caught())
            stop.request();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::thread &t : asks)
        t.join();
    if (StopSignals::caught())
        return bundle::Error{QString::fromLatin1(bundle::stoppedCode), QString(), QStringLiteral("stopped"),
                             QStringLiteral("the version request")};
    QStringList found;
    for (int i = 0; i < devices.size(); ++i) {
        const auto version = morvex::FirmwareVersion::parse(answers.at(i));
        // A device that meets it, or one that gave no version (not there, silent): the run
        // goes on, and ends that device with its own cause.
        if (!version || m.mcuVersion->contains(*version))
            return {};
        found << QStringLiteral("%1 has %2").arg(devices.at(i).name, answers.at(i));
    }
    return bundle::Error{QStringLiteral("requirement"), QString(), QStringLiteral("requirement"),
                         QStringLiteral("%1; the release requires %2: nothing was staged or sent")
                             .arg(found.join(QStringLiteral(", ")), m.mcuVersion->text())};
}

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

// The bundle of the run, checked whole: its archive, manifest, images, signature, and that
// every image fits a part over each link the run uses. Null, after saying why, when not.
std::unique_ptr<morvex::bundle::Bundle> openBundle(const Options &o, const UpgradeSetup &setup,
                                                   const QList<Target> &devices,
                                                   const QList<morvex::DeviceSpec> &specs, Presenter &presenter)
{
    namespace bundle = morvex::bundle;
    const bundle::TrustStore &trust = setup.trust;
    bundle::OpenOptions options;
    options.allowUnsigned = o.allowUnsigned;
    // A large bundle takes a while to read and hash: a stop signal ends that at once.
    options.stopped = [] { return StopSignals::caught() != 0; };
    options.beforeImages = [&](const bundle::Manifest &m) { return requirementUnmet(m, specs); };
    bundle::Error error;
    std::unique_ptr<bundle::Bundle> b = bundle::Bundle::open(o.files.first(), trust, options, &error);
    const auto refuse = [&](const bundle::Error &e) {
        if (e.code == QLatin1String(bundle::stoppedCode) || e.code == QLatin1String("requirement")) {
            const morvex::Cause cause = morvex::Cause::of(e.code == QLatin1String("requirement")
                                                              ? morvex::Cause::Why::Requirement
                                                              : morvex::Cause::Why::Stopped,
                                                          e.text);
            presenter.problem(cause.text(), cause);
            if (e.code == QLatin1String("requirement") && devices.size() > 1) {
                refusedEveryDevice(cause, devices, o.files.first(), presenter);
                return nullptr;
            }
            presenter.refusedRun(cause, devices.size() == 1 ? devices.first().name : QString(), o.files.first(),
                                 devices.size(), devices.size() > 1);
            return nullptr;
        }
        const morvex::Cause cause = morvex::Cause::of(morvex::Cause::Why::BundleInvalid, e.text);
        presenter.problem(QStringLiteral("the bundle is refused (%1, rule %2)").arg(e.code, e.rule), cause);
        presenter.refusedRun(cause, devices.size() == 1 ? devices.first().name : QString(), o.files.first(),
                             devices.size(), devices.size() > 1);
        return nullptr;
    };
    if (!b)
        return refuse(error);
    bool serial = false;
    bool network = false;
    for (const Target &t : devices)
        (t.network ? network : serial) = true;
    for (const int link : {1, 2}) {
        if ((link == 1 && !serial) || (link == 2 && !network))
            continue;
        const bundle::Error e = b->checkForLink(morvex::linkKindOf(link));
        if (e.isSet())
            return refuse(e);
    }
    // As for images given one by one: --expect-version needs an image whose part reads its
    // version back, or the run would end as if the version had been confirmed.
    if (!o.expectVersion.isEmpty()) {
        bool readsBack = false;
        for (const bundle::ImageEntry &image : b->manifest().images)
            for (const morvex::LinkKind link : {morvex::LinkKind::Serial, morvex::LinkKind::Network}) {
                const morvex::Part *part = morvex::partFor(image.file, link);
                readsBack = readsBack || (((link == morvex::LinkKind::Network) ? network : serial) && part
                                          && part->reportsVersion);
            }
        if (!readsBack) {
            const morvex::Cause cause = morvex::Cause::of(
                morvex::Cause::Why::Usage,
                QStringLiteral("--expect-version: no image of the bundle is for a part that reads a version back "
                               "after a load; only the main microcontroller (MCU_MAIN_) does"));
            presenter.problem(cause.text(), cause);
            presenter.refusedRun(cause, devices.size() == 1 ? devices.first().name : QString(), o.files.first(),
                                 devices.size(), devices.size() > 1);
            return nullptr;
        }
    }
    for (const QString &w : setup.trustWarnings + b->warnings())
        presenter.warning(w);
    return b;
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
    setup->trust = morvex::bundle::TrustStore::installed(&setup->trustWarnings);
    for (const QString &key : o.trustKeys) {
        QString why;
        if (!setup->trust.addKeyFile(key, &why)) {
            *error = QStringLiteral("--trust-key %1: %2").arg(key, why);
            return false;
        }
    }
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
        for (const Target &t : searchDevices(o.waitMs, presenter, stopSignals)) {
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
    bool anyNetwork = false;
    for (const Target &t : devices)
        anyNetwork = anyNetwork || t.network;

    morvex::QueuePlan plan;
    plan.jobs = o.jobs;
    if (anyNetwork) {
        const morvex::ShareAccount account = shareAccountFor(o, setup);
        plan.shareAccountGiven = true;
        plan.shareUser = account.user;
        plan.sharePassword = account.password;
    }
    QStringList unitIds = setup.unitIds;
    QString unitError;
    if (!setup.unitIdsRead && !unitIdsOf(o, devices, &unitIds, &unitError)) {
        presenter.usage(unitError);
        return 2;
    }
    for (const Target &t : devices) {
        morvex::DeviceSpec d;
        d.unit = unitIds.at(plan.devices.size());
        d.link = t.network ? morvex::LinkKind::Network : morvex::LinkKind::Serial;
        d.name = t.name;
        d.baudRate = o.baudRate;
        d.frame = o.frame;
        plan.devices << d;
    }
    // A release bundle is read and checked whole before anything is sent; its images stay
    // in its private folder until the run is over, however it ends.
    std::unique_ptr<morvex::bundle::Bundle> bundle;
    if (o.files.size() == 1 && isBundleName(o.files.first())) {
        bundle = openBundle(o, setup, devices, plan.devices, presenter);
        if (!bundle)
            return StopSignals::caught() ? 128 + StopSignals::caught() : 2;
        const morvex::bundle::Manifest &m = bundle->manifest();
        for (int i = 0; i < m.images.size(); ++i) {
            plan.images << morvex::QueueImage{bundle->imagePaths().at(i), m.images.at(i).versionText, m.release};
            plan.sha256s.insert(bundle->imagePaths().at(i), QString::fromLatin1(m.images.at(i).sha256));
        }
        plan.bundle = o.files.first();
        if (m.mcuVersion)
            plan.requiresMcu = m.mcuVersion->text();
    } else {
        for (const QString &file : o.files)
            plan.images << morvex::QueueImage{file, {}, {}};
    }
    plan.dryRun = o.dryRun;
    plan.ifChanged = o.ifChanged;
    plan.noDowngrade = o.noDowngrade;
    plan.expectVersion = o.expectVersion;

    const bool single = devices.size() == 1 && plan.images.size() == 1;
    presenter.setFleet(!single);
    // Refused after the run began: said as a problem, and the stream ends as a run's does.
    const auto refuseRun = [&](const QString &text) {
        const morvex::Cause cause = morvex::Cause::of(morvex::Cause::Why::Usage, text);
        presenter.problem(text, cause);
        presenter.refusedRun(cause, single ? devices.first().name : QString(), single ? o.files.first() : QString(),
                             devices.size(), !single);
        return 2;
    };
    QString error;
    if (!single && !o.recordFile.isEmpty() && !recordingFolderReady(o.recordFile, &error))
        return refuseRun(error);
    std::unique_ptr<Recordings> recordings;
    if (!o.recordFile.isEmpty()) {
        if (single) {
            // Refused before sending, as a recording that cannot be written always was.
            morvex::SessionRecorder probe;
            QString why;
            if (!probe.open(o.recordFile, QJsonObject{}, &why))
                return refuseRun(QStringLiteral("cannot write the recording %1: %2").arg(o.recordFile, why));
        }
        recordings = std::make_unique<Recordings>(o, devices, !single, presenter);
    }

    // Warnings come from the devices' threads; the presenter is the main thread's.
    QObject mainThread;
    std::unique_ptr<morvex::HistoryWriter> history;
    if (!o.noHistory) {
        morvex::HistoryWriter::Setup setup;
        setup.path = o.historyFile.isEmpty() ? morvex::HistoryStore::defaultPath() : o.historyFile;
        setup.tool = QStringLiteral("morvex-cli");
        setup.frontEnd = QStringLiteral("cli");
        setup.frameSize = morvex::frameBytes(o.frame);
        history = std::make_unique<morvex::HistoryWriter>(setup, [&mainThread, &presenter](const QString &text) {
            QMetaObject::invokeMethod(&mainThread, [&presenter, text] { presenter.warning(text); },
                                      Qt::QueuedConnection);
        });
    }
    morvex::DeviceQueue queue(plan);
    queue.addHooks(recordings.get());
    queue.addHooks(history.get());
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
