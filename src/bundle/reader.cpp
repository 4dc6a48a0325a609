// Reading a bundle: every member in turn, each checked from its header before its bytes
// are read, the images hashed as they stream by and written into the private folder.

#include "bundle.h"
#include "crypto.h"
#include "members.h"
#include "regularfile.h"
#include "tarstream.h"

#include <QDir>
#include <QFile>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvex::bundle {

namespace {

// Whatever the format adds around the members (headers, padding, long names) may come to
// at most this much besides the members' bytes before the archive counts as a bomb.
constexpr qint64 headerAllowance = 64 * 1024 * 1024;

Error invalid(const QString &member, const char *rule, const QString &text)
{
    return invalidError(member, rule, text);
}

// For what the machine fails at (opening the file, staging), as against invalid(), which blames
// the bundle. The two differ in the error's code.
Error io(const QString &member, const char *rule, const QString &text)
{
    return Error{QString::fromLatin1(ioCode), member, QString::fromLatin1(rule), text};
}

struct ArchiveFree {
    void operator()(archive *a) const { archive_read_free(a); }
};

}  // namespace

// One pass over the archive, filling a Bundle.
class Reader
{
public:
    // Everything is held by reference or bare pointer and has to outlive the Reader. `out` is
    // filled as the pass goes on, so after a failed run it is half filled and has to be dropped.
    Reader(archive *a, TarStream &stream, const TrustStore &trust, const OpenOptions &options, Bundle &out)
        : a(a), stream(stream), trust(trust), options(options), out(out)
    {
    }

    bool run(Error *error);
    // The archive in `source` (opened with the raw format), read and checked whole.
    static std::unique_ptr<Bundle> read(archive *source, const TrustStore &trust, const OpenOptions &options,
                                        Error *error);

private:
    // Returns false so that a check can record its error and leave in one statement. A later call
    // overwrites the earlier error, so callers stop at the first failure.
    bool fail(const Error &e)
    {
        error = e;
        return false;
    }
    bool archiveFailed(const QString &member, const QString &what)
    {
        // A rule of the format, found under the reader: it concerns the archive as a whole
        // (found a block or more ahead of the member being read).
        if (stream.error().isSet())
            return fail(stream.error());
        // libarchive may have no text for a failure, and fromUtf8 of a null pointer would leave
        // the message without a reason.
        const char *why = archive_error_string(a);
        return fail(invalid(member, "archive", QStringLiteral("%1: %2").arg(what, why ? QString::fromUtf8(why)
                                                                                   : QStringLiteral("unreadable"))));
    }
    bool withinBound(const QString &member);
    bool readSmall(const QString &member, qint64 size, QByteArray *bytes);
    bool readManifest(archive_entry *entry, const QString &name);
    bool readSignature(archive_entry *entry, const QString &name);
    bool readImage(archive_entry *entry, const QString &name);
    bool stageFile(const QString &name, int *fd);
    bool decideTrust();
    // The same condition as signatureRequired in refusalByHeaders; if one changes without the
    // other, the header walk and the full read disagree about unsigned bundles.
    bool mustBeSigned() const { return !trust.isEmpty() && !options.allowUnsigned && options.enforceTrust; }
    bool stopped() const { return options.stopped && options.stopped(); }

    archive *a;
    TarStream &stream;
    const TrustStore &trust;
    const OpenOptions &options;
    Bundle &out;
    Error error;

    bool manifestSeen = false;
    // Kept as read, because the signature is verified over these exact bytes and not over the
    // parsed manifest.
    QByteArray manifestBytes;
    std::unique_ptr<MemberList> members;  // once the manifest is read
    // Lets options.beforeImages run once, at the first image.
    bool imagesBegun = false;
    // Leaves no room for images until the manifest is read; readManifest then adds what it lists.
    qint64 bound = headerAllowance + maxManifestBytes + maxSignatureBytes;
};

bool Reader::withinBound(const QString &member)
{
    // Counts what the tar reader has taken in, headers and padding included, and not just the
    // members' data. That way an archive swollen by long names or padding is caught too.
    if (archive_filter_bytes(a, 0) <= bound)
        return true;
    return fail(invalid(member, "bomb",
                        QStringLiteral("the archive unpacks to more than %1 bytes, more than its manifest accounts for")
                            .arg(bound)));
}

