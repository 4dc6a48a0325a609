// Reading the share account from outside: the stored password's decoder (whatever a
// settings file holds under the key), the raw line reader for hand-written files, and
// the password file reader. Every stored password decodes back to itself; a password file
// gives its first line without the line break, or is refused when that line is empty or
// longer than a logon carries.

#include "shareaccount.h"

#include <QString>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    QByteArray decoded;
    const QString stored = QString::fromUtf8(bytes);
    if (morvex::decodeStoredPassword(stored, &decoded)
        && morvex::encodeStoredPassword(decoded).size() > stored.size())
        __builtin_trap();
    QByteArray again;
    if (!morvex::decodeStoredPassword(morvex::encodeStoredPassword(bytes), &again) || again != bytes)
        __builtin_trap();

    bool found = false;
    const QByteArray raw = morvex::rawIniValue(bytes, "share", "password", &found);
    if (!found && !raw.isEmpty())
        __builtin_trap();
    if (raw.contains('\n'))
        __builtin_trap();

    const QByteArray line = morvex::passwordFromFileContents(bytes);
    if (line.contains('\n') || !bytes.startsWith(line))
        __builtin_trap();

    // The reader itself, through a pipe as from "<(...)".
    int fds[2];
    if (size <= 4096 && ::pipe(fds) == 0) {
        if (::write(fds[1], data, size) != ssize_t(size))
            __builtin_trap();
        ::close(fds[1]);
        QByteArray password;
        QString error;
        const morvex::PasswordRead read =
            morvex::readPasswordFile(QStringLiteral("/dev/fd/%1").arg(fds[0]), &password, &error);
        const bool usable = !line.isEmpty() && line.size() <= morvex::longestPassword;
        if (read == morvex::PasswordRead::Unreadable || (read == morvex::PasswordRead::Read) != usable
            || (usable && password != line))
            __builtin_trap();
        ::close(fds[0]);
    }
    return 0;
}
