// The two video chips. Both take the preparation F8 09 FF; SIL_L (the 9396) then takes
// 256-byte chip blocks judged by chipReplyStatus and waits up to a minute for its first
// reply; SIL_H takes 2048-byte large blocks read strictly.

#include "serial_procedure.h"

#include <QDebug>

using namespace morvex;
using namespace morvex::serial;

namespace {

SerialPart videoChip()
{
    SerialPart p;
    p.prepareCode = 0xF8;
    p.steps = {{0x09, times::chipPrepareMs, 10, "update failed"}};
    p.prepareParam = 0xFF;
    return p;
}

// A refusal ends the upgrade without a message; "send again" (kind 0x00, byte 4 0x01)
// is heeded only at the last block.
Judgement judgeChipBlock(const BlockReply &r)
{
    switch (frame::chipReplyStatus(r.bytes, r.sent)) {
    case 0: return taken();
    case 1: return r.last ? sendAgain() : taken();
    default: return stopSilently();
    }
}

SerialPart silL()
{
    SerialPart p = videoChip();
    p.layout = {frame::chipBlockPayload, true, 0x05, 0x85, 0x10000};
    p.firstBlockMs = times::silLFirstBlockMs;
    p.judge = judgeChipBlock;
    return p;
}

SerialPart silH()
{
    SerialPart p = videoChip();
    p.layout = {frame::largeBlockPayload, true, 0x00, 0x80, 0x10000};
    return p;  // strict echo of five bytes: the default judge
}

}  // namespace

void morvex::serial::upgradeSilL(RunContext &ctx)
{
    qDebug("update 9396s");
    SerialProcedure(ctx, silL()).load();
}

void morvex::serial::upgradeSilH(RunContext &ctx)
{
    SerialProcedure(ctx, silH()).load();
}
