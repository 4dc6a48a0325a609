// A secondary microcontroller (SUB, IN, OUT): the main microcontroller's course with its
// own command byte and a target number, a strict reading of every block but the last,
// and no restart wait at the end.

#include "filenames.h"
#include "serial_procedure.h"


using namespace morvex;
using namespace morvex::serial;

namespace {

Judgement judgeSubBlock(const BlockReply &r)
{
    if (r.last)
        return judgeMcuLastBlock(r);
    return byEchoAndStatus(r, refused("update failed"));
}

// Blocks 0 to 2 get one exchange, whose reply is judged whatever came of it: after a
// time-out there is no echo, so the upgrade ends at once.
bool judgesEarlyFailures(const BlockReply &r)
{
    return !r.last && r.early();
}

SerialPart subMcu(int target)
{
    SerialPart p;
    p.prepareCode = 0xF8;
    p.steps = {
        {0x07, times::mainPrepareStep0Ms, 10, "update failed", times::stepPauseMs},
        {0x08, times::mainPrepareStep1Ms, 1, nullptr},
    };
    p.prepareParam = target & 0xFF;
    p.prepareMismatch = "receive data error";
    p.judge = judgeSubBlock;
    p.judgesFailedExchange = judgesEarlyFailures;
    p.restartDebugLine = true;
    return p;
}

}  // namespace

void morvex::serial::upgradeSubMcu(RunContext &ctx)
{
    // MCU_SUB_3_V102.bin: the third field names the microcontroller.
    const int target = fileNameField(ctx.image.fileName(), 2);
    SerialProcedure(ctx, subMcu(target)).load();
}
