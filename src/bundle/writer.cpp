// Making a bundle: the images are measured and hashed, the manifest is written (and
// signed), then the archive: manifest.json, manifest.json.sig, the images in order. Each
// image is hashed again as it goes in, so a file that changed in between is caught.

#include "bundle.h"
#include "crypto.h"
#include "regularfile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <archive.h>
#include <archive_entry.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace morvex::bundle {

namespace {

constexpr qint64 chunkBytes = 1024 * 1024;

// For input that breaks a bundle's rules; io() below is for files and keys that cannot be read,
// used or written.
Error invalid(const QString &member, const char *rule, const QString &text)
{
    return Error{QString::fromLatin1(invalidCode), member, QString::fromLatin1(rule), text};
}

Error io(const QString &member, const char *rule, const QString &text)
{
    return Error{QString::fromLatin1(ioCode), member, QString::fromLatin1(rule), text};
}

// The caller may pass no error to fill. The result is false, so a failure can be reported and
// returned in one statement.
bool fail(Error *error, const Error &e)
{
    if (error)
        *error = e;
    return false;
}

// An image to put in the bundle, opened as a regular file without waiting on it.
bool openImage(QFile &file, const QString &path, QString *why)
{
    const int fd = openRegularFile(path, FileAccess::Read, why);
    if (fd < 0)
        return false;
    // Once open, the QFile owns the descriptor and closes it. If opening fails it has not taken
    // it, so it is closed here.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        *why = file.errorString();
        return false;
    }
    return true;
}

// Reads the file through, handing each piece to `use`; false, with the reason, on a read error.
template <typename Use>
bool readThrough(QFile &file, Use use, QString *why)
{
    QByteArray buffer(int(chunkBytes), Qt::Uninitialized);
    // An empty file ends at once with true, without a call to `use`. A false from `use` is
    // reported as a write failure, so a caller that stops for another reason must tell the two
    // apart itself.
    for (;;) {
        const qint64 n = file.read(buffer.data(), chunkBytes);
        if (n < 0) {
            *why = file.errorString();
            return false;
        }
        if (n == 0)
            return true;
        if (!use(buffer.constData(), n)) {
            *why = QStringLiteral("the archive cannot be written");
            return false;
        }
    }
}

QDateTime creationTime()
{
    // Reproducible builds set SOURCE_DATE_EPOCH: the same images give the same bundle.
    bool ok = false;
    const qint64 epoch = qEnvironmentVariable("SOURCE_DATE_EPOCH").toLongLong(&ok, 10);
    // An unset variable or one that is not a decimal number leaves ok false and gives the current
    // time; "0" is valid and gives 1970-01-01T00:00:00Z.
    return ok ? QDateTime::fromSecsSinceEpoch(epoch, Qt::UTC) : QDateTime::currentDateTimeUtc();
}

struct ArchiveFree {
    void operator()(archive *a) const { archive_write_free(a); }
};

la_ssize_t writeToSave(archive *, void *save, const void *buffer, size_t length)
{
    const qint64 n = static_cast<QSaveFile *>(save)->write(static_cast<const char *>(buffer), qint64(length));
    return n < 0 ? -1 : la_ssize_t(n);
}

// The mode is fixed and the time is the bundle's own; the image's mode, owner and time are not
// read. Apart from the name and size, then, nothing of the source file reaches its header. The
// size must be final here, because the header goes out before the data.
bool addHeader(archive *a, const QString &name, qint64 size, const QDateTime &mtime)
{
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_copy_pathname(entry.get(), QFile::encodeName(name).constData());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), size);
    archive_entry_set_mtime(entry.get(), mtime.toSecsSinceEpoch(), 0);
    return archive_write_header(a, entry.get()) == ARCHIVE_OK;
}

bool addBytes(archive *a, const QString &name, const QByteArray &bytes, const QDateTime &mtime)
{
    // The order is libarchive's: header, data, end of entry. The first failure stops the rest, and
    // a short write counts as one.
    return addHeader(a, name, bytes.size(), mtime)
        && archive_write_data(a, bytes.constData(), std::size_t(bytes.size())) == la_ssize_t(bytes.size())
        && archive_write_finish_entry(a) == ARCHIVE_OK;
}

}  // namespace

