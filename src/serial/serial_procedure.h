#pragma once
// The course that every serial upgrade follows: open the image, open the port, take the
// device through its preparation commands (closing and reopening the port whenever it
// asks to restart), then send the image block by block, one reply awaited per block,
// counting attempts and resends. What a part of the device does differently is written
// down as a SerialPart in its own file (serial_main.cpp, serial_sub.cpp, serial_fpga.cpp,
// serial_edid.cpp, serial_sil.cpp).

#include "frame.h"
#include "runcontext.h"
#include "timetable.h"
#include <cstddef>
#include <functional>
#include <cstring>
#include <vector>

namespace morvex::serial {

// One preparation command and how long and how often to ask it.
struct PrepareStep {
    unsigned char code2;          // second code byte; the first is the part's
    int replyMs;                  // time-table entry for each reply
    int attempts;
    const char *givenUpText;      // after the last failed attempt; nullptr: end without a message
    int pauseAfterMs = 0;         // time-table entry slept before the next step; 0: none
};

// The layout of a block frame: 0xFE 0xEF, then either the index with the last-block bit
// in its high byte (data blocks), or a kind byte and the index (chip, large and EDID
// frames); then the payload and the checksum. A reply echoes the bytes before the
// payload and carries its status in the byte after them.
struct BlockLayout {
    std::size_t payload;
    bool kindByte;
    unsigned char kind;        // with kindByte: every block but the last
    unsigned char lastKind;    // with kindByte: the last block
    quint32 maxBlocks;         // how many blocks the index can tell apart

    std::size_t lead() const { return kindByte ? 5 : 4; }
    std::size_t frameLength() const { return lead() + payload + 1; }
};

// 1024-byte data blocks: the index has 15 bits, bit 7 of its high byte marks the last block.
constexpr BlockLayout dataBlocks{frame::dataBlockPayload, false, 0, 0, 0x8000};

// A reply to a block frame, as a part's judge sees it.
struct BlockReply {
    const unsigned char *bytes;
    const unsigned char *sent;
    std::size_t echoLength;   // the frame's bytes before the payload
    quint32 index;
    bool last;
    bool checksumOk;          // false only where the part judges replies that failed the exchange

    bool early() const { return index <= 2; }
    bool echoes() const { return std::memcmp(bytes, sent, echoLength) == 0; }
    unsigned char status() const { return bytes[echoLength]; }
};

enum class Verdict {
    Taken,          // go on with the next block (or the end)
    SendAgain,      // the device wants the same block again (status 0x01)
    StopSilently,   // end the upgrade with no message
    Refused,        // end the upgrade with the judgement's text
};
struct Judgement {
    Verdict verdict;
    const char *text = nullptr;
};
inline Judgement taken() { return {Verdict::Taken}; }
inline Judgement sendAgain() { return {Verdict::SendAgain}; }
inline Judgement stopSilently() { return {Verdict::StopSilently}; }
inline Judgement refused(const char *text) { return {Verdict::Refused, text}; }

// The reading most parts share: the echo, then status 0x00 taken, 0x01 send again.
enum class Answer { Taken, Again, Other };  // Other: no echo, or any other status
Answer echoAndStatus(const BlockReply &r);

// Echo and status 0x00: taken; 0x01: send again; no echo or another status: `otherwise`.
Judgement byEchoAndStatus(const BlockReply &r, Judgement otherwise);

// Shared judges.
// Strict echo (FPGA, SIL_H, EDID): no echo or another status ends in "send timeout"
// before the last block and without a message at the last block.
Judgement judgeStrictEcho(const BlockReply &r);
// The last block of a microcontroller (main and secondary): taken unless the device
// wants it again or refuses it; blocks 0 to 2, and a reply that failed its checksum,
// count as taken whatever they say.
Judgement judgeMcuLastBlock(const BlockReply &r);

// What makes one part's upgrade its own. Defaults are those of most parts.
struct SerialPart {
    unsigned char prepareCode = 0;
    std::vector<PrepareStep> steps;
    int prepareParam = -1;                        // the byte after the code bytes; -1: none
    const char *prepareMismatch = "receive error";  // a preparation reply of the wrong shape

    BlockLayout layout = dataBlocks;
    int firstBlockMs = times::firstBlockMs;       // time-table entries, per reply
    int laterBlockMs = times::laterBlockMs;
    int firstBlockAttempts = 4;
    int laterBlockAttempts = 10;
    Judgement (*judge)(const BlockReply &) = judgeStrictEcho;
    // Whether a failed exchange (time-out or wrong checksum) is judged all the same
    // instead of being tried again; nullptr: never.
    bool (*judgesFailedExchange)(const BlockReply &) = nullptr;
    bool restartDebugLine = false;                // "restart" at each send-again
    // The image goes in one frame, read once; a larger one is refused after the
    // preparation with "read file failed" (the EDID store).
    bool wholeImageInOneFrame = false;

    const char *successText = "update successful!";  // nullptr: the full progress bar says it
};

// One upgrade over the serial link, run on the worker thread with what its RunContext gives.
class SerialProcedure
{
public:
    SerialProcedure(RunContext &context, SerialPart part);

    // Size check, port, preparation, blocks; true when the device took the last block
    // (the success point: the success text, if any, was shown).
    bool load();

    // For what the main microcontroller does after the load.
    bool reopenPort(int pauseMs);  // time-table entry
    // The same, counting the wait down a second of the table at a time.
    bool reopenPortCountingDown(int pauseMs);
    RunContext &context() { return ctx; }
    const frame::Geometry &geometry() const { return g; }

private:
    bool reopenAfter(int pauseMs, int ticks, const std::function<void(int)> &tick);
    bool openPort();
    bool prepare();
    // A block read from the image into its frame.
    struct Block {
        std::size_t count = 0;  // image bytes in it
        bool last = false;      // the image ends with it
        bool fits = true;       // false: the image ended early, or does not fit in one frame
    };
    bool sendImage();
    bool sendBlock(unsigned char *frame, quint32 index, bool last);
    // Reads the next bytes of the image into block `index`'s frame and seals it.
    Block readBlock(quint32 index);
    // Reads the block after the one on its way, once: while the device answers.
    void readAhead();
    void sealBlock(unsigned char *frame, quint32 index, bool last) const;
    unsigned char *frameOf(quint32 index) { return frames[index % 2].data(); }

    RunContext &ctx;
    const SerialPart part;
    const frame::Geometry g;
    quint32 blockCount = 1;
    // Two frames: the block on its way, and the next one, built while the device answers
    // (its bytes do not depend on the answer).
    std::vector<unsigned char> frames[2];
    qint64 bytesRead = 0;
    bool aheadPending = false;  // the block after the current one is still to be read
    quint32 aheadIndex = 0;
    Block ahead;
};

// Each part's procedure (serial_main.cpp, serial_sub.cpp, serial_fpga.cpp, serial_edid.cpp,
// serial_sil.cpp).
void upgradeMainMcu(RunContext &context);
void upgradeSubMcu(RunContext &context);
void upgradeFpga(RunContext &context);
void upgradeEdid(RunContext &context);
void upgradeSilL(RunContext &context);
void upgradeSilH(RunContext &context);

}  // namespace morvex::serial
