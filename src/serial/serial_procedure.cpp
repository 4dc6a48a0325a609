// The shared course of the serial upgrades; each part's differences are in its own file.

#include "serial_procedure.h"

#include "exchange.h"

#include <QDebug>
#include <algorithm>

using namespace morvex;
using namespace morvex::serial;

namespace {
constexpr unsigned char restartFlag = 0x80;  // preparation reply byte h+3
constexpr int sendAgainLimit = 5;            // the fifth "send again" for one block ends the upgrade
constexpr int restartLimit = 5;              // restarts honoured in one preparation step
}

namespace morvex::serial {

// The status byte counts only when the reply echoes the block; a status of 0x00 in a reply that
// echoes something else is Other, not Taken.
Answer echoAndStatus(const BlockReply &r)
{
    if (!r.echoes())
        return Answer::Other;
    switch (r.status()) {
    case 0x00: return Answer::Taken;
    case 0x01: return Answer::Again;
    default: return Answer::Other;
    }
}

// Settles the two clear answers the same way for every caller; `otherwise` is the caller's verdict
// on a wrong echo or an unknown status.
Judgement byEchoAndStatus(const BlockReply &r, Judgement otherwise)
{
    switch (echoAndStatus(r)) {
    case Answer::Taken: return taken();
    case Answer::Again: return sendAgain();
    case Answer::Other: break;
    }
    return otherwise;
}

Judgement judgeStrictEcho(const BlockReply &r)
{
    return byEchoAndStatus(r, r.last ? stopSilently() : refused("send timeout"));
}

// The lenient judge of a last block: a reply with a wrong checksum counts as taken, though one
// gets here only if the part's judgesFailedExchange let it through. r.early() is tested before
// Again, so in a very short image even a "send again" is taken.
Judgement judgeMcuLastBlock(const BlockReply &r)
{
    const Answer a = echoAndStatus(r);
    if (a == Answer::Taken || !r.checksumOk || r.early())
        return taken();
    return a == Answer::Again ? sendAgain() : stopSilently();
}


SerialProcedure::SerialProcedure(RunContext &context, SerialPart rules)
    : ctx(context), part(std::move(rules)), g(frame::geometryFor(context.frame))
{
}

// Runs the whole load in a fixed order: check the image, open the port, prepare, send. On false
// the reason has already gone to ctx, so a caller just returns.
bool SerialProcedure::load()
{
    const qint64 size = ctx.image.size();
    const qint64 payload = qint64(part.layout.payload);
    // Rounds up: 2500 bytes in blocks of 1024 give (2500 + 1023) / 1024 = 3. The sum is done in 64
    // bits.
    blockCount = quint32(std::max<qint64>(1, (size + payload - 1) / payload));
    // What the image must be is checked before the port is touched: nothing goes to the
    // device for an image it cannot take.
    if (size == 0) {
        ctx.refuse("empty image", Cause::of(Cause::Why::ImageProblem,
                                            QStringLiteral("%1 is empty").arg(ctx.image.fileName())));
        return false;
    }
    if (part.wholeImageInOneFrame && size > payload) {
        ctx.refuse("image too large",
                   Cause::of(Cause::Why::ImageProblem,
                             QStringLiteral("an image of %1 bytes does not fit in the one frame of %2 bytes")
                                 .arg(size).arg(payload)));
        return false;
    }
    if (!part.wholeImageInOneFrame && qint64(blockCount) > qint64(part.layout.maxBlocks)) {
        // The index on the wire cannot number more blocks than this; a larger image
        // would be numbered twice over and loaded wrongly.
        ctx.refuse("image too large",
                 Cause::of(Cause::Why::ImageProblem,
                           QStringLiteral("an image of %1 bytes needs %2 blocks; the device numbers at most %3")
                               .arg(size).arg(blockCount).arg(part.layout.maxBlocks)));
        return false;
    }
    if (!openPort() || !prepare() || !sendImage())
        return false;
    // Set before any version read-back. A later ctx.fail() still makes the run a Failure, because
    // outcome() looks at errorReported first.
    ctx.succeed();
    if (part.successText)
        ctx.report.status(part.successText, true);
    return true;
}

bool SerialProcedure::openPort()
{
    ctx.enter(QStringLiteral("opening the port"));
    Cause cause;
    if (ctx.link.open(&cause))
        return true;
    ctx.fail("open serial error", cause);
    return false;
}

bool SerialProcedure::reopenPort(int pauseMs)
{
    return reopenAfter(pauseMs, 1, {});
}

bool SerialProcedure::reopenPortCountingDown(int pauseMs)
{
    // One tick for each whole second of the unscaled table value, so 10000 gives 10, and at least
    // one for shorter pauses. reopenAfter() scales the pause but not the number of ticks.
    return reopenAfter(pauseMs, std::max(1, pauseMs / 1000), [this](int left) { ctx.report.countdown(left); });
}

bool SerialProcedure::reopenAfter(int pauseMs, int ticks, const std::function<void(int)> &tick)
{
    Cause cause;
    if (ctx.link.reopen(times::ms(pauseMs), &cause, ticks, tick))
        return true;
    // When the link gave no cause or named no step, its own name tells the user what could not be
    // opened.
    if (cause.why == Cause::Why::None || cause.step.isEmpty())
        cause.step = ctx.link.name();
    ctx.fail("open serial error", cause);
    return false;
}

bool SerialProcedure::prepare()
{
    unsigned char command[frame::longFrameLength];
    unsigned char reply[frame::longFrameLength];
    const unsigned char param = static_cast<unsigned char>(part.prepareParam & 0xFF);
    // A negative prepareParam means the command carries no parameter; the masked byte above is
    // then left out by the zero count.
    const std::size_t paramCount = part.prepareParam >= 0 ? 1 : 0;

    int restarts = 0;
    // `s` moves on only at the end of the body, so the `continue` after a device restart asks the
    // same step again.
    for (std::size_t s = 0; s < part.steps.size();) {
        const PrepareStep &step = part.steps[s];
        const QString stepName = part.steps.size() > 1
            ? QStringLiteral("preparation step %1 of %2").arg(s + 1).arg(part.steps.size())
            : QStringLiteral("preparation command");
        ctx.enter(stepName);
        frame::buildCommand(command, ctx.frame, part.prepareCode, step.code2, &param, paramCount);
        bool answered = false;
        Cause cause;
        int made = 0;
        // Repeats while the exchange fails. With 10 attempts, the first failure announces attempt
        // 2 of 10 before the command is sent again. A stop request also ends the loop, and
        // ctx.fail() then records it as a stop instead of reporting an error text.
        while (made < step.attempts && !answered && !ctx.stopped()) {
            if (made > 0) {
                Cause waiting = cause;
                waiting.step = QStringLiteral("the ") + stepName;
                ctx.report.waiting(waiting, made + 1, step.attempts);
            }
            ++made;
            answered = exchange::exchangeFrame(ctx.frame, ctx.link, command, reply, g.length, g.length,
                                               times::ms(step.replyMs), &cause) == 0;
            // A closed line cannot answer, so the attempts left are not spent on it; `made` keeps
            // the number really tried for the message.
            if (cause.why == Cause::Why::LineClosed)
                break;
        }
        if (!answered) {
            cause.step = QStringLiteral("the ") + stepName;
            cause.attempts = made;
            cause.timeoutMs = step.replyMs;
            // A step without a text, such as the main microcontroller's second, ends the run with
            // its cause recorded but no error reported; outcome() then says Unconfirmed, unless a
            // stop was requested.
            if (step.givenUpText)
                ctx.fail(step.givenUpText, cause);
            else
                ctx.lastCause = cause;
            return false;
        }
        // A reply that arrived but belongs to another command ends the upgrade at once: the loop
        // above retries failed exchanges, not mismatched replies.
        if (!frame::replyMatches(reply, g.header, part.prepareCode, step.code2, g.headerLength)) {
            ctx.fail(part.prepareMismatch, Cause::of(Cause::Why::WrongShape, QStringLiteral("the ") + stepName));
            return false;
        }
        // Comes before the restart flag is looked at, so a step repeated after a restart is
        // reported again with the same number.
        ctx.report.prepared(int(s) + 1, int(part.steps.size()));
        if (reply[g.headerLength + 3] == restartFlag) {
            // The device restarts: give it the line back and ask the same step again; a
            // device that never stops asking is not waited for forever.
            if (++restarts > restartLimit) {
                // Five restarts are honoured and the sixth request fails. The count goes back to 0
                // when a step completes, so every step has its own allowance.
                ctx.fail("update failed",
                         Cause::of(Cause::Why::Refused, QStringLiteral("the ") + stepName,
                                   QStringLiteral("the device asked to restart more than %1 times").arg(restartLimit)));
                return false;
            }
            if (!reopenPort(times::restartReopenMs))
                return false;
            continue;
        }
        // False here means a stop. No fail() is needed: outcome() sees the stop request and an
        // unreached success point, and gives Interrupted.
        if (step.pauseAfterMs > 0 && !ctx.pause(step.pauseAfterMs))
            return false;
        ++s;
        restarts = 0;
    }
    return true;
}

// Sends the blocks in order while reading one block ahead. The frame on the line may have to be
// sent again after the next block has been read, so frameOf() must give neighbouring indexes
// different buffers.
bool SerialProcedure::sendImage()
{
    const BlockLayout &layout = part.layout;
    const qint64 size = ctx.image.size();
    for (std::vector<unsigned char> &f : frames)
        f.assign(layout.frameLength(), 0);
    bytesRead = 0;
    aheadPending = false;

    // The first block is read here, as no earlier block's wait exists to read it in.
    Block block = readBlock(0);
    for (quint32 index = 0;; ++index) {
        ctx.stage.setBlock(index + 1, blockCount);
        // More than one frame holds (EDID), or the file ended before the size it had
        // when opened (it shrank while loading): what is left cannot be sent as it is.
        if (!block.fits) {
            ctx.fail("read file failed",
                     Cause::of(Cause::Why::ImageProblem,
                               part.wholeImageInOneFrame
                                   ? QStringLiteral("an image of %1 bytes does not fit in one frame of %2").arg(size).arg(layout.payload)
                                   : QStringLiteral("the image ended after %1 of %2 bytes").arg(bytesRead).arg(size)));
            return false;
        }
        // The image's bytes up to the end of this block: what the device has once it took it.
        const qint64 upTo = bytesRead;
        // The next block is read once this one is on the line, while the device answers.
        aheadPending = !block.last;
        // sendBlock() calls readAhead(), which uses this index and advances bytesRead. Both must
        // therefore be set, and upTo taken, before the send.
        aheadIndex = index + 1;
        if (!sendBlock(frameOf(index), index, block.last))
            return false;
        ctx.report.blockConfirmed(index + 1, blockCount, upTo);
        if (block.last)
            return true;
        // Usually does nothing, because sendBlock() has read the block already. It still reads
        // when the judge took a block although sendFrame() had failed.
        readAhead();
        block = ahead;
    }
}

// The flag is cleared before reading so that the file advances once per block. Resending a block
// passes here again, and a second read would skip a piece of the image.
void SerialProcedure::readAhead()
{
    if (!aheadPending)
        return;
    aheadPending = false;
    ahead = readBlock(aheadIndex);
}

// Must be called once for each index in rising order: the data comes from the stream's current
// position, and the index only picks the buffer and the number in the frame.
SerialProcedure::Block SerialProcedure::readBlock(quint32 index)
{
    const BlockLayout &layout = part.layout;
    unsigned char *frame = frameOf(index);
    unsigned char *payload = frame + layout.lead();
    Block b;
    b.count = ctx.image.read(payload, layout.payload);
    // Clears the bytes an earlier block left in this reused buffer. The third block of a 2500-byte
    // image holds 452 bytes and 572 zeros, and its frame is as long as the others.
    std::fill(payload + b.count, payload + layout.payload, 0);
    bytesRead += qint64(b.count);
    b.last = bytesRead >= ctx.image.size();
    // A block that is not the last must be full, and a one-frame image must end in its first
    // block. If a 2500-byte file shrinks to 2000, the second block reads 976 bytes, is neither
    // last nor full, and does not fit. It is left unsealed, and sendImage() stops before sending
    // it.
    b.fits = b.last || !(part.wholeImageInOneFrame || b.count < layout.payload);
    if (b.fits)
        sealBlock(frame, index, b.last);
    return b;
}

// Writes the block's number in one of two layouts. Index 300 is 0x012C: with a kind byte, 01 and
// 2C go to bytes 3 and 4; without one, to bytes 2 and 3, where the last-block mark is added to the
// high byte.
void SerialProcedure::sealBlock(unsigned char *frame, quint32 index, bool last) const
{
    const BlockLayout &layout = part.layout;
    const auto high = static_cast<unsigned char>(index >> 8);
    const auto low = static_cast<unsigned char>(index);
    frame[0] = frame::blockMark0;
    frame[1] = frame::blockMark1;
    if (layout.kindByte) {
        frame[2] = last ? layout.lastKind : layout.kind;
        frame[3] = high;
        frame[4] = low;
    } else {
        frame[2] = static_cast<unsigned char>(high + (last ? frame::lastBlockBit : 0));
        frame[3] = low;
    }
    // Done last, once the header and payload are in place, since changing either afterwards would
    // leave the checksum wrong.
    frame::appendChecksum(frame, layout.frameLength(), ctx.frame);
}

// Sends one block until the part's judge settles it. Two counters limit this: `failed` for
// exchanges without a usable reply, `sentAgain` for the device's own requests. With 10 attempts a
// block goes out at most 50 times, five rounds of ten.
bool SerialProcedure::sendBlock(unsigned char *frame, quint32 index, bool last)
{
    const int tableMs = index == 0 ? part.firstBlockMs : part.laterBlockMs;
    const int replyMs = times::ms(tableMs);
    const int attempts = index == 0 ? part.firstBlockAttempts : part.laterBlockAttempts;
    const auto length = static_cast<quint32>(part.layout.frameLength());
    unsigned char reply[frame::longFrameLength];
    int failed = 0;
    int sentAgain = 0;
    // A reply naming an earlier block answers a resend that was not needed after all. Only
    // a reply that echoes a block frame names one: the SIL_L chip's "send again" form
    // (FE EF 00 hi 01) carries no kind byte of its blocks and is never set aside.
    const auto stale = [&](const unsigned char *r) {
        const BlockLayout &l = part.layout;
        if (l.kindByte && r[2] != l.kind && r[2] != l.lastKind)
            return false;
        // The last-block mark is masked off first, or a resent last block's echo would read as a
        // far higher index. While block index 5 waits, an echo of 4 is stale and an echo of 5 is
        // not.
        const quint32 echoed = l.kindByte ? quint32(r[3] << 8 | r[4])
                                          : quint32((r[2] & ~frame::lastBlockBit & 0xFF) << 8 | r[3]);
        return echoed < index;
    };
    // Returns false so that callers can return its result directly. After a stop request
    // ctx.fail() turns whatever cause it is given into a stop.
    const auto giveUp = [&](Cause cause) {
        cause.step = ctx.stage.text();
        ctx.fail("update failed", cause);
        return false;
    };

    while (true) {
        if (ctx.stopped())
            return giveUp(Cause::of(Cause::Why::Stopped));
        Cause cause;
        bool ok = exchange::sendFrame(ctx.link, frame, length, reply, g.length, &cause);
        if (ok) {
            // Reading before the wait uses the time the device needs to answer; on a resend this
            // returns at once.
            readAhead();
            ok = exchange::awaitReply(ctx.frame, ctx.link, frame, reply, g.length, replyMs, &cause, stale) == 0;
        }
        const BlockReply r{reply, frame, part.layout.lead(), index, last, ok};
        // A failed exchange normally costs an attempt. A part may claim it for its judge instead,
        // as the main microcontroller does for a damaged reply to the last block.
        if (!ok && !(part.judgesFailedExchange && part.judgesFailedExchange(r))) {
            ++failed;
            if (failed >= attempts || cause.why == Cause::Why::LineClosed || cause.why == Cause::Why::Stopped) {
                cause.attempts = failed;
                // The table's value, not the scaled one, so messages name the documented time-out
                // even when tests shorten the wait.
                cause.timeoutMs = tableMs;
                return giveUp(cause);
            }
            Cause waiting = cause;
            waiting.step = ctx.stage.text();
            ctx.report.waiting(waiting, failed + 1, attempts);
            continue;
        }
        const Judgement j = part.judge(r);
        switch (j.verdict) {
        case Verdict::Taken:
            return true;
        case Verdict::StopSilently:
            // With `ok` false the judge ruled on a failed exchange, so that exchange's cause is
            // kept. Otherwise the device itself refused. No error text is reported here.
            ctx.lastCause = Cause::of(ok ? Cause::Why::Refused : cause.why, ctx.stage.text());
            return false;
        case Verdict::Refused:
            ctx.fail(j.text, Cause::of(ok ? Cause::Why::Refused : cause.why, ctx.stage.text()));
            return false;
        case Verdict::SendAgain:
            if (part.restartDebugLine)
                qDebug("restart");
            // Not reset by failed exchanges in between, so a device that keeps asking for the same
            // block cannot hold the loop forever.
            if (++sentAgain >= sendAgainLimit) {
                Cause again = Cause::of(Cause::Why::Refused, ctx.stage.text(),
                                        QStringLiteral("the device asked for the block again %1 times").arg(sentAgain));
                return giveUp(again);
            }
            failed = 0;  // a fresh count of attempts for the resend
            break;
        }
    }
}

}  // namespace morvex::serial
