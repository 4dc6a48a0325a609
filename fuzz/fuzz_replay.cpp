// The simulator's recording reader and player, given any text as a recording: a
// recording is either refused with an error naming its line, or read into events whose
// times and sizes are in range and never go back; a read recording is then played with
// the host sending every recorded byte cut where the fuzzer likes, and the player comes
// to an end or a divergence without crashing.
//
// Input: one byte, the cut size of the host's bytes, then the recording.

#include "replay.h"

namespace replay = devsim::replay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int piece = 1 + data[0];
    const QByteArray text(reinterpret_cast<const char *>(data + 1), int(size - 1));
    replay::Session session;
    QString error;
    if (!replay::parseSession(text, &session, &error)) {
        if (!error.startsWith(QLatin1String("line ")) && !error.startsWith(QLatin1String("the recording is over")))
            __builtin_trap();
        return 0;
    }
    qint64 last = 0;
    QByteArray host;
    for (const replay::Event &e : session.events) {
        if (e.tMs < last || e.tMs > replay::maxWholeNumber || e.size > replay::maxWholeNumber)
            __builtin_trap();
        last = e.tMs;
        if (e.type == replay::EventType::Sent)
            host += e.bytes;
    }

    replay::Player player(session);
    qint64 now = 0;
    player.hostOpened(now);
    const auto deviceTurns = [&] {
        // Every event is passed once at most: the device cannot act more often than that.
        for (int turns = 0; turns <= session.events.size(); ++turns) {
            qint64 due = 0;
            QByteArray bytes;
            if (player.nextAction(&due, &bytes) == replay::Player::Action::None)
                return;
            now = qMax(now, due);
            player.actionDone(now);
        }
        __builtin_trap();
    };
    deviceTurns();
    for (int at = 0; at < host.size() && !player.diverged(); at += piece) {
        player.hostBytes(host.mid(at, piece), ++now);
        deviceTurns();
    }
    player.hostClosed(++now);
    if (player.diverged() && !player.divergence().startsWith(QLatin1String("replay diverged at event ")))
        __builtin_trap();
    return 0;
}
