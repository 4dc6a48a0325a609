// The keys a bundle's signature is checked against.

#include "bundle.h"
#include "crypto.h"
#include "regularfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace morvex::bundle {

QStringList TrustStore::installedDirectories()
{
    const QByteArray fromEnvironment = qgetenv("MORVEX_KEYS_DIRS");
    if (!fromEnvironment.isNull())
        return QString::fromLocal8Bit(fromEnvironment).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return {QStringLiteral("/etc/morvex/keys"),
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/morvex/keys")};
}

TrustStore TrustStore::installed(QStringList *warnings)
{
    TrustStore store;
    for (const QString &folder : installedDirectories())
        store.addDirectory(folder, warnings);
    return store;
}

namespace {

// Why a key's file or folder cannot be trusted, with how to mend it; empty when only its
// owner, the user or root, can change it (as ssh judges its own files). A folder that
// merely holds a key given by name may be shared when it is sticky, as /tmp is: others
// cannot replace what is in it.
QString whoMayChange(const QString &path, const struct stat &st, bool stickyAllowed = false)
{
    if (st.st_uid != ::getuid() && st.st_uid != 0)
        return QStringLiteral("%1 belongs to user %2, neither to you nor to root: chown %3 %1")
            .arg(path).arg(st.st_uid).arg(::getuid());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(stickyAllowed && (st.st_mode & S_ISVTX)))
        return QStringLiteral("%1 can be changed by others than its owner (mode %2): chmod go-w %1")
            .arg(path)
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return QString();
}

}  // namespace

void TrustStore::addDirectory(const QString &folder, QStringList *warnings)
{
    struct stat st {};
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0) {
        if (errno != ENOENT)
            refusals_ << QStringLiteral("the key folder %1 cannot be looked at: %2")
                            .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
        return;  // a folder that does not exist holds no key
    }
    if (!S_ISDIR(st.st_mode)) {
        refusals_ << QStringLiteral("the key folder %1 is %2, not a folder").arg(folder, fileKindName(st.st_mode));
        return;
    }
    const QString unsafe = whoMayChange(folder, st);
    if (!unsafe.isEmpty()) {
        refusals_ << QStringLiteral("the key folder %1").arg(unsafe);
        return;
    }
    // Every entry but folders and hidden files: a FIFO, a device or a link to one is
    // refused, never waited on or passed over in silence.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir())
            continue;
        QString why;
        bool refused = false;
        if (!addKey(entry.filePath(), &why, &refused)) {
            if (refused)
                refusals_ << why;
            else if (warnings)
                warnings->append(QStringLiteral("key passed over: %1").arg(why));
        }
    }
}

bool TrustStore::addKeyFile(const QString &path, QString *error)
{
    // The folder it is in: whoever may replace the file may choose the key.
    struct stat folder {};
    const QString folderPath = QFileInfo(path).absolutePath();
    if (::stat(QFile::encodeName(folderPath).constData(), &folder) == 0) {
        const QString unsafe = whoMayChange(folderPath, folder, true);
        if (!unsafe.isEmpty()) {
            if (error)
                *error = QStringLiteral("the key's folder %1").arg(unsafe);
            return false;
        }
    }
    bool refused = false;
    return addKey(path, error, &refused);
}

bool TrustStore::addKey(const QString &path, QString *error, bool *refused)
{
    QByteArray pem;
    QString why;
    struct stat st {};
    if (!readRegularFile(path, 64 * 1024, &pem, &why, &st)) {
        *refused = errno == 0;  // there, but not a regular file
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, why);
        return false;
    }
    const QString unsafe = whoMayChange(path, st);
    if (!unsafe.isEmpty()) {
        *refused = true;
        if (error)
            *error = QStringLiteral("the key %1").arg(unsafe);
        return false;
    }
    const crypto::Key key = crypto::publicKeyFromPem(pem, path, &why);
    if (!key) {
        if (error)
            *error = why;
        return false;
    }
    const QString fingerprint = crypto::fingerprint(key);
    for (const Key &k : qAsConst(keys))
        if (k.fingerprint == fingerprint)
            return true;  // the same key in two places
    keys.append(Key{fingerprint, path, key});
    return true;
}

const TrustStore::Key *TrustStore::verifier(const QByteArray &message, const QByteArray &signature) const
{
    for (const Key &k : keys)
        if (crypto::verify(k.key, message, signature))
            return &k;
    return nullptr;
}

const char *Signature::stateName(State state)
{
    switch (state) {
    case State::Checked: return "checked";
    case State::NotChecked: return "not_checked";
    case State::Unsigned: return "unsigned";
    case State::Bad: return "bad";
    }
    return "bad";
}

}  // namespace morvex::bundle
