#pragma once
// The faults a simulated device can be given: what goes wrong in its replies, and in the
// network load dialogue.

namespace devsim {

// Which kind of frame a fault applies to.
enum class Target {
    Any,
    Version,    // 0x01 0x13 or 0x01 0x03 requests
    Prepare,    // any preparation command (0x08 0x07/08, 0xF8 0x07/08/0B/09, 0x03 0x08)
    Prepare1,   // the second preparation step only (0x08 0x08, 0xF8 0x08)
    Block,      // any block frame (0xFE 0xEF ...), the last included
    LastBlock,  // the block frame with the last-block bit
};

enum class FaultKind {
    Silence,        // no reply at all
    WrongChecksum,  // the reply's checksum byte is off by one
    StrayBytes,     // a few stray bytes go before the reply
    Pieces,         // the reply is sent in pieces of `pieceSize` bytes, `delayMs` apart
    NoEcho,         // block replies: the echoed index bytes are wrong
    Status,         // the reply carries status `value` (see the note below for SIL_L blocks)
    RestartFlag,    // preparation replies carry the restart flag 0x80 (every one: count=-1)
    ShortReply,     // only the first `pieceSize` bytes of the reply, then silence
    HangUp,         // the device hangs up: the serial side closes its end of the line
    Stall,          // the reply is held `value` ms, then sent whole (a device stopped and
                    // continued, a network that holds its packets)
};

// A fault applies to the frames that match `target` (and, when blockIndex >= 0, only to
// the block with that index), for `count` replies (-1: every one), after `skip` matching
// frames have been answered normally.
//
// Where the faults land in a reply: command replies carry the status at byte h+2 and the
// restart flag at h+3, NoEcho changes the echoed second code byte. Data block replies
// (1029-byte frames) carry the status at byte 4, the other block replies at byte 5;
// NoEcho changes the echoed index low byte. SIL_L chip blocks (kind 0x05/0x85) have no
// status byte of their own: Status with value 1 gives the "send again" form
// FE EF 00 hi 01, any other value replaces the echoed kind byte (so 0x00 gives a refusal).
// A frame whose checksum is wrong by the device's own rule is recorded and not answered.
struct Fault {
    Target target = Target::Any;
    FaultKind kind = FaultKind::Silence;
    int count = -1;
    int skip = 0;
    int blockIndex = -1;
    int value = 0;       // Status: the status byte; Stall: milliseconds
    int pieceSize = 4;   // Pieces, ShortReply
    int delayMs = 20;    // Pieces
};

// Faults of the TCP load dialogue.
enum class LoadFault {
    None,
    Silence,          // accept the command, never answer
    CloseEarly,       // close the connection after the first progress report
    Capitals,         // end with "OK!"
    TrailingNewline,  // end with "ok!\n" (which is not an end text)
    TwoReports,       // two progress reports in one chunk
    Coalesce,         // the last two reports and the end text in one write:
                      // "load C000/10000\0load 10000/10000ok!"
};

}  // namespace devsim
