/*
 * Plays a device on the network: it answers framed commands over TCP, runs the image load dialogue
 * and replies to UDP searches. NetWorker owns the sockets and lives on the stack of NetSide::run,
 * so they belong to that thread. The public NetSide methods hand it jobs through call(), which
 * waits for the result. Bytes from a connection pass through readFrames() to the Core, and the
 * Reply goes out through send() or, for a load command, is replaced by the dialogue in load().
 */
#include "netside.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

namespace devsim {

namespace {

// The fixed names on the device's share, by load target code.
QString shareFileFor(int targetCode)
{
    // A code outside the list gives an empty name, which load() answers with "image not found".
    switch (targetCode) {
    case 0x03: return QStringLiteral("firmware.bin");
    case 0x04: return QStringLiteral("firmware_mcu.bin");
    case 0x05: return QStringLiteral("firmware_9396.bin");
    case 0x06: return QStringLiteral("firmware_fpga.bin");
    case 0x09: return QStringLiteral("firmware_coprocessor.bin");
    default: return {};
    }
}

quint32 bigEndian(const QByteArray &b, int at, int width)
{
    // Needs at + width within b and a width of at most 4. The bytes 12 34 (hex) at width 2 give
    // 0x1234; the unsigned cast keeps a byte of 0x80 or more from filling the upper bits with
    // ones.
    quint32 v = 0;
    for (int i = 0; i < width; ++i)
        v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
    return v;
}

}  // namespace

class NetWorker : public QObject
{
public:
    explicit NetWorker(Core &c) : core(c) {}

    bool listen(const QHostAddress &address, quint16 port)
    {
        // Kept so that moduleRestart() can listen again at the same place.
        tcpAddress = address;
        tcpPort = port;
        if (!server) {
            server = new QTcpServer(this);
            connect(server, &QTcpServer::newConnection, this, &NetWorker::accept);
        }
        // A QTcpServer that is already listening refuses another listen(), so a repeated call
        // closes it first.
        server->close();
        return server->listen(address, port);
    }

    bool listening() const { return server && server->isListening(); }

