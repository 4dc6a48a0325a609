// The connect button's version query, over the serial port or TCP port 8000.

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

qint32 SendThread::queryDeviceVersion(const QString &address, char *text, qint32 linkMode,
                                      const qint32 *frameModeOfCaller, qint32 baudRate)
{
    std::unique_ptr<Link> link;
    if (linkMode == 2)
        link = std::make_unique<TcpLink>(address, times::connectMs);
    else
        link = std::make_unique<SerialLink>(address, baudRate);
    link->setObserver(sessionRecorder);

    Cause why;
    if (!link->open(&why)) {
        const char *message = linkMode == 2 ? "connect failed" : "open serial error";
        qCDebug(lcRun).noquote() << message << "--" << why.text();
        emit errorCause(why.text());
        emit errMessage(message);
        return -1;
    }

    // The frame size is the caller's; this worker's own settings belong to a run.
    const int mode = *frameModeOfCaller == 1 ? 1 : 2;
    const frame::Geometry g = frame::geometryFor(mode);
    unsigned char request[frame::longFrameLength] = {};
    unsigned char reply[frame::longFrameLength] = {};
    char version[32] = {};
    const auto ask = [&](unsigned char c2) {
        return exchange::queryVersion(mode, *link, request, reply, g.header, g.length, g.length,
                                      g.headerLength, 0x01, c2, version,
                                      times::ms(times::versionReplyMs), 1, &why) == 0;
    };
    const bool got = ask(0x13) || ask(0x03);
    link->close();

    if (got)
        std::snprintf(text, 21, "MCU: %s", version);
    else
        text[0] = '\0';
    return 0;
}
