#include "sessionrecord.h"

#include "regularfile.h"

#include <QJsonDocument>
#include <QMutexLocker>
#include <unistd.h>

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
    clock.start();
    file.write(QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n');
    file.flush();
    return true;
}

void SessionRecorder::write(QJsonObject event)
{
    QMutexLocker guard(&lock);
    if (!file.isOpen())
        return;
    event.insert(QStringLiteral("t_ms"), clock.elapsed());
    file.write(QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n');
    // A session that ends in a crash or a pulled plug is still worth its lines.
    file.flush();
}

void SessionRecorder::linkEvent(const char *ev, const char *channel, const QByteArray &bytes)
{
    QJsonObject e{{QStringLiteral("ev"), QLatin1String(ev)}, {QStringLiteral("channel"), QLatin1String(channel)}};
    if (!bytes.isEmpty() || !qstrcmp(ev, "sent") || !qstrcmp(ev, "received"))
        e.insert(QStringLiteral("hex"), QString::fromLatin1(bytes.toHex()));
    write(e);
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
