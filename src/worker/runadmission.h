#pragma once
// Admitting a run, the same for every front end: a request (the devices, the images or one
// release bundle, the trust and the options) goes in; out comes the checked plan for the
// queue (the images in loading order, or the opened bundle's), the standard hooks (the
// history, the session recordings) and, for each image on each link the devices use, what
// it was admitted as (its part, the part's limit) or why it was refused. Which name takes
// which part, and how large an image may be, comes from the table of parts alone.

#include "bundle.h"
#include "devicequeue.h"
#include "historywriter.h"
#include "parts.h"

#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

namespace morvex {

class ImageRunner;

// The names a release bundle goes by: .mvx, .tar, .tar.gz, .tgz.
bool isBundlePath(const QString &path);

// The file patterns of every part's images, for a file dialog: "MCU_MAIN_*.bin FPGA_*.bin ...".
QString imageNamePatterns();

// Why an image cannot be loaded over a link, the first that applies in this order.
enum class ImageRefusal { None, Missing, Directory, NotRegular, Unreadable, Empty, NoPart, OverLimit };

struct ImageAdmission {
    QString file;           // the path given
    QString name;           // the name that selects the part
    LinkKind link = LinkKind::Serial;
    const Part *part = nullptr;  // null: the name selects none on this link
    qint64 size = -1;       // -1: no such file
    qint64 limit = 0;       // the part's largest image; 0 without a part
    ImageRefusal refusal = ImageRefusal::None;
    QString reason;         // for people: "EDID_1.bin names no part that can be loaded over the network link"

    bool admitted() const { return refusal == ImageRefusal::None; }
};

// An image's admission on one link: the file (there, a regular readable file, not empty),
// then its part and the part's limit. `name` selects the part (default: the file's name).
ImageAdmission admitImage(const QString &path, LinkKind link, const QString &name = QString());

// The parts' names (MCU_SUB, FPGA) of `names` on `links` that read no version back after
// a load; `readsBack` tells whether any of them does.
QStringList partsWithoutVersion(const QStringList &names, const QList<LinkKind> &links, bool *readsBack);

// The links `devices` use, serial first.
QList<LinkKind> linksOf(const QList<DeviceSpec> &devices);

// The device share's account of a run: the saved one, with the run's user and password
// where given.
void setShareAccount(QueuePlan *plan, const QString &user, const QByteArray *password);

// A run's history: every load attempt written to `path`. Warnings come from the devices'
// threads; with a `receiver` they are passed to `warn` on its thread (and dropped once it
// is gone), without one `warn` is called where they arise.
std::unique_ptr<HistoryWriter> makeHistoryWriter(const QString &path, const QString &tool, const QString &frontEnd,
                                                 FrameSize frame, QObject *receiver,
                                                 std::function<void(const QString &)> warn);

// A release's requirement, asked of every device at once: an Error (code "requirement",
// or "stopped" when `stopped` said so while they were asked) when no device meets it. A
// device that gives no version lets the run go on; the run ends it with its own cause.
bundle::Error requirementUnmet(const bundle::Manifest &m, const QList<DeviceSpec> &devices,
                               const std::function<bool()> &stopped);

// The installed keys and the key files given; false with "--trust-key FILE: why" when one
// cannot be used.
bool loadTrust(const QStringList &keyFiles, bundle::TrustStore *trust, QStringList *warnings, QString *error);

// The code of a refusal that is not the bundle's: an option that cannot be met.
// Its rule is "usage", or recordRule when the recording cannot be made: refused once the
// images were admitted.
inline const char usageCode[] = "usage";
inline const char recordRule[] = "record";

struct RunRequest {
    QList<DeviceSpec> devices;
    QStringList files;                 // the images in loading order, or one release bundle
    bundle::TrustStore trust;          // a bundle's trust (see loadTrust)
    QStringList trustWarnings;         // said with the bundle's own warnings
    bool allowUnsigned = false;
    bool askRequirement = false;       // ask the devices' versions before staging the images
    std::function<bool()> stopped;     // ends a long bundle read, and the requirement's asks
    QString expectVersion;             // needs an image whose part reads its version back
    bool readImages = false;           // loose images: read each (refused when unreadable)
                                       // and note its SHA-256 and the release's
    // Hooks.
    QString historyPath;               // empty: no history
    QString tool;                      // "morvex-cli"
    QString frontEnd;                  // "cli"
    QString recordPath;                // empty: no recording; a file for one device and one
                                       // image, a folder of files otherwise
    // The header of a recording of `device` loading `file`.
    std::function<QJsonObject(int device, const QString &file)> recordingHeader;
    // Warnings of the hooks, on `receiver`'s thread where one is given.
    std::function<void(const QString &)> warn;
    QObject *receiver = nullptr;
};

struct RunPlan {
    QueuePlan queue;                          // devices, images, their SHA-256s, the bundle's
                                              // name and requirement, expectVersion; the
                                              // caller adds the rest of its options
    std::unique_ptr<bundle::Bundle> bundle;   // the opened bundle: its images staged while it lives
    QString release;                          // the bundle's release
    QString releaseSha256;                    // with readImages: the bundle's, or the loose images'
    QList<ImageAdmission> admissions;         // every image on every link used, in order
    QStringList warnings;                     // the trust's and the bundle's
    bundle::Error refusal;                    // set when the run is refused: the bundle's code
                                              // and rule, "requirement", "stopped" or usageCode
    std::unique_ptr<HistoryWriter> history;
    std::unique_ptr<QueueHooks> recordings;

    bool refused() const { return refusal.isSet(); }
    // Hands the hooks to the queue: the recordings, then the history.
    void addHooksTo(DeviceQueue &queue) const;
};

RunPlan admitRun(const RunRequest &request);

}  // namespace morvex
