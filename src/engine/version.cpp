// The connect button's version query, over the serial port or TCP port 8000.

#include "exchange.h"
#include "frame.h"
#include "netload.h"
#include "sendthread.h"
#include "serialport.h"
#include "timetable.h"

#include <QSerialPort>
#include <QTcpSocket>
#include <cstdio>
#include <cstring>

using namespace morvex;

// Returns -1 only when the link cannot be opened, leaving text untouched. Otherwise it returns 0,
// and an empty text tells the caller that no version came back. text needs room for 21 bytes.
// Errors go straight to errMessage and not through fail(), so the outcome of a run stays as it
// was.
qint32 SendThread::queryDeviceVersion(const QString &address, char *text, qint32 linkMode,
                                      const qint32 *frameModeOfCaller, qint32 baudRate)
{
    QSerialPort serial;
    QTcpSocket socket;
    QIODevice *device = nullptr;

    if (linkMode == 2) {
        if (!connectToDevice(socket, address)) {
            emit errMessage("connect failed");
            return -1;
        }
        device = &socket;
    } else {
        if (!openSerialPort(serial, address, baudRate)) {
            emit errMessage("open serial error");
            return -1;
        }
        device = &serial;
    }

    // The frame size is the caller's; this worker's own settings belong to a run.
    const int mode = *frameModeOfCaller == 1 ? 1 : 2;
    const frame::Geometry g = frame::geometryFor(mode);
    unsigned char request[frame::longFrameLength] = {};
    unsigned char reply[frame::longFrameLength] = {};
    char version[32] = {};
    const auto ask = [&](unsigned char c2) {
        return exchange::queryVersion(mode, device, request, reply, g.header, g.length, g.length,
                                      g.headerLength, 0x01, c2, version,
                                      times::ms(times::versionReplyMs), 1) == 0;
    };
    // 0x03 is asked only when 0x13 brought no version, each with a single attempt.
    const bool got = ask(0x13) || ask(0x03);

    // The limit of 21 counts the ending null: "MCU: " takes 5 characters and leaves 15 for the
    // version, the rest being cut off.
    if (got)
        std::snprintf(text, 21, "MCU: %s", version);
    else
        text[0] = '\0';
    return 0;
}
