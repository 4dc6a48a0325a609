// The device's progress texts on TCP port 8000: any chunk of up to 256 bytes.

#include "netload.h"

#include <QByteArray>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 256)
        return 0;
    const QByteArray chunk(reinterpret_cast<const char *>(data), int(size));
    const QString text = morvex::progressText(chunk);
    if (text.contains(QChar(0)))
        __builtin_trap();
    morvex::isEndText(text);
    morvex::progressValue(text);
    return 0;
}
