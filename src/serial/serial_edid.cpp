// The EDID store: one preparation step, then the whole image (at most 256 bytes) in one
// 262-byte frame FE EF 80 00 00. Success shows only as the full progress bar.

#include "serial_procedure.h"

using namespace morvex;
using namespace morvex::serial;

namespace {

SerialPart edid()
{
    SerialPart p;
    p.prepareCode = 0x03;
    p.steps = {{0x08, times::edidPrepareMs, 10, "update failed"}};
    p.layout = {frame::chipBlockPayload, true, 0x00, 0x80, 1};
    p.wholeImageInOneFrame = true;
    p.firstBlockMs = times::edidFrameMs;
    p.firstBlockAttempts = 10;
    p.successText = nullptr;
    return p;  // strict echo of five bytes: the default judge
}

}  // namespace

void morvex::serial::upgradeEdid(RunContext &ctx)
{
    SerialProcedure(ctx, edid()).load();
}
