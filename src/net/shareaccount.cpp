#include "shareaccount.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcAccount, "morvex.account", QtWarningMsg)

namespace morvex {

namespace {
const char section[] = "share";
const char userKey[] = "share/user";
// The password is kept encoded under its own key. QSettings' native format on Linux
// turns a plain value with a comma into a list (which reads back as an empty string) and
// takes backslashes as escapes, so a password such as "ab,cd" or "a\b" would come back
// empty or changed. Encoded, every password is one plain word. Files from before hold
// the plain key "password": it is still read when the encoded key is absent, and the
// next save replaces it.
const char encodedPasswordKey[] = "share/passwordBase64";
const char plainPasswordKey[] = "share/password";
const char plainPasswordName[] = "password";
const char defaultUser[] = "root";
const char defaultPassword[] = "52486";

QSettings userSettings()
{
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Morvex"),
                     QStringLiteral("morvex"));
}

// The file holds a password: create it, or set it, for the user alone before anything is
// written into it. QSettings writes through a temporary file that takes the existing
// file's permissions before it is written: an existing 0644 file would otherwise pass its
// mode on to the temporary file holding the new password.
bool prepareOwnerOnlyFile(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray local = QFile::encodeName(path);
    const int fd = ::open(local.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool ownerOnly = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    return ownerOnly;
}

void warnIfShared(const QString &path, unsigned mode)
{
    const QString warning = permissionWarning(path, mode);
    if (!warning.isEmpty())
        qCWarning(lcAccount).noquote() << warning;
}

QByteArray plainPassword(const QSettings &settings)
{
    const QVariant value = settings.value(QLatin1String(plainPasswordKey));
    if (value.type() != QVariant::StringList)
        return value.toString().toUtf8();
    // An unquoted comma made it a list: the line as written is the password.
    QFile file(settings.fileName());
    bool found = false;
    QByteArray raw;
    if (file.open(QIODevice::ReadOnly))
        raw = rawIniValue(file.readAll(), section, plainPasswordName, &found);
    qCWarning(lcAccount).noquote()
        << QStringLiteral("%1: share/password holds a comma and is read as written; "
                          "store it again with: morvex-cli account set --password-file FILE")
               .arg(settings.fileName());
    return found ? raw : value.toStringList().join(QLatin1Char(',')).toUtf8();
}
}  // namespace

QString shareAccountFile()
{
    return userSettings().fileName();
}

QString permissionWarning(const QString &path, unsigned mode)
{
    if ((mode & 077) == 0)
        return {};
    return QStringLiteral("%1 holds a password and others may read it (mode %2); fix: chmod 600 %1")
        .arg(path, QString::number(mode & 0777, 8).rightJustified(4, QLatin1Char('0')));
}

QString encodeStoredPassword(const QByteArray &password)
{
    return QString::fromLatin1(
        password.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

bool decodeStoredPassword(const QString &stored, QByteArray *password)
{
    for (const QChar c : stored) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')
            || u == '-' || u == '_';
        if (!ok)
            return false;
    }
    // One character left over after whole groups of four carries no byte: not ours.
    if (stored.size() % 4 == 1)
        return false;
    *password = QByteArray::fromBase64(stored.toLatin1(), QByteArray::Base64UrlEncoding);
    return true;
}

QByteArray rawIniValue(const QByteArray &file, const QByteArray &sectionName, const QByteArray &key,
                       bool *found)
{
    *found = false;
    bool inSection = false;
    for (const QByteArray &rawLine : file.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (line.startsWith('[')) {
            inSection = line == '[' + sectionName + ']';
            continue;
        }
        const int equals = line.indexOf('=');
        if (!inSection || equals < 0 || line.left(equals).trimmed() != key)
            continue;
        *found = true;
        return line.mid(equals + 1).trimmed();
    }
    return {};
}

QByteArray passwordFromFileContents(const QByteArray &contents)
{
    const int end = contents.indexOf('\n');
    QByteArray line = end < 0 ? contents : contents.left(end);
    if (end >= 0 && line.endsWith('\r'))
        line.chop(1);
    return line;
}

PasswordRead readPasswordFile(const QString &path, QByteArray *password, QString *error,
                              const std::function<bool()> &stopped)
{
    const bool standardInput = path == QLatin1String("-");
    // Never blocking in open(): a FIFO without a writer is waited for below, where a stop
    // request is heard.
    const int fd = standardInput ? STDIN_FILENO
                                 : ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return PasswordRead::Unreadable;
    }
    const auto done = [&](PasswordRead result) {
        if (!standardInput)
            ::close(fd);
        return result;
    };
    const QString tooLarge = QStringLiteral("the password file is over %1 bytes").arg(longestPasswordFile);
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *error = QStringLiteral("a directory");
            return done(PasswordRead::Unreadable);
        }
        if (S_ISREG(st.st_mode) && st.st_size > longestPasswordFile) {
            *error = tooLarge;
            return done(PasswordRead::Refused);
        }
        if (S_ISREG(st.st_mode) && !standardInput)
            warnIfShared(path, st.st_mode);
    }
    // Read once, up to the first line break: a pipe gives its bytes a single time, and a
    // writer that keeps it open must not hold the run. Never more than one byte past the
    // largest file.
    QByteArray contents;
    char buffer[4096];
    // poll() is never restarted after a signal, whatever the handler's flags: a writer that
    // never writes cannot hold off a stop request.
    while (!contents.contains('\n') && contents.size() <= longestPasswordFile) {
        if (stopped && stopped()) {
            *error = QStringLiteral("stopped while waiting for the password");
            contents.fill('\0');
            return done(PasswordRead::Unreadable);
        }
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 50);
        if (polled == 0 || (polled < 0 && errno == EINTR))
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            contents.fill('\0');
            return done(PasswordRead::Unreadable);
        }
        if (n == 0)
            break;
        contents.append(buffer, int(n));
    }
    QByteArray line = passwordFromFileContents(contents);
    contents.fill('\0');
    PasswordRead result = PasswordRead::Refused;
    if (line.size() > longestPasswordFile)
        *error = tooLarge;
    else if (line.isEmpty())
        *error = QStringLiteral("the password file is empty");
    else if (line.size() > longestPassword)
        *error = QStringLiteral("the password is %1 bytes long; a logon carries at most %2")
                     .arg(line.size())
                     .arg(longestPassword);
    else
        result = PasswordRead::Read;
    if (result == PasswordRead::Read)
        *password = line;
    line.fill('\0');
    return done(result);
}

