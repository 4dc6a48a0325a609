#pragma once
// The version a device should report after a load, and whether it did.

#include "cause.h"
#include "parts.h"

#include <QString>

namespace morvex {

// Whether the device read back what was expected after a load: a VersionMismatch cause
// naming both versions when not; nothing when no version is expected or none came back.
Cause versionCheck(const QString &expected, const QString &readBack, const QString &file);
// The version a part's device should report after loading `path`: the given one (a
// bundle's, --expect-version), else the file name's V field; empty when the part reports
// none or nothing says.
QString expectedVersion(const Part *part, const QString &path, const QString &given);

}  // namespace morvex
