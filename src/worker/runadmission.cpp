/*
 * Decides whether a run may start and gathers what it needs. A request becomes a plan: a lone
 * bundle is opened and checked whole, anything else is taken as loose images, then the recording
 * path is tried and the hooks are made. The first refusal is stored in the plan and ends the work,
 * so a caller must look at refused() before using the rest. Images are judged by name and size
 * against the table of parts, and devices are asked for their versions in parallel when a bundle
 * requires one.
 */
#include "runadmission.h"

#include "image.h"
#include "recordings.h"
#include "sessionrecord.h"
#include "shareaccount.h"
#include "stoprequest.h"
#include "versionquery.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QVector>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace morvex {

// Goes by the name alone, in any case: release.TAR.GZ counts whether or not the file exists.
bool isBundlePath(const QString &path)
{
    for (const char *ending : {".mvx", ".tar", ".tar.gz", ".tgz"})
        if (path.endsWith(QLatin1String(ending), Qt::CaseInsensitive))
            return true;
    return false;
}

QString imageNamePatterns()
{
    QStringList patterns;
    for (const LinkKind link : {LinkKind::Serial, LinkKind::Network})
        for (const Part *part : partsOf(link)) {
            // A prefix of MCU_MAIN_ gives MCU_MAIN_*.bin; one shared by both links is listed once.
            const QString pattern = QLatin1String(part->prefix) + QLatin1String("*.bin");
            if (!patterns.contains(pattern))
                patterns << pattern;
        }
    return patterns.join(QLatin1Char(' '));
}

ImageAdmission admitImage(const QString &path, LinkKind link, const QString &name)
{
    ImageAdmission a;
    a.file = path;
    // An image from a bundle is judged by the name its manifest gives, whatever its path on disk
    // is called.
    a.name = name.isEmpty() ? QFileInfo(path).fileName() : name;
    a.link = link;
    a.part = partFor(a.name, link);
    a.limit = a.part ? a.part->maxBytes : 0;
    const QFileInfo info(path);
    // -1 keeps a missing file apart from an empty one, which has size 0.
    a.size = info.exists() ? info.size() : -1;
    // Returns a copy of the admission as filled so far, so a refused image still carries its size,
    // part and limit.
    const auto refuse = [&](ImageRefusal why, const QString &text) {
        a.refusal = why;
        a.reason = text;
        return a;
    };
    // The first refusal wins, from the kind of file to its content to its part: an empty file with
    // an unknown name is told as empty.
    if (!info.exists())
        return refuse(ImageRefusal::Missing, QStringLiteral("no such file: %1").arg(path));
    if (info.isDir())
        return refuse(ImageRefusal::Directory, QStringLiteral("a directory, not an image: %1").arg(path));
    if (!info.isFile())
        return refuse(ImageRefusal::NotRegular, QStringLiteral("not a regular file: %1").arg(path));
    if (!info.isReadable())
        return refuse(ImageRefusal::Unreadable, QStringLiteral("cannot be read: %1").arg(path));
    if (a.size == 0)
        return refuse(ImageRefusal::Empty, QStringLiteral("%1 is empty").arg(a.name));
    if (!a.part)
        return refuse(ImageRefusal::NoPart, QStringLiteral("%1 names no part that can be loaded over the %2 link")
                                                .arg(a.name, QLatin1String(linkName(link))));
    // Must follow the check for a part, which it dereferences. A size equal to the limit is
    // admitted.
    if (a.size > a.limit)
        return refuse(ImageRefusal::OverLimit, QStringLiteral("%1 has %2 bytes; the %3 takes at most %4 over the %5 link")
                                                   .arg(a.name)
                                                   .arg(a.size)
                                                   .arg(QLatin1String(a.part->name))
                                                   .arg(a.limit)
                                                   .arg(QLatin1String(linkName(link))));
    return a;
}

