/*
 * Finds the frames in a byte stream, tells what each one is, and computes the checksum byte the
 * device's rule puts at its end. frameLengthAt() gives the number of bytes to collect; the
 * complete frame then goes to parse() and checksumValid(). Block frames do not tell their length
 * or kind by themselves, so both lookups take the shape that shapeAfter() derived from the last
 * preparation command. No call leaves state for the next: the caller keeps shape and frame mode.
 */
#include "devsim.h"
#include "devsim_frames.h"

namespace devsim {

// The rule follows from the full length, the missing checksum byte included. Bytes that add up to
// 0x1F0 give plain 0xF0 and negated 0x10.
unsigned char checksum(const QByteArray &frameWithoutChecksum, int frameMode)
{
    unsigned int total = 0;
    for (char c : frameWithoutChecksum)
        total += static_cast<unsigned char>(c);
    const unsigned char plain = static_cast<unsigned char>(total & 0xFF);
    // The outer mask is for a plain sum of 0, where 0x100 - 0 does not fit a byte and has to
    // become 0.
    const unsigned char negated = static_cast<unsigned char>((0x100 - plain) & 0xFF);
    const int length = frameWithoutChecksum.size() + 1;
    if (length == wire::shortCommand)
        return negated;
    if (length == wire::longCommand)
        return plain;
    if (length > wire::longCommand)
        return frameMode == 1 ? negated : plain;
    return 0;
}

namespace wire {

namespace {

unsigned char at(const QByteArray &b, int i)
{
    // Where char is signed, 0xA5 would read as a negative number and match no header constant.
    return static_cast<unsigned char>(b.at(i));
}

bool startsShort(const QByteArray &b) { return b.size() >= 2 && at(b, 0) == 0xA5 && at(b, 1) == 0x5B; }
bool startsLong(const QByteArray &b)
{
    return b.size() >= 3 && at(b, 0) == 0x50 && at(b, 1) == 0x56 && at(b, 2) == 0x54;
}
bool startsBlock(const QByteArray &b) { return b.size() >= 2 && at(b, 0) == 0xFE && at(b, 1) == 0xEF; }

// Whether `b` (shorter than a header) could still grow into one.
bool headerPrefix(const QByteArray &b)
{
    static const QByteArray heads[] = {QByteArray("\xA5\x5B"), QByteArray("PVT"), QByteArray("\xFE\xEF")};
    for (const QByteArray &h : heads)
        if (b.size() < h.size() && h.startsWith(b))
            return true;
    return false;
}

int blockLength(BlockShape shape, unsigned char kind)
{
    switch (shape) {
    case BlockShape::Data:
        return 1029;
    case BlockShape::Edid:
        return 262;
    // The mask drops the last-block bit, so kinds 0x05 and 0x85 both give 262.
    case BlockShape::Chip:
        return (kind & 0x7F) == 0x05 ? 262 : 2054;
    }
    return 1029;
}

}  // namespace

int frameLengthAt(const QByteArray &bytes, BlockShape shape)
{
    if (bytes.isEmpty())
        return 0;
    if (startsShort(bytes))
        return shortCommand;
    if (startsLong(bytes))
        return longCommand;
    if (startsBlock(bytes)) {
        // Only the chip shape needs the third byte, as its length depends on the kind.
        if (shape == BlockShape::Chip && bytes.size() < 3)
            return 0;
        return blockLength(shape, bytes.size() >= 3 ? at(bytes, 2) : 0);
    }
    return headerPrefix(bytes) ? 0 : -1;
}

Parsed parse(const QByteArray &frame, BlockShape shape)
{
    Parsed p;
    if (startsShort(frame) || startsLong(frame)) {
        p.headerLength = startsShort(frame) ? 2 : 3;
        if (frame.size() < p.headerLength + 2)
            return p;
        p.c1 = at(frame, p.headerLength);
        p.c2 = at(frame, p.headerLength + 1);
        if (p.c1 == 0x01 && (p.c2 == 0x13 || p.c2 == 0x03))
            p.kind = Kind::Version;
        else if ((p.c1 == 0x08 && (p.c2 == 0x07 || p.c2 == 0x08))
                 || (p.c1 == 0xF8 && (p.c2 == 0x07 || p.c2 == 0x08 || p.c2 == 0x0B || p.c2 == 0x09))
                 || (p.c1 == 0x03 && p.c2 == 0x08))
            p.kind = Kind::Prepare;
        else if (p.c1 == 0xF7)
            p.kind = Kind::Load;
        return p;
    }
    if (!startsBlock(frame) || frame.size() < 6)
        return p;
    // Byte 2 holds the last-block bit and the top seven index bits: 0x81 0x02 is the last block,
    // index 258.
    if (frame.size() == 1029) {
        p.kind = Kind::DataBlock;
        p.lastBlock = at(frame, 2) & 0x80;
        p.blockIndex = ((at(frame, 2) & 0x7F) << 8) | at(frame, 3);
        p.payloadOffset = 4;
        p.payloadSize = 1024;
        return p;
    }
    p.lastBlock = at(frame, 2) & 0x80;
    // Here byte 2 is the kind, so the index moves to bytes 3 and 4. Five leading bytes and the
    // checksum leave 256 or 2048 bytes of payload.
    p.blockIndex = (at(frame, 3) << 8) | at(frame, 4);
    p.payloadOffset = 5;
    p.payloadSize = frame.size() - 6;
    if (frame.size() == 2054)
        p.kind = Kind::LargeBlock;
    else if (frame.size() == 262)
        p.kind = shape == BlockShape::Edid ? Kind::EdidBlock : Kind::ChipBlock;
    return p;
}

bool checksumValid(const QByteArray &frame, int frameMode)
{
    if (frame.isEmpty())
        return false;
    const int length = frame.size();
    if (length != shortCommand && length < longCommand)
        return true;
    return checksum(frame.left(length - 1), frameMode) == at(frame, length - 1);
}

void seal(QByteArray &frame, int frameMode)
{
    if (frame.isEmpty())
        return;
    frame[frame.size() - 1] = static_cast<char>(checksum(frame.left(frame.size() - 1), frameMode));
}

// On false the shape is left as it was, so a version request between preparation and blocks
// changes nothing.
bool shapeAfter(const Parsed &command, BlockShape *shape)
{
    if (command.kind != Kind::Prepare)
        return false;
    if (command.c1 == 0x03)
        *shape = BlockShape::Edid;
    else if (command.c1 == 0xF8 && command.c2 == 0x09)
        *shape = BlockShape::Chip;
    else
        *shape = BlockShape::Data;
    return true;
}

QByteArray hex(const QByteArray &bytes)
{
    return bytes.toHex(' ').toUpper();
}

}  // namespace wire
}  // namespace devsim
