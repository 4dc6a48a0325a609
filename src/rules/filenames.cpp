#include "filenames.h"

#include <QRegExp>
#include <QStringList>

namespace morvex {

const char addressPattern[] =
    "((25[0-5]|2[0-4]\\d|1\\d{2}|\\d{1,2})\\.){3}(25[0-5]|2[0-4]\\d|1\\d{2}|\\d{1,2})";

int fileNameField(const QString &fileName, int index)
{
    const QStringList fields = fileName.split(QLatin1Char('_'), Qt::KeepEmptyParts);
    if (index < 0 || index >= fields.size())
        return 0;
    return fields.at(index).toInt(nullptr, 10);
}

bool isDottedIPv4(const QString &address)
{
    // \d also takes the digits of other scripts ("۲0.2.7.55"), which would reach a share
    // path as something else entirely: only ASCII is an address.
    for (const QChar c : address)
        if (c.unicode() > 0x7F)
            return false;
    QRegExp pattern(QString::fromLatin1(addressPattern), Qt::CaseSensitive, QRegExp::RegExp);
    if (!pattern.exactMatch(address))
        return false;
    // "08" or "01": some resolvers read a leading zero as octal (010 is 8), so such a
    // text may name another host than the one it seems to. A lone 0 is fine.
    for (const QString &octet : address.split(QLatin1Char('.')))
        if (octet.size() > 1 && octet.startsWith(QLatin1Char('0')))
            return false;
    return true;
}

}  // namespace morvex
