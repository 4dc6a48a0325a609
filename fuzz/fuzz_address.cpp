// The address check that stands before every share path and connection: whatever it
// admits must be four dotted decimal numbers 0-255 and nothing else.

#include "filenames.h"

#include <QString>
#include <QStringList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    if (!morvex::isDottedIPv4(text))
        return 0;
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        __builtin_trap();
    for (const QString &part : parts) {
        if (part.isEmpty() || part.size() > 3)
            __builtin_trap();
        for (const QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                __builtin_trap();
        if (part.toInt() > 255)
            __builtin_trap();
    }
    return 0;
}
