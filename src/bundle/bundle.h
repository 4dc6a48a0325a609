#pragma once
// A release bundle: one file holding every image of a release, in loading order, with a
// manifest that lists each image's size, SHA-256 and version and what the device must
// already run, and optionally an Ed25519 signature of that manifest.
//
// The file is a POSIX tar archive, optionally gzip-compressed, read with libarchive:
//   manifest.json        always the first member (at most 1 MiB)
//   manifest.json.sig    optional: base64 of the Ed25519 signature of manifest.json's exact
//                        bytes, one line; createBundle writes it second, so that a reader
//                        knows the manifest is genuine before it reads any image; with a
//                        trusted key installed, a reader takes it only before the images
//                        (an unsigned bundle is then refused before anything is staged)
//   <image>...           the images, top level, named by their file names (the name
//                        selects the part, as for a loose image)
// The tar stream itself is held to what createBundle writes (tarstream.h): no sparse
// member, the end-of-archive marker present, nothing but zero padding after it.
// Everything is checked before a Bundle is handed out: the archive reads to its end, every
// listed image is there once with its size and SHA-256, nothing else is, and the signature
// is good. Images are kept in a private folder (mode 0700) under names this code chose
// after checking them, and removed with the Bundle.

#include "filenames.h"
#include "firmwareversion.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <functional>
#include <memory>
#include <optional>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace morvex::bundle {

// Why a bundle was refused. `code` is stable for scripts: "bundle_invalid" for anything
// wrong in the bundle itself (archive, manifest, members, signature, an image that does not
// fit the link), "bundle_io" for this machine's side (the file cannot be opened, the
// private folder cannot be written, a key cannot be read).
struct Error {
    QString code;
    QString member;  // the member concerned; empty: the archive as a whole
    QString rule;    // which rule it broke: "sha256", "extra", "name-parent", ... (see rules below)
    QString text;    // one line for people, naming the member

    bool isSet() const { return !code.isEmpty(); }
};

// The codes.
inline const char invalidCode[] = "bundle_invalid";
inline const char ioCode[] = "bundle_io";
inline const char stoppedCode[] = "stopped";  // the stop request was heard (rule "stopped";
                                              // the text names what it cut short)

// The limits, in bytes.
constexpr qint64 maxManifestBytes = 1024 * 1024;
constexpr qint64 maxImagesBytes = qint64(2) * 1024 * 1024 * 1024;
constexpr qint64 maxSignatureBytes = 1024;

inline const char manifestName[] = "manifest.json";
inline const char signatureName[] = "manifest.json.sig";

struct ImageEntry {
    QString file;
    qint64 size = 0;
    QByteArray sha256;                       // 64 lowercase hex digits
    std::optional<FirmwareVersion> version;  // what the part should report after the load
    QString versionText;                     // as written in the manifest; empty: none
};

struct Manifest {
    QString release;
    QString description;
    QString created;                         // "2026-12-16T10:00:00Z"
    QVector<ImageEntry> images;              // in loading order
    std::optional<VersionRange> mcuVersion;  // requires.mcu_version

    qint64 totalBytes() const;
    int indexOf(const QString &file) const;  // -1: not listed

    // The manifest's JSON. parse() checks the whole shape: every field, its type, no field
    // it does not know, names that are plain file names, each listed once, the total size.
    static std::optional<Manifest> parse(const QByteArray &json, Error *error);
    QByteArray toJson() const;
};

// A member or image name that may stand in the bundle: a plain file name. Empty when it
// is one; otherwise the rule it breaks ("name-absolute", "name-parent", "name-folder",
// "name") and, in `why`, a few words.
QString nameRule(const QByteArray &name, QString *why = nullptr);

// Every image fits a part over the link and is within that part's limit, and none is
// empty. Rules "part" and "size-limit".
Error checkForLink(const Manifest &manifest, LinkKind link);

// The public keys a bundle's signature is checked against.
class TrustStore
{
public:
    struct Key {
        QString fingerprint;  // SHA-256 of the DER public key, 64 lowercase hex digits
        QString source;       // the file it came from
        std::shared_ptr<evp_pkey_st> key;
    };

    // The folders of installed keys: those in $MORVEX_KEYS_DIRS (separated by ':') when it
    // is set, otherwise /etc/morvex/keys and ~/.config/morvex/keys.
    static QStringList installedDirectories();
    // Every key in those folders; files that are not Ed25519 public keys are passed over,
    // each with a line in `warnings`.
    static TrustStore installed(QStringList *warnings);

