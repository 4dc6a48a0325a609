/*
 * Fills a station's plan with what its slots are to load. A single file with a bundle's ending is
 * opened against the trusted keys and checked for the links in use; any other list is taken as
 * loose images, each checked by name and then opened. Both ways append to the plan as they go, so
 * a false return can leave it partly filled.
 */
#include "release.h"

#include "bundle.h"
#include "image.h"
#include "parts.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace morvex::station {

namespace {

// The names morvex-cli takes for a bundle.
bool isBundleFile(const QString &path)
{
    // Only the end of the name counts, in either case: RELEASE.TGZ is a bundle, a plain .gz is
    // not.
    for (const char *ending : {".mvx", ".tar", ".tar.gz", ".tgz"})
        if (path.endsWith(QLatin1String(ending), Qt::CaseInsensitive))
            return true;
    return false;
}

bool prepareBundle(const QString &path, const ReleaseOptions &options, bool serial, bool network,
                   StationPlan *plan, std::unique_ptr<bundle::Bundle> *opened, QString *error)
{
    QStringList warnings;
    bundle::TrustStore trust = bundle::TrustStore::installed(&warnings);
    for (const QString &key : options.trustKeys) {
        QString why;
        if (!trust.addKeyFile(key, &why)) {
            *error = QStringLiteral("--trust-key %1: %2").arg(key, why);
            return false;
        }
    }
    bundle::OpenOptions open;
    open.allowUnsigned = options.allowUnsigned;
    bundle::Error e;
    *opened = bundle::Bundle::open(path, trust, open, &e);
    // Each link check runs only while no error is set, so the refusal below reports the first one
    // met.
    if (*opened && serial && !e.isSet())
        e = (*opened)->checkForLink(LinkKind::Serial);
    if (*opened && network && !e.isSet())
        e = (*opened)->checkForLink(LinkKind::Network);
    if (!*opened || e.isSet()) {
        *error = QStringLiteral("the bundle is refused (%1, rule %2): %3").arg(e.code, e.rule, e.text);
        return false;
    }
    const bundle::Manifest &m = (*opened)->manifest();
    // Manifest entry i and path i belong to the same image. The path is also the key by which
    // isDuplicate later finds the image's hash.
    for (int i = 0; i < m.images.size(); ++i) {
        const QString image = (*opened)->imagePaths().at(i);
        plan->images << QueueImage{image, m.images.at(i).versionText, m.release};
        plan->sha256s.insert(image, QString::fromLatin1(m.images.at(i).sha256));
    }
    plan->bundle = path;
    plan->release = m.release;
    if (m.mcuVersion)
        plan->requiresMcu = m.mcuVersion->text();
    // The hash covers the bundle file as given, not its images: the same images packed into
    // different bytes give another release hash.
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file)) {
        *error = QStringLiteral("cannot read the bundle %1").arg(path);
        return false;
    }
    plan->releaseSha256 = QString::fromLatin1(hash.result().toHex());
    return true;
}

}  // namespace

bool prepareRelease(const QStringList &files, const ReleaseOptions &options, StationPlan *plan,
                    std::unique_ptr<bundle::Bundle> *opened, QString *error)
{
    if (files.isEmpty()) {
        *error = QStringLiteral("give the release: a bundle or the images");
        return false;
    }
    bool serial = false;
    bool network = false;
    for (const DeviceSpec &d : plan->slotList)
        (d.link == LinkKind::Network ? network : serial) = true;
    // A bundle has to come alone: with a second file beside it, its name goes through the loose
    // image checks below.
    if (files.size() == 1 && isBundleFile(files.first()))
        return prepareBundle(files.first(), options, serial, network, plan, opened, error);
    QCryptographicHash all(QCryptographicHash::Sha256);
    for (const QString &path : files) {
        // With slots on both links a name has to pass for both, since every slot loads the same
        // images.
        for (const LinkKind link : {LinkKind::Serial, LinkKind::Network})
            if ((link == LinkKind::Serial ? serial : network) && !partFor(QFileInfo(path).fileName(), link)) {
                *error = QStringLiteral("%1 names no part that loads over the %2 link")
                             .arg(path, QLatin1String(linkName(link)));
                return false;
            }
        Cause cause;
        const auto image = Image::open(path, &cause);
        if (!image) {
            *error = QStringLiteral("%1: %2").arg(path, cause.text());
            return false;
        }
        const QByteArray sha = image->sha256Hex();
        plan->images << QueueImage{path, {}, {}};
        plan->sha256s.insert(path, QString::fromLatin1(sha));
        // The hash's text is added, not the image's bytes, so even a single image's release hash
        // differs from its own SHA-256.
        all.addData(sha);
    }
    // The release of loose images: the set of their SHA-256s, in the order given.
    plan->releaseSha256 = QString::fromLatin1(all.result().toHex());
    return true;
}

}  // namespace morvex::station
