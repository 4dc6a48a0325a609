// Loading an image over the network: copy it to the share under the part's fixed name,
// send the load command to TCP port 8000 and follow the device's progress texts.

#include "netload.h"

#include "filenames.h"
#include "frame.h"
#include "sessionrecord.h"
#include "sharesession.h"
#include "tcplink.h"
#include "timetable.h"

#include <QStringList>
#include <cstring>

namespace morvex {

QString progressText(const QByteArray &chunk)
{
    const int zero = chunk.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? chunk : chunk.left(zero));
}

bool isEndText(const QString &text)
{
    return text.endsWith(QLatin1String("ok!"), Qt::CaseInsensitive);
}

int progressValue(const QString &text)
{
    const QString beforeSlash = text.split(QLatin1Char('/'), Qt::KeepEmptyParts).first();
    const QString word = beforeSlash.simplified().split(QLatin1Char(' ')).last();
    return word.toInt(nullptr, 16);
}

namespace net {

namespace {

constexpr int loadCode = 0xF7;

// The four load procedures differ only in the share file name and the target.
void loadPart(NetRun &run, const char *shareFileName, int targetCode, int targetIndex)
{
    RunContext &ctx = run.ctx;
    if (ctx.frame == FrameSize::Neither)
        return;  // no load command has another form
    if (!copyForLoad(run, shareFileName))
        return;
    unsigned char command[frame::longFrameLength];
    const int length = int(frame::geometryFor(ctx.frame).length);
    buildLoadCommand(command, ctx.frame, loadCode, targetCode, targetIndex,
                     static_cast<qint32>(ctx.image.size()), ctx.image.byteSum());
    ctx.enter(QStringLiteral("the load command"));
    Cause cause;
    if (!run.tcp.open(&cause)) {
        ctx.fail("connect failed!", cause);  // the status box keeps "loading..." until the run ends
        return;
    }
    // The command leaves while the progress reader waits for the first text.
    if (!run.tcp.send(QByteArray(reinterpret_cast<const char *>(command), length), 0, &cause)) {
        ctx.fail("connect failed!", cause);
        return;
    }
    followLoadProgress(ctx);
    run.tcp.close();
}

}  // namespace

bool copyToShare(NetRun &run, const QByteArray &shareFileName)
{
    RunContext &ctx = run.ctx;
    ctx.enter(QString::fromLatin1(stages::shareCopy));
    QString why;
    QString system;
    if (!run.share || run.share->address != run.tcp.name()) {
        why = QStringLiteral("no logon to the share at %1").arg(run.tcp.name());
    } else if (!run.share->writeFile(ctx.image.path(), shareFileName, [&ctx] { return ctx.stopped(); })) {
        why = QStringLiteral("the copy of %1 to the share at %2 failed").arg(QString::fromUtf8(shareFileName), run.tcp.name());
        system = run.share->lastProblem;
    }
    if (!why.isEmpty()) {
        ctx.fail("copy file error!", Cause::of(Cause::Why::ShareProblem, why, system));
        return false;
    }
    if (ctx.shareCopies)
        ctx.shareCopies->shareCopied(shareFileName, ctx.image.size(), ctx.image.sha256Hex());
    return true;
}

bool copyForLoad(NetRun &run, const QByteArray &shareFileName)
{
    run.ctx.report.status("loading...", true);
    if (copyToShare(run, shareFileName))
        return true;
    run.ctx.report.status("", false);
    return false;
}

void buildLoadCommand(unsigned char *command, FrameSize form, int c1, int c2, int targetIndex, qint32 size,
                      quint32 sum)
{
    const frame::Geometry g = frame::geometryFor(form);
    std::memset(command, 0, g.length);
    std::memcpy(command, g.header, g.headerLength);
    command[g.headerLength] = static_cast<unsigned char>(c1);
    command[g.headerLength + 1] = static_cast<unsigned char>(c2);
    // The parameters follow the two code bytes: the sum's low 16 bits, then the size.
    unsigned char *p = command + g.headerLength + 2;
    const auto usize = static_cast<quint32>(size);
    p[0] = static_cast<unsigned char>(sum >> 8);
    p[1] = static_cast<unsigned char>(sum);
    p[2] = static_cast<unsigned char>(usize >> 24);
    p[3] = static_cast<unsigned char>(usize >> 16);
    p[4] = static_cast<unsigned char>(usize >> 8);
    p[5] = static_cast<unsigned char>(usize);
    command[g.headerLength + 8] = static_cast<unsigned char>(targetIndex);
}

void followLoadProgress(RunContext &ctx)
{
    const auto size = static_cast<qint32>(ctx.image.size());
    const qint32 threshold = size / 100;
    ctx.enter(QStringLiteral("the device's load"));
    bool ended = false;
    // The start of a text whose zero byte has not come: TCP may cut one write anywhere,
    // so it waits a moment for the rest before it counts as a text of its own (a device
    // may also end a text with no zero byte at all, or with the connection).
    QByteArray pending;
    while (!ended) {
        // A text may already wait (the device wrote more than one chunk at once, or wrote
        // and closed): read it before waiting for more.
        const Link::Wait wait = ctx.link.waitForBytes(
            times::ms(pending.isEmpty() ? times::loadProgressMs : times::progressRestMs));
        QList<QByteArray> texts;
        if (wait == Link::Wait::Bytes) {
            pending += ctx.link.take(progressChunkBytes);
            // Every zero-terminated text in order; a run of 256 bytes with no zero byte is
            // one text, as a single read would have taken it.
            for (;;) {
                const int zero = pending.indexOf('\0');
                if (zero >= 0 && zero < progressChunkBytes) {
                    texts << pending.left(zero);
                    pending.remove(0, zero + 1);
                } else if (pending.size() >= progressChunkBytes) {
                    texts << pending.left(progressChunkBytes);
                    pending.remove(0, progressChunkBytes);
                } else {
                    break;
                }
            }
        } else if (!pending.isEmpty() && wait != Link::Wait::Stopped) {
            texts << pending;
            pending.clear();
        } else {
            Cause cause = Cause::of(wait == Link::Wait::Closed ? Cause::Why::LineClosed
                                    : wait == Link::Wait::Stopped ? Cause::Why::Stopped
                                                                  : Cause::Why::NoReply,
                                    QStringLiteral("the device's load progress"));
            if (wait == Link::Wait::TimedOut) {
                cause.attempts = 1;
                cause.timeoutMs = times::loadProgressMs;
            }
            ctx.fail("time out!", cause);
            ctx.report.status("", false);
            return;
        }
        for (const QByteArray &chunk : texts) {
            const QString text = progressText(chunk);
            if (isEndText(text) || size <= 0) {
                ended = true;
                break;
            }
            const int value = progressValue(text);
            ctx.report.deviceCount(value);
            if (value >= threshold)
                ctx.report.status("load ok", false);
        }
    }
    ctx.report.loadEnded();
    ctx.report.ok("Upgrade successful");
    ctx.succeed();
    ctx.report.status("", false);
}

void upgradeMainMcu(NetRun &run)
{
    loadPart(run, "firmware_mcu.bin", 0x04, 0);
}

void upgradeSilL(NetRun &run)
{
    loadPart(run, "firmware_9396.bin", 0x05, 0);
}

void upgradeFpga(NetRun &run)
{
    loadPart(run, "firmware_fpga.bin", 0x06, fileNameField(run.ctx.image.fileName(), 1));  // FPGA_<n>_...
}

void upgradeCoprocessor(NetRun &run)
{
    loadPart(run, "firmware_coprocessor.bin", 0x09, fileNameField(run.ctx.image.fileName(), 2));  // MCU_SUB_<n>_...
}

}  // namespace net
}  // namespace morvex
