/*
 * Reports a run as JSON objects, as a bar redrawn in place on a terminal, or as plain lines. A
 * Reporter speaks for one device: setDevice() and setFile() name what its lines are about, and
 * setImage() resets the counts before an image's progress. Text then leaves through jsonLine(),
 * line(), errorLine() or drawBar(). Where several devices share a terminal, each Reporter owns one
 * row of a common Board, which clears itself away for ordinary lines and comes back below them. A
 * Board belongs with the terminal style: done() looks for it before it looks at the style.
 */
#include "reporter.h"

#include "sendthread.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QStringList>
#include <unistd.h>

namespace cli {

namespace {
constexpr int preparationSteps = morvex::preparationProgress;  // steps that are not bytes
}

namespace {
QElapsedTimer programClock;
}

void startProgramClock()
{
    programClock.start();
}

qint64 programMs()
{
    return programClock.isValid() ? programClock.elapsed() : 0;
}

QString jsonString(const QString &text)
{
    // A one-element array gives Qt's escaping of a lone string.
    const QByteArray doc = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // Cuts off the array's brackets and keeps the quotes: ["a\"b"] becomes "a\"b". Callers
    // therefore put the result into an object without quotes of their own.
    return QString::fromUtf8(doc.mid(1, doc.size() - 2));
}

Reporter::Reporter(Style style, FILE *out, FILE *err)
    : style_(style), out_(out), err_(err)
{
    clock_.start();
}

// Must run before the image's first progress(), as the percentage and the byte count rest on these
// sizes. A mark of -1 means "not yet", so the first value is always shown. An image of 100000
// bytes gets a total of 102048. An unused cause is dropped here, so it cannot stick to the next
// image's error.
void Reporter::setImage(qint64 size, bool network)
{
    size_ = size;
    network_ = network;
    total_ = size + preparationSteps;
    lastPlainMs_ = -1;
    dataStartMs_ = -1;
    lastValue_ = -1;
    lastWaitingMs_ = -1;
    state_.clear();
    pendingCause_.clear();
    clock_.restart();
}

void Reporter::setDevice(const QString &device, bool prefixed, Board *board, int boardLine)
{
    device_ = device;
    prefixed_ = prefixed;
    board_ = board;
    boardLine_ = boardLine;
}

void Reporter::setFile(const QString &file, const QString &place)
{
    file_ = file;
    place_ = place;
}

// The device as lines name it: a port without its /dev/ ("ttyUSB0"), or the address.
QString Reporter::label() const
{
    return device_.startsWith(QLatin1String("/dev/")) ? device_.mid(5) : device_;
}

QString Reporter::withPrefix(const QString &text) const
{
    return prefixed_ ? QStringLiteral("[%1] %2").arg(label(), text) : text;
}

// Image bytes behind a progress value: a serial run's scale starts with the 2048
// preparation steps; a network run reports the device's count (and the image size +
// 2048 once it is done).
qint64 Reporter::imageBytes(int value) const
{
    const qint64 bytes = network_ ? qint64(value) : qint64(value) - preparationSteps;
    // The limits absorb both scales. With 100000 bytes, a serial value of 1000 is still
    // preparation and gives 0, and 52048 gives 50000; a network run's closing 102048 is cut to
    // 100000.
    return qBound<qint64>(0, bytes, size_);
}

Reporter::Style Reporter::styleFor(bool json, FILE *out)
{
    if (json)
        return Style::Json;
    return ::isatty(fileno(out)) ? Style::Terminal : Style::Plain;
}

void Reporter::line(const QString &text)
{
    if (board_) {
        board_->print(out_, withPrefix(text));
        return;
    }
    endBar();
    std::fprintf(out_, "%s\n", withPrefix(text).toUtf8().constData());
    std::fflush(out_);
}

void Reporter::jsonLine(const QString &object)
{
    // Every object ends with the time stamp: one write, so lines from two threads never mix.
    QByteArray text = object.toUtf8();
    // Takes off the closing brace to append more fields, so `object` must be a complete object
    // with at least one member: {"event":"ok"} turns into {"event":"ok","t_ms":1234}. The device
    // goes out as given here, not in the short form of label().
    text.chop(1);
    if (!device_.isEmpty())
        text += ",\"device\":" + jsonString(device_).toUtf8();
    if (!file_.isEmpty())
        text += ",\"file\":" + jsonString(file_).toUtf8();
    text += ",\"t_ms\":" + QByteArray::number(programMs()) + "}\n";
    std::fputs(text.constData(), out_);
    std::fflush(out_);
}

void Reporter::errorLine(const QString &text)
{
    if (board_) {
        board_->print(err_, withPrefix(text));
        return;
    }
    // The bar is left without a line break, so it is ended first; then the output is flushed, so
    // that the error shows after it and not in front.
    endBar();
    std::fflush(out_);
    std::fprintf(err_, "%s\n", withPrefix(text).toUtf8().constData());
    std::fflush(err_);
}

void Reporter::progress(int value)
{
    if (style_ == Style::Json) {
        jsonLine(QStringLiteral("{\"event\":\"progress\",\"value\":%1,\"total\":%2,\"bytes\":%3,\"size\":%4}")
                     .arg(value)
                     .arg(total_)
                     .arg(imageBytes(value))
                     .arg(size_));
        return;
    }
    // Speed is measured from the first value past the preparation steps, or the slow start would
    // drag the rate down.
    if (dataStartMs_ < 0 && value > preparationSteps)
        dataStartMs_ = clock_.elapsed();
    // The device answers again: what it was waited for is over.
    if (value != lastValue_ && state_.startsWith(QLatin1String("waiting")))
        state_.clear();
    // A total of 0 means no image is set, and that must not count as finished.
    const bool atEnd = total_ > 0 && value >= total_;
    if (style_ == Style::Terminal) {
        drawBar(value, atEnd);
        return;
    }
    const qint64 now = clock_.elapsed();
    if (!atEnd && lastPlainMs_ >= 0 && now - lastPlainMs_ < 1000)
        return;
    lastPlainMs_ = now;
    const int percent = total_ > 0 ? int(qMin<qint64>(100, value * 100 / total_)) : 0;
    line(QStringLiteral("progress %1% (%2/%3 bytes)").arg(percent).arg(imageBytes(value)).arg(size_));
}

void Reporter::drawBar(int value, bool force)
{
    // A repeated value is not worth a redraw. `force` is for the end of the image and for a
    // changed state, where the text differs though the value does not.
    if (value == lastValue_ && !force)
        return;
    lastValue_ = value;
    const qint64 bytes = imageBytes(value);
    // Widened before multiplying, since a large value times 100 would not fit an int. With a total
    // of 102048, a value of 52048 gives 51 percent, and 51 * 30 / 100 fills 15 of the 30 places.
    const int percent = total_ > 0 ? int(qBound<qint64>(0, qint64(value) * 100 / total_, 100)) : 0;
    const int width = 30;
    const int filled = percent * width / 100;
    QString speed = QStringLiteral("--");
    QString left = QStringLiteral("--");
    if (dataStartMs_ >= 0) {
        const double seconds = (clock_.elapsed() - dataStartMs_) / 1000.0;
        // Both limits protect the divisions: no rate from a near-zero time, and no time left from
        // a zero rate. 50000 of 100000 bytes after 10 s give 4.9 KiB/s and 10 s left.
        if (seconds > 0.05 && bytes > 0) {
            const double rate = bytes / seconds;
            speed = QStringLiteral("%1 KiB/s").arg(rate / 1024.0, 0, 'f', 1);
            left = QStringLiteral("%1 s").arg((size_ - bytes) / rate, 0, 'f', 0);
        }
    }
    if (board_) {
        // One line per device: device, image and place, percent, speed, time left, state.
        QString image = QFileInfo(file_).fileName();
        if (!place_.isEmpty())
            image += QStringLiteral(" (%1)").arg(place_);
        // Negative widths pad on the right, so the columns line up across devices; a longer name
        // is not cut and pushes its row over.
        const QString text = QStringLiteral("%1  %2  %3%  %4, %5 left  %6")
                                 .arg(label(), -12)
                                 .arg(image, -28)
                                 .arg(percent, 3)
                                 .arg(speed, left, state_);
        board_->set(boardLine_, text, force);
        return;
    }
    QString bar = QStringLiteral("\r[%1%2] %3% %4/%5 bytes %6, %7 left")
                      .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')))
                      .arg(percent, 3)
                      .arg(bytes)
                      .arg(size_)
                      .arg(speed, left);
    if (!state_.isEmpty())
        bar += QStringLiteral("  ") + state_;
    // The carriage return at the start of the text redraws over the old bar, and the escape at its
    // end wipes what a longer one left behind.
    std::fprintf(out_, "%s\033[K", bar.toUtf8().constData());
    std::fflush(out_);
    barShown_ = true;
}

void Reporter::endBar()
{
    // Ends the bar's line once and leaves its last state readable above the text that follows.
    if (barShown_) {
        std::fputc('\n', out_);
        barShown_ = false;
    }
}

void Reporter::error(const QString &text)
{
    // Taken and cleared before any output, so a cause belongs to one error and a later one without
    // a cause does not inherit it.
    const QString cause = pendingCause_;
    pendingCause_.clear();
    if (style_ == Style::Json) {
        if (cause.isEmpty())
            jsonLine(QStringLiteral("{\"event\":\"error\",\"text\":%1}").arg(jsonString(text)));
        else
            jsonLine(QStringLiteral("{\"event\":\"error\",\"text\":%1,\"cause\":%2}")
                         .arg(jsonString(text), jsonString(cause)));
        return;
    }
    errorLine(QStringLiteral("error: %1").arg(text));
    if (!cause.isEmpty())
        errorLine(QStringLiteral("cause: %1").arg(cause));
}

// Prints nothing by itself: the text waits for the next error(), so it has to be set first. A
// second call replaces the first, and done() drops what no error used.
void Reporter::cause(const QString &text)
{
    pendingCause_ = text;
}

void Reporter::waiting(const QString &text)
{
    if (style_ == Style::Json) {
        jsonLine(QStringLiteral("{\"event\":\"waiting\",\"text\":%1}").arg(jsonString(text)));
        return;
    }
    if (style_ == Style::Terminal) {
        // The word "waiting" at the start is a mark as well as text: progress() clears a state
        // that begins with it once the value moves. The restart countdown relies on the same word.
        state(QStringLiteral("waiting: ") + text);
        return;
    }
    const qint64 now = clock_.elapsed();
    if (lastWaitingMs_ >= 0 && now - lastWaitingMs_ < 1000)
        return;
    lastWaitingMs_ = now;
    errorLine(QStringLiteral("waiting for the device: %1").arg(text));
}

void Reporter::restartCountdown(int secondsLeft)
{
    const QString text = QStringLiteral("waiting for the device's restart: %1 s").arg(secondsLeft);
    if (style_ == Style::Json)
        jsonLine(QStringLiteral("{\"event\":\"waiting\",\"text\":\"the device's restart\",\"seconds_left\":%1}")
                     .arg(secondsLeft));
    else if (style_ == Style::Terminal)
        state(text);
    else
        line(text);
}

void Reporter::interrupted(const QString &stage)
{
    const QString where = stage.isEmpty() ? QStringLiteral("the start") : stage;
    if (style_ == Style::Json) {
        jsonLine(QStringLiteral("{\"event\":\"interrupted\",\"stage\":%1}").arg(jsonString(where)));
        return;
    }
    state(QStringLiteral("interrupted"));
    // Decided on `stage` as it came in, not on `where`, whose "the start" is wording for the
    // reader.
    const QString advice = morvex::stages::deviceUntouched(stage)
        ? QStringLiteral("nothing was loaded, the device is as it was")
        : QStringLiteral("the device may need this image loaded again");
    errorLine(QStringLiteral("interrupted at %1: %2").arg(where, advice));
}

void Reporter::state(const QString &text)
{
    if (style_ != Style::Terminal)
        return;
    state_ = text;
    // Without a row or a bar on screen the text is just kept, and the next progress draws it. The
    // redraw is forced because the value is the same as before; a value of -1, nothing reported
    // yet, is drawn as 0.
    if (board_ || barShown_)
        drawBar(lastValue_ < 0 ? 0 : lastValue_, true);
}

void Reporter::ok(const QString &text)
{
    if (style_ == Style::Json)
        jsonLine(QStringLiteral("{\"event\":\"ok\",\"text\":%1}").arg(jsonString(text)));
    else
        line(text);
}

void Reporter::status(const QString &text, bool show)
{
    if (style_ == Style::Json) {
        // JSON gets every status along with its `show` flag, so the reader can choose; the other
        // styles drop hidden and empty ones.
        jsonLine(QStringLiteral("{\"event\":\"status\",\"text\":%1,\"show\":%2}")
                     .arg(jsonString(text), show ? QStringLiteral("true") : QStringLiteral("false")));
    } else if (show && !text.isEmpty()) {
        line(text);
    }
}

void Reporter::version(const QString &text)
{
    if (style_ == Style::Json)
        jsonLine(QStringLiteral("{\"event\":\"version\",\"text\":%1}").arg(jsonString(text)));
    else
        line(text);
}

void Reporter::device(const QString &address)
{
    if (style_ == Style::Json)
        jsonLine(QStringLiteral("{\"event\":\"device\",\"address\":%1}").arg(jsonString(address)));
    else
        line(address);
}

void Reporter::port(const QString &name, const QString &description, const QStringList &byId)
{
    if (style_ == Style::Json) {
        QStringList ids;
        for (const QString &id : byId)
            ids << jsonString(id);
        // The ids are already quoted, so a comma is enough to join them, and no ids give an empty
        // array.
        jsonLine(QStringLiteral("{\"event\":\"port\",\"name\":%1,\"description\":%2,\"by_id\":[%3]}")
                     .arg(jsonString(name), jsonString(description), ids.join(QLatin1Char(','))));
        return;
    }
    QString text = name;
    // An empty description leaves no empty column: the first id then follows the name directly.
    if (!description.isEmpty())
        text += QStringLiteral("\t") + description;
    for (const QString &id : byId)
        text += QStringLiteral("\t") + id;
    line(text);
}

void Reporter::done(const char *result)
{
    pendingCause_.clear();
    if (board_) {
        // The result becomes the state at the end of the device's row, where it stays through
        // later redraws.
        state(QLatin1String(result));
        return;  // the summary table tells the result
    }
    // The result goes between the quotes unescaped, so it must be a plain word such as "success".
    if (style_ == Style::Json)
        jsonLine(QStringLiteral("{\"event\":\"done\",\"result\":\"%1\"}").arg(QLatin1String(result)));
    else if (!place_.isEmpty())
        line(QStringLiteral("result: %1 for %2 (%3)").arg(QLatin1String(result), QFileInfo(file_).fileName(), place_));
    else
        line(QStringLiteral("result: %1").arg(QLatin1String(result)));
}

void Reporter::usage(const QString &text)
{
    if (style_ == Style::Json)
        jsonLine(QStringLiteral("{\"event\":\"usage\",\"text\":%1}").arg(jsonString(text)));
    else
        errorLine(QStringLiteral("morvex-cli: %1").arg(text));
}

void Reporter::log(const char *category, const QString &text)
{
    if (style_ == Style::Json) {
        jsonLine(QStringLiteral("{\"event\":\"log\",\"category\":%1,\"text\":%2}")
                     .arg(jsonString(QString::fromLatin1(category ? category : "default")), jsonString(text)));
        return;
    }
    // Not through errorLine: the worker thread logs too, and the bar belongs to the main one.
    if (category)
        std::fprintf(err_, "%s: %s\n", category, text.toLocal8Bit().constData());
    else
        std::fprintf(err_, "%s\n", text.toLocal8Bit().constData());
}

Board::Board(FILE *out, int lines) : out_(out)
{
    for (int i = 0; i < lines; ++i)
        lines_ << QString();
    clock_.start();
}

void Board::set(int line, const QString &text, bool force)
{
    if (line < 0 || line >= lines_.size())
        return;
    // Stored even when the redraw below is skipped, so the next redraw by any device brings this
    // row up to date.
    lines_[line] = text;
    // Several devices report many times a second each; a terminal needs ten redraws.
    const qint64 now = clock_.elapsed();
    // The limit is shared by all rows: after a draw at 500 ms, an unforced change at 560 ms waits
    // for a draw from 600 ms on.
    if (!force && lastDrawMs_ >= 0 && now - lastDrawMs_ < 100)
        return;
    redraw();
}

void Board::redraw()
{
    lastDrawMs_ = clock_.elapsed();
    QByteArray bytes;
    // Every row ends with a line break, so the cursor rests just below the board. Three rows drawn
    // means going up three to write over them; the first time there is nothing to go back over.
    if (drawn_ > 0)
        bytes += "\033[" + QByteArray::number(drawn_) + "A";
    for (const QString &l : qAsConst(lines_))
        bytes += "\r" + l.toUtf8() + "\033[K\n";
    drawn_ = lines_.size();
    std::fputs(bytes.constData(), out_);
    std::fflush(out_);
}

void Board::print(FILE *stream, const QString &text)
{
    // Up over the board, clear it, the line, then the board again below it.
    if (drawn_ > 0) {
        // Goes back to the board's first row and clears to the end of the screen. The flush
        // matters when `stream` is the error stream: the clearing must reach the terminal before
        // the text does.
        std::fprintf(out_, "\033[%dA\r\033[J", drawn_);
        std::fflush(out_);
        // Tells redraw() that no rows are on screen; otherwise it would climb up and write over
        // the line just printed.
        drawn_ = 0;
    }
    std::fprintf(stream, "%s\n", text.toUtf8().constData());
    std::fflush(stream);
    redraw();
}

// Shows the changes that the 100 ms limit held back, so the board is left with its final rows.
void Board::finish()
{
    redraw();
}

}  // namespace cli