// Works in two passes, because the manifest stands first in the archive yet holds the size and
// hash of each image. The first pass reads the images and fills the manifest, which is then
// serialised once into `json`. Those same bytes are checked, signed and written, so the signature
// matches what the bundle holds. The second pass copies the images and compares them with the
// manifest. The output file is not opened until the manifest and signature are ready.
bool createBundle(const QString &output, const QString &release, const QString &description,
                  const QString &requiresMcu, const QString &signKeyPem, const QStringList &images, Error *error,
                  QStringList *warnings)
{
    Manifest m;
    m.release = release;
    m.description = description;
    const QDateTime created = creationTime();
    m.created = created.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"));
    if (!requiresMcu.isEmpty()) {
        QString why;
        m.mcuVersion = VersionRange::parse(requiresMcu, &why);
        if (!m.mcuVersion)
            return fail(error, invalid(QString(), "manifest", QStringLiteral("not a version range: %1%2")
                                                              .arg(requiresMcu, why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')'))));
    }
    if (images.isEmpty())
        return fail(error, invalid(QString(), "manifest", QStringLiteral("a bundle needs at least one image")));

    qint64 total = 0;
    // A file that does not exist counts as 0 here and is reported when it is opened below.
    for (const QString &path : images)
        total += QFileInfo(path).size();
    if (total > maxImagesBytes)  // before hashing them all
        return fail(error, invalid(QString(), "total-size", QStringLiteral("the images add up to %1 bytes, more than %2 (2 GiB)")
                                                                .arg(total).arg(maxImagesBytes)));

    for (const QString &path : images) {
        const QFileInfo info(path);
        const QString name = info.fileName();
        // A name is enough if either kind of link has a procedure for it.
        if (procedureFor(name, LinkKind::Serial) == Procedure::None && procedureFor(name, LinkKind::Network) == Procedure::None)
            return fail(error, invalid(name, "part", QStringLiteral("%1 names no part of the device").arg(name)));
        QFile file;
        QString unreadable;
        if (!openImage(file, path, &unreadable))
            return fail(error, io(name, "file", QStringLiteral("%1: %2").arg(path, unreadable)));
        crypto::Sha256 sha;
        ImageEntry e;
        e.file = name;
        QString why;
        // The size is counted from the bytes hashed, not taken from the file system, so size and
        // hash describe the same reading.
        if (!readThrough(file, [&](const char *data, qint64 n) { sha.add(data, std::size_t(n)); e.size += n; return true; }, &why))
            return fail(error, io(name, "file", QStringLiteral("%1: %2").arg(path, why)));
        e.sha256 = sha.hex();
        e.version = FirmwareVersion::fromFileName(name);
        if (e.version)
            e.versionText = e.version->text();
        m.images << e;
    }

    // The reader's own check: what is written here is what a reader takes.
    const QByteArray json = m.toJson();
    if (json.size() > maxManifestBytes)
        return fail(error, invalid(QString::fromLatin1(manifestName), "manifest-size",
                                   QStringLiteral("the manifest would have %1 bytes, more than 1 MiB").arg(json.size())));
    if (!Manifest::parse(json, error))
        return false;

    // Stays empty when no key is given; the signature member is then left out.
    QByteArray signatureLine;
    if (!signKeyPem.isEmpty()) {
        QString why;
        const crypto::Key key = crypto::readPrivateKey(signKeyPem, &why);
        if (!key)
            return fail(error, io(QString(), "key", why));
        // As ssh says of an identity file others can read: the key still works, but it
        // may no longer be the signer's alone.
        struct stat st {};
        // This only warns. Mode 0640 gives 040 and a warning, 0600 gives 0 and none; if stat
        // fails, nothing is said.
        if (warnings && ::stat(QFile::encodeName(signKeyPem).constData(), &st) == 0 && (st.st_mode & 0077))
            warnings->append(QStringLiteral("the private key %1 can be read or written by others than its owner "
                                            "(mode %2): chmod go-rwx %1")
                                 .arg(signKeyPem)
                                 .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0')));
        const QByteArray signature = crypto::sign(key, json);
        if (signature.isEmpty())
            return fail(error, io(QString(), "key", QStringLiteral("%1 cannot sign: %2").arg(signKeyPem, crypto::lastError())));
        signatureLine = signature.toBase64() + '\n';
    }

    // QSaveFile writes to a temporary file until commit(), so a failure before then leaves an
    // existing output as it was.
    QSaveFile save(output);
    if (!save.open(QIODevice::WriteOnly))
        return fail(error, io(QString(), "file", QStringLiteral("%1: %2").arg(output, save.errorString())));
    // Declared after `save` so that it is destroyed first: freeing an archive that is still open
    // can write through writeToSave(), which needs `save` alive.
    std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
    archive_write_set_format_pax_restricted(a.get());  // ustar unless a name or size needs more
    archive_write_add_filter_none(a.get());
    const auto writeFailed = [&](const QString &member) {
        const char *why = archive_error_string(a.get());
        save.cancelWriting();
        return fail(error, io(member, "file", QStringLiteral("%1: cannot write %2: %3")
                                                  .arg(output, member.isEmpty() ? QStringLiteral("the archive") : member,
                                                       why ? QString::fromUtf8(why) : save.errorString())));
    };
    if (archive_write_open(a.get(), &save, nullptr, writeToSave, nullptr) != ARCHIVE_OK)
        return writeFailed(QString());
    if (!addBytes(a.get(), QString::fromLatin1(manifestName), json, created))
        return writeFailed(QString::fromLatin1(manifestName));
    if (!signatureLine.isEmpty() && !addBytes(a.get(), QString::fromLatin1(signatureName), signatureLine, created))
        return writeFailed(QString::fromLatin1(signatureName));

    for (int i = 0; i < images.size(); ++i) {
        // The first pass added one entry per path in the same order, so one index serves both
        // lists.
        const ImageEntry &e = m.images.at(i);
        QFile file;
        QString unreadable;
        if (!openImage(file, images.at(i), &unreadable)) {
            save.cancelWriting();
            return fail(error, io(e.file, "file", QStringLiteral("%1: %2").arg(images.at(i), unreadable)));
        }
        if (!addHeader(a.get(), e.file, e.size, created))
            return writeFailed(e.file);
        crypto::Sha256 sha;
        qint64 written = 0;
        QString why;
        const bool ok = readThrough(file, [&](const char *data, qint64 n) {
            sha.add(data, std::size_t(n));
            // Counted before the test, so that an image that grew can be told from a failed write.
            // With 100 bytes in the manifest and 120 read, written becomes 120, nothing of that
            // piece is stored, and the size check below reports the change.
            written += n;
            // Never past the size in the header: the rest would run into the next member.
            return written <= e.size && archive_write_data(a.get(), data, std::size_t(n)) == la_ssize_t(n);
        }, &why);
        // Within the size, the cause is a read or write error, and `why` names it. Past the size,
        // the image has grown and the next check answers.
        if (!ok && written <= e.size) {
            save.cancelWriting();
            return fail(error, io(e.file, "file", QStringLiteral("%1: %2").arg(images.at(i), why)));
        }
        // Catches a file that shrank, where reading ends normally but short, and one changed at
        // the same length, where only the hash differs.
        if (written != e.size || sha.hex() != e.sha256) {
            save.cancelWriting();
            return fail(error, io(e.file, "file", QStringLiteral("%1 changed while the bundle was being made").arg(images.at(i))));
        }
        if (archive_write_finish_entry(a.get()) != ARCHIVE_OK)
            return writeFailed(e.file);
    }
    // Closing writes the end-of-archive marker and whatever is still buffered, so it must succeed
    // before the commit.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return writeFailed(QString());
    // Only now does the finished file take the output's name.
    if (!save.commit())
        return fail(error, io(QString(), "file", QStringLiteral("%1: %2").arg(output, save.errorString())));
    return true;
}

}  // namespace morvex::bundle
