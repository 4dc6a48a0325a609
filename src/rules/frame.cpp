/*
 * Builds command frames, computes and checks their last byte, and picks replies out of received
 * bytes. A command is laid out from the geometry of its frame size and then closed with the
 * checksum; in the other direction, extractReply() yields a zero-filled reply of fixed length,
 * which the matching and version functions read by position. The functions keep no state and work
 * on the caller's buffers. Most take bare pointers, so the caller must provide enough bytes for
 * the positions they touch.
 */
#include "frame.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace morvex::frame {

Geometry geometryFor(FrameSize frame)
{
    if (frame == FrameSize::Short13)
        return {header13Text, 2, shortFrameLength};
    return {header18Text, 3, longFrameLength};
}

quint32 byteSum(const unsigned char *bytes, std::size_t n)
{
    // Eight bytes at a time: the even and the odd bytes of each word add into four 16-bit
    // lanes, which are emptied every 128 words, before one of them could carry into the
    // next (128 x 2 x 255 < 65536). A block frame is summed between the device's reply
    // and the next frame, a network image before its load command.
    constexpr std::uint64_t evenBytes = 0x00FF00FF00FF00FFull;
    constexpr std::size_t wordsPerRun = 128;
    quint32 sum = 0;
    std::size_t i = 0;
    while (n - i >= 8) {
        // Each word adds at most 510 to a lane, so a full run reaches 65280 at the most and still
        // fits 16 bits.
        const std::size_t words = std::min((n - i) / 8, wordsPerRun);
        std::uint64_t lanes = 0;
        for (std::size_t w = 0; w < words; ++w, i += 8) {
            std::uint64_t word;
            // Copied rather than read through a cast pointer, since the bytes may start at an
            // address not aligned for 64 bits. The machine's byte order does not matter to a sum.
            std::memcpy(&word, bytes + i, sizeof word);
            lanes += (word & evenBytes) + ((word >> 8) & evenBytes);
        }
        sum += quint32(lanes & 0xFFFF) + quint32((lanes >> 16) & 0xFFFF) + quint32((lanes >> 32) & 0xFFFF)
            + quint32(lanes >> 48);
    }
    // The last zero to seven bytes, which do not fill a word.
    for (; i < n; ++i)
        sum += bytes[i];
    return sum;
}

// The sum of every byte but the last, modulo 256.
static unsigned char sumBefore(const unsigned char *frame, std::size_t length)
{
    // A length of 0 sums nothing; without the test, length - 1 would wrap to a huge count.
    return static_cast<unsigned char>(byteSum(frame, length > 0 ? length - 1 : 0));
}

bool checksumFor(const unsigned char *frame, std::size_t length, FrameSize size, unsigned char *out)
{
    const unsigned char s = sumBefore(frame, length);
    // Negated, the byte brings the whole frame to 0 modulo 256: a sum of 0x1F0 gives s = 0xF0 and
    // a checksum of 0x10. For s = 0 the cast turns 0x100 into 0.
    const unsigned char negated = static_cast<unsigned char>(0x100 - s);
    if (length == shortFrameLength)
        *out = negated;
    else if (length == longFrameLength)
        *out = s;
    else if (length > longFrameLength)
        *out = size == FrameSize::Short13 ? negated : s;
    else
        return false;
    return true;
}

// Overwrites the last byte, so `length` must already count it. A frame whose length has no
// checksum rule stays as it is.
void appendChecksum(unsigned char *frame, std::size_t length, FrameSize size)
{
    unsigned char c;
    if (length >= 1 && checksumFor(frame, length, size, &c))
        frame[length - 1] = c;
}

// True also for a length that has no checksum rule, so true means that no mismatch was found, not
// that a checksum was present.
bool checksumOk(const unsigned char *frame, std::size_t length, FrameSize size)
{
    unsigned char c;
    if (length < 1 || !checksumFor(frame, length, size, &c))
        return true;
    return frame[length - 1] == c;
}

void extractReply(const QByteArray &received, unsigned char key0, unsigned char key1,
                  unsigned char *reply, std::size_t replyLength)
{
    extractReply(reinterpret_cast<const unsigned char *>(received.constData()), std::size_t(received.size()), key0,
                 key1, reply, replyLength);
}

