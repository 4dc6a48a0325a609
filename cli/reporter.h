#pragma once
// What the command line shows: JSON lines, a redrawn bar on a terminal, or plain lines
// (progress at most once a second) into a pipe. Results and progress go to the output
// stream, errors to the error stream; in JSON everything goes to the output stream, each
// object stamped with the milliseconds since the program started ("t_ms").

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <cstdio>

namespace cli {

// The program's clock: started first thing in main, read by every JSON event.
void startProgramClock();
qint64 programMs();

class Board;

class Reporter
{
public:
    enum class Style { Json, Terminal, Plain };
    Reporter(Style style, FILE *out, FILE *err);

    // The device this reporter speaks for: JSON events carry it as "device"; with
    // `prefixed`, plain lines start with "[label] ". On a terminal with a board, the
    // device's bar is the board's line `boardLine`.
    void setDevice(const QString &device, bool prefixed, Board *board = nullptr, int boardLine = -1);
    // The image being loaded: JSON events carry it as "file"; `place` is "2/3" in a list
    // of several, empty otherwise.
    void setFile(const QString &file, const QString &place = QString());

    static Style styleFor(bool json, FILE *out);

    // The image of an upgrade: the progress scale runs to its size + 2048 (the serial
    // preparation's steps); a network run's values are the device's own byte counts.
    void setImage(qint64 size, bool network);
    void progress(int value);
    void error(const QString &text);
    // Why the next error happened (the engine says it just before the error itself).
    void cause(const QString &text);
    // The device has not answered and a step is tried again.
    void waiting(const QString &text);
    // The main microcontroller's restart: seconds left of the wait.
    void restartCountdown(int secondsLeft);
    // The run was stopped by a signal while at `stage`.
    void interrupted(const QString &stage);
    // A final state on the device's board line (terminal) and nothing else.
    void state(const QString &text);
    void ok(const QString &text);
    void status(const QString &text, bool show);
    void version(const QString &text);
    void device(const QString &address);
    void port(const QString &name, const QString &description, const QStringList &byId);
    void done(const char *result);
    // A JSON object written as it is, stamped with the time (fleet summaries).
    void rawJson(const QString &object) { jsonLine(object); }
    void usage(const QString &text);
    // A diagnostic line (a logging category's message); in JSON an object, else a line on
    // the error stream. Safe from any thread in JSON mode.
    void log(const char *category, const QString &text);
    bool json() const { return style_ == Style::Json; }

private:
    void line(const QString &text);
    void jsonLine(const QString &object);
    void errorLine(const QString &text);
    qint64 imageBytes(int value) const;
    void drawBar(int value, bool force);
    void endBar();
    QString label() const;
    QString withPrefix(const QString &text) const;

    Style style_;
    QString device_;
    bool prefixed_ = false;
    Board *board_ = nullptr;
    int boardLine_ = -1;
    QString file_;
    QString place_;
    QString pendingCause_;
    QString state_;
    qint64 lastWaitingMs_ = -1;
    FILE *out_;
    FILE *err_;
    qint64 total_ = 0;
    qint64 size_ = 0;
    bool network_ = false;
    QElapsedTimer clock_;
    qint64 lastPlainMs_ = -1;
    qint64 dataStartMs_ = -1;
    int lastValue_ = -1;
    bool barShown_ = false;
};

QString jsonString(const QString &text);

// One line per device on a terminal, redrawn in place; other lines are printed above it.
class Board
{
public:
    Board(FILE *out, int lines);
    void set(int line, const QString &text, bool force);
    // A line of its own above the board, on `stream` (the output or the error stream).
    void print(FILE *stream, const QString &text);
    // Draws the board one last time and leaves the cursor below it.
    void finish();

private:
    void redraw();
    FILE *out_;
    QStringList lines_;
    int drawn_ = 0;
    QElapsedTimer clock_;
    qint64 lastDrawMs_ = -1;
};

}  // namespace cli
