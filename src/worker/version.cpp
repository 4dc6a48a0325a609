// The version query, over the serial port or TCP port 8000.

#include "versionquery.h"

#include "exchange.h"
#include "frame.h"
#include "sendthread.h"
#include "seriallink.h"
#include "sessionrecord.h"
#include "tcplink.h"
#include "timetable.h"

#include <cstdio>
#include <memory>

using namespace morvex;

VersionAnswer morvex::askVersion(const DeviceSpec &device, SessionRecorder *recorder, const StopRequest *stop,
                                 int connectMs)
{
    VersionAnswer answer;
    std::unique_ptr<Link> link;
    if (device.link == LinkKind::Network)
        link = std::make_unique<TcpLink>(device.name, connectMs > 0 ? connectMs : times::connectMs);
    else
        link = std::make_unique<SerialLink>(device.name, device.baudRate);
    link->setObserver(recorder);
    link->setStopRequest(stop);

    if (!link->open(&answer.cause)) {
        answer.openError = device.link == LinkKind::Network ? "connect failed" : "open serial error";
        qCDebug(lcRun).noquote() << answer.openError << "--" << answer.cause.text();
        return answer;
    }
    answer.opened = true;

    const int mode = frameModeOf(device.frame);
    const frame::Geometry g = frame::geometryFor(mode);
    unsigned char request[frame::longFrameLength] = {};
    unsigned char reply[frame::longFrameLength] = {};
    char version[32] = {};
    const auto ask = [&](unsigned char c2) {
        return exchange::queryVersion(mode, *link, request, reply, g.header, g.length, g.length, g.headerLength,
                                      0x01, c2, version, times::ms(times::versionReplyMs), 1, &answer.cause) == 0;
    };
    if (ask(0x13) || ask(0x03)) {
        answer.text = QString::fromLatin1(version);
        answer.cause = {};
    }
    link->close();
    return answer;
}

qint32 SendThread::queryDeviceVersion(const QString &address, char *text, qint32 linkMode,
                                      const qint32 *frameModeOfCaller, qint32 baudRate)
{
    // The frame size is the caller's; this worker's own settings belong to a run.
    DeviceSpec device;
    device.link = linkKindOf(linkMode);
    device.name = address;
    device.baudRate = baudRate;
    device.frame = frameSizeOf(*frameModeOfCaller);
    const VersionAnswer answer = askVersion(device, sessionRecorder);
    if (!answer.opened) {
        RunEvent e;
        e.kind = RunEvent::Kind::Error;
        e.deviceName = address;
        e.link = device.link;
        e.literal = answer.openError;
        e.text = QString::fromLatin1(answer.openError);
        e.cause = answer.cause;
        emit runEvent(e);
        emit errMessage(answer.openError);
        return -1;
    }
    if (!answer.text.isEmpty())
        std::snprintf(text, 21, "MCU: %s", answer.text.toLatin1().constData());
    else
        text[0] = '\0';
    return 0;
}