std::ptrdiff_t findKey(const unsigned char *bytes, std::size_t n, unsigned char key0, unsigned char key1)
{
    // Written as p + 1 < n because n - 1 would wrap for an empty input.
    for (std::size_t p = 0; p + 1 < n; ++p) {
        if (bytes[p] == key0 && bytes[p + 1] == key1)
            return std::ptrdiff_t(p);
    }
    return -1;
}

void extractReply(const unsigned char *bytes, std::size_t n, unsigned char key0, unsigned char key1,
                  unsigned char *reply, std::size_t replyLength)
{
    std::memset(reply, 0, replyLength);
    if (replyLength == 0)
        return;
    const std::ptrdiff_t p = findKey(bytes, n, key0, key1);
    if (p >= 0) {
        // With 10 bytes received, the key at 4 and a reply of 13, six bytes are copied and seven
        // stay zero from the memset.
        std::memcpy(reply, bytes + p, std::min(replyLength, n - std::size_t(p)));
        return;
    }
    std::memcpy(reply, bytes, std::min(replyLength - 1, n));
}

bool replyMatches(const unsigned char *reply, const char *header, unsigned char c1,
                  unsigned char c2, std::size_t headerLength)
{
    if (std::strncmp(reinterpret_cast<const char *>(reply), header, headerLength) != 0)
        return false;
    // The mask drops the top bit, so the fourth byte after the header may be 0x00 or 0x80. The
    // reply must hold headerLength + 4 bytes.
    return reply[headerLength] == c1 && reply[headerLength + 1] == c2
        && reply[headerLength + 2] == 0x00 && (reply[headerLength + 3] & 0x7F) == 0x00;
}

// Gives 0 when the reply is of kind 0x05 or 0x85 and echoes sent bytes 3 and 4, 1 when it is of
// kind 0x00 with byte 3 echoed and 0x01 after it, and -1 for anything else.
int chipReplyStatus(const unsigned char *reply, const unsigned char *sent)
{
    if (std::strncmp(reinterpret_cast<const char *>(reply), reinterpret_cast<const char *>(sent), 2) != 0)
        return -1;
    const unsigned char kind = reply[2];
    if ((kind & 0x7F) == 0x05)
        return reply[3] == sent[3] && reply[4] == sent[4] ? 0 : -1;
    if (kind != 0x00)
        return -1;
    return reply[3] == sent[3] && reply[4] == 0x01 ? 1 : -1;
}

QString versionText(const unsigned char *reply, std::size_t h)
{
    const unsigned char v = reply[h + 1];
    // Through signed char a byte of 0xFF reads as -1, not 255.
    const auto num = [&](std::size_t i) { return static_cast<int>(static_cast<signed char>(reply[i])); };
    // "%02d": at least two digits, a sign counting as one of them.
    const auto two = [&](std::size_t i) { return QString::asprintf("%02d", num(i)); };
    // With h = 2 the numbers sit at bytes 4, 6 and 8: 1, 4 and 7 there give "V1.04.07".
    if (v == 0x30 || v == 0x31 || v == 0x32 || v == 0x13)
        return QStringLiteral("V%1.%2.%3").arg(num(h + 2)).arg(two(h + 4), two(h + 6));
    return QStringLiteral("V%1.%2").arg(num(h + 2)).arg(two(h + 4));
}

void buildCommand(unsigned char *frame, FrameSize size, unsigned char c1, unsigned char c2,
                  const unsigned char *params, std::size_t paramCount)
{
    const Geometry g = geometryFor(size);
    std::memset(frame, 0, g.length);
    std::memcpy(frame, g.header, g.headerLength);
    frame[g.headerLength] = c1;
    frame[g.headerLength + 1] = c2;
    // Leaves out the two code bytes and the checksum: 13 - 2 - 3 = 8 parameter bytes, or 18 - 3 -
    // 3 = 12. Parameters beyond that are dropped without notice, and unused places stay zero.
    const std::size_t room = g.length - g.headerLength - 3;
    if (params)
        std::memcpy(frame + g.headerLength + 2, params, std::min(paramCount, room));
    // Must come last, as the sum covers every byte written above.
    appendChecksum(frame, g.length, size);
}

}  // namespace morvex::frame
