/*
 * Opens and reads files by path, turning away folders, FIFOs, devices and other things that are
 * not regular files. The opener checks the type again on the open descriptor before it empties or
 * hands over anything, and its caller must close the descriptor it gets. The reader builds on it,
 * enforces a size limit and closes the descriptor itself. When opening fails, errno holds the
 * system's number, or 0 where the text names the kind of file instead.
 */
#include "regularfile.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace morvex {

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString notRegular(mode_t mode)
{
    // Cleared so that a leftover error number is not taken for the cause.
    errno = 0;
    return QStringLiteral("%1, not a regular file").arg(fileKindName(mode));
}

}  // namespace

QString fileKindName(mode_t mode)
{
    if (S_ISREG(mode))
        return QStringLiteral("a regular file");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("not a file");
}

int openRegularFile(const QString &path, FileAccess access, QString *error, struct stat *stOut)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // A FIFO opened for writing without a reader fails with "No such device or address";
    // what it is says more.
    if (access == FileAccess::Replace && ::stat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = notRegular(st.st_mode);
        return -1;
    }
    // There is no O_TRUNC here: emptying waits until the descriptor is known to be a regular file.
    const int flags = access == FileAccess::Read ? O_RDONLY : O_WRONLY | O_CREAT;
    int fd;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. A signal merely repeats the call.
    do
        fd = ::open(native.constData(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int saved = errno;
        if (::stat(native.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
            *error = notRegular(st.st_mode);
        } else {
            *error = systemReason(saved);
            // Set last, since building the text may change errno.
            errno = saved;
        }
        return -1;
    }
    // Asks the descriptor, not the path, which may name another file by now.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = notRegular(st.st_mode);
        return -1;
    }
    if (access == FileAccess::Replace && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
        const int saved = errno;
        *error = systemReason(saved);
        ::close(fd);
        errno = saved;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // After a Replace this still carries the size from before the file was emptied.
    if (stOut)
        *stOut = st;
    return fd;
}

bool readRegularFile(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *error, struct stat *stOut)
{
    struct stat st {};
    const int fd = openRegularFile(path, FileAccess::Read, error, &st);
    if (fd < 0)
        return false;
    // Cleared only once the file is open; a failure further on can leave part of the content here.
    bytes->clear();
    bool ok = true;
    // A file of exactly maxBytes passes. The loop checks again while reading, as the file can grow
    // meanwhile.
    if (st.st_size > maxBytes) {
        *error = QStringLiteral("%1 bytes, more than the %2 it may have").arg(st.st_size).arg(maxBytes);
        ok = false;
    }
    char buffer[16 * 1024];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = systemReason(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (bytes->size() + n > maxBytes) {  // grown since it was measured
            *error = QStringLiteral("more than the %1 bytes it may have").arg(maxBytes);
            ok = false;
        } else {
            bytes->append(buffer, int(n));
        }
    }
    ::close(fd);
    if (ok && stOut)
        *stOut = st;
    return ok;
}

}  // namespace morvex
