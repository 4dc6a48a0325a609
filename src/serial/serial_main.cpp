// The main microcontroller: two preparation steps with a pause between them, data
// blocks of 1024 bytes, then the device restarts and its new version is read back.

#include "exchange.h"
#include "serial_procedure.h"

#include <QDebug>

using namespace morvex;
using namespace morvex::serial;

namespace {

Judgement judgeMainBlock(const BlockReply &r)
{
    if (r.last)
        return judgeMcuLastBlock(r);
    // While the first three blocks go in, any reply with a right checksum is taken.
    if (r.early())
        return taken();
    return byEchoAndStatus(r, refused("update failed"));
}

// The device may already be restarting as it answers the last block: a reply that
// begins FE EF is judged even when its checksum is wrong.
bool judgesDamagedLastReply(const BlockReply &r)
{
    return r.last && r.bytes[0] == frame::blockMark0 && r.bytes[1] == frame::blockMark1;
}

SerialPart mainMcu()
{
    SerialPart p;
    p.prepareCode = 0x08;
    p.steps = {
        {0x07, times::mainPrepareStep0Ms, 10, "update failed", times::stepPauseMs},
        {0x08, times::mainPrepareStep1Ms, 1, nullptr},
    };
    p.prepareMismatch = "receive data error";
    p.judge = judgeMainBlock;
    p.judgesFailedExchange = judgesDamagedLastReply;
    p.restartDebugLine = true;
    p.successText = "update successful, wait restart";
    return p;
}

}  // namespace

void morvex::serial::upgradeMainMcu(RunContext &ctx)
{
    SerialProcedure upgrade(ctx, mainMcu());
    if (!upgrade.load())
        return;

    // The device restarts into the new firmware; then it is asked for its version, first
    // in the three-number form (twice), then in the two-number form.
    ctx.enter(QStringLiteral("the device's restart"));
    if (!upgrade.reopenPortCountingDown(times::deviceRestartMs))
        return;
    ctx.enter(QStringLiteral("the version read-back"));
    const frame::Geometry &g = upgrade.geometry();
    unsigned char request[frame::longFrameLength];
    unsigned char reply[frame::longFrameLength];
    QString version;
    Cause cause;
    const auto ask = [&](unsigned char c2, int replyMs, int attempts) {
        if (ctx.stopped())
            return false;
        const bool got = exchange::queryVersion(ctx.frame, ctx.link, request, reply, g.header, g.length,
                                                g.length, g.headerLength, 0x01, c2, &version,
                                                times::ms(replyMs), attempts, &cause) == 0;
        cause.timeoutMs = replyMs;
        return got;
    };
    if (ask(0x13, times::versionAfterRestartMs, 1) || ask(0x13, times::versionAfterRestartMs, 1)
        || ask(0x03, times::versionLastTryMs, 10)) {
        ctx.report.version(version);
        return;
    }
    ctx.fail("query timeout", cause);
}
