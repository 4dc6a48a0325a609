// The command line's arguments, as a script or a person may type them: whatever the
// grammar accepts names one link, and an address it accepts is four dotted numbers
// (it goes on to the share and the connection).

#include "cliargs.h"
#include "filenames.h"

#include <QString>
#include <QStringList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Arguments are separated by zero bytes.
    const QByteArray all(reinterpret_cast<const char *>(data), int(size));
    QStringList arguments;
    for (const QByteArray &a : all.split('\0'))
        arguments << QString::fromUtf8(a);
    const cli::ParseResult r = cli::parse(arguments);
    if (!r.error.isEmpty())
        return 0;
    const cli::Options &o = r.options;
    if (!o.ip.isEmpty() && !morvex::isDottedIPv4(o.ip))
        __builtin_trap();
    if (o.command == cli::Command::Upgrade || o.command == cli::Command::Version) {
        if (!o.ip.isEmpty() && !o.port.isEmpty())
            __builtin_trap();
        if (o.frame == morvex::FrameSize::Neither)
            __builtin_trap();
    }
    return 0;
}
