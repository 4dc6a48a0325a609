#include "unitidentity.h"

#include "portnames.h"

namespace morvex {

QString linkIdentity(LinkKind link, const QString &name, QString *kind)
{
    const auto said = [&](const char *k, const QString &id) {
        if (kind)
            *kind = QLatin1String(k);
        return id;
    };
    if (link == LinkKind::Network)
        return said("address", name);
    const QString path = name.startsWith(QLatin1Char('/')) ? name : QStringLiteral("/dev/") + name;
    const QStringList stable = serialByIdNames(portSystemLocation(path));
    if (path.startsWith(QLatin1String(serialByIdFolder) + QLatin1Char('/')))
        return said("adapter", path);
    return stable.isEmpty() ? said("port", path) : said("adapter", stable.first());
}

UnitIdentity unitOf(const DeviceSpec &device)
{
    if (!device.unit.isEmpty())
        return {device.unit, QStringLiteral("unit_id")};
    UnitIdentity u;
    u.id = linkIdentity(device.link, device.name, &u.kind);
    return u;
}

QString unitIdProblem(const QString &id)
{
    if (id.isEmpty())
        return QStringLiteral("a unit id is empty");
    if (id.size() > 64)
        return QStringLiteral("a unit id has at most 64 characters (\"%1...\" has %2)").arg(id.left(16)).arg(id.size());
    for (const QChar c : id)
        if (!c.isPrint())
            return QStringLiteral("a unit id is printable text (\"%1\" holds U+%2)")
                .arg(id.left(16))
                .arg(c.unicode(), 4, 16, QLatin1Char('0'));
    return {};
}

}  // namespace morvex