    // Every file of the folder (a folder that does not exist holds none; folders and
    // hidden files in it are passed over). A folder or key that others than its owner (the
    // user or root) may change, or an entry that is not a regular file (a FIFO, a device,
    // a link to one), is not passed over: it goes into refusals().
    void addDirectory(const QString &folder, QStringList *warnings);
    // One PEM Ed25519 public key, in a regular file that only its owner may change, in a
    // folder that only its owner may change (or a sticky one such as /tmp); false, with
    // the reason and how to mend it, otherwise.
    bool addKeyFile(const QString &path, QString *error);

    // Why the keys cannot be trusted, each with how to mend it: while there is one, every
    // bundle whose trust is enforced is refused, never checked as if no key were there.
    const QStringList &refusals() const { return refusals_; }

    bool isEmpty() const { return keys.isEmpty(); }
    int size() const { return keys.size(); }
    // The key whose signature `signature` is of `message`; null: none.
    const Key *verifier(const QByteArray &message, const QByteArray &signature) const;

private:
    bool addKey(const QString &path, QString *error, bool *refused);

    QVector<Key> keys;
    QStringList refusals_;
};

// What the signature says. Checked: a trusted key verified it. NotChecked: signed, but no
// key is installed to check it with. Unsigned: no manifest.json.sig. Bad: it does not
// verify against any trusted key (or is not a signature at all).
struct Signature {
    enum class State { Checked, NotChecked, Unsigned, Bad };
    State state = State::Unsigned;
    QString fingerprint;  // Checked: the key's
    QString keySource;    // Checked: the key's file
    QString text;         // one line: "signed by key 1a2b...", "unsigned", why it is bad

    static const char *stateName(State state);  // "checked", "not_checked", "unsigned", "bad"
};

struct OpenOptions {
    bool allowUnsigned = false;  // accept an unsigned bundle although keys are installed
    bool stageImages = true;     // keep the images in the private folder; false: check only
    // Refuse a bad signature and an unsigned bundle with keys installed (unless
    // allowUnsigned); false: only report them in signature() (for showing a bundle).
    bool enforceTrust = true;
    // Asked between the reads of the archive: true ends the reading with code "stopped".
    std::function<bool()> stopped;
    // Called once, when the manifest and its signature are read and checked and the first
    // image is due, before a byte of it is staged: an Error it returns refuses the bundle
    // there (a requirement the devices do not meet: their versions are asked here).
    std::function<Error(const Manifest &)> beforeImages;
};

class Bundle
{
public:
    // Reads and checks the whole bundle; null, with the reason, when it is refused. Nothing
    // is left in the private folder when it is. The headers are walked first: what they
    // alone refuse (members not as the manifest lists them) is refused before a byte is
    // staged.
    static std::unique_ptr<Bundle> open(const QString &path, const TrustStore &trust, const OpenOptions &options,
                                        Error *error);
    // The same for a bundle held in memory.
    static std::unique_ptr<Bundle> openBytes(const QByteArray &bytes, const TrustStore &trust,
                                             const OpenOptions &options, Error *error);
    ~Bundle();
    Bundle(const Bundle &) = delete;
    Bundle &operator=(const Bundle &) = delete;

    const Manifest &manifest() const { return manifest_; }
    // The images in the private folder, in loading order (empty unless staged).
    const QStringList &imagePaths() const { return imagePaths_; }
    QString folder() const { return folder_; }
    const Signature &signature() const { return signature_; }
    // What was accepted but deserves a word: unsigned, not checked, --allow-unsigned.
    const QStringList &warnings() const { return warnings_; }

    Error checkForLink(LinkKind link) const { return bundle::checkForLink(manifest_, link); }

private:
    Bundle() = default;
    friend class Reader;
    Manifest manifest_;
    QStringList imagePaths_;
    QString folder_;
    int folderFd_ = -1;
    QStringList stagedNames_;
    Signature signature_;
    QStringList warnings_;
};

// Writes a bundle of `images` (paths; the file names go into the bundle) to `output`,
// through a temporary file renamed into place: manifest.json, the signature when
// `signKeyPem` names a PEM Ed25519 private key, then the images in the order given. The
// manifest's "created" is now, or $SOURCE_DATE_EPOCH when set; each image's version is
// read from its file name where it carries one (MCU_MAIN_V1.4.7.bin). An empty
// `requiresMcu` writes no requirement. `warnings` receives what was done but deserves a
// word (a private key others may read).
bool createBundle(const QString &output, const QString &release, const QString &description,
                  const QString &requiresMcu, const QString &signKeyPem, const QStringList &images,
                  Error *error, QStringList *warnings = nullptr);

}  // namespace morvex::bundle
