#pragma once
// What the network tests share: a private network to listen in, a throwaway Samba server
// with the share "upgrade", a scripted TCP peer on port 8000, a recorder of the worker's
// events, and images of a chosen size and byte sum.

#include "runrecorder.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <thread>

class SendThread;

namespace nettest {

// Where the servers listen: 127.0.0.1 in a network namespace of this test process's own
// (so every run has its own ports 445 and 8000), or, where namespaces are refused,
// 127.0.0.1 with a free SMB port (the share port setter then points the engine at it).
struct Place {
    QString address;
    quint16 smbPort = 445;
    bool ownNamespace = false;
};

// Call first in main, while the process still has one thread.
const Place &enterPrivateNetwork();
const Place &place();

// Why no Samba server can be started here (smbd or smbpasswd not on PATH, Debian package
// samba); empty when both are there.
QString smbdMissing();

// True when nothing listens on address:port yet.
bool portFree(const QString &address, quint16 port);

// A throwaway smbd (see smbfixture.sh) serving <dir>/share as "upgrade" for root.
class SmbServer
{
public:
    ~SmbServer();
    bool start(const QString &dir, const QByteArray &password);
    // The same on port 445 of `address` alone (127.0.0.2, 127.0.0.3, ... inside the
    // namespace): one server per simulated device, each with its own folder.
    bool start(const QString &dir, const QByteArray &password, const QString &address);
    void stop();
    // Kills the server and its connection processes at once, as a crash or a power cut
    // would: nothing is closed or cleaned up.
    void kill();
    // Sends `sig` to the server and its connection processes (SIGSTOP: a server that
    // stops answering with its connections still open; SIGCONT: on again).
    void signal(int sig);
    QString shareDir() const { return root + QStringLiteral("/share"); }
    QString logTail() const;

private:
    bool start(const QString &dir, const QByteArray &password, const QString &address, quint16 port);
    QProcess process;
    QString root;
};

// A device stand-in on TCP: accepts one connection, reads the command, writes the
// scripted chunks `gapMs` apart, then closes or holds the connection.
class ScriptedPeer
{
public:
    struct Script {
        int commandLength = 13;       // bytes read before the first chunk (0: none)
        QList<QByteArray> chunks;
        int gapMs = 40;
        bool holdOpen = false;        // after the chunks: keep the connection open, silent
        bool keepListening = true;    // false: stop listening once the command arrived
    };

    ScriptedPeer() = default;
    ~ScriptedPeer();
    bool listen(const QString &address, quint16 port);
    void play(const Script &script);
    // Ends the peer (closing what it holds) and returns the command it read.
    QByteArray finish();
    bool connected() const { return accepted.load(); }

private:
    void serve(Script script);
    int listener = -1;
    std::thread worker;
    std::atomic<bool> stopping{false};
    std::atomic<bool> accepted{false};
    QByteArray command;
};

// Records the worker's events, sent on any thread, and gives them as lines in the words of
// the window's signals: "size 100", "error copy file error!", "ok Upgrade successful",
// "info loading... show", "info  close", "version MCU: V1.02.03", "over" (the run's end).
class Recorder : public testrun::RunRecorder
{
public:
    QStringList lines() const;
    QList<int> sizes() const;

private:
    static QString line(const morvex::RunEvent &e);
};

// Sets the worker for a network run to place(): link, address, image, frame size and the
// share account.
void prepareNetworkRun(SendThread &worker, const QString &image, int frameMode,
                       const QByteArray &password);

// An image of `size` bytes whose byte sum has `sum16` as its low 16 bits (size * 255
// must reach it); the rest of the bytes are 0.
QByteArray imageWithSum(int size, quint16 sum16);
// Patterned bytes that differ from run to run of the same length.
QByteArray patternedImage(int size, quint32 seed);
bool writeFile(const QString &path, const QByteArray &bytes);
QByteArray readFile(const QString &path);

}  // namespace nettest
