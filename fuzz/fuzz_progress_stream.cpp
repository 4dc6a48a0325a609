// The device's progress texts on TCP port 8000 as one stream of zero-terminated texts,
// handed to the progress follower whole and then broken at points the fuzzer chooses:
// TCP may cut a write anywhere, and the outcome (an end text reached, or the line gone
// without one) and every value reported must be the same either way.
//
// Input: one byte choosing the image size, one byte n, 2n bytes of cut offsets, then the
// stream (a zero byte is added when it does not end in one).

#include "netload.h"
#include "piecelink.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace {

class Events : public morvex::RunReporter
{
public:
    QStringList list;
    void prepared(int step, int steps) override { list << QStringLiteral("prepared %1/%2").arg(step).arg(steps); }
    void blockConfirmed(quint32 n, quint32 count, qint64 bytes) override
    {
        list << QStringLiteral("block %1/%2 %3").arg(n).arg(count).arg(bytes);
    }
    void deviceCount(qint64 count) override { list << QStringLiteral("count %1").arg(count); }
    void loadEnded() override { list << QStringLiteral("load ended"); }
    void error(const char *text, const morvex::Cause &) override { list << QStringLiteral("error ") + text; }
    void ok(const char *text) override { list << QStringLiteral("ok ") + text; }
    void status(const char *text, bool show) override
    {
        list << QStringLiteral("status %1 %2").arg(QString::fromUtf8(text)).arg(show);
    }
    void version(const QString &text) override { list << QStringLiteral("version ") + text; }
};

// Images of a few sizes, made once: the follower reads only the size.
morvex::Image &image(int which)
{
    static QTemporaryDir dir;
    static std::unique_ptr<morvex::Image> images[3];
    static const int sizes[3] = {0, 1024, 0x10000};
    if (!images[which]) {
        const QString path = dir.filePath(QStringLiteral("MCU_MAIN_%1.bin").arg(which));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(sizes[which], 'x'));
        f.close();
        images[which] = morvex::Image::open(path, nullptr);
        if (!images[which])
            __builtin_trap();
    }
    return *images[which];
}

QStringList follow(morvex::Image &img, const QList<QByteArray> &pieces)
{
    fuzzlink::PieceLink link(pieces);
    Events events;
    morvex::StopRequest stop;
    morvex::RunContext ctx(img, link, events, stop, morvex::FrameSize::Long18);
    morvex::net::followLoadProgress(ctx);
    events.list << QStringLiteral("outcome %1").arg(int(ctx.outcome()));
    return events.list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    morvex::Image &img = image(data[0] % 3);
    const size_t cutBytes = std::min<size_t>(size_t(data[1] % 17) * 2, size - 2);
    QByteArray stream(reinterpret_cast<const char *>(data + 2 + cutBytes), int(size - 2 - cutBytes));
    if (stream.size() > 4096)
        return 0;
    if (!stream.endsWith('\0'))
        stream += '\0';

    const QStringList whole = follow(img, {stream});
    const QStringList broken = follow(img, fuzzlink::cut(stream, data + 2, cutBytes));
    if (whole != broken) {
        fprintf(stderr, "whole:  %s\nbroken: %s\n", qPrintable(whole.join(QStringLiteral(" | "))),
                qPrintable(broken.join(QStringLiteral(" | "))));
        __builtin_trap();
    }
    return 0;
}
