// The network module's upgrade. The module restarts while it loads and says nothing
// back: the progress bar follows a timed estimate, and the load counts as done when the
// module accepts a connection on port 8000 again.

#include "netload.h"

#include "frame.h"
#include "sendthread.h"
#include "timetable.h"

#include <QDebug>
#include <QFileInfo>
#include <QTcpSocket>

#include <algorithm>

using namespace morvex;

void SendThread::netUpgradeIpModule()
{
    // Create-and-truncate replaces an earlier firmware.bin, so there is no removal first.
    if (!copyForLoad("firmware.bin"))
        return;

    // Always the 13-byte form, whatever the frame size chosen.
    const auto size = static_cast<qint32>(QFileInfo(filePath).size());
    unsigned char command[frame::shortFrameLength];
    buildLoadCommand(command, 1, 0xF7, 0x03, 0);

    QTcpSocket socket;
    if (!sendLoadCommand(socket, command, sizeof command))
        return;
    const bool written = socket.waitForBytesWritten(times::ms(times::moduleWriteMs));
    qDebug() << (written ? "true" : "false");
    socket.disconnectFromHost();
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(times::ms(times::moduleDisconnectMs));

    // The estimate moves by 1/1024 of the image per step. Below 1024 bytes that step
    // would be 0 and the estimate would never end, so it is at least one byte.
    const qint32 step = size > 0 ? std::max<qint32>(1, size / 1024) : 0;
    const qint32 threshold = size / 100;
    bool loadOkShown = false;
    for (qint32 estimate = step;; estimate += step) {
        QThread::msleep(static_cast<unsigned long>(times::ms(times::moduleStepMs)));
        // From 87 % on, a module that accepts a connection has restarted with the image.
        // For an empty image the ratio is not a number and no attempt is made.
        if (double(estimate) / double(size) * 100.0 >= 87.0) {
            socket.abort();  // every attempt starts afresh, whatever the last one left
            socket.connectToHost(ipAddress, devicePort);
            if (socket.waitForConnected(times::ms(times::moduleReconnectMs))) {
                emit sendFileSize(size + preparationProgress);
                emit okMessage("Upgrade successful");
                succeed();
                return;
            }
        }
        if (estimate >= size) {
            // The module never answered: the bar is full, but nothing confirms the load.
            emit sendFileSize(size + preparationProgress);
            return;
        }
        emit sendFileSize(estimate);
        if (!loadOkShown && estimate >= threshold) {
            emit infoMessageSignal("load ok", false);
            loadOkShown = true;
        }
    }
}
