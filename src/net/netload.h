#pragma once
// Loading an image over the network: the copy to the device's share, the load command to
// TCP port 8000 and the device's progress texts; the four load procedures and the network
// module's (ipmodule.cpp). Each takes a NetRun.

#include "runcontext.h"

#include <QByteArray>
#include <QString>

namespace morvex {

struct ShareSession;
class TcpLink;

constexpr qint64 progressChunkBytes = 256;  // one read of progress texts at most

// The device's progress texts. A chunk is one text, up to its first zero byte, in UTF-8.
QString progressText(const QByteArray &chunk);
// The end of a load: a text whose last three characters are "ok!", in any case.
bool isEndText(const QString &text);
// "load 3A0/1F40" -> 0x3A0: the last word before the first "/", in hexadecimal; 0 when it
// is not a number. Whatever follows the first "/" (a second report too) is not read.
int progressValue(const QString &text);

namespace net {

// One network upgrade: the run, its connection to port 8000 (the context's link) and the
// share logon the worker made for it (null when there is none).
struct NetRun {
    RunContext &ctx;
    TcpLink &tcp;
    ShareSession *share;
};

// "loading..." shown, then the image copied to the share under its fixed name.
bool copyForLoad(NetRun &run, const QByteArray &shareFileName);
// Copies the image to the share; "copy file error!" when that fails.
bool copyToShare(NetRun &run, const QByteArray &shareFileName);
// The load command: header, code bytes, the image's sum and size, the target index,
// zeros; in the 13-byte form for Short13, otherwise the 18-byte one. No checksum.
void buildLoadCommand(unsigned char *command, FrameSize form, int c1, int c2, int targetIndex,
                      qint32 size, quint32 sum);
// Reads the device's progress texts on the context's link until the end text.
void followLoadProgress(RunContext &ctx);

void upgradeMainMcu(NetRun &run);
void upgradeSilL(NetRun &run);
void upgradeFpga(NetRun &run);
void upgradeCoprocessor(NetRun &run);
void upgradeIpModule(NetRun &run);  // ipmodule.cpp

}  // namespace net
}  // namespace morvex
