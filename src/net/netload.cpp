// Loading an image over the network: copy it to the share under the part's fixed name,
// send the load command to TCP port 8000 and follow the device's progress texts.

#include "netload.h"

#include "filenames.h"
#include "frame.h"
#include "sendthread.h"
#include "sharesession.h"
#include "timetable.h"
#include "wirelog.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTcpSocket>

#include <cstdio>
#include <cstring>

using namespace morvex;

namespace {

// The four load procedures differ only in the share file name and the target.
void loadPart(SendThread *worker, int frameMode, const char *shareFileName, int targetCode,
              int targetIndex)
{
    constexpr int loadCode = 0xF7;
    if (frameMode == 1)
        worker->netLoad13(shareFileName, loadCode, targetCode, targetIndex);
    else if (frameMode == 2)
        worker->netLoad18(shareFileName, loadCode, targetCode, targetIndex);
}

}  // namespace

QString morvex::progressText(const QByteArray &chunk)
{
    const int zero = chunk.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? chunk : chunk.left(zero));
}

bool morvex::isEndText(const QString &text)
{
    return text.endsWith(QLatin1String("ok!"), Qt::CaseInsensitive);
}

int morvex::progressValue(const QString &text)
{
    const QString beforeSlash = text.split(QLatin1Char('/'), Qt::KeepEmptyParts).first();
    const QString word = beforeSlash.simplified().split(QLatin1Char(' ')).last();
    return word.toInt(nullptr, 16);
}

bool morvex::connectToDevice(QTcpSocket &socket, const QString &address)
{
    socket.connectToHost(address, devicePort);
    if (socket.waitForConnected(times::ms(times::connectMs)))
        return true;
    qCDebug(lcNet) << "connect to" << address << devicePort << socket.errorString();
    return false;
}

quint32 SendThread::imageByteSum(const QByteArray &localPath)
{
    FILE *file = std::fopen(localPath.constData(), "rb");
    if (!file)
        return 0;
    quint32 sum = 0;
    unsigned char buffer[64 * 1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        for (size_t i = 0; i < n; ++i)
            sum += buffer[i];
    std::fclose(file);
    return sum;
}

void SendThread::appendLoadParameters(unsigned char *command)
{
    const auto size = static_cast<quint32>(static_cast<qint32>(QFileInfo(filePath).size()));
    const quint32 sum = imageByteSum(QFile::encodeName(filePath));
    // The parameters follow the two code bytes: offset 4 after the 13-byte form's
    // two-byte header, 5 after the 18-byte form's three.
    const bool shortForm = command[0] == frame::header13[0] && command[1] == frame::header13[1];
    unsigned char *p = command + (shortForm ? 4 : 5);
    p[0] = static_cast<unsigned char>(sum >> 8);
    p[1] = static_cast<unsigned char>(sum);
    p[2] = static_cast<unsigned char>(size >> 24);
    p[3] = static_cast<unsigned char>(size >> 16);
    p[4] = static_cast<unsigned char>(size >> 8);
    p[5] = static_cast<unsigned char>(size);
}

bool SendThread::copyForLoad(const QByteArray &shareFileName)
{
    emit infoMessageSignal("loading...", true);
    if (copyToShare(shareFileName))
        return true;
    emit infoMessageSignal("", false);
    return false;
}

// The 13-byte form (frameMode 1) or the 18-byte form: header, code bytes, the image's
// sum and size, the target index, zeros; no checksum.
void SendThread::buildLoadCommand(unsigned char *command, int form, int c1, int c2, int targetIndex)
{
    const frame::Geometry g = frame::geometryFor(form);
    std::memset(command, 0, g.length);
    std::memcpy(command, g.header, g.headerLength);
    command[g.headerLength] = static_cast<unsigned char>(c1);
    command[g.headerLength + 1] = static_cast<unsigned char>(c2);
    appendLoadParameters(command);
    command[g.headerLength + 8] = static_cast<unsigned char>(targetIndex);
}

bool SendThread::sendLoadCommand(QTcpSocket &socket, const unsigned char *command, int length)
{
    if (!connectToDevice(socket, ipAddress)) {
        fail("connect failed!");  // the status box keeps "loading..." until the run ends
        return false;
    }
    const QByteArray bytes(reinterpret_cast<const char *>(command), length);
    wire::sent(wireChannel, bytes);
    socket.write(bytes);
    return true;
}

void SendThread::netLoad13(const QByteArray &shareFileName, int c1, int c2, int targetIndex)
{
    if (!copyForLoad(shareFileName))
        return;
    unsigned char command[frame::shortFrameLength];
    buildLoadCommand(command, 1, c1, c2, targetIndex);
    QTcpSocket socket;
    if (sendLoadCommand(socket, command, sizeof command))
        followLoadProgress(&socket);  // the command leaves while this waits for the first text
}

void SendThread::netLoad18(const QByteArray &shareFileName, int c1, int c2, int targetIndex)
{
    if (!copyForLoad(shareFileName))
        return;
    unsigned char command[frame::longFrameLength];
    buildLoadCommand(command, 2, c1, c2, targetIndex);
    QTcpSocket socket;
    if (sendLoadCommand(socket, command, sizeof command))
        followLoadProgress(&socket);
}

void SendThread::followLoadProgress(QTcpSocket *socket)
{
    const auto size = static_cast<qint32>(QFileInfo(filePath).size());
    const qint32 threshold = size / 100;
    for (;;) {
        // A text may already wait in the socket's buffer (the device wrote more than one
        // chunk at once, or wrote and closed): read it before waiting for more.
        if (socket->bytesAvailable() == 0
            && !socket->waitForReadyRead(times::ms(times::loadProgressMs))) {
            qCDebug(lcNet) << "load progress:" << socket->errorString();
            fail("time out!");
            emit infoMessageSignal("", false);
            return;
        }
        const QByteArray chunk = socket->read(progressChunkBytes);
        wire::received(wireChannel, chunk);
        const QString text = progressText(chunk);
        if (isEndText(text) || size <= 0)
            break;
        const int value = progressValue(text);
        emit sendFileSize(value);
        if (value >= threshold)
            emit infoMessageSignal("load ok", false);
    }
    emit sendFileSize(size + preparationProgress);
    emit okMessage("Upgrade successful");
    succeed();
    emit infoMessageSignal("", false);
}

void SendThread::netUpgradeMainMcu()
{
    loadPart(this, frameMode, "firmware_mcu.bin", 0x04, 0);
}

void SendThread::netUpgradeSilL()
{
    loadPart(this, frameMode, "firmware_9396.bin", 0x05, 0);
}

void SendThread::netUpgradeFpga()
{
    const int index = fileNameField(QFileInfo(filePath).fileName(), 1);  // FPGA_<n>_...
    loadPart(this, frameMode, "firmware_fpga.bin", 0x06, index);
}

void SendThread::netUpgradeCoprocessor()
{
    const int index = fileNameField(QFileInfo(filePath).fileName(), 2);  // MCU_SUB_<n>_...
    loadPart(this, frameMode, "firmware_coprocessor.bin", 0x09, index);
}
