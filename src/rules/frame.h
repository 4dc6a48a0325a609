#pragma once
// The device's frame rules, in one place: command frame sizes and headers, the checksum
// rule by frame length and frame size, and how a reply is found in received bytes.
// Pure functions, so that tests and fuzz targets reach them without a port.

#include "parts.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

namespace morvex::frame {

constexpr unsigned char header13[] = {0xA5, 0x5B};        // 13-byte frames
constexpr unsigned char header18[] = {0x50, 0x56, 0x54};  // 18-byte frames: "PVT"
constexpr const char header13Text[] = "\xA5\x5B";
constexpr const char header18Text[] = "PVT";

constexpr std::size_t shortFrameLength = 13;
constexpr std::size_t longFrameLength = 18;

// Block frames: all begin 0xFE 0xEF and are longer than a command frame.
constexpr unsigned char blockMark0 = 0xFE;
constexpr unsigned char blockMark1 = 0xEF;
constexpr std::size_t dataBlockPayload = 1024;   // main, secondary and FPGA blocks
constexpr std::size_t dataBlockFrameLength = 1029;
constexpr std::size_t chipBlockPayload = 256;    // SIL_L blocks and the EDID frame
constexpr std::size_t chipBlockFrameLength = 262;
constexpr std::size_t largeBlockPayload = 2048;  // SIL_H blocks
constexpr std::size_t largeBlockFrameLength = 2054;
constexpr unsigned char lastBlockBit = 0x80;

// Frame geometry for a frame size: Short13 selects 13-byte frames, anything else 18-byte ones.
struct Geometry {
    const char *header;          // zero-terminated, as the frames are composed with "%s"
    std::size_t headerLength;    // h
    std::size_t length;          // L, also the length of every reply to a block frame
};
Geometry geometryFor(FrameSize frame);

// The sum of `n` bytes, as a 32-bit number that wraps: the checksums take its low byte,
// the network load command the whole of it.
quint32 byteSum(const unsigned char *bytes, std::size_t n);

// The checksum byte for a frame of this length (the last byte), by the rule:
// 13 bytes: negated sum; 18 bytes: plain sum; longer: negated with 13-byte frames, plain
// otherwise. Returns false for lengths that carry no checksum (1..17 other than 13).
bool checksumFor(const unsigned char *frame, std::size_t length, FrameSize size, unsigned char *out);
void appendChecksum(unsigned char *frame, std::size_t length, FrameSize size);
bool checksumOk(const unsigned char *frame, std::size_t length, FrameSize size);

// Copies the reply out of the received bytes: the R bytes from the first occurrence of
// the two bytes key0 key1; fewer when fewer follow (rest left 0x00); when the key is not
// found, the first R-1 received bytes and a final 0x00. `reply` must hold R bytes and is
// cleared first.
void extractReply(const QByteArray &received, unsigned char key0, unsigned char key1,
                  unsigned char *reply, std::size_t replyLength);
void extractReply(const unsigned char *received, std::size_t size, unsigned char key0, unsigned char key1,
                  unsigned char *reply, std::size_t replyLength);
// Where the two bytes key0 key1 first occur in the received bytes; -1 when they do not.
std::ptrdiff_t findKey(const unsigned char *received, std::size_t size, unsigned char key0, unsigned char key1);

bool replyMatches(const unsigned char *reply, const char *header, unsigned char c1,
                  unsigned char c2, std::size_t headerLength);
int chipReplyStatus(const unsigned char *reply, const unsigned char *sent);

// The version text read from a reply that echoed the request: "V%d.%02d.%02d"
// when the echoed second code byte is 0x30, 0x31, 0x32 or 0x13, "V%d.%02d" otherwise;
// the numbers are signed bytes h+2, h+4 (and h+6).
QString versionText(const unsigned char *reply, std::size_t headerLength);

// Builds a command frame: header, two code bytes, parameters, checksum.
void buildCommand(unsigned char *frame, FrameSize size, unsigned char c1, unsigned char c2,
                  const unsigned char *params = nullptr, std::size_t paramCount = 0);

}  // namespace morvex::frame
