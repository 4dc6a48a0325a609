#pragma once
// The tar stream under a bundle, looked at block by block on its way to libarchive's tar
// reader. libarchive is lenient where a bundle must not be: it takes a sparse member
// without holes as a plain file, stops at the end-of-archive marker whatever follows it,
// and takes an archive cut off before that marker. This walks the same bytes the reader
// gets and holds them to the format a bundle is written in:
//   - headers and their data in 512-byte blocks; no member of type 'S' (GNU sparse) and no
//     extended header with a GNU.sparse key (the pax forms of sparse files)
//   - the end-of-archive marker, two zero blocks, present; after it zero bytes only (the
//     padding of the last record)
// Private to the bundle library.

#include "bundle.h"

#include <QByteArray>
#include <archive.h>

namespace morvex::bundle {

class TarStream
{
public:
    // `source` holds the archive's bytes, decompressed: an archive opened with the raw
    // format and the gzip filter. Not owned.
    explicit TarStream(archive *source) : source(source) {}

    // Hands `inner` (a tar reader, unopened) its bytes from the source through this.
    bool openReader(archive *inner);
    // After the tar reader's end: reads what is left and checks the end. False with the
    // rule broken in error().
    bool finish(qint64 bound);

    // Set once a rule is broken: the tar reader then sees a read error.
    const Error &error() const { return error_; }
    qint64 consumed() const { return total; }

private:
    static la_ssize_t readCallback(archive *, void *self, const void **buffer);
    la_ssize_t next(const void **buffer);
    bool look(const char *data, qint64 length);
    bool lookAtBlock(const char *block);
    bool broken(const char *rule, const QString &text);

    archive *source;
    Error error_;
    bool sourceEnded = false;
    bool sourceOpened = false;
    QByteArray chunk;
    qint64 total = 0;

    // The walk.
    QByteArray partial;        // a block not yet whole
    qint64 dataLeft = 0;       // bytes of the current member's data still to come
    bool extendedHeader = false;
    QByteArray extendedTail;   // the last bytes of an extended header, for keys across blocks
    int zeroBlocks = 0;        // consecutive, where a header was due
    bool ended = false;        // the marker seen
};

}  // namespace morvex::bundle
