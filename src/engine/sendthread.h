#pragma once
// The upgrade worker: one object for the window's whole life. It carries the settings of
// one upgrade, runs it on its own thread and reports only through its six signals.

#include <QByteArray>
#include <QString>
#include <QThread>
#include <cstdio>
#include <functional>
#include <memory>

class QIODevice;
class QSerialPort;
class QTcpSocket;

namespace morvex {

// Which procedure run() picks for a file name and link.
enum class Procedure {
    None,
    MainMcu, SubMcu, Fpga, Edid, SilL, SilH,                      // serial link
    NetMainMcu, NetSilL, NetFpga, NetCoprocessor, NetIpModule,    // network link
};

// How a run ended, as the command line reports it.
enum class RunOutcome {
    Success,      // the procedure reached its success point and emitted no error
    Failure,      // an error text was emitted
    Unconfirmed,  // it ended without a message before its success point
};

// The progress scale of every run: 0 .. image size + 2048. The first 2048 steps stand for
// the preparation of a serial upgrade; image size + 2048 marks the end.
constexpr int preparationProgress = 2048;

struct ShareSession;  // libsmbclient context of an open share logon (src/net)

}  // namespace morvex

class SendThread : public QThread
{
    Q_OBJECT

public:
    SendThread();
    ~SendThread() override;

    void setFilePath(const QString &path);
    void setPortName(const QString &name);
    void setIpAddress(const QString &address);
    void setFrameMode(qint32 mode);
    void setLinkMode(qint32 mode);
    void setBaudRate(qint32 rate);

    // The connect button's query; runs on the caller's thread and touches no member.
    qint32 queryDeviceVersion(const QString &address, char *text, qint32 linkMode,
                              const qint32 *frameMode, qint32 baudRate);

    // Frame operations. The pure rules live in frame.h; these apply them with this
    // worker's frameMode and move bytes through a port or socket.
    void appendChecksum(unsigned char *frame, quint32 length) const;
    bool replyChecksumOk(const unsigned char *reply, quint32 length) const;
    qint32 exchangeFrame(QIODevice *port, const unsigned char *frame, unsigned char *reply,
                         quint32 writeLength, quint32 replyLength, qint32 timeoutMs) const;
    bool replyMatches(const unsigned char *reply, const char *header, unsigned char c1,
                      unsigned char c2, quint32 headerLength) const;
    qint32 chipReplyStatus(const unsigned char *reply, const unsigned char *sent) const;
    qint32 queryVersion(QIODevice *port, unsigned char *request, unsigned char *reply,
                        const char *header, quint32 writeLength, quint32 replyLength,
                        quint32 headerLength, unsigned char c1, unsigned char c2, char *text,
                        qint32 timeoutMs, qint32 attempts) const;

    // Share operations on the device's "upgrade" share (src/net/share.cpp).
    bool shareLogon(const QString &address, const QByteArray &user, const QByteArray &password);
    void shareLogoff(const QString &address);
    bool copyToShare(const QByteArray &shareFileName);

    // Load command over TCP port 8000 (src/net/netload.cpp).
    void netLoad13(const QByteArray &shareFileName, int c1, int c2, int targetIndex);
    void netLoad18(const QByteArray &shareFileName, int c1, int c2, int targetIndex);
    void appendLoadParameters(unsigned char *command);
    quint32 imageByteSum(const QByteArray &localPath);
    void followLoadProgress(QTcpSocket *socket);

    // The share account of network runs; without this call a run takes the user's
    // settings (src/net/shareaccount.h).
    void setShareAccount(const QByteArray &user, const QByteArray &password);

    morvex::RunOutcome lastOutcome() const { return outcome(); }

    // A seam for tests: when set, run() reports the procedure it picked and the share
    // logon/logoff it makes to these instead of doing the work. Never set in production.
    struct TestSeam {
        std::function<void(morvex::Procedure)> procedure;
        std::function<bool(const QString &, const QByteArray &, const QByteArray &)> shareLogon;
        std::function<void(const QString &)> shareLogoff;
    };
    void setTestSeam(const TestSeam *seam) { testSeam = seam; }

signals:
    void sendFileSize(int size);
    void errMessage(const char *s);
    void okMessage(const char *s);
    void sendOver();
    void versionSignal(const char *s);
    void infoMessageSignal(const char *s, bool isShow = true);

protected:
    void run() override;

private:
    // Serial procedures (src/engine/serial_*.cpp).
    void upgradeMainMcu();
    void upgradeSubMcu();
    void upgradeFpga();
    void upgradeEdid();
    void upgradeSilL();
    void upgradeSilH();
    // Network procedures (src/net).
    void netUpgradeMainMcu();
    void netUpgradeSilL();
    void netUpgradeFpga();
    void netUpgradeCoprocessor();
    void netUpgradeIpModule();
    // What the load procedures share (src/net/netload.cpp).
    bool copyForLoad(const QByteArray &shareFileName);  // "loading..." shown, then the copy
    void buildLoadCommand(unsigned char *command, int frameMode, int c1, int c2, int targetIndex);
    bool sendLoadCommand(QTcpSocket &socket, const unsigned char *command, int length);

    void callProcedure(morvex::Procedure p);

    // Every error text of a run goes through fail(), every success point through
    // succeed(), so that the outcome of the run is known to the command line.
    void fail(const char *text);
    void succeed() { reachedSuccess = true; }
    morvex::RunOutcome outcome() const;

    // Storage for the text handed to versionSignal: it must outlive the queued delivery.
    void emitVersion(const char *versionText);

    QString filePath;
    QString portName;
    QString ipAddress;
    FILE *firmwareFile = nullptr;
    qint32 frameMode = 2;
    qint32 linkMode = 1;
    qint32 baudRate = 115200;

    QByteArray shareUser;
    QByteArray sharePassword;
    bool shareAccountGiven = false;

    char versionBuffer[64] = {};
    bool errorEmitted = false;
    bool reachedSuccess = false;
    std::unique_ptr<morvex::ShareSession> share;
    const TestSeam *testSeam = nullptr;

    friend class SerialProcedure;  // the shared skeleton of the serial procedures
};