QStringList partsWithoutVersion(const QStringList &names, const QList<LinkKind> &links, bool *readsBack)
{
    *readsBack = false;
    QStringList without;
    for (const QString &name : names)
        for (const LinkKind link : links) {
            const Part *part = partFor(name, link);
            // One part that reports a version, over one link, is enough to set *readsBack. A name
            // that fits no part over a link counts for neither result.
            if (part && part->reportsVersion)
                *readsBack = true;
            else if (part && !without.contains(QLatin1String(part->name)))
                without << QLatin1String(part->name);
        }
    return without;
}

QList<LinkKind> linksOf(const QList<DeviceSpec> &devices)
{
    QList<LinkKind> links;
    // The outer loop fixes the order: devices on network, serial and network give Serial, then
    // Network.
    for (const LinkKind link : {LinkKind::Serial, LinkKind::Network})
        for (const DeviceSpec &d : devices)
            if (d.link == link && !links.contains(link))
                links << link;
    return links;
}

// Starts from the saved account and replaces only what is given. An empty user keeps the saved
// one; for the password only a null pointer does, so an empty array sets an empty password.
void setShareAccount(QueuePlan *plan, const QString &user, const QByteArray *password)
{
    ShareAccount account = loadShareAccount();
    if (!user.isEmpty())
        account.user = user.toUtf8();
    if (password)
        account.password = *password;
    plan->shareAccountGiven = true;
    plan->shareUser = account.user;
    plan->sharePassword = account.password;
}

std::unique_ptr<HistoryWriter> makeHistoryWriter(const QString &path, const QString &tool, const QString &frontEnd,
                                                 FrameSize frame, QObject *receiver,
                                                 std::function<void(const QString &)> warn)
{
    HistoryWriter::Setup setup;
    setup.path = path;
    setup.tool = tool;
    setup.frontEnd = frontEnd;
    setup.frameSize = frameBytes(frame);
    // Without a receiver, warn runs on whichever device thread met the problem, so it must stand
    // being called from several.
    if (!receiver)
        return std::make_unique<HistoryWriter>(setup, std::move(warn));
    // With a receiver the call is queued to the receiver's thread. The text is dropped if the
    // receiver is gone by then.
    QPointer<QObject> to(receiver);
    return std::make_unique<HistoryWriter>(setup, [to, warn](const QString &text) {
        if (to)
            QMetaObject::invokeMethod(to, [warn, text] { warn(text); }, Qt::QueuedConnection);
    });
}

