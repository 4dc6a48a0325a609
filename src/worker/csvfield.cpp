/*
 * Encodes text as UTF-8 and doubles quotes before wrapping, so a"b comes out as "a""b".
 */
#include "csvfield.h"

namespace morvex {

QByteArray csvField(const QString &value)
{
    QByteArray bytes = value.toUtf8();
    if (bytes.contains('"') || bytes.contains(',') || bytes.contains('\n') || bytes.contains('\r')) {
        bytes.replace('"', "\"\"");
        bytes = '"' + bytes + '"';
    }
    return bytes;
}

}  // namespace morvex
