// The manifest's shape, the names that may stand in a bundle, and what each part takes.

#include "bundle.h"

#include "parts.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <cmath>
#include <limits>

namespace morvex::bundle {

namespace {

// Faults in the manifest's general shape share the rule "manifest"; names, duplicates and the
// total size build their own Error so that the rule and the member are more exact.
Error manifestError(const QString &text)
{
    return Error{QString::fromLatin1(invalidCode), QString::fromLatin1(manifestName), QStringLiteral("manifest"),
                 QStringLiteral("manifest.json: %1").arg(text)};
}

// Returns false whatever happens, so that a checker can record the reason and leave in one
// statement. parse() uses it for the recording alone. With a null error the refusal stands and
// only its reason is lost.
bool fail(Error *error, const Error &e)
{
    if (error)
        *error = e;
    return false;
}

// Only the fields named here may appear.
bool onlyKnownKeys(const QJsonObject &o, const QStringList &known, const QString &where, Error *error)
{
    // A misspelt optional field, such as "versions" for "version", is refused here instead of
    // being silently taken as absent.
    for (auto it = o.begin(); it != o.end(); ++it)
        if (!known.contains(it.key()))
            return fail(error, manifestError(QStringLiteral("%1 has a field it does not know: \"%2\"").arg(where, it.key())));
    return true;
}

// Uppercase digits are refused, so an accepted digest has the same form as the one Sha256::hex()
// gives. Being plain ASCII, it also survives toLatin1() unchanged.
bool isSha256Hex(const QString &s)
{
    if (s.size() != 64)
        return false;
    for (const QChar c : s)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    return true;
}

bool hasControlCharacter(const QString &s)
{
    for (const QChar c : s)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return true;
    return false;
}

// Reads one element of "images" into entry; place counts from 0 and shows in the messages as
// images[0]. On false, entry may be half filled, and parse() drops it.
bool parseImage(const QJsonValue &value, int place, ImageEntry *entry, Error *error)
{
    const QString where = QStringLiteral("images[%1]").arg(place);
    if (!value.isObject())
        return fail(error, manifestError(QStringLiteral("%1 is not an object").arg(where)));
    const QJsonObject o = value.toObject();
    if (!onlyKnownKeys(o, {QStringLiteral("file"), QStringLiteral("size"), QStringLiteral("sha256"),
                           QStringLiteral("version")}, where, error))
        return false;

    const QJsonValue file = o.value(QStringLiteral("file"));
    if (!file.isString())
        return fail(error, manifestError(QStringLiteral("%1.file must be a file name").arg(where)));
    entry->file = file.toString();
    QString why;
    // The name goes to nameRule as UTF-8 bytes, because its length limit counts bytes. The rule it
    // returns is passed on unchanged as the Error's rule, with the file as the member.
    const QString rule = nameRule(entry->file.toUtf8(), &why);
    if (!rule.isEmpty())
        return fail(error, Error{QString::fromLatin1(invalidCode), entry->file, rule,
                                 QStringLiteral("manifest.json: %1.file \"%2\": %3").arg(where, entry->file, why)});

    const QJsonValue size = o.value(QStringLiteral("size"));
    // A missing or non-numeric size becomes -1. 1.5 fails the comparison with its floor, while 1e3
    // passes as 1000. The upper bound is 2^53, so the cast to qint64 below is exact. Zero passes
    // here and is refused by checkForLink.
    const double d = size.toDouble(-1);
    // Whole numbers that a double holds exactly.
    if (!size.isDouble() || d < 0 || d != std::floor(d) || d > 9007199254740992.0)
        return fail(error, manifestError(QStringLiteral("%1.size must be a whole number of bytes").arg(where)));
    entry->size = qint64(d);

    const QJsonValue sha = o.value(QStringLiteral("sha256"));
    if (!sha.isString() || !isSha256Hex(sha.toString()))
        return fail(error, manifestError(QStringLiteral("%1.sha256 must be 64 lowercase hex digits").arg(where)));
    entry->sha256 = sha.toString().toLatin1();

    if (o.contains(QStringLiteral("version"))) {
        const QJsonValue v = o.value(QStringLiteral("version"));
        entry->versionText = v.toString();
        // A version that is present must parse: an unquoted 1.4 is refused, not treated as
        // missing. versionText keeps the spelling of the manifest, which toJson() writes back.
        entry->version = v.isString() ? FirmwareVersion::parse(entry->versionText) : std::nullopt;
        if (!entry->version)
            return fail(error, manifestError(QStringLiteral("%1.version must be a version such as \"1.4.7\"").arg(where)));
    }
    return true;
}

}  // namespace

// The order of the tests decides which rule is reported when a name breaks several: "/../x" gives
// "name-absolute", "a/../x" gives "name-parent" and "a/x" gives "name-folder". The later tests can
// count on a name without slashes.
QString nameRule(const QByteArray &name, QString *why)
{
    const auto rule = [why](const char *r, const char *text) {
        if (why)
            *why = QString::fromLatin1(text);
        return QString::fromLatin1(r);
    };
    if (name.isEmpty())
        return rule("name", "an empty name");
    // QByteArray can carry a NUL inside, but a C string call would see only the part before it,
    // and so a different name.
    if (name.contains('\0'))
        return rule("name", "a name with a NUL byte");
    if (name.startsWith('/'))
        return rule("name-absolute", "an absolute path; members stand at the top level");
    // Whole path components are compared, so "a..b" is allowed, while ".." is caught even without
    // a slash.
    for (const QByteArray &part : name.split('/'))
        if (part == "..")
            return rule("name-parent", "a path through \"..\"; members stand at the top level");
    if (name.contains('/'))
        return rule("name-folder", "a path with folders; members stand at the top level");
    if (name == ".")
        return rule("name", "\".\" is not a file name");
    // Counts bytes, not characters: 128 letters of two bytes each make 256 and are refused. 255 is
    // the usual limit for a file name on Linux.
    if (name.size() > 255)
        return rule("name", "a name longer than 255 bytes");
    // Invalid bytes decode to the replacement character, which encodes to other bytes, so the
    // round trip shows them up. Past this test the QString stands for exactly the bytes given.
    if (QString::fromUtf8(name).toUtf8() != name)
        return rule("name", "a name that is not UTF-8");
    if (hasControlCharacter(QString::fromUtf8(name)))
        return rule("name", "a name with a control character");
    return {};
}

qint64 Manifest::totalBytes() const
{
    qint64 total = 0;
    for (const ImageEntry &e : images)
        total += e.size;
    return total;
}

// Exact, case-sensitive match; the index is also the image's place in the loading order.
int Manifest::indexOf(const QString &file) const
{
    for (int i = 0; i < images.size(); ++i)
        if (images.at(i).file == file)
            return i;
    return -1;
}

// Stops at the first fault, which is the one reported. The result is built in a local Manifest and
// returned only at the end, so a caller gets a fully checked one or none.
std::optional<Manifest> Manifest::parse(const QByteArray &json, Error *error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        fail(error, manifestError(QStringLiteral("not JSON: %1 at byte %2").arg(parseError.errorString()).arg(parseError.offset)));
        return std::nullopt;
    }
    if (!doc.isObject()) {
        fail(error, manifestError(QStringLiteral("not a JSON object")));
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    if (!onlyKnownKeys(o, {QStringLiteral("morvex_bundle"), QStringLiteral("release"), QStringLiteral("description"),
                           QStringLiteral("created"), QStringLiteral("images"), QStringLiteral("requires")},
                       QStringLiteral("the manifest"), error))
        return std::nullopt;
    const QJsonValue format = o.value(QStringLiteral("morvex_bundle"));
    // The number has to be exactly 1; the text "1" and a missing field are both refused.
    if (!format.isDouble() || format.toDouble() != 1) {
        fail(error, manifestError(QStringLiteral("\"morvex_bundle\" must be 1 (this program reads bundles of format 1)")));
        return std::nullopt;
    }

    Manifest m;
    const QJsonValue release = o.value(QStringLiteral("release"));
    // toString() gives an empty string for a value that is not text. The length counts UTF-16
    // units, so a character outside the basic plane counts as two.
    m.release = release.toString();
    if (!release.isString() || m.release.isEmpty() || m.release.size() > 64 || hasControlCharacter(m.release)) {
        fail(error, manifestError(QStringLiteral("\"release\" must be a name of 1 to 64 characters")));
        return std::nullopt;
    }
    if (o.contains(QStringLiteral("description"))) {
        const QJsonValue description = o.value(QStringLiteral("description"));
        if (!description.isString()) {
            fail(error, manifestError(QStringLiteral("\"description\" must be text")));
            return std::nullopt;
        }
        m.description = description.toString();
    }
    const QJsonValue created = o.value(QStringLiteral("created"));
    m.created = created.toString();
    // ISODate also reads times with an offset or with no zone at all, so the final Z is asked for
    // separately: "2026-12-16T12:00:00+02:00" is valid but refused. The text is kept as written.
    const QDateTime when = QDateTime::fromString(m.created, Qt::ISODate);
    if (!created.isString() || !when.isValid() || !m.created.endsWith(QLatin1Char('Z'))) {
        fail(error, manifestError(QStringLiteral("\"created\" must be a UTC time such as \"2026-12-16T10:00:00Z\"")));
        return std::nullopt;
    }

    const QJsonValue images = o.value(QStringLiteral("images"));
    if (!images.isArray() || images.toArray().isEmpty()) {
        fail(error, manifestError(QStringLiteral("\"images\" must be a list of at least one image")));
        return std::nullopt;
    }
    const QJsonArray list = images.toArray();
    QSet<QString> names;
    qint64 total = 0;
    for (int i = 0; i < list.size(); ++i) {
        ImageEntry entry;
        if (!parseImage(list.at(i), i, &entry, error))
            return std::nullopt;
        // Both are plain file names that nameRule accepts, so they have to be caught here, before
        // an image could take the place of the manifest or its signature.
        if (entry.file == QLatin1String(manifestName) || entry.file == QLatin1String(signatureName)) {
            fail(error, Error{QString::fromLatin1(invalidCode), entry.file, QStringLiteral("name"),
                              QStringLiteral("manifest.json: images[%1] is named %2, a name the bundle keeps for itself")
                                  .arg(i).arg(entry.file)});
            return std::nullopt;
        }
        // Names are compared exactly. A second entry of the same name would be out of reach of
        // indexOf, which returns the first.
        if (names.contains(entry.file)) {
            fail(error, Error{QString::fromLatin1(invalidCode), entry.file, QStringLiteral("duplicate"),
                              QStringLiteral("manifest.json: %1 is listed twice").arg(entry.file)});
            return std::nullopt;
        }
        names.insert(entry.file);
        total += entry.size;  // each at most 2^53: no overflow for any list that fits in 1 MiB
        // Checked after each addition, so the Error names the image that crosses the limit: with
        // 1.5 GiB and then 1 GiB, the second one. Exactly 2 GiB is accepted.
        if (total > maxImagesBytes) {
            fail(error, Error{QString::fromLatin1(invalidCode), entry.file, QStringLiteral("total-size"),
                              QStringLiteral("manifest.json: the images add up to more than %1 bytes (2 GiB)")
                                  .arg(maxImagesBytes)});
            return std::nullopt;
        }
        m.images << entry;
    }

    if (o.contains(QStringLiteral("requires"))) {
        const QJsonValue required = o.value(QStringLiteral("requires"));
        if (!required.isObject()) {
            fail(error, manifestError(QStringLiteral("\"requires\" must be an object")));
            return std::nullopt;
        }
        const QJsonObject r = required.toObject();
        if (!onlyKnownKeys(r, {QStringLiteral("mcu_version")}, QStringLiteral("\"requires\""), error))
            return std::nullopt;
        // An empty "requires" object is accepted and leaves mcuVersion unset, as if the field were
        // absent.
        if (r.contains(QStringLiteral("mcu_version"))) {
            QString why;
            const QJsonValue range = r.value(QStringLiteral("mcu_version"));
            // A range that is not text leaves why empty, and the message below then ends without a
            // colon and reason.
            m.mcuVersion = range.isString() ? VersionRange::parse(range.toString(), &why) : std::nullopt;
            if (!m.mcuVersion) {
                fail(error, manifestError(QStringLiteral("\"requires\".\"mcu_version\" must be a version range such as "
                                                         "\">=1.2.0 <3\"%1")
                                              .arg(why.isEmpty() ? QString() : QStringLiteral(": ") + why)));
                return std::nullopt;
            }
        }
    }
    return m;
}

// QJsonObject orders its fields by key, while the images stay in loading order. The bytes need not
// match those of a manifest that was parsed, so a signature has to be checked against the bytes as
// read, not against this output. Versions and the requirement are left out when unset, which
// parse() reads back as none.
QByteArray Manifest::toJson() const
{
    QJsonArray list;
    for (const ImageEntry &e : images) {
        QJsonObject image{{QStringLiteral("file"), e.file},
                          {QStringLiteral("size"), double(e.size)},
                          {QStringLiteral("sha256"), QString::fromLatin1(e.sha256)}};
        if (!e.versionText.isEmpty())
            image.insert(QStringLiteral("version"), e.versionText);
        list.append(image);
    }
    QJsonObject o{{QStringLiteral("morvex_bundle"), 1},
                  {QStringLiteral("release"), release},
                  {QStringLiteral("description"), description},
                  {QStringLiteral("created"), created},
                  {QStringLiteral("images"), list}};
    if (mcuVersion)
        o.insert(QStringLiteral("requires"), QJsonObject{{QStringLiteral("mcu_version"), mcuVersion->text()}});
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

// Returns the first image that does not fit; an Error whose isSet() is false means that all of
// them do. The answer holds for this link only, since both the part and its limit are looked up by
// link.
Error checkForLink(const Manifest &manifest, LinkKind linkKind)
{
    const QString link = QLatin1String(linkName(linkKind));
    for (const ImageEntry &e : manifest.images) {
        // The part's row in the table of parts: which link takes it, and how large.
        const Part *part = partFor(e.file, linkKind);
        if (!part)
            return Error{QString::fromLatin1(invalidCode), e.file, QStringLiteral("part"),
                         QStringLiteral("%1 names no part that can be loaded over the %2 link").arg(e.file, link)};
        if (e.size == 0)
            return Error{QString::fromLatin1(invalidCode), e.file, QStringLiteral("size-limit"),
                         QStringLiteral("%1 is empty").arg(e.file)};
        // An image of exactly maxBytes still fits.
        if (e.size > part->maxBytes)
            return Error{QString::fromLatin1(invalidCode), e.file, QStringLiteral("size-limit"),
                         QStringLiteral("%1 has %2 bytes; the %3 takes at most %4 over the %5 link")
                             .arg(e.file).arg(e.size).arg(QLatin1String(part->name)).arg(part->maxBytes).arg(link)};
    }
    return {};
}

}  // namespace morvex::bundle
