// The shared course of the serial upgrades; each part's differences are in its own file.

#include "serial_procedure.h"

#include "serialport.h"

#include <QDebug>
#include <QThread>
#include <algorithm>
#include <cstdio>

#include <sys/stat.h>

using namespace morvex;
using namespace morvex::serial;

namespace {
constexpr unsigned char restartFlag = 0x80;  // preparation reply byte h+3
constexpr int sendAgainLimit = 5;            // the fifth "send again" for one block ends the upgrade
}

namespace morvex::serial {

// Only a reply that echoes the block has its status read: 0x00 is taken, 0x01 asks for the block
// again, and a status such as 0x02 falls under Other, like a missing echo.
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

Judgement byEchoAndStatus(const BlockReply &r, Judgement otherwise)
{
    switch (echoAndStatus(r)) {
    case Answer::Taken: return taken();
    case Answer::Again: return sendAgain();
    case Answer::Other: break;
    }
    return otherwise;
}

// An unusable answer to the last block ends the upgrade without a message, while for an earlier
// block it is refused with an error text.
Judgement judgeStrictEcho(const BlockReply &r)
{
    return byEchoAndStatus(r, r.last ? stopSilently() : refused("send timeout"));
}

// For the last block, a failed checksum or an early() reply counts as taken whatever the status
// says. Only a reply with neither can ask for a resend or, without a usable echo and status, stop
// the upgrade silently.
Judgement judgeMcuLastBlock(const BlockReply &r)
{
    const Answer a = echoAndStatus(r);
    if (a == Answer::Taken || !r.checksumOk || r.early())
        return taken();
    return a == Answer::Again ? sendAgain() : stopSilently();
}

}  // namespace morvex::serial

SerialProcedure::SerialProcedure(SendThread &worker, SerialPart rules)
    : w(worker), part(std::move(rules)), g(frame::geometryFor(worker.frameMode))
{
}

// Runs the whole upgrade in order and stops at the first step that fails. Success is marked only
// after the last block was taken, so a silent stop leaves the run neither failed nor succeeded,
// which SendThread::outcome() gives as Unconfirmed. The image file stays open for
// SendThread::run() to close.
bool SerialProcedure::load()
{
    if (!openImage())
        return false;
    if (!part.wholeImageInOneFrame) {
        // The index on the wire cannot number more blocks than this; a larger image
        // would be numbered twice over and loaded wrongly.
        const qint64 payload = qint64(part.layout.payload);
        // Rounds up: with a payload of 1024, 2049 bytes need (2049 + 1023) / 1024 = 3 blocks. An
        // empty file counts as 1, since sendImage() sends one zero-filled block for it.
        const qint64 blocks = std::max<qint64>(1, (fileSize + payload - 1) / payload);
        if (blocks > qint64(part.layout.maxBlocks)) {
            qDebug().noquote() << "image of" << fileSize << "bytes needs" << blocks
                               << "blocks; the device numbers at most" << part.layout.maxBlocks;
            w.fail("image too large");
            return false;
        }
    }
    if (!openPort() || !prepare() || !sendImage())
        return false;
    w.succeed();
    if (part.successText)
        emit w.infoMessageSignal(part.successText, true);
    return true;
}

bool SerialProcedure::openImage()
{
    // A reference to the worker's member, so that the null set below reaches run() and the file is
    // not closed a second time.
    FILE *&file = w.firmwareFile;
    file = std::fopen(w.filePath.toLocal8Bit().constData(), "rb");
    struct stat st {};
    if (file && (::fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode))) {
        // A folder (or a device) opens here for reading, but holds no image.
        std::fclose(file);
        file = nullptr;
    }
    if (!file) {
        w.fail("open file error");
        return false;
    }
    std::fseek(file, 0, SEEK_END);
    fileSize = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    return true;
}

bool SerialProcedure::openPort()
{
    if (openSerialPort(serial, w.portName, w.baudRate))
        return true;
    w.fail("open serial error");
    return false;
}

bool SerialProcedure::reopenPort(int pauseMs)
{
    if (reopenSerialPort(serial, w.baudRate, times::ms(pauseMs)))
        return true;
    w.fail("open serial error");
    return false;
}

