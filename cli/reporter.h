#pragma once
// What the command line shows: JSON lines, a redrawn bar on a terminal, or plain lines
// (progress at most once a second) into a pipe. Results and progress go to the output
// stream, errors to the error stream; in JSON everything goes to the output stream, each
// object stamped with the milliseconds since the program started ("t_ms").

#include <QElapsedTimer>
#include <QString>
#include <cstdio>

namespace cli {

// The program's clock: started first thing in main, read by every JSON event.
void startProgramClock();
qint64 programMs();

class Reporter
{
public:
    enum class Style { Json, Terminal, Plain };
    Reporter(Style style, FILE *out, FILE *err);

    static Style styleFor(bool json, FILE *out);

    // The image of an upgrade: the progress scale runs to its size + 2048 (the serial
    // preparation's steps); a network run's values are the device's own byte counts.
    void setImage(qint64 size, bool network);
    void progress(int value);
    void error(const QString &text);
    void ok(const QString &text);
    void status(const QString &text, bool show);
    void version(const QString &text);
    void device(const QString &address);
    void port(const QString &name, const QString &description, const QStringList &byId);
    void done(const char *result);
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

    Style style_;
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

}  // namespace cli