// Reads a member whole into memory. The callers hold `size` to a limit first, so the cast to int
// loses nothing; a size of 0 gives empty bytes without a read.
bool Reader::readSmall(const QString &member, qint64 size, QByteArray *bytes)
{
    bytes->resize(int(size));
    qint64 got = 0;
    while (got < size) {
        const la_ssize_t n = archive_read_data(a, bytes->data() + got, std::size_t(size - got));
        if (n < 0)
            return archiveFailed(member, QStringLiteral("%1 cannot be read").arg(member));
        // An early end gives 0 and not an error, so without this check the loop would never
        // finish.
        if (n == 0)
            return fail(invalid(member, "archive", QStringLiteral("%1 ends before its %2 bytes").arg(member).arg(size)));
        got += n;
    }
    return true;
}

bool Reader::readManifest(archive_entry *entry, const QString &name)
{
    if (name != QLatin1String(manifestName))
        return fail(invalid(name, "first", QStringLiteral("the first member is %1; a bundle begins with manifest.json")
                                               .arg(name)));
    // A header without a size becomes -1 and is refused below together with negative sizes.
    const qint64 size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    if (size < 0 || size > maxManifestBytes)
        return fail(invalid(name, "manifest-size", QStringLiteral("manifest.json has %1 bytes; it may have at most %2 (1 MiB)")
                                                       .arg(size).arg(maxManifestBytes)));
    if (!readSmall(name, size, &manifestBytes))
        return false;
    // parse writes its reason straight into the Reader's error, which is why the failure below
    // returns false without fail().
    std::optional<Manifest> m = Manifest::parse(manifestBytes, &error);
    if (!m)
        return false;
    out.manifest_ = *m;
    // Built over out.manifest_ and not over *m: the list keeps a reference, and m is gone when
    // this method returns.
    members = std::make_unique<MemberList>(out.manifest_);
    // With images of 100 MiB in total, the bound rises by just that much: the allowance for
    // headers, manifest and signature is already in it.
    bound += m->totalBytes();
    manifestSeen = true;
    return true;
}

bool Reader::readSignature(archive_entry *entry, const QString &name)
{
    // members exists by now, because run() sends a member here only once readManifest has
    // succeeded.
    if (const Error e = members->signature(name); e.isSet())
        return fail(e);
    const qint64 size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
    if (size < 0 || size > maxSignatureBytes)
        return fail(invalid(name, "signature", QStringLiteral("%1 has %2 bytes; a signature is one line of base64")
                                                   .arg(name).arg(size)));
    QByteArray text;
    if (!readSmall(name, size, &text))
        return false;
    // One closing newline is allowed. A second one stays in the text and is refused below, as is a
    // line break in the middle.
    if (text.endsWith('\n'))
        text.chop(1);
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // A signature of 64 bytes is 88 characters of base64 with its padding, so a usual file has 88
    // characters, or 89 with the newline. Text that decodes to another length is refused before a
    // key is tried.
    if (!decoded || decoded.decoded.size() != 64 || text.contains('\n'))
        return fail(invalid(name, "signature",
                            QStringLiteral("%1 is not one line of base64 holding a 64-byte Ed25519 signature").arg(name)));
    Signature &s = out.signature_;
    // With no key installed a well-formed signature is accepted but marked NotChecked, and
    // decideTrust adds the warning.
    if (trust.isEmpty()) {
        s.state = Signature::State::NotChecked;
        s.text = QStringLiteral("signed, but not checked: no trusted key is installed");
    } else if (const TrustStore::Key *key = trust.verifier(manifestBytes, decoded.decoded)) {
        s.state = Signature::State::Checked;
        s.fingerprint = key->fingerprint;
        s.keySource = key->source;
        s.text = QStringLiteral("signed by the trusted key %1 (%2)").arg(key->fingerprint, key->source);
    } else {
        s.state = Signature::State::Bad;
        s.text = QStringLiteral("the signature verifies against none of the %1 trusted keys").arg(trust.size());
        // A bad signature is refused whenever trust is enforced; allowUnsigned is not consulted,
        // so it excuses a signature that is absent but not one that is wrong. Without enforcement
        // the reading goes on and the Bad state stays in the bundle for the caller to see.
        if (options.enforceTrust)
            return fail(invalid(name, "signature", QStringLiteral("%1: %2").arg(name, s.text)));
    }
    return true;
}

