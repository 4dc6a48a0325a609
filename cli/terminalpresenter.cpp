// A terminal: one line for each device, redrawn in place at most ten times a second, never
// wider than the terminal (read again at every redraw, so a resized window is followed);
// every other line is printed above the board. One device gets a bar; several a line each
// with the image and its place in the list.

#include "presenter.h"
#include "textlines.h"

#include "devicequeue.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QVector>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cli {

namespace {

int terminalColumns(FILE *stream)
{
    winsize size{};
    if (::ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    const int columns = qEnvironmentVariableIntValue("COLUMNS");
    return columns > 0 ? columns : 80;
}

// A line cut to fit `columns` (the last column stays free: a full line would wrap).
QString fitted(const QString &text, int columns)
{
    const int room = std::max(columns - 1, 8);
    return text.size() <= room ? text : text.left(room - 1) + QChar(0x2026);
}

// A text cut in its middle to `room` characters: a state's beginning says what it is and
// its end the figures that change ("attempt 3 of 10", "7 s").
QString squeezed(const QString &text, int room)
{
    if (text.size() <= room)
        return text;
    if (room < 12)
        return text.left(std::max(room - 1, 0)) + QChar(0x2026);
    const int head = (room - 1) / 2;
    return text.left(head) + QChar(0x2026) + text.right(room - 1 - head);
}

// Text folded into lines that fit `columns` (the last column free), broken at spaces
// where there is one, the following lines indented by two.
QStringList folded(const QString &text, int columns)
{
    const int room = std::max(columns - 1, 16);
    QStringList lines;
    QString rest = text;
    while (rest.size() > room) {
        int cut = rest.lastIndexOf(QLatin1Char(' '), room);
        if (cut <= 2)
            cut = room;
        lines << rest.left(cut);
        rest = QStringLiteral("  ") + rest.mid(cut).trimmed();
    }
    lines << rest;
    return lines;
}

class Board
{
public:
    Board(FILE *out, int lines) : out(out), lines(lines) { clock.start(); }

    void grow(int count)
    {
        while (lines.size() < count)
            lines << QString();
    }

    void set(int line, const QString &text, bool force)
    {
        if (line < 0 || line >= lines.size())
            return;
        lines[line] = text;
        // Several devices report many times a second each; a terminal needs ten redraws.
        const qint64 now = clock.elapsed();
        if (!force && lastDrawMs >= 0 && now - lastDrawMs < 100)
            return;
        redraw();
    }

    // A line of its own above the board, on `stream` (the output or the error stream),
    // folded at spaces to the terminal's width: a cause with its advice is longer than a
    // narrow terminal, and is read whole.
    void print(FILE *stream, const QString &text)
    {
        if (drawn > 0) {
            std::fprintf(out, "\033[%dA\r\033[J", drawn);
            std::fflush(out);
            drawn = 0;
        }
        for (const QString &line : folded(text, terminalColumns(out)))
            std::fprintf(stream, "%s\n", line.toUtf8().constData());
        std::fflush(stream);
        redraw();
    }

    void redraw()
    {
        lastDrawMs = clock.elapsed();
        const int columns = terminalColumns(out);
        QByteArray bytes;
        if (drawn > 0)
            bytes += "\033[" + QByteArray::number(drawn) + "A";
        for (const QString &l : qAsConst(lines))
            bytes += "\r" + fitted(l, columns).toUtf8() + "\033[K\n";
        drawn = lines.size();
        std::fputs(bytes.constData(), out);
        std::fflush(out);
    }

private:
    FILE *out;
    QVector<QString> lines;
    int drawn = 0;
    QElapsedTimer clock;
    qint64 lastDrawMs = -1;
};

class TerminalPresenter : public Presenter
{
public:
    TerminalPresenter(FILE *out, FILE *err, int devices)
        : out(out), err(err), board(out, std::max(devices, 1)), states(std::max(devices, 1))
    {
        clock.start();
        for (Device &d : states)
            d.state = QStringLiteral("queued");
    }

    void event(const morvex::RunEvent &e) override
    {
        using K = morvex::RunEvent::Kind;
        if (e.device < 0)
            return;
        // Devices found by the search join the board as they come.
        while (states.size() <= e.device) {
            states << Device{};
            states.last().state = QStringLiteral("queued");
        }
        board.grow(states.size());
        Device &d = states[e.device];
        d.name = e.deviceName;
        switch (e.kind) {
        case K::ImageStarted:
            d.finished = false;
            d.file = e.file;
            d.place = imagePlace(e);
            d.size = e.size;
            d.value = 0;
            d.total = e.size + 2048;
            d.bytes = 0;
            d.dataStartMs = -1;
            d.lastDataMs = -1;
            d.state = QStringLiteral("preparing");
            d.waiting = false;
            if (e.part == QLatin1String("IP_MODULE") && e.link == morvex::LinkKind::Network)
                print(out, e, QStringLiteral("the network module's load takes about 3.5 minutes whatever the "
                                             "image's size"));
            break;
        case K::Stage: d.state = e.text; d.waiting = false; break;
        case K::Progress:
            if (d.dataStartMs < 0 && e.bytes > 0)
                d.dataStartMs = clock.elapsed();
            if (e.bytes != d.bytes)
                d.lastDataMs = clock.elapsed();
            d.value = morvex::barPosition(e).value;
            d.total = morvex::barPosition(e).total;
            d.bytes = e.bytes;
            if (d.waiting) {
                d.waiting = false;
                d.state.clear();
            }
            if (!d.waiting && (d.state == QLatin1String("preparing") || d.state.startsWith(QLatin1String("prep"))))
                d.state = e.bytes > 0 ? QString() : d.state;
            draw(e.device, d.value >= d.total);
            return;
        case K::Waiting:
            d.waiting = true;
            d.state = QStringLiteral("waiting: ") + morvex::waitingText(e);
            break;
        case K::Countdown:
            d.waiting = true;
            d.state = QStringLiteral("waiting for the device's restart: %1 s").arg(e.secondsLeft);
            break;
        case K::Status:
            if (e.show && !e.text.isEmpty())
                print(out, e, e.text);
            break;
        case K::Ok: print(out, e, e.text); break;
        case K::Version:
            d.version = QStringLiteral("MCU: ") + e.text;
            print(out, e, d.version);
            d.waiting = false;
            break;
        case K::Error:
            print(err, e, QStringLiteral("error: %1").arg(e.text));
            if (e.cause.isSet()) {
                print(err, e, causeLine(e.cause, e.link, e.deviceName));
            }
            d.errorSaid = true;
            break;
        case K::Interrupted:
            d.waiting = false;
            print(err, e, interruptionText(e));
            break;
        case K::ImageDone: imageDone(e, d); break;
        case K::Warning: print(err, e, QStringLiteral("warning: %1").arg(e.text)); break;
        case K::DeviceDone:  // in the table at the end
        case K::RunDone: break;  // summary()
        }
        draw(e.device, true);
    }

    void foundDevice(const QString &address) override { board.print(out, address); }

    void port(const QString &name, const QString &description, const QStringList &byId) override
    {
        const QString text = portLine(name, description, byId);
        std::fprintf(out, "%s\n", text.toUtf8().constData());
    }

    void problem(const QString &text, const morvex::Cause &cause) override
    {
        board.print(err, QStringLiteral("error: %1").arg(text));
        if (cause.isSet())
            board.print(err, QStringLiteral("cause: %1").arg(cause.text()));
    }

    void warning(const QString &text) override { board.print(err, QStringLiteral("warning: %1").arg(text)); }

    void done(const char *result, const QString &) override
    {
        std::fprintf(out, "result: %s\n", result);
        std::fflush(out);
    }

    void summary(const morvex::RunEvent &runDone) override
    {
        board.redraw();
        QStringList at;
        for (const Device &d : qAsConst(states))
            at << d.stoppedAt;
        std::fprintf(out, "\n");
        for (const QString &l : resultsTable(runDone, at, terminalColumns(out)))
            std::fprintf(out, "%s\n", l.toUtf8().constData());
        for (const QString &l : failureLines(runDone))
            std::fprintf(out, "%s\n", l.toUtf8().constData());
        std::fflush(out);
    }

    void usage(const QString &text, const char *) override
    {
        std::fprintf(err, "morvex-cli: %s\n", text.toUtf8().constData());
    }

    void log(const char *category, const QString &text) override
    {
        // Not through the board: the workers' threads log too, and the board is the main
        // thread's.
        QMutexLocker lock(&logMutex);
        if (category)
            std::fprintf(err, "%s: %s\n", category, text.toLocal8Bit().constData());
        else
            std::fprintf(err, "%s\n", text.toLocal8Bit().constData());
    }

private:
    struct Device {
        QString name;
        QString file;
        QString place;
        qint64 size = 0;
        qint64 value = 0;
        qint64 total = 0;
        qint64 bytes = 0;
        qint64 dataStartMs = -1;
        qint64 lastDataMs = -1;
        QString state;
        bool waiting = false;
        bool errorSaid = false;
        QString version;
        QString stoppedAt;
        bool finished = false;
    };

    void imageDone(const morvex::RunEvent &e, Device &d)
    {
        const QString result = QLatin1String(morvex::resultName(e.result));
        if (e.cause.isSet() && !d.errorSaid && e.result != morvex::ImageResult::Interrupted
            && e.result != morvex::ImageResult::Skipped)
            print(err, e, QStringLiteral("cause: %1").arg(e.cause.text()));
        d.errorSaid = false;
        d.waiting = false;
        // A device that stopped keeps its line on the image where it stopped, with its numbers.
        if (e.result == morvex::ImageResult::Skipped && d.finished)
            return;
        if (e.result != morvex::ImageResult::Success && e.result != morvex::ImageResult::Skipped
            && e.result != morvex::ImageResult::WouldLoad) {
            d.stoppedAt = QFileInfo(e.file).fileName();
            d.finished = true;
        }
        d.state = result;
        d.finished = d.finished || e.image + 1 >= e.imageCount;
        if (e.result == morvex::ImageResult::Skipped) {
            d.file = e.file;
            d.place = imagePlace(e);
            if (e.reason == morvex::SkipReason::Current)
                d.state = QStringLiteral("skipped (current)");
        }
        if (!fleet)
            print(out, e, QStringLiteral("result: %1").arg(result));
    }

    // The device's line: one device a bar, several a line each.
    void draw(int device, bool force)
    {
        const Device &d = states.at(device);
        const int percent = d.total > 0 ? int(qBound<qint64>(0, d.value * 100 / d.total, 100)) : 0;
        QString speed = QStringLiteral("--");
        QString left = QStringLiteral("--");
        if (d.waiting) {
            speed = QStringLiteral("waiting");
            left = QStringLiteral("waiting");
        } else if (d.dataStartMs >= 0 && d.lastDataMs > d.dataStartMs && d.bytes > 0) {
            // The rate up to the last block the device took: a stall never makes it decay.
            const double rate = d.bytes / ((d.lastDataMs - d.dataStartMs) / 1000.0);
            speed = QStringLiteral("%1 KiB/s").arg(rate / 1024.0, 0, 'f', 1);
            left = QStringLiteral("%1 s").arg((d.size - d.bytes) / rate, 0, 'f', 0);
        }
        const int room = std::max(terminalColumns(out) - 1, 20);
        QString text;
        if (fleet) {
            QString image = QFileInfo(d.file).fileName();
            if (!d.place.isEmpty())
                image += QStringLiteral(" (%1)").arg(d.place);
            // While it loads: speed and time left; once it waits or has ended: its state,
            // which keeps what room the line has left.
            const bool loading = !d.waiting && !d.finished && d.state.isEmpty();
            text = QStringLiteral("%1  %2  %3%  ").arg(deviceLabel(d.name), -12).arg(image, -24).arg(percent, 3);
            const QString state = loading ? QStringLiteral("%1, %2 left").arg(speed, left) : d.state;
            text += squeezed(state, std::max(room - int(text.size()), 16));
        } else {
            // The percent and the state first; the bytes and the bar where there is room.
            const QString figures = QStringLiteral("%1% %2/%3 bytes").arg(percent, 3).arg(d.bytes).arg(d.size);
            // Waiting: the state says what for, in place of a speed and a time left.
            QString tail = d.waiting ? d.state : QStringLiteral("%1, %2 left").arg(speed, left);
            if (!d.waiting && !d.state.isEmpty())
                tail += QStringLiteral("  ") + d.state;
            const int barWidth = std::min(30, room - int(figures.size() + tail.size()) - 4);
            if (barWidth >= 10) {
                const int filled = percent * barWidth / 100;
                text = QStringLiteral("[%1%2] ").arg(QString(filled, QLatin1Char('#')),
                                                     QString(barWidth - filled, QLatin1Char('.')));
            }
            if (text.size() + figures.size() + 1 + tail.size() <= room)
                text += figures + QLatin1Char(' ') + tail;
            else
                text = QStringLiteral("%1% ").arg(percent, 3)
                    + squeezed(tail, std::max(room - 5, 16));
        }
        board.set(device, text.trimmed(), force);
    }

    void print(FILE *stream, const morvex::RunEvent &e, const QString &text)
    {
        board.print(stream, fleet ? QStringLiteral("[%1] %2").arg(deviceLabel(e.deviceName), text) : text);
    }

    FILE *out;
    FILE *err;
    Board board;
    QVector<Device> states;
    QElapsedTimer clock;
    QMutex logMutex;
};

}  // namespace

std::unique_ptr<Presenter> makeTerminalPresenter(FILE *out, FILE *err, int devices)
{
    return std::make_unique<TerminalPresenter>(out, err, devices);
}

std::unique_ptr<Presenter> makeJsonPresenter(FILE *out);
std::unique_ptr<Presenter> makePlainPresenter(FILE *out, FILE *err);

std::unique_ptr<Presenter> makePresenter(Style style, FILE *out, FILE *err, int devices)
{
    switch (style) {
    case Style::Json: return makeJsonPresenter(out);
    case Style::Plain: return makePlainPresenter(out, err);
    case Style::Terminal: return makeTerminalPresenter(out, err, devices);
    }
    return makePlainPresenter(out, err);
}

}  // namespace cli
