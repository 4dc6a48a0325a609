#pragma once
// The upgrade worker of the window: one object for the window's whole life. It carries the
// settings of one upgrade (the window's ints for the link and the frame size stop here),
// runs it on its own thread as the device queue's run of one (devicequeue.h) and reports
// it twice: as RunEvents (runEvent) and, made from the same events, as the window's six
// signals with their texts and order.

#include "filenames.h"
#include "imagehooks.h"
#include "imagerun.h"
#include "runevent.h"

#include <QByteArray>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>

class QTcpSocket;

namespace morvex {
class SessionRecorder;  // a recording of the run's link events (sessionrecord.h)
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

    // Share operations on the device's "upgrade" share (src/net).
    bool shareLogon(const QString &address, const QByteArray &user, const QByteArray &password);
    void shareLogoff(const QString &address);
    bool copyToShare(const QByteArray &shareFileName);
    // The load command's byte sum of a file; 0 when it cannot be read.
    quint32 imageByteSum(const QByteArray &localPath);
    // Follows the device's progress texts on a connection the caller made, as a load does.
    void followLoadProgress(QTcpSocket *socket);

    // The share account of network runs; without this call a run takes the user's
    // settings (src/net/shareaccount.h).
    void setShareAccount(const QByteArray &user, const QByteArray &password);

    // Asks a running upgrade to stop: it ends within a fraction of a second at the next
    // frame or inside its current wait, closes the line and the image, and emits sendOver;
    // its outcome is Interrupted. Safe from any thread.
    void requestStop() { stop.request(); }

    // Every link event of the next runs and version queries goes to this recording (not
    // owned); null for none.
    void setSessionRecorder(morvex::SessionRecorder *recorder) { sessionRecorder = recorder; }

    // What runs around each image (a history writer, imagehooks.h); not owned, null for
    // none. Its calls come on the worker's thread.
    void setHooks(morvex::QueueHooks *h) { hooks = h; }

    // A seam for tests (imagerun.h). Never set in production.
    using TestSeam = morvex::RunSeam;
    void setTestSeam(const TestSeam *seam) { testSeam = seam; }

signals:
    void sendFileSize(int size);
    void errMessage(const char *s);
    void okMessage(const char *s);
    void sendOver();
    void versionSignal(const char *s);
    void infoMessageSignal(const char *s, bool isShow = true);
    // Every event of the run, as data (runevent.h), each before the signal made from it.
    void runEvent(const morvex::RunEvent &event);

protected:
    void run() override;

private:
    void deliver(const morvex::RunEvent &e);
    morvex::DeviceSpec deviceOfSettings() const;

    QString filePath;
    QString portName;
    QString ipAddress;
    qint32 frameMode = 2;
    qint32 linkMode = 1;
    qint32 baudRate = 115200;

    QByteArray shareUser;
    QByteArray sharePassword;
    bool shareAccountGiven = false;

    // Storage for the text handed to versionSignal: it must outlive the queued delivery.
    QByteArray versionText;
    morvex::StopRequest stop;
    // The runner of the worker's runs; it keeps the share logon of the test helpers too.
    morvex::ImageRunner runner{stop};
    morvex::SessionRecorder *sessionRecorder = nullptr;
    const TestSeam *testSeam = nullptr;
    morvex::QueueHooks *hooks = nullptr;
};
