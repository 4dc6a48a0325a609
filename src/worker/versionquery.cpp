// The version query, over the serial port or TCP port 8000.

#include "versionquery.h"

#include "exchange.h"
#include "frame.h"
#include "seriallink.h"
#include "sessionrecord.h"
#include "tcplink.h"
#include "timetable.h"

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
    answer = askVersionOn(*link, device.frame);
    link->close();
    return answer;
}

VersionAnswer morvex::askVersionOn(Link &link, FrameSize frame)
{
    VersionAnswer answer;
    answer.opened = true;
    const frame::Geometry g = frame::geometryFor(frame);
    unsigned char request[frame::longFrameLength] = {};
    unsigned char reply[frame::longFrameLength] = {};
    const auto ask = [&](unsigned char c2) {
        return exchange::queryVersion(frame, link, request, reply, g.header, g.length, g.length, g.headerLength,
                                      0x01, c2, &answer.text, times::ms(times::versionReplyMs), 1,
                                      &answer.cause) == 0;
    };
    if (ask(0x13) || ask(0x03))
        answer.cause = {};
    return answer;
}