// An empty error lets the run go on. It is refused only when every device gave a version outside
// the range: against a range from 2.0, answers of 1.2 and 1.3 are refused, while 1.2 and a silent
// device are not.
bundle::Error requirementUnmet(const bundle::Manifest &m, const QList<DeviceSpec> &devices,
                               const std::function<bool()> &stopped)
{
    if (!m.mcuVersion || devices.isEmpty())
        return {};
    StopRequest stop;
    // Sized before the threads start: each writes only the slot of its own device, and the list is
    // read after they are joined.
    QVector<QString> answers(devices.size());
    std::atomic<int> left{int(devices.size())};
    std::vector<std::thread> asks;
    for (int i = 0; i < devices.size(); ++i)
        asks.emplace_back([&, i] {
            answers[i] = askVersion(devices.at(i), nullptr, &stop).text;
            --left;
        });
    // Polls rather than joining at once, so that a stop can be passed to all the requests while
    // they wait. stopped is called only from this thread.
    while (left > 0) {
        if (stopped && stopped())
            stop.request();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The threads use answers, left and stop by reference, so they must be over before any return
    // below.
    for (std::thread &t : asks)
        t.join();
    // Asked again after the joins: a request cut short may have no version, which the loop below
    // would take as leave to go on.
    if (stopped && stopped())
        return bundle::Error{QString::fromLatin1(bundle::stoppedCode), QString(), QStringLiteral("stopped"),
                             QStringLiteral("the version request")};
    QStringList found;
    for (int i = 0; i < devices.size(); ++i) {
        const auto version = FirmwareVersion::parse(answers.at(i));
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

bool loadTrust(const QStringList &keyFiles, bundle::TrustStore *trust, QStringList *warnings, QString *error)
{
    *trust = bundle::TrustStore::installed(warnings);
    // On a false return *trust already holds the installed keys and those added before the bad
    // one, so the caller must not go on with it.
    for (const QString &key : keyFiles) {
        QString why;
        if (!trust->addKeyFile(key, &why)) {
            *error = QStringLiteral("--trust-key %1: %2").arg(key, why);
            return false;
        }
    }
    return true;
}

void RunPlan::addHooksTo(DeviceQueue &queue) const
{
    // The recordings are added ahead of the history because their beforeImage puts the file's path
    // into the event, and the history copies it into its row. The queue gets bare pointers: the
    // plan must outlive their use, and each is null where the request named no such path.
    queue.addHooks(recordings.get());
    queue.addHooks(history.get());
}

namespace {

// The code is the same for every such refusal; rule tells them apart and repeats the code unless
// another is given.
bundle::Error usage(const QString &text, const char *rule = usageCode)
{
    return bundle::Error{QString::fromLatin1(usageCode), QString(), QString::fromLatin1(rule), text};
}

// The bundle of the run, read and checked whole: its archive, manifest, images, signature,
// the devices' versions against its requirement, and that every image fits a part over
// each link the run uses.
void openBundle(const RunRequest &r, const QList<LinkKind> &links, RunPlan *plan)
{
    bundle::OpenOptions options;
    options.allowUnsigned = r.allowUnsigned;
    options.stopped = r.stopped;
    // The question needs the manifest, so it is handed to the opening as a callback; its error
    // ends up in the plan's refusal. The lambda holds r and its devices by reference.
    if (r.askRequirement)
        options.beforeImages = [&](const bundle::Manifest &m) { return requirementUnmet(m, r.devices, r.stopped); };
    const QString path = r.files.first();
    plan->bundle = bundle::Bundle::open(path, r.trust, options, &plan->refusal);
    if (!plan->bundle)
        return;
    for (const LinkKind link : links) {
        plan->refusal = plan->bundle->checkForLink(link);
        if (plan->refused())
            return;
    }
    const bundle::Manifest &m = plan->bundle->manifest();
    // The manifest's entries and imagePaths() are paired by index. Each image is admitted once per
    // link, so three images over two links give six admissions.
    for (int i = 0; i < m.images.size(); ++i) {
        const QString image = plan->bundle->imagePaths().at(i);
        plan->queue.images << QueueImage{image, m.images.at(i).versionText, m.release};
        plan->queue.sha256s.insert(image, QString::fromLatin1(m.images.at(i).sha256));
        for (const LinkKind link : links)
            plan->admissions << admitImage(image, link, m.images.at(i).file);
    }
    plan->queue.bundle = path;
    plan->release = m.release;
    if (m.mcuVersion)
        plan->queue.requiresMcu = m.mcuVersion->text();
    plan->warnings = r.trustWarnings + plan->bundle->warnings();
    // This is the hash of the bundle file's own bytes, which means reading it through once more,
    // hence only where asked.
    if (r.readImages) {
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
            plan->refusal = usage(QStringLiteral("cannot read the bundle %1").arg(path));
            return;
        }
        plan->releaseSha256 = QString::fromLatin1(hash.result().toHex());
    }
}

// Loose images: each names a part on every link used; read (and its SHA-256 noted) where
// asked.
void takeImages(const RunRequest &r, const QList<LinkKind> &links, RunPlan *plan)
{
    QCryptographicHash all(QCryptographicHash::Sha256);
    for (const QString &path : r.files) {
        for (const LinkKind link : links)
            plan->admissions << admitImage(path, link);
        plan->queue.images << QueueImage{path, {}, {}};
        // Without reading, nothing is refused here: what admitImage found stays in the admissions
        // for the caller to look at.
        if (!r.readImages)
            continue;
        // The list also holds the files before this one, hence the match on the path. The reason
        // is admitImage's first refusal, so a missing file with an unknown name is told as
        // missing.
        for (const ImageAdmission &a : plan->admissions)
            if (a.file == path && !a.part) {
                plan->refusal = usage(a.reason);
                return;
            }
        Cause cause;
        const auto image = Image::open(path, &cause);
        if (!image) {
            plan->refusal = usage(QStringLiteral("%1: %2").arg(path, cause.text()));
            return;
        }
        const QByteArray sha = image->sha256Hex();
        plan->queue.sha256s.insert(path, QString::fromLatin1(sha));
        // The 64 hex characters are fed in, not the raw digest; changing that would change the
        // release's hash for the same files.
        all.addData(sha);
    }
    // The release of loose images: the set of their SHA-256s, in the order given.
    if (r.readImages)
        plan->releaseSha256 = QString::fromLatin1(all.result().toHex());
}

}  // namespace

RunPlan admitRun(const RunRequest &r)
{
    RunPlan plan;
    plan.queue.devices = r.devices;
    plan.queue.expectVersion = r.expectVersion;
    if (r.files.isEmpty()) {
        plan.refusal = usage(QStringLiteral("give the release: a bundle or the images"));
        return plan;
    }
    const QList<LinkKind> links = linksOf(r.devices);
    // A bundle counts only when it is alone: beside another file its path is taken as a loose
    // image.
    if (r.files.size() == 1 && isBundlePath(r.files.first())) {
        openBundle(r, links, &plan);
        if (plan.refused())
            return plan;
        // --expect-version is checked against the version read back after the load: a
        // bundle whose parts read none back would end as if the version had been confirmed.
        if (!r.expectVersion.isEmpty()) {
            QStringList names;
            for (const bundle::ImageEntry &image : plan.bundle->manifest().images)
                names << image.file;
            // Only the flag is of use here, not the list. A request without devices has no links,
            // so the flag stays false and an expected version is refused.
            bool readsBack = false;
            partsWithoutVersion(names, links, &readsBack);
            if (!readsBack) {
                plan.refusal = usage(QStringLiteral("--expect-version: no image of the bundle is for a part that "
                                                    "reads a version back after a load; only the main "
                                                    "microcontroller (MCU_MAIN_) does"));
                return plan;
            }
        }
    } else {
        takeImages(r, links, &plan);
        if (plan.refused())
            return plan;
    }

    if (!r.recordPath.isEmpty()) {
        // Counted after the images are in the queue: one device with a bundle of three images is
        // not single and needs a folder.
        const bool single = r.devices.size() == 1 && plan.queue.images.size() == 1;
        QString error;
        if (!single && !Recordings::folderReady(r.recordPath, &error)) {
            plan.refusal = usage(error, recordRule);
            return plan;
        }
        if (single) {
            // Refused before sending, as a recording that cannot be written always was.
            SessionRecorder probe;
            // The probe goes away with this block; Recordings opens the same path anew when the
            // image starts.
            QString why;
            if (!probe.open(r.recordPath, QJsonObject{}, &why)) {
                plan.refusal = usage(QStringLiteral("cannot write the recording %1: %2").arg(r.recordPath, why),
                                     recordRule);
                return plan;
            }
        }
        // Kept in the queue's order, since Recordings finds a device's name by its index.
        QStringList names;
        for (const DeviceSpec &d : r.devices)
            names << d.name;
        plan.recordings = std::make_unique<Recordings>(r.recordPath, names, !single, r.recordingHeader, r.warn);
    }
    // The database is not opened here but on a device's thread at its first use, so a bad path
    // leads to a warning during the run, not to a refusal.
    if (!r.historyPath.isEmpty()) {
        // The writer has one frame size for the whole run, taken from the first device; it is
        // noted only for serial links.
        const FrameSize frame = r.devices.isEmpty() ? FrameSize::Long18 : r.devices.first().frame;
        plan.history = makeHistoryWriter(r.historyPath, r.tool, r.frontEnd, frame, r.receiver, r.warn);
    }
    return plan;
}

}  // namespace morvex
