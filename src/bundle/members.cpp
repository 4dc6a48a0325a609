/*
 * Tells from a tar archive's headers whether it keeps to the manifest that opens it.
 * refusalByHeaders feeds the file through PreadSource into libarchive, parses the first member as
 * the manifest, and puts each later header to entryRule and then to a MemberList, which remembers
 * what has come. The signature has to reach the list before the images where one is required, and
 * missing() is asked after the last header. An unset Error means no objection from here, not that
 * the bundle is good.
 */
#include "members.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace morvex::bundle {

Error invalidError(const QString &member, const char *rule, const QString &text)
{
    return Error{QString::fromLatin1(invalidCode), member, QString::fromLatin1(rule), text};
}

Error stoppedError()
{
    return Error{QString::fromLatin1(stoppedCode), QString(), QStringLiteral("stopped"),
                 QStringLiteral("the reading of the bundle")};
}

namespace {

QString typeName(archive_entry *entry)
{
    // A hard link is looked for first, because libarchive can give such an entry the file type of
    // a regular file. The null string for a plain regular file is what entryRule takes as no
    // objection.
    if (archive_entry_hardlink(entry))
        return QStringLiteral("a hard link");
    switch (archive_entry_filetype(entry)) {
    case AE_IFLNK: return QStringLiteral("a symbolic link");
    case AE_IFDIR: return QStringLiteral("a folder");
    case AE_IFCHR: return QStringLiteral("a character device");
    case AE_IFBLK: return QStringLiteral("a block device");
    case AE_IFIFO: return QStringLiteral("a FIFO");
    case AE_IFSOCK: return QStringLiteral("a socket");
    case AE_IFREG: return archive_entry_sparse_count(entry) > 0 ? QStringLiteral("a sparse file") : QString();
    default: return QStringLiteral("not a regular file");
    }
}

}  // namespace

Error entryRule(archive_entry *entry, const QByteArray &rawName)
{
    const QString name = QString::fromUtf8(rawName);
    QString why;
    // The rule is put to the raw bytes, since fromUtf8 turns invalid UTF-8 into replacement
    // characters and the decoded name no longer shows what the header held. A symbolic link with a
    // bad name is reported for its name, not its type.
    const QString rule = nameRule(rawName, &why);
    if (!rule.isEmpty())
        return Error{QString::fromLatin1(invalidCode), name, rule, QStringLiteral("member \"%1\": %2").arg(name, why)};
    const QString type = typeName(entry);
    if (!type.isEmpty())
        return invalidError(name, "type", QStringLiteral("%1 is %2; a bundle holds regular files only").arg(name, type));
    return {};
}

Error MemberList::signature(const QString &name)
{
    // The flag serves twice: here it catches a second signature, and in image() it shows that the
    // signature came first.
    if (signatureSeen_)
        return invalidError(name, "duplicate", QStringLiteral("%1 is in the archive twice").arg(name));
    signatureSeen_ = true;
    return {};
}

Error MemberList::image(archive_entry *entry, const QString &name, bool signatureRequired, int *index)
{
    *index = manifest.indexOf(name);
    // An unlisted name has a negative place, which must not reach the lookups by index below.
    if (*index < 0)
        return invalidError(name, "extra", QStringLiteral("%1 is in the archive but not in the manifest").arg(name));
    if (seen.at(*index))
        return invalidError(name, "duplicate", QStringLiteral("%1 is in the archive twice").arg(name));
    seen[*index] = true;
    // The signature comes before the images (createBundle writes it second): with a key
    // installed, a bundle without one is refused here, before a byte of it is staged.
    if (!signatureSeen_ && signatureRequired)
        return invalidError(name, "unsigned", QStringLiteral("the bundle is unsigned (no manifest.json.sig before %1), "
                                                             "and unsigned bundles are refused once a trusted key is "
                                                             "installed (--allow-unsigned accepts it)")
                                                  .arg(name));
    const qint64 listed = manifest.images.at(*index).size;
    const qint64 size = archive_entry_size(entry);
    // A header that gives no size is refused even where the manifest lists 0 bytes;
    // archive_entry_size alone returns 0 in both cases.
    if (!archive_entry_size_is_set(entry) || size != listed)
        return invalidError(name, "size", QStringLiteral("%1 has %2 bytes; the manifest lists %3").arg(name).arg(size).arg(listed));
    return {};
}

Error MemberList::missing() const
{
    // seen runs parallel to manifest.images, so the answer follows the manifest's order, not the
    // archive's: with a, b and c listed and only b come, a is named.
    for (int i = 0; i < seen.size(); ++i)
        if (!seen.at(i)) {
            const QString file = manifest.images.at(i).file;
            return invalidError(file, "missing", QStringLiteral("%1 is in the manifest but not in the archive").arg(file));
        }
    return {};
}

namespace {

// The file read with pread from an offset of its own; skips are seeks.
struct PreadSource {
    // Borrowed: whoever opened the descriptor closes it.
    int fd;
    qint64 size;
    qint64 offset = 0;
    const OpenOptions &options;
    bool stopped = false;
    char buffer[64 * 1024];

