#pragma once
// A device session written down as JSON lines, so that a problem seen in the field can be
// played back by the simulated device (morvex-devsim --replay):
//   a header   {"morvex_session":1, "tool", "version", "command", "link", "port"|"address",
//               "baud", "frame_mode", "image":{"name","size","sha256"}}
//   events     {"t_ms", "ev":"open"|"reopen"|"close"|"sent"|"received", "channel", "hex"}
//              (t_ms: when the link did it, on its own clock; a frame's is the moment
//              of its write, whenever the device read it)
//              {"t_ms", "ev":"share_copy", "channel":"smb", "file", "size", "sha256"}
//   the end    {"t_ms", "ev":"end", "result"}
// The share copy is recorded by name, size and SHA-256, never its content; the account
// is never recorded.

#include "link.h"

#include <QFile>
#include <QJsonObject>
#include <QMutex>

namespace morvex {

class ShareCopyObserver
{
public:
    virtual ~ShareCopyObserver() = default;
    virtual void shareCopied(const QByteArray &file, qint64 size, const QByteArray &sha256Hex) = 0;
};

class SessionRecorder : public LinkObserver, public ShareCopyObserver
{
public:
    // Creates (or replaces) the file and writes the header; false with the reason when the
    // file cannot be written. The clock of "t_ms" starts here.
    bool open(const QString &path, const QJsonObject &header, QString *error);
    void linkEvent(const char *ev, const char *channel, const QByteArray &bytes, LinkClock::time_point at) override;
    void shareCopied(const QByteArray &file, qint64 size, const QByteArray &sha256Hex) override;
    void end(const char *result);

    // The header's common fields: the tool, its version and the command.
    static QJsonObject header(const QString &tool, const QString &command);

private:
    void write(QJsonObject event, LinkClock::time_point at = LinkClock::now());

    QMutex lock;  // events come from the worker's thread, the end from the caller's
    QFile file;
    LinkClock::time_point started;
    qint64 lastMs = 0;  // the t_ms written last
};

}  // namespace morvex
