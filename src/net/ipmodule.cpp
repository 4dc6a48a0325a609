// The network module's upgrade. The module restarts while it loads and says nothing
// back: the progress bar follows a timed estimate, and the load counts as done when the
// module accepts a connection on port 8000 again.

#include "netload.h"

#include "frame.h"
#include "tcplink.h"
#include "timetable.h"

#include <QDebug>

#include <algorithm>

namespace morvex::net {

void upgradeIpModule(NetRun &run)
{
    RunContext &ctx = run.ctx;
    // Create-and-truncate replaces an earlier firmware.bin, so there is no removal first.
    if (!copyForLoad(run, "firmware.bin"))
        return;

    // Always the 13-byte form, whatever the frame size chosen.
    const auto size = static_cast<qint32>(ctx.image.size());
    unsigned char command[frame::shortFrameLength];
    buildLoadCommand(command, FrameSize::Short13, 0xF7, 0x03, 0, size, ctx.image.byteSum());

    ctx.enter(QStringLiteral("the load command"));
    Cause cause;
    if (!run.tcp.open(&cause)) {
        ctx.fail("connect failed!", cause);
        return;
    }
    const bool written = run.tcp.send(QByteArray(reinterpret_cast<const char *>(command), sizeof command),
                                      times::ms(times::moduleWriteMs), &cause);
    qDebug() << (written ? "true" : "false");
    run.tcp.disconnect(times::ms(times::moduleDisconnectMs));

    // The estimate moves by 1/1024 of the image per step. Below 1024 bytes that step
    // would be 0 and the estimate would never end, so it is at least one byte.
    const qint32 step = size > 0 ? std::max<qint32>(1, size / 1024) : 0;
    const qint32 threshold = size / 100;
    bool loadOkShown = false;
    ctx.enter(QStringLiteral("the network module's restart"));
    for (qint32 estimate = step;; estimate += step) {
        if (!ctx.pause(times::moduleStepMs))
            return;
        // From 87 % on, a module that accepts a connection has restarted with the image.
        // For an empty image the ratio is not a number and no attempt is made.
        if (double(estimate) / double(size) * 100.0 >= 87.0) {
            TcpLink probe(run.tcp.name(), times::moduleReconnectMs);
            probe.setObserver(run.tcp.observer());
            probe.setStopRequest(run.tcp.stopRequest());
            if (probe.open(nullptr)) {
                probe.close();
                ctx.report.loadEnded();
                ctx.report.ok("Upgrade successful");
                ctx.succeed();
                return;
            }
        }
        if (estimate >= size) {
            // The module never answered: the bar is full, but nothing confirms the load.
            ctx.report.loadEnded();
            return;
        }
        ctx.report.deviceCount(estimate);
        if (!loadOkShown && estimate >= threshold) {
            ctx.report.status("load ok", false);
            loadOkShown = true;
        }
    }
}

}  // namespace morvex::net