bool SerialProcedure::prepare()
{
    unsigned char command[frame::longFrameLength];
    unsigned char reply[frame::longFrameLength];
    const unsigned char param = static_cast<unsigned char>(part.prepareParam & 0xFF);
    // A negative prepareParam means no parameter byte at all; 0 is a real value and is sent.
    const std::size_t paramCount = part.prepareParam >= 0 ? 1 : 0;

    // The loop header does not advance s: a device that announces a restart is asked the same step
    // again, with a fresh count of attempts, and only an ordinary reply moves on.
    for (std::size_t s = 0; s < part.steps.size();) {
        const PrepareStep &step = part.steps[s];
        frame::buildCommand(command, w.frameMode, part.prepareCode, step.code2, &param, paramCount);
        bool answered = false;
        for (int i = 0; i < step.attempts && !answered; ++i)
            answered = w.exchangeFrame(&serial, command, reply, g.length, g.length,
                                       times::ms(step.replyMs)) == 0;
        if (!answered) {
            if (step.givenUpText)
                w.fail(step.givenUpText);
            return false;
        }
        if (!w.replyMatches(reply, g.header, part.prepareCode, step.code2, g.headerLength)) {
            w.fail(part.prepareMismatch);
            return false;
        }
        emit w.sendFileSize(step.progress);
        if (reply[g.headerLength + 3] == restartFlag) {
            // The device restarts: give it the line back and ask the same step again.
            if (!reopenPort(times::restartReopenMs))
                return false;
            continue;
        }
        if (step.pauseAfterMs > 0)
            QThread::msleep(static_cast<unsigned long>(times::ms(step.pauseAfterMs)));
        ++s;
    }
    return true;
}

bool SerialProcedure::sendImage()
{
    FILE *file = w.firmwareFile;
    const BlockLayout &layout = part.layout;
    std::vector<unsigned char> data(layout.payload);
    std::vector<unsigned char> frame(layout.frameLength());

    qint64 bytesRead = 0;
    for (quint32 index = 0;; ++index) {
        // Zeroing the buffer for each block pads a short last one with zeros instead of bytes of
        // the block before.
        std::fill(data.begin(), data.end(), 0);
        const std::size_t count = std::fread(data.data(), 1, layout.payload, file);
        bytesRead += qint64(count);
        // fileSize was taken when the file was opened. With 2500 bytes and a payload of 1024,
        // bytesRead goes 1024, 2048, 2500, so index 2 is the last block.
        const bool last = bytesRead >= fileSize;
        // More than one frame holds (EDID), or the file ended before the size it had
        // when opened (it shrank while loading): what is left cannot be sent as it is.
        if (!last && (part.wholeImageInOneFrame || count < layout.payload)) {
            w.fail("read file failed");
            return false;
        }
        buildBlock(frame.data(), data.data(), index, last);
        if (!sendBlock(frame.data(), index, last))
            return false;
        emit w.sendFileSize(int(bytesRead + preparationProgress));
        if (last)
            return true;
    }
}

void SerialProcedure::buildBlock(unsigned char *frame, const unsigned char *data, quint32 index,
                                 bool last) const
{
    const BlockLayout &layout = part.layout;
    const auto high = static_cast<unsigned char>(index >> 8);
    const auto low = static_cast<unsigned char>(index);
    std::fill(frame, frame + layout.frameLength(), 0);
    frame[0] = frame::blockMark0;
    frame[1] = frame::blockMark1;
    if (layout.kindByte) {
        frame[2] = last ? layout.lastKind : layout.kind;
        frame[3] = high;
        frame[4] = low;
    } else {
        // Without a kind byte, the last-block mark shares a byte with the high half of the index:
        // index 300 (0x012C) gives 0x01 and 0x2C, and on the last block lastBlockBit is added to
        // the 0x01.
        frame[2] = static_cast<unsigned char>(high + (last ? frame::lastBlockBit : 0));
        frame[3] = low;
    }
    std::copy(data, data + layout.payload, frame + layout.lead());
    w.appendChecksum(frame, static_cast<quint32>(layout.frameLength()));
}

bool SerialProcedure::sendBlock(unsigned char *frame, quint32 index, bool last)
{
    const int replyMs = times::ms(index == 0 ? part.firstBlockMs : part.laterBlockMs);
    const int attempts = index == 0 ? part.firstBlockAttempts : part.laterBlockAttempts;
    const auto length = static_cast<quint32>(part.layout.frameLength());
    unsigned char reply[frame::longFrameLength];
    int failed = 0;
    int sentAgain = 0;

    while (true) {
        const bool ok = w.exchangeFrame(&serial, frame, reply, length, g.length, replyMs) == 0;
        const BlockReply r{reply, frame, part.layout.lead(), index, last, ok};
        // A failed exchange is normally counted and the same frame sent again; with 3 attempts the
        // third failure ends the upgrade. A part may claim such a failure through
        // judgesFailedExchange, and judge() then decides on it as on a good reply.
        if (!ok && !(part.judgesFailedExchange && part.judgesFailedExchange(r))) {
            if (++failed >= attempts) {
                w.fail("update failed");
                return false;
            }
            continue;
        }
        const Judgement j = part.judge(r);
        switch (j.verdict) {
        case Verdict::Taken:
            return true;
        case Verdict::StopSilently:
            return false;
        case Verdict::Refused:
            w.fail(j.text);
            return false;
        case Verdict::SendAgain:
            if (part.restartDebugLine)
                qDebug("restart");
            if (++sentAgain >= sendAgainLimit) {
                w.fail("update failed");
                return false;
            }
            failed = 0;  // a fresh count of attempts for the resend
            // Leaves only the switch; the loop then sends the unchanged frame again.
            break;
        }
    }
}
