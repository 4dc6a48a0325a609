/*
 * Sits between two libarchive readers: the tar reader pulls bytes through readCallback(), next()
 * reads a chunk from the source, and look() walks that chunk before it is handed on. look() cuts
 * the stream into headers and data, and lookAtBlock() judges a header and sets how much data
 * follows it. The first broken rule stays in error_ and stops further reading. finish() has to
 * come after the tar reader is done: it drains what that reader left and judges the state the walk
 * ended in.
 */
#include "tarstream.h"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>

namespace morvex::bundle {

namespace {

constexpr int blockSize = 512;
constexpr int chunkSize = 64 * 1024;

bool allZero(const char *data, qint64 length)
{
    for (qint64 i = 0; i < length; ++i)
        if (data[i])
            return false;
    return true;
}

// A header's size field: octal digits, or base-256 when the first byte has its top bit.
qint64 headerSize(const char *block)
{
    const unsigned char *field = reinterpret_cast<const unsigned char *>(block + 124);
    qint64 size = 0;
    if (field[0] & 0x80) {
        for (int i = 1; i < 12; ++i) {
            // Checked before the shift: a size of at most 2^54 grows to at most 2^62 + 255, so
            // neither the shift nor the rounding up in lookAtBlock() overflows.
            if (size > (qint64(1) << 54))
                return -1;
            size = (size << 8) | field[i];
        }
        // The first byte may hold the marker bit alone; further bits mean a negative number or one
        // too large.
        return (field[0] & 0x7f) ? -1 : size;
    }
    // Ends at a NUL or after 12 bytes: "00000001750" gives 1000, and a field of blanks gives 0.
    for (int i = 0; i < 12 && field[i]; ++i) {
        if (field[i] == ' ')
            continue;
        if (field[i] < '0' || field[i] > '7')
            return -1;
        size = size * 8 + (field[i] - '0');
    }
    return size;
}

}  // namespace

bool TarStream::openReader(archive *inner)
{
    return archive_read_open(inner, this, nullptr, &TarStream::readCallback, nullptr) == ARCHIVE_OK;
}

la_ssize_t TarStream::readCallback(archive *inner, void *self, const void **buffer)
{
    TarStream *s = static_cast<TarStream *>(self);
    const la_ssize_t n = s->next(buffer);
    if (n < 0)
        archive_set_error(inner, EINVAL, "%s",
                          s->error_.isSet() ? s->error_.text.toUtf8().constData() : "the archive cannot be read");
    return n;
}

la_ssize_t TarStream::next(const void **buffer)
{
    if (error_.isSet())
        return -1;
    if (sourceEnded)
        return 0;
    // The raw format shows the source as one entry, whose header must be read before its data.
    if (!sourceOpened) {
        sourceOpened = true;
        archive_entry *entry = nullptr;
        if (archive_read_next_header(source, &entry) != ARCHIVE_OK) {
            sourceEnded = true;  // nothing at all: the tar reader says so
            return 0;
        }
    }
    chunk.resize(chunkSize);
    const la_ssize_t n = archive_read_data(source, chunk.data(), std::size_t(chunk.size()));
    if (n < 0) {
        const char *why = archive_error_string(source);
        broken("archive", QStringLiteral("the archive cannot be read: %1")
                              .arg(why ? QString::fromUtf8(why) : QStringLiteral("unreadable")));
        return -1;
    }
    if (n == 0) {
        sourceEnded = true;
        return 0;
    }
    total += n;
    // Nothing is handed over until the walk has passed it, so the tar reader gets no byte of a
    // chunk that breaks a rule.
    if (!look(chunk.constData(), n))
        return -1;
    *buffer = chunk.constData();
    return n;
}

bool TarStream::broken(const char *rule, const QString &text)
{
    // The first broken rule is kept. The result is false so that callers can return it directly.
    if (!error_.isSet())
        error_ = Error{QString::fromLatin1(invalidCode), QString(), QString::fromLatin1(rule), text};
    return false;
}

bool TarStream::look(const char *data, qint64 length)
{
    // A chunk may end anywhere, so dataLeft, partial and extendedTail carry the position over to
    // the next call.
    while (length > 0) {
        if (ended) {
            if (!allZero(data, length))
                return broken("after-end", QStringLiteral("there is more than zero padding after the archive's "
                                                          "end-of-archive marker"));
            return true;
        }
        if (dataLeft > 0) {
            const qint64 n = std::min(dataLeft, length);
            if (extendedHeader) {
                // Its records are "length key=value\n": a key begins after a blank.
                const QByteArray seen = extendedTail + QByteArray::fromRawData(data, int(n));
                const int at = seen.indexOf(" GNU.sparse.");
                if (at >= 0) {
                    const int equals = seen.indexOf('=', at);
                    // The key is cut to 24 bytes for the message, and is shorter still if the
                    // chunk ends before its "=".
                    const QByteArray key = seen.mid(at + 1, equals < 0 ? 24 : std::min(equals - at - 1, 24));
                    return broken("sparse", QStringLiteral("a member is a sparse file (its extended header has %1); "
                                                           "a bundle holds plain files only")
                                                .arg(QString::fromLatin1(key)));
                }
                // The searched text has 12 bytes, so 16 kept bytes hold whatever part of it a
                // chunk's end cut off.
                extendedTail = seen.right(16);
            }
            dataLeft -= n;
            data += n;
            length -= n;
            continue;
        }
        const int want = blockSize - partial.size();
        const int n = int(std::min<qint64>(want, length));
        partial.append(data, n);
        data += n;
        length -= n;
        if (partial.size() < blockSize)
            return true;
        const QByteArray block = partial;
        partial.clear();
        if (!lookAtBlock(block.constData()))
            return false;
    }
    return true;
}

bool TarStream::lookAtBlock(const char *block)
{
    if (allZero(block, blockSize)) {
        // The count is not reset, since a header after a zero block is refused below.
        if (++zeroBlocks == 2)
            ended = true;
        return true;
    }
    if (zeroBlocks > 0)
        return broken("end-marker", QStringLiteral("a zero block stands between members: the end-of-archive "
                                                   "marker is two zero blocks at the end"));
    const char type = block[156];
    if (type == 'S')
        return broken("sparse", QStringLiteral("a member is a GNU sparse file; a bundle holds plain files only"));
    const qint64 size = headerSize(block);
    if (size < 0)
        return broken("archive", QStringLiteral("a member's header holds no size"));
    // Members whose data is not in the archive: links, devices, folders, FIFOs.
    const bool hasData = !(type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6');
    // Data is padded to whole blocks: a size of 1000 gives 1511 / 512 = 2 blocks, 1024 bytes to
    // skip.
    dataLeft = hasData ? (size + blockSize - 1) / blockSize * blockSize : 0;
    extendedHeader = type == 'x' || type == 'g' || type == 'X';
    extendedTail.clear();
    return true;
}

bool TarStream::finish(qint64 bound)
{
    while (!error_.isSet() && !sourceEnded) {
        const void *ignored = nullptr;
        if (next(&ignored) < 0)
            break;
        // Checked after each chunk, so the excess read here stays within about one chunk.
        if (total > bound)
            return broken("bomb", QStringLiteral("the archive unpacks to more than %1 bytes, more than its manifest "
                                                 "accounts for")
                                      .arg(bound));
    }
    if (error_.isSet())
        return false;
    if (!ended)
        return broken("end-marker", QStringLiteral("the archive ends without its end-of-archive marker (two zero "
                                                   "blocks): it may have been cut short"));
    return true;
}

}  // namespace morvex::bundle
