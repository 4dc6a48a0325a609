#pragma once
// Time checks that a busy machine cannot make fail.
//
// "At least N ms between two things" is measured only from stamps that cannot come too
// late for the first thing: the program's own stamps of what it sent (its link stamps
// every frame at the write, and a session recording carries the stamp as t_ms), or a
// clock the test started itself before it did the first thing. Never from the moment a
// receiver (the simulated device, a reading thread) saw the bytes: a receiver scheduled
// late for the first frame sees a gap shorter than the one the sender left.
// Every such check goes through TIMING_VERIFY_AT_LEAST. Upper bounds are only there to
// catch a hang and stay generous.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtTest>

namespace timing {

// The stamps can be short of the true gap by the rounding of each to a whole
// millisecond, and a scaled time-out by its own rounding: 2 ms in all, nothing else.
constexpr qint64 roundingMs = 2;

// Empty when `laterMs - earlierMs` is at least `leastMs` (less the rounding above), else
// what fell short, for the failure message: "<what>: 58 ms after the one before, expected
// at least 100 ms".
QString shortfall(qint64 earlierMs, qint64 laterMs, double leastMs, const QString &what);

// One event of a session recording (the link's "open", "reopen", "close", "sent",
// "received"), with the link's stamp in milliseconds since the recording started.
struct LinkEvent {
    QString ev;
    QByteArray bytes;
    qint64 atMs = 0;
};

// The link events of a recording, in the order written; empty when there is none.
QList<LinkEvent> readRecording(const QString &path);
// The frames the program sent, with the stamps of their writes.
QList<LinkEvent> sentFrames(const QList<LinkEvent> &events);

}  // namespace timing

// Fails the test unless `later` came at least `leastMs` after `earlier` (both in ms on
// one clock, stamped as described above).
#define TIMING_VERIFY_AT_LEAST(earlier, later, leastMs, what)                                         \
    do {                                                                                              \
        const QString timingShortfall = timing::shortfall((earlier), (later), (leastMs), (what));     \
        QVERIFY2(timingShortfall.isEmpty(), qPrintable(timingShortfall));                             \
    } while (false)
