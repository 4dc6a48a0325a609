#pragma once
// One session recording per device and image of a queue, opened before the image's first
// byte and ended with its result: one file for a run of one device and one image, a
// folder of files ("DEVICE-N-IMAGE.jsonl") otherwise.

#include "imagehooks.h"

#include <QJsonObject>
#include <QMutex>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>

namespace morvex {

class SessionRecorder;

class Recordings : public QueueHooks
{
public:
    using Header = std::function<QJsonObject(int device, const QString &file)>;
    using Warn = std::function<void(const QString &)>;
    // `devices`: the names of the queue's devices, by their place in it.
    Recordings(QString path, QStringList devices, bool folder, Header header, Warn warn);
    ~Recordings() override;

    void beforeImage(RunEvent &started, ImageRunner &runner) override;
    void afterImage(const RunEvent &done, ImageRunner &runner) override;

    // Where the recordings of several sessions go: a folder that exists or can be made,
    // never a file (a name such as two.jsonl would silently become a folder).
    static bool folderReady(const QString &path, QString *error);

private:
    const QString path;
    const QStringList devices;
    const bool folder;
    const Header header;
    const Warn warn;
    QMutex mutex;  // each device's thread opens and ends its own
    std::map<int, std::unique_ptr<SessionRecorder>> open;
};

}  // namespace morvex
