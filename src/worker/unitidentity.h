#pragma once
// Which unit a record is about. The operator names a unit by its serial number or label
// (`--unit`); without that, the only identity there is belongs to the link: the adapter's
// stable /dev/serial/by-id name, the port's path, or the address. The kind says which, so
// that a reader never takes an adapter for the unit behind it.

#include "imagerun.h"

#include <QString>

namespace morvex {

struct UnitIdentity {
    QString id;
    QString kind;  // "unit_id", "adapter", "port", "address"
    bool isUnit() const { return kind == QLatin1String("unit_id"); }
};

UnitIdentity unitOf(const DeviceSpec &device);

// The device as records name it: a port's stable /dev/serial/by-id name where it has one,
// else its path; an address as it is.
QString linkIdentity(LinkKind link, const QString &name, QString *kind = nullptr);

// Empty when `id` may name a unit: printable text of 1 to 64 characters; else why not.
QString unitIdProblem(const QString &id);

}  // namespace morvex
