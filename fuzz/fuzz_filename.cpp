// Image file names as users give them: the procedure they select and their numbered
// fields (target numbers), for any text.

#include "filenames.h"

#include <QString>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString name = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    for (int link : {1, 2}) {
        const morvex::Procedure p = morvex::procedureFor(name, link);
        // Serial and network procedures never cross links.
        const bool network = p >= morvex::Procedure::NetMainMcu;
        if (p != morvex::Procedure::None && network != (link == 2))
            __builtin_trap();
    }
    for (int field = -1; field < 5; ++field)
        morvex::fileNameField(name, field);
    return 0;
}
