// Keys and bundles from files of every kind. The first byte picks what the path is: a
// regular file holding the rest (with a mode from the byte, writable by others or not), a
// FIFO, a link to a FIFO, a folder, a device, a link to a regular file. Nothing may wait on
// the path; a key is taken only from a regular file only its owner may change, and every
// refusal says why.

#include "bundle.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

using namespace morvex::bundle;

namespace {

enum Kind { Regular, Fifo, LinkToFifo, Folder, Device, LinkToRegular, Kinds };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    static QTemporaryDir work;
    const QString keys = work.filePath(QStringLiteral("keys"));
    QDir(keys).removeRecursively();
    QDir().mkpath(keys);
    ::chmod(QFile::encodeName(keys).constData(), 0700);
    const QString path = keys + QStringLiteral("/key.pem");
    const QString target = work.filePath(QStringLiteral("target"));
    QFile::remove(target);
    const QByteArray native = QFile::encodeName(path);

    const Kind kind = Kind(data[0] % Kinds);
    const bool othersMayWrite = (data[0] / Kinds) & 1;
    const QByteArray content(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    const auto writeTo = [&](const QString &file) {
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        f.close();
        ::chmod(QFile::encodeName(file).constData(), othersMayWrite ? 0666 : 0644);
    };
    switch (kind) {
    case Regular: writeTo(path); break;
    case Fifo: ::mkfifo(native.constData(), 0600); break;
    case LinkToFifo:
        ::mkfifo(QFile::encodeName(target).constData(), 0600);
        ::symlink(QFile::encodeName(target).constData(), native.constData());
        break;
    case Folder: ::mkdir(native.constData(), 0700); break;
    case Device: ::symlink("/dev/null", native.constData()); break;
    case LinkToRegular:
        writeTo(target);
        ::symlink(QFile::encodeName(target).constData(), native.constData());
        break;
    case Kinds: break;
    }
    const bool regular = kind == Regular || kind == LinkToRegular;

    // One key named by the user.
    TrustStore one;
    QString why;
    const bool taken = one.addKeyFile(path, &why);
    if (taken && (!regular || othersMayWrite))
        __builtin_trap();
    if (!taken && why.isEmpty())
        __builtin_trap();

    // The folder of installed keys: what is not a key is passed over, what cannot be
    // trusted refuses.
    TrustStore installed;
    QStringList warnings;
    installed.addDirectory(keys, &warnings);
    if (kind != Folder && (!regular || othersMayWrite) && installed.refusals().isEmpty())
        __builtin_trap();
    if (installed.size() > 0 && !installed.refusals().isEmpty() && kind != Folder)
        __builtin_trap();

    // The same path as a bundle: checked, never waited on.
    OpenOptions options;
    options.stageImages = false;
    Error error;
    const std::unique_ptr<Bundle> b = Bundle::open(path, TrustStore(), options, &error);
    if (!b && (error.rule.isEmpty() || error.text.isEmpty()))
        __builtin_trap();
    if (!regular && (b || error.rule != QLatin1String("file")))
        __builtin_trap();
    return 0;
}
