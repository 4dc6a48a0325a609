// Received bytes as the device (or anything on the line) may send them: finding the reply,
// judging its checksum, matching it, reading a chip status and a version text, for every
// reply length and frame mode.

#include "frame.h"

#include <QByteArray>
#include <cstring>

using namespace morvex::frame;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int frameMode = (data[0] & 1) ? 1 : 2;
    const std::size_t lengths[] = {13, 18, 13, 18, 2, 1, 262, 1029};
    const std::size_t replyLength = lengths[data[1] & 7];
    const unsigned char key0 = data[2] & 0x80 ? 0xFE : (frameMode == 1 ? 0xA5 : 0x50);
    const unsigned char key1 = data[2] & 0x80 ? 0xEF : (frameMode == 1 ? 0x5B : 0x56);
    const QByteArray received(reinterpret_cast<const char *>(data + 3), int(size - 3));

    // A canary after the buffer: nothing may write past the reply length.
    unsigned char buffer[1029 + 8];
    std::memset(buffer + replyLength, 0xCC, 8);
    extractReply(received, key0, key1, buffer, replyLength);
    for (int i = 0; i < 8; ++i)
        if (buffer[replyLength + i] != 0xCC)
            __builtin_trap();

    checksumOk(buffer, replyLength, morvex::frameSizeOf(frameMode));
    if (replyLength >= 13) {
        const Geometry g = geometryFor(morvex::frameSizeOf(frameMode));
        replyMatches(buffer, g.header, buffer[g.headerLength], buffer[g.headerLength + 1], g.headerLength);
        unsigned char sent[5] = {0xFE, 0xEF, data[2], data[1], data[0]};
        const int status = chipReplyStatus(buffer, sent);
        if (status < -1 || status > 1)
            __builtin_trap();
        char text[16 + 8];
        std::memset(text, 0xCC, sizeof text);
        versionText(buffer, g.headerLength, text);
        if (std::memchr(text, 0, 16) == nullptr || static_cast<unsigned char>(text[16]) != 0xCC)
            __builtin_trap();
    }
    return 0;
}