// Creates the file for one image, readable by its owner alone. O_EXCL makes a file that is already
// there an error instead of writing over it. The name is noted before the open, so that ~Bundle
// also removes a file whose writing fails later.
bool Reader::stageFile(const QString &name, int *fd)
{
    // The checked name, never a path: openat in our own folder, no following of links.
    out.stagedNames_ << name;
    *fd = ::openat(out.folderFd_, QFile::encodeName(name).constData(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (*fd < 0)
        return fail(io(name, "staging", QStringLiteral("cannot write %1 in %2: %3")
                                            .arg(name, out.folder_, QString::fromLocal8Bit(std::strerror(errno)))));
    return true;
}

// Checks the header, then hashes and stages the data in one pass, so the image is never held in
// memory whole. A staged file may be partial or wrong when this returns false; it stays in the
// folder until the Bundle is destroyed.
bool Reader::readImage(archive_entry *entry, const QString &name)
{
    int index = -1;
    if (const Error e = members->image(entry, name, mustBeSigned(), &index); e.isSet())
        return fail(e);
    // Called after the first image's header has passed and before a file is created, so an error
    // from it stops the run with no image staged. An archive without images never gets here.
    if (options.beforeImages && !imagesBegun) {
        imagesBegun = true;
        if (const Error e = options.beforeImages(out.manifest_); e.isSet())
            return fail(e);
    }
    const ImageEntry &listed = out.manifest_.images.at(index);

    // Stays -1 when nothing is to be staged; the write loop and the close are then passed over,
    // and the image is still hashed and measured.
    int fd = -1;
    if (options.stageImages && !stageFile(name, &fd))
        return false;
    crypto::Sha256 sha;
    qint64 got = 0;
    bool ok = true;
    for (;;) {
        if (stopped()) {
            ok = fail(stoppedError());
            break;
        }
        // The block belongs to libarchive and holds good until the next call, so it is hashed and
        // written within this turn of the loop.
        const void *block = nullptr;
        std::size_t length = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &block, &length, &offset);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK) {
            ok = archiveFailed(name, QStringLiteral("%1 cannot be read").arg(name));
            break;
        }
        // A hole (offset ahead of what came) or more bytes than listed: not the listed file.
        if (offset != got || qint64(length) > listed.size - got) {
            // With 1000 bytes listed and 600 taken, a block of 512 is more than the 400 still due.
            // The check comes before the hash and the write, so a staged file never grows past its
            // listed size.
            ok = fail(invalid(name, "size", QStringLiteral("%1 holds other bytes than the %2 the manifest lists")
                                                .arg(name).arg(listed.size)));
            break;
        }
        sha.add(block, length);
        got += qint64(length);
        // write may take less than it is given: of 65536 bytes it may take 40000, and the next
        // turn sends the other 25536. An interrupted call is repeated from the same place.
        for (std::size_t done = 0; fd >= 0 && done < length;) {
            const ssize_t n = ::write(fd, static_cast<const char *>(block) + done, length - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = fail(io(name, "staging", QStringLiteral("cannot write %1 in %2: %3")
                                                  .arg(name, out.folder_, QString::fromLocal8Bit(std::strerror(errno)))));
                // Leaves the write loop only; the test of ok after it ends the outer loop.
                break;
            }
            done += std::size_t(n);
        }
        // ok is tested first, so that after a failed write withinBound cannot replace the error
        // with one of its own.
        if (!ok || !withinBound(name)) {
            ok = false;
            break;
        }
    }
    // The descriptor is closed on every way out of the loop. A failed close can mean that written
    // data was lost, so it fails the image, but not where an earlier error is already recorded.
    if (fd >= 0 && ::close(fd) != 0 && ok)
        ok = fail(io(name, "staging", QStringLiteral("cannot write %1 in %2: %3")
                                          .arg(name, out.folder_, QString::fromLocal8Bit(std::strerror(errno)))));
    if (!ok)
        return false;
    // Too many bytes were refused inside the loop, so a difference here means that the data ended
    // early.
    if (got != listed.size)
        return fail(invalid(name, "size", QStringLiteral("%1 ends after %2 of its %3 bytes").arg(name).arg(got).arg(listed.size)));
    const QByteArray digest = sha.hex();
    // Compared as text, so both sides have to spell the digest in the same way.
    if (digest != listed.sha256)
        return fail(invalid(name, "sha256", QStringLiteral("%1: its SHA-256 is %2, the manifest lists %3")
                                                .arg(name, QString::fromLatin1(digest), QString::fromLatin1(listed.sha256))));
    return true;
}

