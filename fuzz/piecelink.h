#pragma once
// A link over bytes held in memory, handed over one piece per wait: what a device sent,
// broken wherever a fuzzer (or a test) likes. Once every piece has been read the line is
// gone, so a follower that wants more ends at once instead of waiting out a time-out.

#include "link.h"

#include <QIODevice>
#include <QList>
#include <algorithm>
#include <cstring>

namespace fuzzlink {

class PieceDevice : public QIODevice
{
public:
    explicit PieceDevice(QList<QByteArray> pieces) : queue(std::move(pieces))
    {
        QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return released.size() + QIODevice::bytesAvailable(); }
    bool waitForReadyRead(int) override
    {
        while (!queue.isEmpty()) {
            const QByteArray next = queue.takeFirst();
            if (next.isEmpty())
                continue;
            released += next;
            return true;
        }
        return false;
    }
    bool exhausted() const { return queue.isEmpty() && released.isEmpty(); }
    QByteArray written;

protected:
    qint64 readData(char *data, qint64 max) override
    {
        const qint64 n = std::min<qint64>(max, released.size());
        std::memcpy(data, released.constData(), size_t(n));
        released.remove(0, int(n));
        return n;
    }
    qint64 writeData(const char *data, qint64 len) override
    {
        written.append(data, int(len));
        return len;
    }

private:
    QList<QByteArray> queue;
    QByteArray released;
};

class PieceLink : public morvex::Link
{
public:
    explicit PieceLink(QList<QByteArray> pieces) : dev(std::move(pieces)) { open(nullptr); }
    QString name() const override { return QStringLiteral("memory"); }
    const char *channel() const override { return "tcp"; }
    const QByteArray &written() const { return dev.written; }

protected:
    bool openDevice(morvex::Cause *) override { return true; }
    void closeDevice() override {}
    QIODevice *device() const override { return const_cast<PieceDevice *>(&dev); }
    bool lineLost() const override { return dev.exhausted(); }

private:
    PieceDevice dev;
};

// Cuts `bytes` at the offsets read from `cuts` (two bytes each, taken modulo the length).
inline QList<QByteArray> cut(const QByteArray &bytes, const uint8_t *cuts, size_t cutBytes)
{
    QList<int> at;
    for (size_t i = 0; i + 1 < cutBytes; i += 2)
        at << (bytes.isEmpty() ? 0 : int((cuts[i] << 8 | cuts[i + 1]) % (bytes.size() + 1)));
    std::sort(at.begin(), at.end());
    QList<QByteArray> pieces;
    int from = 0;
    for (int a : at) {
        pieces << bytes.mid(from, a - from);
        from = a;
    }
    pieces << bytes.mid(from);
    return pieces;
}

}  // namespace fuzzlink
