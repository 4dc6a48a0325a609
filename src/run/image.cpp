/*
 * Opens a regular file as a buffered stream and reads it piece by piece or whole. open() checks
 * the raw descriptor before an Image exists, then gives the stream to the object, whose destructor
 * closes it. read(), rewind(), byteSum() and sha256Hex() share one stream position, so a sum or
 * digest taken in the middle of a block-by-block load would send the load back to the start.
 */
#include "image.h"

#include "frame.h"
#include "stoprequest.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvex {

std::unique_ptr<Image> Image::open(const QString &path, Cause *cause)
{
    const auto refuse = [&](const QString &why, int error) -> std::unique_ptr<Image> {
        if (cause)
            *cause = Cause::of(Cause::Why::ImageProblem, QStringLiteral("%1: %2").arg(path, why),
                               error ? QString::fromLocal8Bit(std::strerror(error)) : QString());
        return nullptr;
    };
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return refuse(QStringLiteral("cannot be read"), errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(QStringLiteral("not a regular file"), 0);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *file = ::fdopen(fd, "rb");
    if (!file) {
        // Kept before close(), which may change errno. After a failed fdopen the descriptor is
        // still ours to close.
        const int error = errno;
        ::close(fd);
        return refuse(QStringLiteral("cannot be read"), error);
    }
    std::unique_ptr<Image> image(new Image);
    image->filePath = path;
    image->name = QFileInfo(path).fileName();
    image->bytes = qint64(st.st_size);
    image->buffer.reset(new char[readAhead]);
    // Must come before the first read. The stream uses this buffer until fclose, which the
    // destructor's body calls before the members are freed.
    std::setvbuf(file, image->buffer.get(), _IOFBF, readAhead);
    image->file = file;
    return image;
}

Image::~Image()
{
    if (file)
        std::fclose(file);
}

std::size_t Image::read(void *buffer, std::size_t count)
{
    return std::fread(buffer, 1, count, file);
}

bool Image::rewind()
{
    // A successful fseek also clears the end-of-file mark, so reading works again after a full
    // pass.
    return std::fseek(file, 0, SEEK_SET) == 0;
}

quint32 Image::byteSum()
{
    rewind();
    quint32 sum = 0;
    unsigned char buffer[64 * 1024];
    std::size_t n;
    while ((n = read(buffer, sizeof buffer)) > 0)
        sum += frame::byteSum(buffer, n);
    rewind();
    return sum;
}

QByteArray Image::sha256Hex(const StopRequest *stop)
{
    rewind();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A piece takes a few milliseconds to read and hash: a stop is heard well within a slice.
    constexpr std::size_t piece = 1024 * 1024;
    const std::unique_ptr<char[]> buffer(new char[piece]);
    std::size_t n;
    bool stopped = false;
    // The stop is looked at before the read, so `stopped` tells a cut-short pass from one that
    // reached the end of the file.
    while (!(stopped = stop && stop->requested()) && (n = read(buffer.get(), piece)) > 0)
        hash.addData(buffer.get(), int(n));
    rewind();
    return stopped ? QByteArray() : hash.result().toHex();
}

}  // namespace morvex