// Gives the verdict on the signature once the rest of the archive has passed, and sets the state
// where no signature came. Warnings are added here for bundles that are accepted with less than a
// checked signature.
bool Reader::decideTrust()
{
    Signature &s = out.signature_;
    if (members->signatureSeen()) {
        // A Bad signature gets this far only where trust is not enforced; it passes without a
        // warning, and its state and text tell of it.
        if (s.state == Signature::State::NotChecked)
            out.warnings_ << QStringLiteral("the bundle is signed, but no trusted key is installed to check it with: "
                                            "only its checksums were checked");
        return true;
    }
    s.state = Signature::State::Unsigned;
    if (trust.isEmpty()) {
        s.text = QStringLiteral("unsigned");
        out.warnings_ << QStringLiteral("the bundle is unsigned and no trusted key is installed: "
                                        "only its checksums were checked");
        return true;
    }
    s.text = QStringLiteral("unsigned, although %1 trusted keys are installed").arg(trust.size());
    if (options.allowUnsigned) {
        out.warnings_ << QStringLiteral("the bundle is unsigned: accepted because of --allow-unsigned");
        return true;
    }
    // Accepted without a warning: the Unsigned state and its text are all the caller gets.
    if (!options.enforceTrust)
        return true;
    // Reached only by an archive that held no image, since MemberList::image refuses the first
    // image of an unsigned bundle under the same conditions.
    return fail(invalid(QString(), "unsigned",
                        QStringLiteral("the bundle is unsigned, and unsigned bundles are refused once a trusted key "
                                       "is installed (--allow-unsigned accepts it)")));
}

bool Reader::run(Error *errorOut)
{
    // Every way out goes through here, so the caller's Error is written on failure only, and a
    // null pointer is allowed.
    const auto finish = [&](bool ok) {
        if (!ok && errorOut)
            *errorOut = error;
        return ok;
    };
    // Keys that anyone may change trust nothing: the bundle is refused, never read as if
    // no key were installed.
    if (options.enforceTrust && !trust.refusals().isEmpty())
        return finish(fail(invalid(QString(), "trust", trust.refusals().first())));
    for (;;) {
        // Asked once per member here and once per block in readImage, so a large image does not
        // delay a stop.
        if (stopped())
            return finish(fail(stoppedError()));
        // The entry belongs to the archive and is used again for the next header, so nothing keeps
        // it beyond this turn.
        archive_entry *entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF)
            break;
        if (r != ARCHIVE_OK)  // warnings too: a header that needed guessing is not one we take
            return finish(archiveFailed(QString(), QStringLiteral("the archive cannot be read")));
        const char *raw = archive_entry_pathname(entry);
        const QByteArray rawName = raw ? QByteArray(raw) : QByteArray();
        const QString name = QString::fromUtf8(rawName);
        if (const Error e = entryRule(entry, rawName); e.isSet())
            return finish(fail(e));
        // Tested at the header as well as during image data, since headers and long names can pile
        // up without an image being read.
        if (!withinBound(name))
            return finish(false);
        // The order of the branches is what puts the manifest first: until it is read, each member
        // goes to readManifest, which refuses another name. The other branches can then rely on
        // members and the raised bound.
        bool ok;
        if (!manifestSeen)
            ok = readManifest(entry, name);
        else if (name == QLatin1String(manifestName))
            ok = fail(invalid(name, "duplicate", QStringLiteral("%1 is in the archive twice").arg(name)));
        else if (name == QLatin1String(signatureName))
            ok = readSignature(entry, name);
        else
            ok = readImage(entry, name);
        if (!ok)
            return finish(false);
    }
    // Has to come before members->missing(): with no manifest read, members is null.
    if (!manifestSeen)
        return finish(fail(invalid(QString(), "first", QStringLiteral("the archive is empty; a bundle begins with manifest.json"))));
    // The end seen by the tar reader is not the last word; the stream can still refuse the
    // archive, and its error is then the one reported.
    if (!stream.finish(bound))
        return finish(fail(stream.error()));
    if (const Error e = members->missing(); e.isSet())
        return finish(fail(e));
    // Comes last, so that an incomplete archive is reported as such and not as unsigned.
    return finish(decideTrust());
}

