#include "shareaccount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <fcntl.h>
#include <unistd.h>

namespace morvex {

namespace {
const char userKey[] = "share/user";
const char passwordKey[] = "share/password";

QSettings userSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Morvex"),
                     QStringLiteral("morvex"));
}

// The file holds a password: create it for the user alone before anything is written
// into it (QSettings keeps an existing file's permissions when it replaces the file).
void prepareOwnerOnlyFile(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray local = QFile::encodeName(path);
    const int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}
}  // namespace

ShareAccount loadShareAccount()
{
    const QSettings settings = userSettings();
    return {settings.value(QLatin1String(userKey), QStringLiteral("root")).toString().toUtf8(),
            settings.value(QLatin1String(passwordKey), QStringLiteral("52486")).toString().toUtf8()};
}

bool saveShareAccount(const ShareAccount &account)
{
    QSettings settings = userSettings();
    const QString path = settings.fileName();
    prepareOwnerOnlyFile(path);
    settings.setValue(QLatin1String(userKey), QString::fromUtf8(account.user));
    settings.setValue(QLatin1String(passwordKey), QString::fromUtf8(account.password));
    settings.sync();
    const bool permissionsSet = QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    return settings.status() == QSettings::NoError && permissionsSet;
}

}  // namespace morvex