    static la_ssize_t read(archive *a, void *self, const void **data)
    {
        PreadSource *s = static_cast<PreadSource *>(self);
        // libarchive hands a stop and a failed read back alike, as an error, so the flag is what
        // lets refusalByHeaders tell them apart.
        if (s->options.stopped && s->options.stopped()) {
            s->stopped = true;
            archive_set_error(a, EINTR, "stopped");
            return -1;
        }
        ssize_t n;
        do
            n = ::pread(s->fd, s->buffer, sizeof s->buffer, off_t(s->offset));
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            archive_set_error(a, errno, "cannot be read");
            return -1;
        }
        // At the end of the file pread gives 0, which leaves the offset alone and is also
        // libarchive's sign for the end.
        s->offset += n;
        *data = s->buffer;
        return n;
    }
    // Never past the end: a member cut short must show as the end of the file it is.
    static la_int64_t skip(archive *, void *self, la_int64_t request)
    {
        PreadSource *s = static_cast<PreadSource *>(self);
        // In a file of 1000 bytes with the offset at 900, a request for 512 gives a step of 100,
        // and the next read returns 0.
        const la_int64_t step = qBound<la_int64_t>(0, request, s->size - s->offset);
        s->offset += step;
        return step;
    }
};

struct ArchiveFree {
    void operator()(archive *a) const { archive_read_free(a); }
};

}  // namespace

Error refusalByHeaders(int fd, const TrustStore &trust, const OpenOptions &options)
{
    // Keys that cannot be trusted refuse every bundle: the full read says so at once.
    if (options.enforceTrust && !trust.refusals().isEmpty())
        return {};
    const bool signatureRequired = !trust.isEmpty() && !options.allowUnsigned && options.enforceTrust;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {};
    // Declared before the archive so that it is destroyed after it: libarchive keeps a pointer to
    // this object and reads from its buffer.
    PreadSource source{fd, qint64(st.st_size), 0, options, false, {}};
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_set_read_callback(a.get(), &PreadSource::read);
    archive_read_set_skip_callback(a.get(), &PreadSource::skip);
    archive_read_set_callback_data(a.get(), &source);
    if (archive_read_open1(a.get()) != ARCHIVE_OK)
        return source.stopped ? stoppedError() : Error{};

    archive_entry *entry = nullptr;
    if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK)
        return source.stopped ? stoppedError() : Error{};
    const QByteArray firstName = archive_entry_pathname(entry) ? QByteArray(archive_entry_pathname(entry)) : QByteArray();
    // The size is held to the limit before it is cast to int and allocated below. An archive that
    // begins in another way is left to the full read, which words the refusal.
    if (firstName != manifestName || !archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0
        || archive_entry_size(entry) > maxManifestBytes || entryRule(entry, firstName).isSet())
        return {};
    QByteArray json(int(archive_entry_size(entry)), '\0');
    for (qint64 got = 0; got < json.size();) {
        const la_ssize_t n = archive_read_data(a.get(), json.data() + got, std::size_t(json.size() - got));
        // 0 means that the member ended early; going on would loop for ever, as got would no
        // longer grow.
        if (n <= 0)
            return source.stopped ? stoppedError() : Error{};
        got += n;
    }
    Error unused;
    const std::optional<Manifest> manifest = Manifest::parse(json, &unused);
    if (!manifest)
        return {};
    // Headers, padding and long names come to at most this much besides the listed bytes:
    // past it the walk leaves the archive to the full read, which refuses it.
    const qint64 bound = manifest->totalBytes() + maxManifestBytes + maxSignatureBytes + 64 * 1024 * 1024;
    // The list keeps a reference to the manifest, which has to outlive it.
    MemberList members(*manifest);
    for (;;) {
        const int r = archive_read_next_header(a.get(), &entry);
        // Asked before the result is looked at: a stop also shows as a failed header, which would
        // otherwise return an unset Error and let the full read begin.
        if (source.stopped)
            return stoppedError();
        if (r == ARCHIVE_EOF)
            break;
        // Filter 0 is the one nearest the tar reader, so the count is of decompressed bytes,
        // skipped ones included.
        if (r != ARCHIVE_OK || archive_filter_bytes(a.get(), 0) > bound)
            return {};
        const char *raw = archive_entry_pathname(entry);
        const QByteArray rawName = raw ? QByteArray(raw) : QByteArray();
        const QString name = QString::fromUtf8(rawName);
        // A sparse member breaks the stream's own rule, which the full read names.
        if (archive_entry_sparse_count(entry) > 0)
            return {};
        Error e = entryRule(entry, rawName);
        if (!e.isSet()) {
            if (name == QLatin1String(manifestName))
                e = invalidError(name, "duplicate", QStringLiteral("%1 is in the archive twice").arg(name));
            else if (name == QLatin1String(signatureName))
                e = members.signature(name);
            else {
                // The full read uses this place to find the listed hash; the walk hashes nothing
                // and drops it.
                int index = -1;
                e = members.image(entry, name, signatureRequired, &index);
            }
        }
        if (e.isSet())
            return e;
    }
    return members.missing();
}

}  // namespace morvex::bundle
