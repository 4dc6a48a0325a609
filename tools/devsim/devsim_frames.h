#pragma once
// The device's view of the wire: which frame a byte stream holds, how long it is, and the
// replies the device builds. Written apart from the engine's frame code on purpose.

#include <QByteArray>

namespace devsim::wire {

enum class Kind {
    Unknown,     // a command the device does not know: not answered
    Version,     // 0x01 0x13 or 0x01 0x03
    Prepare,     // preparation commands of the serial procedures
    Load,        // 0xF7: the network load command (carries no checksum)
    DataBlock,   // 1029 bytes: main, secondary and FPGA images
    EdidBlock,   // 262 bytes after 0x03 0x08
    ChipBlock,   // 262 bytes, kind 0x05/0x85 (SIL_L)
    LargeBlock,  // 2054 bytes, kind 0x00/0x80 (SIL_H)
};

// What a block frame will be, by the preparation the device saw last.
enum class BlockShape { Data, Edid, Chip };

constexpr int shortCommand = 13;
constexpr int longCommand = 18;

struct Parsed {
    Kind kind = Kind::Unknown;
    int headerLength = 0;  // 2 or 3 for commands, 0 for blocks
    unsigned char c1 = 0, c2 = 0;
    bool lastBlock = false;
    int blockIndex = -1;
    int payloadOffset = 0, payloadSize = 0;
};

// The number of bytes the frame at the start of `bytes` needs, 0 when more bytes must
// come before that is known, -1 when the first byte starts no frame.
int frameLengthAt(const QByteArray &bytes, BlockShape shape);

// Classifies a complete frame (commands by their code bytes, blocks by length and shape).
Parsed parse(const QByteArray &frame, BlockShape shape);

// Whether a complete frame is valid by the device's checksum rule; blocks take the
// frameMode of the command frames seen before them.
bool checksumValid(const QByteArray &frame, int frameMode);

// Sets the last byte of `frame` by the device's rule.
void seal(QByteArray &frame, int frameMode);

// The preparation shape a command leaves behind (for the frames that change it).
bool shapeAfter(const Parsed &command, BlockShape *shape);

QByteArray hex(const QByteArray &bytes);

}  // namespace devsim::wire