namespace {

// A staging folder: this prefix, the pid of the run that made it, "-" and six characters.
const char stagingPrefix[] = "morvex-bundle-";

// Staging folders that runs killed before they could remove them left behind: only ours
// (by name and owner), and only where the run that made it is gone (its pid is no process,
// and its lock on the folder is free).
void sweepStagingFolders()
{
    const QString temp = QDir::tempPath();
    const QStringList names = QDir(temp).entryList({QLatin1String(stagingPrefix) + QLatin1Char('*')},
                                                   QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        // "morvex-bundle-4711-Ab3xYz" loses its prefix and splits into "4711" and "Ab3xYz". A name
        // that does not give a pid and six characters was not made by this code and is left alone.
        const QStringList fields = name.mid(int(std::strlen(stagingPrefix))).split(QLatin1Char('-'));
        bool isPid = false;
        const qint64 pid = fields.value(0).toLongLong(&isPid);
        // A pid of 0 or less must not reach kill, which takes such numbers for process groups.
        // This process's own folders are passed over, as another Bundle may be using them.
        if (fields.size() != 2 || !isPid || pid <= 0 || fields.at(1).size() != 6 || pid == ::getpid())
            continue;
        // Signal 0 sends nothing and only asks whether the process exists. A failure with EPERM
        // means that it does, under another user, so ESRCH alone counts as gone.
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;  // its run may still be there
        const QByteArray path = QFile::encodeName(temp + QLatin1Char('/') + name);
        // O_NOFOLLOW and O_DIRECTORY turn away a link or a file that bears the name. The owner and
        // the lock are then checked on the opened folder itself.
        const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        // LOCK_NB keeps the sweep from waiting: a lock that is held means the folder is in use,
        // whatever the pid said.
        if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // unlinkat without flags removes files but not folders. If something stays behind,
            // rmdir fails and the folder is left; no result is checked, as the sweep is a courtesy
            // and must not stop the reading.
            for (const QString &file : QDir(QFile::decodeName(path)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
                ::unlinkat(fd, QFile::encodeName(file).constData(), 0);
            ::rmdir(path.constData());
        }
        ::close(fd);
    }
}

// The archive's bytes, decompressed where they are gzip: the raw format hands them over
// as they are, for TarStream to look at before the tar reader gets them.
std::unique_ptr<archive, ArchiveFree> newSource()
{
    // Input that is not gzip passes through the filter stage unchanged, so both kinds of bundle
    // come out as plain tar bytes.
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_raw(a.get());
    return a;
}

}  // namespace

// Makes the staging folder if one is wanted, puts the tar reader behind TarStream and runs the
// pass. Null means refused, with `error` filled in where the caller gave one; the source stays the
// caller's to free.
std::unique_ptr<Bundle> Reader::read(archive *source, const TrustStore &trust, const OpenOptions &options, Error *error)
{
    std::unique_ptr<Bundle> b(new Bundle);
    if (options.stageImages) {
        sweepStagingFolders();
        // For pid 4711 the template ends in "morvex-bundle-4711-XXXXXX". mkdtemp writes the six
        // characters into this same buffer, and sweepStagingFolders relies on exactly this shape.
        QByteArray folder = QFile::encodeName(QDir::tempPath() + QStringLiteral("/%1%2-XXXXXX")
                                                                     .arg(QLatin1String(stagingPrefix))
                                                                     .arg(::getpid()));
        if (!::mkdtemp(folder.data())) {  // mode 0700
            if (error)
                *error = io(QString(), "staging", QStringLiteral("cannot make a private folder in %1: %2")
                                                      .arg(QDir::tempPath(), QString::fromLocal8Bit(std::strerror(errno))));
            return nullptr;
        }
        // Set only once the folder exists: ~Bundle takes an empty folder_ to mean that there is
        // nothing to remove.
        b->folder_ = QFile::decodeName(folder);
        // If this open fails, no error is raised here; openat in stageFile then fails on the bad
        // descriptor and reports it with the first image.
        b->folderFd_ = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Held while the folder is in use: a later run sweeps it only once this is gone.
        if (b->folderFd_ >= 0)
            ::flock(b->folderFd_, LOCK_EX | LOCK_NB);
    }
    TarStream stream(source);
    // Declared after the stream so that it is freed before it, as the tar reader draws its bytes
    // from there. It gets no gzip filter, because the source has already decompressed.
    std::unique_ptr<archive, ArchiveFree> tar(archive_read_new());
    archive_read_support_format_tar(tar.get());
    if (!stream.openReader(tar.get())) {
        if (error && stream.error().isSet())
            *error = stream.error();
        else if (error)
            *error = invalid(QString(), "archive", QStringLiteral("not a tar archive: %1")
                                                       .arg(QString::fromUtf8(archive_error_string(tar.get()))));
        return nullptr;
    }
    Reader reader(tar.get(), stream, trust, options, *b);
    if (!reader.run(error))
        return nullptr;  // the Bundle takes its folder with it
    // Filled in the manifest's order and only after the whole run has passed, so a caller gets no
    // path to an image that failed its checks. Without staging the list stays empty.
    if (options.stageImages)
        for (const ImageEntry &e : b->manifest_.images)
            b->imagePaths_ << b->folder_ + QLatin1Char('/') + e.file;
    return b;
}

// Reads the file twice through one descriptor: the header walk, then the full read. The walk
// leaves the descriptor's offset where it was, so the second pass begins at the start without a
// seek.
std::unique_ptr<Bundle> Bundle::open(const QString &path, const TrustStore &trust, const OpenOptions &options,
                                     Error *error)
{
    // Without blocking: a FIFO or a device is not a bundle.
    QString why;
    const int fd = openRegularFile(path, FileAccess::Read, &why);
    if (fd < 0) {
        if (error)
            *error = io(QString(), "file", QStringLiteral("%1: %2").arg(path, why));
        return nullptr;
    }
    // What the headers alone refuse is refused before the private folder is made.
    if (const Error e = refusalByHeaders(fd, trust, options); e.isSet()) {
        ::close(fd);
        if (error)
            *error = e;
        return nullptr;
    }
    auto source = newSource();
    // archive_read_open_fd does not take over the descriptor, so each way out from here closes it.
    if (archive_read_open_fd(source.get(), fd, 1024 * 1024) != ARCHIVE_OK) {
        Error e = invalid(QString(), "archive", QStringLiteral("%1 is not a tar archive: %2")
                                                    .arg(path, QString::fromUtf8(archive_error_string(source.get()))));
        ::close(fd);
        if (error)
            *error = e;
        return nullptr;
    }
    std::unique_ptr<Bundle> b = Reader::read(source.get(), trust, options, error);
    // The archive is freed while its descriptor is still open. The Bundle needs neither of them
    // any more, since its images are already staged or checked.
    source.reset();
    ::close(fd);
    return b;
}

// Goes straight to the full read, without the header walk, so a fault in a header shows up after
// the staging folder is made. libarchive reads from `bytes` in place; this holds because the
// reading ends before the call returns.
std::unique_ptr<Bundle> Bundle::openBytes(const QByteArray &bytes, const TrustStore &trust, const OpenOptions &options,
                                          Error *error)
{
    auto source = newSource();
    if (archive_read_open_memory(source.get(), bytes.constData(), std::size_t(bytes.size())) != ARCHIVE_OK) {
        if (error)
            *error = invalid(QString(), "archive", QStringLiteral("not a tar archive: %1")
                                                       .arg(QString::fromUtf8(archive_error_string(source.get()))));
        return nullptr;
    }
    return Reader::read(source.get(), trust, options, error);
}

// Removes the staged images together with their folder, so the image paths hold good only as long
// as the Bundle lives.
Bundle::~Bundle()
{
    if (folder_.isEmpty())
        return;
    // Only the names that stageFile noted are removed. A file that something else put there makes
    // rmdir fail, and the folder stays.
    for (const QString &name : qAsConst(stagedNames_))
        ::unlinkat(folderFd_, QFile::encodeName(name).constData(), 0);
    // Closing also gives up the lock that keeps later runs from sweeping the folder, so it waits
    // until the files are gone.
    if (folderFd_ >= 0)
        ::close(folderFd_);
    ::rmdir(QFile::encodeName(folder_).constData());
}

}  // namespace morvex::bundle