    bool bindUdp(const QHostAddress &address, quint16 port)
    {
        delete udp;
        udp = new QUdpSocket(this);
        connect(udp, &QUdpSocket::readyRead, this, &NetWorker::answerSearches);
        return udp->bind(address, port, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
    }

private:
    // One connection's state, owned by its socket.
    struct Link : QObject {
        explicit Link(QObject *parent) : QObject(parent) {}
        Channel channel;
        // Bytes not yet cut into frames: TCP may split one frame over several reads or join
        // several in one.
        QByteArray pending;
    };

    void accept()
    {
        // One signal may stand for several waiting connections, so the queue is drained.
        while (QTcpSocket *s = server->nextPendingConnection()) {
            s->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            auto *link = new Link(s);
            link->channel.overTcp = true;
            connect(s, &QTcpSocket::readyRead, this, [this, s, link] { readFrames(s, *link); });
            // Deletion is deferred because abort() in send() can emit this signal while
            // readFrames() still uses the socket and its Link.
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    }

    void readFrames(QTcpSocket *s, Link &link)
    {
        link.pending += s->readAll();
        while (true) {
            // A negative length drops one byte and tries again, which skips stray bytes before a
            // frame. Zero, or more than is buffered, waits: a length of 12 with 9 bytes pending
            // returns, and a later readyRead goes on from there.
            const int length = wire::frameLengthAt(link.pending, wire::BlockShape::Data);
            if (length < 0) {
                link.pending.remove(0, 1);
                continue;
            }
            if (length == 0 || length > link.pending.size())
                return;
            const QByteArray frame = link.pending.left(length);
            link.pending.remove(0, length);
            const Reply reply = core.receive(frame, link.channel);
            if (reply.parsed.kind == wire::Kind::Load && !reply.noUnit) {
                load(s, frame, reply.parsed);
                return;  // the dialogue owns the connection from here
            }
            send(s, reply);
        }
    }

    void send(QTcpSocket *s, Reply reply)
    {
        // The copy carried by the timer has holdMs cleared, or the second send() would hold it
        // again without end. The QPointer turns null if the socket is deleted during the wait.
        if (reply.holdMs > 0) {
            QPointer<QTcpSocket> socket(s);
            const int hold = reply.holdMs;
            reply.holdMs = 0;
            QTimer::singleShot(hold, this, [this, socket, reply] {
                if (socket)
                    send(socket, reply);
            });
            return;
        }
        if (reply.hangUp) {
            s->abort();
            return;
        }
        if (reply.bytes.isEmpty())
            return;
        // A negative shortBytes sends the whole reply. The cut comes before stray is put in front:
        // shortBytes 4 with 2 stray bytes and a 10-byte reply sends 6 bytes.
        const QByteArray body = reply.shortBytes >= 0 ? reply.bytes.left(reply.shortBytes) : reply.bytes;
        const QByteArray out = reply.stray + body;
        if (reply.pieceSize <= 0) {
            s->write(out);
            return;
        }
        QPointer<QTcpSocket> socket(s);
        // With 10 bytes, pieceSize 4 and delayMs 20, pieces of 4, 4 and 2 bytes go out after 0, 20
        // and 40 ms.
        for (int at = 0, n = 0; at < out.size(); at += reply.pieceSize, ++n) {
            const QByteArray piece = out.mid(at, reply.pieceSize);
            QTimer::singleShot(n * reply.delayMs, this, [socket, piece] {
                if (socket)
                    socket->write(piece);
            });
        }
    }

    // The load dialogue: the command names the image on the share by its target code,
    // and carries its byte sum (low 16 bits) and size.
    void load(QTcpSocket *s, const QByteArray &command, const wire::Parsed &p)
    {
        const Config cfg = core.config();
        const int h = p.headerLength;
        if (p.c2 == 0x03) {
            moduleRestart(cfg.moduleRestartMs);
            return;
        }
        const quint32 sum = bigEndian(command, h + 2, 2);
        const quint32 size = bigEndian(command, h + 4, 4);
        QFile file(QDir(cfg.shareDir).filePath(shareFileFor(p.c2)));
        QByteArray image;
        // The two emptiness tests come before open(), since an empty QDir path would mean the
        // current directory.
        const bool found = !cfg.shareDir.isEmpty() && !shareFileFor(p.c2).isEmpty()
                           && file.open(QIODevice::ReadOnly);
        if (found)
            image = file.readAll();
        // Only the low 16 bits are compared, so wrapping at 32 bits does no harm. 600 bytes of
        // 0xFF sum to 0x255A8 and match a command sum of 0x55A8.
        quint32 imageSum = 0;
        for (char c : image)
            imageSum += static_cast<unsigned char>(c);
        if (!found || quint32(image.size()) != size || (imageSum & 0xFFFF) != sum) {
            s->write(found ? "image check error" : "image not found");  // then nothing more
            return;
        }
        if (cfg.loadFault == LoadFault::Silence)
            return;

        QList<QByteArray> texts;
        const int reports = qMax(0, cfg.progressReports);
        for (int i = 1; i <= reports; ++i) {
            // The 64-bit product keeps size * i from overflowing. Size 0x1000 with 4 reports
            // starts with "load 400/1000", and the last report names the full size.
            QByteArray text = "load " + QByteArray::number(quint64(size) * i / reports, 16).toUpper() + '/'
                              + QByteArray::number(size, 16).toUpper();
            // Some reports end in a zero byte, as the device's do; never the one right
            // before the end text, which might share its chunk.
            if (i % 2 == 1 && i < reports)
                text += '\0';
            texts << text;
        }
        // The first report loses its zero byte so that both read as two lines of one text.
        if (cfg.loadFault == LoadFault::TwoReports && texts.size() >= 2) {
            texts[0] = texts[0].replace('\0', QByteArray()) + '\n' + texts[1];
            texts.removeAt(1);
        }
        // The counter moves only when coalesceSometimes is set and no fault is chosen; of those
        // dialogues the first, third and so on are coalesced.
        const bool coalesce = cfg.loadFault == LoadFault::Coalesce
                              || (cfg.coalesceSometimes && cfg.loadFault == LoadFault::None && ++dialogues % 2 == 1);
        if (cfg.loadFault == LoadFault::CloseEarly) {
            while (texts.size() > 1)
                texts.removeLast();
        }
        const bool closeEarly = cfg.loadFault == LoadFault::CloseEarly;
        // The device ends with the end text the engine waits for: the image is in.
        const bool completes = cfg.loadFault == LoadFault::None || cfg.loadFault == LoadFault::Coalesce
                               || cfg.loadFault == LoadFault::TwoReports;
        const int target = p.c2;
        if (!closeEarly) {
            if (cfg.loadFault == LoadFault::Capitals)
                texts << QByteArray("OK!");
            else if (cfg.loadFault == LoadFault::TrailingNewline)
                texts << QByteArray("ok!\n");
            else
                texts << QByteArray("ok!");
        }
        // The last two reports and the end text become one write: 4 reports and "ok!" shrink from
        // five texts to three.
        if (coalesce && texts.size() >= 3) {
            const QByteArray joined = texts.at(texts.size() - 3) + texts.at(texts.size() - 2) + texts.last();
            for (int i = 0; i < 3; ++i)
                texts.removeLast();
            texts << joined;
        }
        QPointer<QTcpSocket> socket(s);
        // At least 1 ms apart, the texts get rising due times and keep their order; at 50 ms they
        // go out after 50, 100, 150 and so on.
        const int interval = qMax(1, cfg.progressIntervalMs);
        const int dialogue = loadDialogues++;
        for (int i = 0; i < texts.size(); ++i) {
            const QByteArray text = texts.at(i);
            const bool last = i == texts.size() - 1;
            QTimer::singleShot((i + 1) * interval, this,
                               [this, socket, text, last, closeEarly, completes, target, dialogue] {
                if (!socket)
                    return;
                core.noteLoadWrite(dialogue, text);
                socket->write(text);
                socket->flush();
                // Told to the Core only once the end text is written, so a host that leaves before
                // it gets no completed load.
                if (last && completes)
                    core.networkLoadDone(target);
                if (last && closeEarly)
                    socket->disconnectFromHost();
            });
        }
    }

    // The network module restarts after its load command: no connection is accepted for
    // a while, then the device listens again.
    void moduleRestart(int ms)
    {
        if (server)
            server->close();
        QTimer::singleShot(qMax(0, ms), this, [this] {
            // A listen() during the pause, or an overlapping restart, may have opened the server
            // already.
            if (server && !server->isListening())
                server->listen(tcpAddress, tcpPort);
        });
    }

    void answerSearches()
    {
        while (udp->hasPendingDatagrams()) {
            QByteArray datagram(int(qMax<qint64>(0, udp->pendingDatagramSize())), '\0');
            QHostAddress sender;
            quint16 senderPort = 0;
            // Read before the size test, because an unread datagram would stay at the head of the
            // queue and the loop would not end.
            udp->readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
            // Only searches are answered, not answers of other devices.
            if (datagram.size() >= 17)
                continue;
            core.countDiscovery();
            const int answerBytes = core.config().discoveryAnswerBytes;
            if (answerBytes <= 0)
                continue;
            // Pads with zero bytes or cuts to the exact size: 8 gives "MORVEX-D". The answer goes
            // to port 30600 at the sender's address, whatever port the search came from.
            QByteArray answer = QByteArray("MORVEX-DEVSIM").leftJustified(answerBytes, '\0', true);
            udp->writeDatagram(answer, sender, 30600);
        }
    }

    Core &core;
    QTcpServer *server = nullptr;
    QUdpSocket *udp = nullptr;
    QHostAddress tcpAddress;
    quint16 tcpPort = 0;
    int dialogues = 0;  // load dialogues served, for Config::coalesceSometimes
    int loadDialogues = 0;  // load dialogues begun, for Core::loadWrites
};

NetSide::NetSide(Core &c) : core(c) {}

NetSide::~NetSide()
{
    shutdown();
}

void NetSide::run()
{
    NetWorker w(core);
    worker = &w;
    // Released after worker is set, so the caller waiting in call() finds the pointer.
    ready.release();
    exec();
    worker = nullptr;
}

bool NetSide::call(const std::function<bool(NetWorker &)> &job)
{
    if (!isRunning()) {
        start();
        ready.acquire();  // calls queued before exec() starts wait in its queue
    }
    NetWorker *w = worker.load();
    bool result = false;
    // Blocks until the job has run, which is why it may capture locals by reference. Calling this
    // from the worker's own thread would deadlock.
    QMetaObject::invokeMethod(w, [&] { result = job(*w); }, Qt::BlockingQueuedConnection);
    return result;
}

bool NetSide::listenTcp(const QHostAddress &address, quint16 port)
{
    return call([&](NetWorker &w) { return w.listen(address, port); });
}

bool NetSide::bindDiscovery(const QHostAddress &address, quint16 port)
{
    return call([&](NetWorker &w) { return w.bindUdp(address, port); });
}

bool NetSide::tcpListening()
{
    // Asking must not start the thread; when it isn't running, nothing listens.
    if (!isRunning())
        return false;
    return call([](NetWorker &w) { return w.listening(); });
}

void NetSide::shutdown()
{
    if (isRunning()) {
        // Ends exec(), so run() returns and the worker goes with its sockets. A later call()
        // starts the thread with a new worker that listens nowhere yet.
        quit();
        wait();
    }
}

}  // namespace devsim
