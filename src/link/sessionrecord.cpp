#include "sessionrecord.h"

#include "regularfile.h"

#include <QJsonDocument>
#include <QMutexLocker>
#include <unistd.h>

#include <algorithm>

namespace morvex {

QJsonObject SessionRecorder::header(const QString &tool, const QString &command)
{
    QJsonObject h;
    h.insert(QStringLiteral("morvex_session"), 1);
    h.insert(QStringLiteral("tool"), tool);
    h.insert(QStringLiteral("version"), QStringLiteral(MORVEX_VERSION));
    h.insert(QStringLiteral("command"), command);
    return h;
}

bool SessionRecorder::open(const QString &path, const QJsonObject &header, QString *error)
{
    QMutexLocker guard(&lock);
    // Only ever a regular file: a FIFO without a reader, a terminal or a device would
    // hold the run or take its lines.
    QString why;
    const int fd = openRegularFile(path, FileAccess::Replace, &why);
    if (fd < 0 || !file.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        if (error)
            *error = fd < 0 ? why : file.errorString();
        return false;
    }
    started = LinkClock::now();
    lastMs = 0;
    file.write(QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n');
    file.flush();
    return true;
}

void SessionRecorder::write(QJsonObject event, LinkClock::time_point at)
{
    QMutexLocker guard(&lock);
    if (!file.isOpen())
        return;
    // The stamp is the event's own, not the moment this thread got the lock; an event
    // stamped on another thread just before the last one written does not go back in time
    // (a replay refuses a recording that does).
    const qint64 sinceStart = std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count();
    lastMs = std::max(lastMs, sinceStart);
    event.insert(QStringLiteral("t_ms"), lastMs);
    file.write(QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n');
    // A session that ends in a crash or a pulled plug is still worth its lines.
    file.flush();
}

void SessionRecorder::linkEvent(const char *ev, const char *channel, const QByteArray &bytes, LinkClock::time_point at)
{
    QJsonObject e{{QStringLiteral("ev"), QLatin1String(ev)}, {QStringLiteral("channel"), QLatin1String(channel)}};
    if (!bytes.isEmpty() || !qstrcmp(ev, "sent") || !qstrcmp(ev, "received"))
        e.insert(QStringLiteral("hex"), QString::fromLatin1(bytes.toHex()));
    write(e, at);
}

void SessionRecorder::shareCopied(const QByteArray &name, qint64 size, const QByteArray &sha256Hex)
{
    write({{QStringLiteral("ev"), QStringLiteral("share_copy")},
           {QStringLiteral("channel"), QStringLiteral("smb")},
           {QStringLiteral("file"), QString::fromUtf8(name)},
           {QStringLiteral("size"), size},
           {QStringLiteral("sha256"), QString::fromLatin1(sha256Hex)}});
}

void SessionRecorder::end(const char *result)
{
    write({{QStringLiteral("ev"), QStringLiteral("end")}, {QStringLiteral("result"), QLatin1String(result)}});
    QMutexLocker guard(&lock);
    file.close();
}

}  // namespace morvex
