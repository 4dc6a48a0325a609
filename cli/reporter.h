#pragma once
// What the command line shows: JSON lines, a redrawn bar on a terminal, or plain lines
// (progress at most once a second) into a pipe.

#include <QElapsedTimer>
#include <QString>
#include <cstdio>

namespace cli {

class Reporter
{
public:
    enum class Style { Json, Terminal, Plain };
    Reporter(Style style, FILE *out);

    static Style styleFor(bool json, FILE *out);

    void setTotal(qint64 total) { total_ = total; }
    void progress(int value);
    void error(const QString &text);
    void ok(const QString &text);
    void status(const QString &text, bool show);
    void version(const QString &text);
    void device(const QString &address);
    void port(const QString &name, const QString &description, const QStringList &byId);
    void done(const char *result);

private:
    void line(const QString &text);
    void jsonLine(const QString &object);
    void drawBar(int value, bool force);
    void endBar();

    Style style_;
    FILE *out_;
    qint64 total_ = 0;
    QElapsedTimer clock_;
    qint64 lastPlainMs_ = -1;
    qint64 dataStartMs_ = -1;
    int lastValue_ = -1;
    bool barShown_ = false;
};

QString jsonString(const QString &text);

}  // namespace cli
