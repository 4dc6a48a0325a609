// The serial exchange's search for a block reply, over a line that hands the device's
// bytes over in pieces the fuzzer chooses: late replies to earlier blocks (each sealed, as
// a device sends them), then the reply to the block just sent. Wherever the reads break
// and however the replies run together, the exchange finds the reply to this block and
// never returns one that names an earlier block.
//
// Input: frame mode, the block index (two bytes), how many late replies and the index
// each names, the reply's status byte, a byte n and 2n bytes of cut offsets.

#include "exchange.h"
#include "frame.h"
#include "piecelink.h"

#include <cstring>

namespace {

// A block reply as the device builds it: FE EF, the echoed index bytes (last-block bit
// kept), the status, zeros, and the checksum by the frame's rule.
QByteArray blockReply(int frameMode, unsigned char high, unsigned char low, unsigned char status)
{
    const morvex::frame::Geometry g = morvex::frame::geometryFor(morvex::frameSizeOf(frameMode));
    unsigned char r[morvex::frame::longFrameLength] = {};
    r[0] = 0xFE;
    r[1] = 0xEF;
    r[2] = high;
    r[3] = low;
    r[4] = status;
    morvex::frame::appendChecksum(r, g.length, morvex::frameSizeOf(frameMode));
    return QByteArray(reinterpret_cast<const char *>(r), int(g.length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6)
        return 0;
    const int frameMode = (data[0] & 1) ? 1 : 2;
    const bool last = data[0] & 2;
    const quint32 index = 1 + ((data[1] << 8 | data[2]) % 0x7FFF);
    const int lateCount = data[3] % 4;
    size_t at = 4;
    if (size < at + size_t(lateCount) * 2 + 2)
        return 0;

    // The block just sent: a data block of 1024 bytes.
    unsigned char frame[1029] = {};
    frame[0] = 0xFE;
    frame[1] = 0xEF;
    frame[2] = static_cast<unsigned char>((index >> 8) | (last ? 0x80 : 0));
    frame[3] = static_cast<unsigned char>(index);
    morvex::frame::appendChecksum(frame, sizeof frame, morvex::frameSizeOf(frameMode));

    QByteArray stream;
    for (int i = 0; i < lateCount; ++i, at += 2) {
        const quint32 earlier = (data[at] << 8 | data[at + 1]) % index;
        stream += blockReply(frameMode, static_cast<unsigned char>(earlier >> 8), static_cast<unsigned char>(earlier),
                             0x00);
    }
    const unsigned char status = data[at++];
    const QByteArray own = blockReply(frameMode, frame[2], frame[3], status);
    stream += own;
    const size_t wanted = size_t(data[at++] % 17) * 2;
    const size_t cutBytes = std::min<size_t>(wanted, size - at);

    // Like a block sender's: a reply that names an earlier block is a late one.
    const auto stale = [&](const unsigned char *r) {
        const quint32 echoed = quint32((r[2] & 0x7F) << 8 | r[3]);
        return echoed < index;
    };
    fuzzlink::PieceLink link(fuzzlink::cut(stream, data + at, cutBytes));
    const quint32 replyLength = morvex::frame::geometryFor(morvex::frameSizeOf(frameMode)).length;
    unsigned char reply[morvex::frame::longFrameLength + 8];
    std::memset(reply, 0xCC, sizeof reply);
    morvex::Cause cause;
    const qint32 result = morvex::exchange::exchangeFrame(morvex::frameSizeOf(frameMode), link, frame, reply, sizeof frame, replyLength,
                                                          1000, &cause, stale);
    if (result != 0 || std::memcmp(reply, own.constData(), replyLength) != 0)
        __builtin_trap();
    if (link.written() != QByteArray(reinterpret_cast<const char *>(frame), sizeof frame))
        __builtin_trap();
    return 0;
}
