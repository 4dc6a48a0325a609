/*
 * Opens a recorder before an image, hands it to the image's runner, and ends it with the image's
 * result. Between the two hooks a map keyed by device owns the recorder while the runner holds a
 * bare pointer. A recording that cannot be opened costs a warning, and the image runs without one.
 */
#include "recordings.h"

#include "imagerun.h"
#include "runevent.h"
#include "sessionrecord.h"

#include <QDir>
#include <QFileInfo>

namespace morvex {

namespace {

// A file name for a device's recording: its name with every character that is not a
// letter, digit, dot or dash made a dash.
QString fileSafe(const QString &name)
{
    // /dev/ttyUSB0 gives ttyUSB0, not -dev-ttyUSB0; usb_1:a gives usb-1-a.
    QString s = name.startsWith(QLatin1String("/dev/")) ? name.mid(5) : name;
    for (QChar &c : s)
        if (!c.isLetterOrNumber() && c != QLatin1Char('.') && c != QLatin1Char('-'))
            c = QLatin1Char('-');
    return s;
}

}  // namespace

Recordings::Recordings(QString path, QStringList devices, bool folder, Header header, Warn warn)
    : path(std::move(path)), devices(std::move(devices)), folder(folder), header(std::move(header)),
      warn(std::move(warn))
{
}

Recordings::~Recordings() = default;

void Recordings::beforeImage(RunEvent &started, ImageRunner &runner)
{
    // Image 0 on /dev/ttyUSB0 with the file a.v2.bin gives ttyUSB0-1-a.v2.jsonl.
    const QString file = folder ? QDir(path).filePath(QStringLiteral("%1-%2-%3.jsonl")
                                                          .arg(fileSafe(devices.value(started.device)))
                                                          .arg(started.image + 1)
                                                          .arg(QFileInfo(started.file).completeBaseName()))
                                : path;
    auto recorder = std::make_unique<SessionRecorder>();
    QString why;
    if (!recorder->open(file, header ? header(started.device, started.file) : QJsonObject{}, &why)) {
        if (warn)
            warn(QStringLiteral("cannot write the recording %1: %2").arg(file, why));
        return;
    }
    runner.setRecorder(recorder.get());
    // Set only once the file is open, so an event never names a recording that failed.
    started.recording = file;
    QMutexLocker lock(&mutex);
    open[started.device] = std::move(recorder);
}

void Recordings::afterImage(const RunEvent &done, ImageRunner &runner)
{
    std::unique_ptr<SessionRecorder> recorder;
    {
        QMutexLocker lock(&mutex);
        auto it = open.find(done.device);
        if (it == open.end())
            return;
        // Taken out under the lock but ended outside it, so one device's ending does not hold up
        // the others.
        recorder = std::move(it->second);
        open.erase(it);
    }
    recorder->end(resultName(done.result));
    // Must come before the return, which destroys the recorder and would leave the runner's
    // pointer dangling.
    runner.setRecorder(nullptr);
}

bool Recordings::folderReady(const QString &path, QString *error)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isDir()) {
        *error = QStringLiteral("--record %1 is a file, but several sessions are recorded: give a folder").arg(path);
        return false;
    }
    if (!info.exists() && path.endsWith(QLatin1String(".jsonl"))) {
        *error = QStringLiteral("--record %1 names a file, but several sessions are recorded: give a folder").arg(path);
        return false;
    }
    // mkpath also makes missing parents, and succeeds for a folder that is already there.
    if (!QDir().mkpath(path)) {
        *error = QStringLiteral("cannot make the recording folder %1").arg(path);
        return false;
    }
    return true;
}

}  // namespace morvex
