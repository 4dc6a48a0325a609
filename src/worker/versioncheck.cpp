#include "versioncheck.h"

#include "firmwareversion.h"

namespace morvex {

Cause versionCheck(const QString &expected, const QString &readBack, const QString &file)
{
    const auto want = FirmwareVersion::parse(expected);
    const auto got = FirmwareVersion::parse(readBack);
    if (!want || !got || sameVersion(*want, *got))
        return {};
    return Cause::of(Cause::Why::VersionMismatch,
                     QStringLiteral("the device reports %1 after loading %2, which is %3").arg(readBack, file, want->text()));
}

QString expectedVersion(const Part *part, const QString &path, const QString &given)
{
    if (!part || !part->reportsVersion)
        return {};
    if (!given.isEmpty())
        return given;
    const auto fromName = FirmwareVersion::fromFileName(path);
    return fromName ? fromName->text() : QString();
}

}  // namespace morvex
