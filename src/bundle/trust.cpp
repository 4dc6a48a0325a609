// The keys a bundle's signature is checked against.

#include "bundle.h"
#include "crypto.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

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

void TrustStore::addDirectory(const QString &folder, QStringList *warnings)
{
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Readable | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &file : files) {
        QString error;
        if (!addKeyFile(file.filePath(), &error) && warnings)
            warnings->append(QStringLiteral("key passed over: %1").arg(error));
    }
}

bool TrustStore::addKeyFile(const QString &path, QString *error)
{
    QString why;
    const crypto::Key key = crypto::readPublicKey(path, &why);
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
