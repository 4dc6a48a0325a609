#pragma once
// A firmware image: the file the user chose, measured once and opened once for the whole
// run, and closed by its owner on every path.

#include "cause.h"

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <memory>

namespace morvex {

class StopRequest;

class Image
{
public:
    // Opens the file for reading without ever blocking on it: a FIFO or a device is not an
    // image and is refused at once, as is a folder. Null, with the reason, when the file
    // cannot be had.
    static std::unique_ptr<Image> open(const QString &path, Cause *cause);
    ~Image();
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    const QString &path() const { return filePath; }
    const QString &fileName() const { return name; }  // without folders
    qint64 size() const { return bytes; }

    // Reads from where the last read ended; fewer bytes at the end of the file.
    std::size_t read(void *buffer, std::size_t count);
    bool rewind();

    // The 32-bit sum of every byte and the SHA-256 (hex), each read through from the start;
    // the next read starts at the beginning again. The SHA-256 is read in pieces of 1 MiB,
    // looking at `stop` before each: a stop request gives an empty digest at once, however
    // large the image.
    quint32 byteSum();
    QByteArray sha256Hex(const StopRequest *stop = nullptr);

private:
    Image() = default;
    QString filePath;
    QString name;
    qint64 bytes = 0;
    FILE *file = nullptr;
    // The file is read ahead in pieces this large: one read of the file every 64 blocks
    // of 1 KiB, not every 4, between a block's reply and the next block.
    static constexpr std::size_t readAhead = 64 * 1024;
    std::unique_ptr<char[]> buffer;
};

}  // namespace morvex
