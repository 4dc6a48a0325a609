// The device's "upgrade" share through libsmbclient: the logon, the logoff and the copy of
// an image under a fixed name.

#include "sharesession.h"

#include <QFile>
#include <QList>
#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <libsmbclient.h>
#include <mutex>
#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcNet, "morvex.net", QtWarningMsg)

namespace morvex {

namespace {

// libsmbclient keeps global state (configuration, debug settings, connection caches):
// every call into it, from any thread, holds this lock.
std::mutex &libraryLock()
{
    static std::mutex lock;
    return lock;
}

std::atomic<int> sharePortForTests{0};

constexpr qint64 copyPieceBytes = 1 << 20;

void ignoreSigpipe()
{
    // A server that drops the connection mid-write must give an error, not end the program.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void copyText(char *target, int capacity, const QByteArray &text)
{
    if (capacity <= 0)
        return;
    const int n = std::min(capacity - 1, static_cast<int>(text.size()));
    std::memcpy(target, text.constData(), static_cast<size_t>(n));
    target[n] = '\0';
}

// The library asks for the account here each time it authenticates to a server; the
// account never appears in a URL.
void provideAccount(SMBCCTX *context, const char *, const char *, char *, int, char *user,
                    int userCapacity, char *password, int passwordCapacity)
{
    const auto *session = static_cast<const ShareSession *>(smbc_getOptionUserData(context));
    if (!session)
        return;
    copyText(user, userCapacity, session->user);
    copyText(password, passwordCapacity, session->password);
}

// The library's own messages; at debug level 0 only its complaints, never an account.
void libraryMessage(void *, int level, const char *message)
{
    qCDebug(lcNet, "libsmbclient(%d): %s", level, message);
}

QByteArray shareUrl(const QString &address, const QByteArray &fileName = {})
{
    QByteArray url = "smb://" + address.toLatin1() + "/upgrade";
    if (!fileName.isEmpty())
        url += '/' + fileName;
    return url;
}

void removeLeftovers(SMBCCTX *context, const QString &address, const QByteArray &prefix)
{
    // A copy cut off with the server (or this program) gone leaves its temporary file
    // behind; the next copy of the same name sweeps it away. Caller holds the lock.
    const QByteArray folderUrl = shareUrl(address);
    SMBCFILE *folder = smbc_getFunctionOpendir(context)(context, folderUrl.constData());
    if (!folder)
        return;
    QList<QByteArray> stale;
    while (const smbc_dirent *entry = smbc_getFunctionReaddir(context)(context, folder)) {
        const QByteArray name(entry->name);
        if (entry->smbc_type == SMBC_FILE && name.startsWith(prefix))
            stale << name;
    }
    smbc_getFunctionClosedir(context)(context, folder);
    for (const QByteArray &name : stale) {
        const QByteArray url = shareUrl(address, name);
        if (smbc_getFunctionUnlink(context)(context, url.constData()) != 0)
            qCDebug(lcNet, "copy: cannot remove leftover %s: %s", url.constData(), std::strerror(errno));
    }
}

void wipe(QByteArray &secret)
{
    secret.fill('\0');
    secret.clear();
}

}  // namespace

void setSharePortForTests(int port)
{
    sharePortForTests.store(port);
}

std::unique_ptr<ShareSession> ShareSession::open(const QString &address, const QByteArray &user,
                                                 const QByteArray &password)
{
    ignoreSigpipe();
    std::unique_ptr<ShareSession> session(new ShareSession);
    session->address = address;
    session->user = user;
    session->password = password;

    std::lock_guard<std::mutex> guard(libraryLock());
    SMBCCTX *context = smbc_new_context();
    if (!context) {
        qCDebug(lcNet, "smbc_new_context: %s", std::strerror(errno));
        return nullptr;
    }
    smbc_setDebug(context, 0);
    smbc_setLogCallback(context, nullptr, libraryMessage);
    // Whatever escapes the callback goes to standard error, never into standard output.
    smbc_setOptionDebugToStderr(context, 1);
    smbc_setOptionUserData(context, session.get());
    smbc_setFunctionAuthDataWithContext(context, provideAccount);
    // Without this a wrong password can end as a guest logon that "succeeds".
    smbc_setOptionNoAutoAnonymousLogin(context, 1);
    smbc_setOptionUseKerberos(context, 0);
    smbc_setOptionFallbackAfterKerberos(context, 0);
    smbc_setOptionUseCCache(context, 0);
    if (const int port = sharePortForTests.load())
        smbc_setPort(context, static_cast<uint16_t>(port));
    if (!smbc_init_context(context)) {
        qCDebug(lcNet, "smbc_init_context: %s", std::strerror(errno));
        smbc_free_context(context, 1);
        return nullptr;
    }
    session->context = context;

    // Opening the share's folder is the logon: it connects and authenticates.
    const QByteArray url = shareUrl(address);
    SMBCFILE *folder = smbc_getFunctionOpendir(context)(context, url.constData());
    if (!folder) {
        qCDebug(lcNet, "logon to %s: %s", url.constData(), std::strerror(errno));
        smbc_free_context(context, 1);
        session->context = nullptr;
        return nullptr;
    }
    smbc_getFunctionClosedir(context)(context, folder);
    return session;
}

ShareSession::~ShareSession()
{
    if (context) {
        std::lock_guard<std::mutex> guard(libraryLock());
        smbc_free_context(context, 1);
    }
    wipe(password);
}

// The temporary name of a copy in progress: hidden, and unique so that two copies (or a
// stale leftover) never share it.
QByteArray ShareSession::partialPrefix(const QByteArray &shareFileName)
{
    return '.' + shareFileName + ".partial-";
}

bool ShareSession::writeFile(const QString &localPath, const QByteArray &shareFileName,
                             const std::function<bool()> &stopRequested)
{
    QFile source(localPath);
    if (!source.open(QIODevice::ReadOnly)) {
        qCDebug(lcNet) << "copy: cannot read" << localPath << source.errorString();
        return false;
    }
    const QByteArray url = shareUrl(address, shareFileName);
    // The image goes to a temporary name first and takes the fixed name only once it is
    // complete: a copy that fails half-way (share full, server gone) must not leave the
    // device a cut image under the name it loads from, nor destroy the previous one.
    const QByteArray partialName =
        partialPrefix(shareFileName)
        + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
    const QByteArray partialUrl = shareUrl(address, partialName);

    // The lock is taken for each call into the library, not for the whole copy, so that
    // several devices' copies go on side by side.
    SMBCFILE *target = nullptr;
    {
        std::lock_guard<std::mutex> guard(libraryLock());
        removeLeftovers(context, address, partialPrefix(shareFileName));
        // The rename would take the place of an empty folder of that name: something else
        // stands there, and it is not ours to remove.
        struct stat existing {};
        if (smbc_getFunctionStat(context)(context, url.constData(), &existing) == 0
            && S_ISDIR(existing.st_mode)) {
            qCDebug(lcNet, "copy: %s is a folder", url.constData());
            return false;
        }
        target = smbc_getFunctionOpen(context)(context, partialUrl.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (!target) {
            qCDebug(lcNet, "copy: open %s: %s", partialUrl.constData(), std::strerror(errno));
            return false;
        }
    }
    QByteArray piece;
    bool ok = true;
    while (ok && !source.atEnd()) {
        if (stopRequested && stopRequested()) {
            qCDebug(lcNet, "copy: stopped on request");
            ok = false;
            break;
        }
        piece = source.read(copyPieceBytes);
        if (piece.isEmpty() && source.error() != QFileDevice::NoError) {
            qCDebug(lcNet) << "copy: read" << localPath << source.errorString();
            ok = false;
            break;
        }
        std::lock_guard<std::mutex> guard(libraryLock());
        const smbc_write_fn writeFn = smbc_getFunctionWrite(context);
        const char *data = piece.constData();
        qint64 left = piece.size();
        while (left > 0) {
            const ssize_t n = writeFn(context, target, data, static_cast<size_t>(left));
            if (n <= 0) {
                qCDebug(lcNet, "copy: write %s: %s", partialUrl.constData(), std::strerror(errno));
                ok = false;
                break;
            }
            data += n;
            left -= n;
        }
    }
    std::lock_guard<std::mutex> guard(libraryLock());
    // The server may report a failed write only when the file is closed.
    if (smbc_getFunctionClose(context)(context, target) != 0) {
        qCDebug(lcNet, "copy: close %s: %s", partialUrl.constData(), std::strerror(errno));
        ok = false;
    }
    // Over SMB the rename replaces a file of the fixed name left by an earlier upgrade.
    if (ok && smbc_getFunctionRename(context)(context, partialUrl.constData(), context,
                                              url.constData()) != 0) {
        qCDebug(lcNet, "copy: rename %s to %s: %s", partialUrl.constData(), url.constData(),
                std::strerror(errno));
        ok = false;
    }
    if (!ok && smbc_getFunctionUnlink(context)(context, partialUrl.constData()) != 0)
        qCDebug(lcNet, "copy: cannot remove %s: %s", partialUrl.constData(), std::strerror(errno));
    return ok;
}

}  // namespace morvex
