#include "smbshare.h"

#include "sharechannel.h"

#include <QFile>
#include <QList>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libsmbclient.h>
#include <sys/stat.h>

namespace morvex {

namespace {

constexpr qint64 copyPieceBytes = sharechannel::copyPieceBytes;

// A text that does not fit is not given at all: a cut password would log on as another.
void copyText(char *target, int capacity, const QByteArray &text)
{
    if (capacity <= 0)
        return;
    const int n = text.size() < capacity ? static_cast<int>(text.size()) : 0;
    std::memcpy(target, text.constData(), static_cast<size_t>(n));
    target[n] = '\0';
}

// The library asks for the account here each time it authenticates to a server; the
// account never appears in a URL.
void provideAccount(SMBCCTX *context, const char *, const char *, char *, int, char *user,
                    int userCapacity, char *password, int passwordCapacity)
{
    const auto *share = static_cast<const SmbShare *>(smbc_getOptionUserData(context));
    if (!share)
        return;
    copyText(user, userCapacity, share->user());
    copyText(password, passwordCapacity, share->password());
}

void libraryMessage(void *share, int level, const char *message)
{
    static_cast<const SmbShare *>(share)->log("libsmbclient(" + QByteArray::number(level) + "): " + message);
}

QByteArray errnoText(const char *what, const QByteArray &url)
{
    return QByteArray(what) + ' ' + url + ": " + QByteArray(std::strerror(errno));
}

}  // namespace

void SmbShare::prepareLibrary()
{
    // The state stays up only while some context lives: this one is never freed.
    static SMBCCTX *const keeper = smbc_new_context();
    (void)keeper;
}

SmbShare::SmbShare(LogSink log) : logSink(std::move(log)) {}

SmbShare::~SmbShare()
{
    if (context)
        smbc_free_context(context, 1);
    accountPassword.fill('\0');
}

QByteArray SmbShare::url(const QByteArray &fileName) const
{
    QByteArray u = "smb://" + address + "/upgrade";
    if (!fileName.isEmpty())
        u += '/' + fileName;
    return u;
}

bool SmbShare::logon(const QByteArray &shareAddress, const QByteArray &user, const QByteArray &password, int port)
{
    address = shareAddress;
    accountUser = user;
    accountPassword = password;
    context = smbc_new_context();
    if (!context)
        return false;
    smbc_setDebug(context, 0);
    smbc_setLogCallback(context, this, libraryMessage);
    // Whatever escapes the callback goes to standard error, never into standard output.
    smbc_setOptionDebugToStderr(context, 1);
    smbc_setOptionUserData(context, this);
    smbc_setFunctionAuthDataWithContext(context, provideAccount);
    // Without this a wrong password can end as a guest logon that "succeeds".
    smbc_setOptionNoAutoAnonymousLogin(context, 1);
    smbc_setOptionUseKerberos(context, 0);
    smbc_setOptionFallbackAfterKerberos(context, 0);
    smbc_setOptionUseCCache(context, 0);
    if (port > 0)
        smbc_setPort(context, static_cast<uint16_t>(port));
    if (!smbc_init_context(context)) {
        const int saved = errno;
        smbc_free_context(context, 1);
        context = nullptr;
        errno = saved;
        return false;
    }
    // Opening the share's folder is the logon: it connects and authenticates.
    SMBCFILE *folder = smbc_getFunctionOpendir(context)(context, url().constData());
    if (!folder)
        return false;
    smbc_getFunctionClosedir(context)(context, folder);
    return true;
}

void SmbShare::removeLeftovers(const QByteArray &prefix)
{
    // A copy cut off with the server (or this program) gone leaves its temporary file
    // behind; the next copy of the same name sweeps it away.
    SMBCFILE *folder = smbc_getFunctionOpendir(context)(context, url().constData());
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
        if (smbc_getFunctionUnlink(context)(context, url(name).constData()) != 0)
            log("copy: leftover: " + errnoText("remove", url(name)));
    }
}

bool SmbShare::writeFile(const QByteArray &localPath, const QByteArray &shareFileName,
                         const std::function<bool()> &stopRequested, const Progress &progress,
                         QByteArray *problem)
{
    if (!context) {
        *problem = "no logon";
        return false;
    }
    QFile source(QFile::decodeName(localPath));
    if (!source.open(QIODevice::ReadOnly)) {
        *problem = "cannot read " + localPath + ": " + source.errorString().toUtf8();
        return false;
    }
    const QByteArray target = url(shareFileName);
    // The image goes to a temporary name first and takes the fixed name only once it is
    // complete: a copy that fails half-way (share full, server gone) must not leave the
    // device a cut image under the name it loads from, nor destroy the previous one.
    const QByteArray partial = url(sharechannel::partialPrefix(shareFileName)
                                   + QByteArray::number(QRandomGenerator::global()->generate64(), 16));
    removeLeftovers(sharechannel::partialPrefix(shareFileName));
    // The rename would take the place of an empty folder of that name: something else
    // stands there, and it is not ours to remove.
    struct stat existing {};
    if (smbc_getFunctionStat(context)(context, target.constData(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        *problem = target + " is a folder";
        return false;
    }
    SMBCFILE *file = smbc_getFunctionOpen(context)(context, partial.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!file) {
        *problem = errnoText("open", partial);
        return false;
    }
    progress(CopyStep::Opened, 0);
    const smbc_write_fn writeFn = smbc_getFunctionWrite(context);
    bool ok = true;
    qint64 written = 0;
    while (ok && !source.atEnd()) {
        if (stopRequested()) {
            *problem = "stopped on request";
            ok = false;
            break;
        }
        const QByteArray piece = source.read(copyPieceBytes);
        if (piece.isEmpty() && source.error() != QFileDevice::NoError) {
            *problem = "read " + localPath + ": " + source.errorString().toUtf8();
            ok = false;
            break;
        }
        const char *data = piece.constData();
        qint64 left = piece.size();
        while (left > 0) {
            const ssize_t n = writeFn(context, file, data, static_cast<size_t>(left));
            if (n <= 0) {
                *problem = errnoText("write", partial);
                ok = false;
                break;
            }
            data += n;
            left -= n;
            written += n;
        }
        if (ok)
            progress(CopyStep::Wrote, written);
    }
    if (ok)
        progress(CopyStep::Closing, written);
    // The server may report a failed write only when the file is closed.
    if (smbc_getFunctionClose(context)(context, file) != 0 && ok) {
        *problem = errnoText("close", partial);
        ok = false;
    }
    // Over SMB the rename replaces a file of the fixed name left by an earlier upgrade.
    if (ok && smbc_getFunctionRename(context)(context, partial.constData(), context, target.constData()) != 0) {
        *problem = errnoText("rename", partial) + " to " + target;
        ok = false;
    }
    if (!ok && smbc_getFunctionUnlink(context)(context, partial.constData()) != 0)
        log("copy: " + errnoText("remove", partial));
    return ok;
}

}  // namespace morvex
