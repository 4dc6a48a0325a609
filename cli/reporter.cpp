#include "reporter.h"

#include "sendthread.h"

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
    return QString::fromUtf8(doc.mid(1, doc.size() - 2));
}

Reporter::Reporter(Style style, FILE *out, FILE *err)
    : style_(style), out_(out), err_(err)
{
    clock_.start();
}

void Reporter::setImage(qint64 size, bool network)
{
    size_ = size;
    network_ = network;
    total_ = size + preparationSteps;
}

// Image bytes behind a progress value: a serial run's scale starts with the 2048
// preparation steps; a network run reports the device's count (and the image size +
// 2048 once it is done).
qint64 Reporter::imageBytes(int value) const
{
    const qint64 bytes = network_ ? qint64(value) : qint64(value) - preparationSteps;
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
    endBar();
    std::fprintf(out_, "%s\n", text.toUtf8().constData());
    std::fflush(out_);
}

void Reporter::jsonLine(const QString &object)
{
    // Every object ends with the time stamp: one write, so lines from two threads never mix.
    QByteArray text = object.toUtf8();
    text.chop(1);
    text += ",\"t_ms\":" + QByteArray::number(programMs()) + "}\n";
    std::fputs(text.constData(), out_);
    std::fflush(out_);
}

void Reporter::errorLine(const QString &text)
{
    endBar();
    std::fflush(out_);
    std::fprintf(err_, "%s\n", text.toUtf8().constData());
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
    if (dataStartMs_ < 0 && value > preparationSteps)
        dataStartMs_ = clock_.elapsed();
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
    if (value == lastValue_ && !force)
        return;
    lastValue_ = value;
    const qint64 bytes = imageBytes(value);
    const int percent = total_ > 0 ? int(qBound<qint64>(0, qint64(value) * 100 / total_, 100)) : 0;
    const int width = 30;
    const int filled = percent * width / 100;
    QString speed = QStringLiteral("--");
    QString left = QStringLiteral("--");
    if (dataStartMs_ >= 0) {
        const double seconds = (clock_.elapsed() - dataStartMs_) / 1000.0;
        if (seconds > 0.05 && bytes > 0) {
            const double rate = bytes / seconds;
            speed = QStringLiteral("%1 KiB/s").arg(rate / 1024.0, 0, 'f', 1);
            left = QStringLiteral("%1 s").arg((size_ - bytes) / rate, 0, 'f', 0);
        }
    }
    const QString bar = QStringLiteral("\r[%1%2] %3% %4/%5 bytes %6, %7 left")
                            .arg(QString(filled, QLatin1Char('#')), QString(width - filled, QLatin1Char('.')))
                            .arg(percent, 3)
                            .arg(bytes)
                            .arg(size_)
                            .arg(speed, left);
    std::fprintf(out_, "%s\033[K", bar.toUtf8().constData());
    std::fflush(out_);
    barShown_ = true;
}

void Reporter::endBar()
{
    if (barShown_) {
        std::fputc('\n', out_);
        barShown_ = false;
    }
}

void Reporter::error(const QString &text)
{
    if (style_ == Style::Json)
        jsonLine(QStringLiteral("{\"event\":\"error\",\"text\":%1}").arg(jsonString(text)));
    else
        errorLine(QStringLiteral("error: %1").arg(text));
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
        jsonLine(QStringLiteral("{\"event\":\"port\",\"name\":%1,\"description\":%2,\"by_id\":[%3]}")
                     .arg(jsonString(name), jsonString(description), ids.join(QLatin1Char(','))));
        return;
    }
    QString text = name;
    if (!description.isEmpty())
        text += QStringLiteral("\t") + description;
    for (const QString &id : byId)
        text += QStringLiteral("\t") + id;
    line(text);
}

void Reporter::done(const char *result)
{
    if (style_ == Style::Json)
        jsonLine(QStringLiteral("{\"event\":\"done\",\"result\":\"%1\"}").arg(QLatin1String(result)));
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

}  // namespace cli
