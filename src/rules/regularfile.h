#pragma once
// Files named by the user or the environment (keys, images, bundles, recordings) are
// opened as regular files only, and never in a way that could wait: a FIFO without a
// writer, a terminal or a tape would otherwise hold the program in open() or read(),
// deaf to every stop request. Each is opened with O_NONBLOCK, looked at with fstat on the
// descriptor it gave (so a symbolic link is judged by what it leads to, and the file
// looked at is the file read), and refused with what it is when it is anything else.

#include <QByteArray>
#include <QString>
#include <sys/stat.h>

namespace morvex {

// What a file of this mode is, in a few words: "a FIFO", "a folder", "a character
// device", "a block device", "a socket", "a regular file".
QString fileKindName(mode_t mode);

enum class FileAccess {
    Read,
    // Created (mode 0644 before the umask) when missing, emptied only once it is known
    // to be a regular file.
    Replace,
};

// The open descriptor (close-on-exec, blocking again), or -1 with the reason in `error`:
// the system's ("No such file or directory") or "a FIFO, not a regular file". `st`, when
// given, receives the file's status. Afterwards errno is the system's error, or 0 when the
// file is there but not a regular file.
int openRegularFile(const QString &path, FileAccess access, QString *error, struct stat *st = nullptr);

// The whole of a regular file of at most `maxBytes`; false with the reason otherwise.
bool readRegularFile(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *error,
                     struct stat *st = nullptr);

}  // namespace morvex