ShareAccount loadShareAccount()
{
    const QSettings settings = userSettings();
    struct stat st {};
    if (::stat(QFile::encodeName(settings.fileName()).constData(), &st) == 0)
        warnIfShared(settings.fileName(), st.st_mode);

    ShareAccount account;
    account.user = settings.value(QLatin1String(userKey), QLatin1String(defaultUser)).toString().toUtf8();
    const QVariant encoded = settings.value(QLatin1String(encodedPasswordKey));
    if (encoded.isValid()) {
        if (decodeStoredPassword(encoded.toString(), &account.password))
            return account;
        qCWarning(lcAccount).noquote()
            << QStringLiteral("%1: share/passwordBase64 is damaged; the default password is used")
                   .arg(settings.fileName());
        account.password = defaultPassword;
        return account;
    }
    account.password = settings.contains(QLatin1String(plainPasswordKey)) ? plainPassword(settings)
                                                                           : QByteArray(defaultPassword);
    return account;
}

bool saveShareAccount(const ShareAccount &account)
{
    QSettings settings = userSettings();
    const QString path = settings.fileName();
    if (!prepareOwnerOnlyFile(path))
        return false;
    settings.setValue(QLatin1String(userKey), QString::fromUtf8(account.user));
    settings.setValue(QLatin1String(encodedPasswordKey), encodeStoredPassword(account.password));
    settings.remove(QLatin1String(plainPasswordKey));
    settings.sync();
    const bool permissionsSet = QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    return settings.status() == QSettings::NoError && permissionsSet;
}

}  // namespace morvex
