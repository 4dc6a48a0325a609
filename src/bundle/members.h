#pragma once
// A bundle's members as their headers show them, held to the manifest. The full read and
// the header walk that comes before it use the same rules, so that a bundle is refused
// alike whichever of the two finds the fault first. Private to the bundle library.

#include "bundle.h"

#include <QVector>

struct archive_entry;

namespace morvex::bundle {

Error invalidError(const QString &member, const char *rule, const QString &text);
Error stoppedError();

// What a header's name and type break, whatever the member: a name that is not a plain
// file name, a member that is not a regular file. Unset when neither.
Error entryRule(archive_entry *entry, const QByteArray &rawName);

class MemberList
{
public:
    explicit MemberList(const Manifest &manifest) : manifest(manifest), seen(manifest.images.size(), false) {}

    // manifest.json.sig: refused when it came before.
    Error signature(const QString &name);
    bool signatureSeen() const { return signatureSeen_; }
    // An image's header: listed, once, after the signature where one is required, of the
    // listed size. `index` is its place in the manifest.
    Error image(archive_entry *entry, const QString &name, bool signatureRequired, int *index);
    // After the last header: the first listed image that never came.
    Error missing() const;

private:
    const Manifest &manifest;
    QVector<bool> seen;
    bool signatureSeen_ = false;
};

// Walks the headers of the bundle in `fd` (read with pread: the descriptor's offset stays
// where it is) before anything is staged. In an uncompressed bundle the images' bytes are
// passed over with a seek, so that the walk costs a read per member; a gzip-compressed one
// is decompressed without being kept. Returns what the headers alone refuse: a member the
// manifest does not list, a listed image missing, a member twice, a name or type a bundle
// may not hold, a size other than listed, an image before the signature where one is
// required. Unset when they refuse nothing, or when the archive cannot be walked: the
// full read then finds whatever is wrong. `stopped` is asked between reads.
Error refusalByHeaders(int fd, const TrustStore &trust, const OpenOptions &options);

}  // namespace morvex::bundle
