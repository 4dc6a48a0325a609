/*
 * Gathers one run's events in memory and writes them to a file only when asked. start() comes
 * first, since it starts the clock that add() and finish() read for their times. add() turns an
 * event into a JSON line at once and also keeps the ends of images and devices apart, because the
 * CSV is built from those and not from the lines. save() picks one of the two forms by the path's
 * ending.
 */
#include "runreport.h"

#include "csvfield.h"
#include "devicequeue.h"
#include "eventjson.h"

#include <QJsonArray>
#include <QSaveFile>

void RunReport::start(const QStringList &devices, const QStringList &files, int jobs)
{
    lines.clear();
    imageEnds.clear();
    clock.start();
    // This line's time is a fixed 0 rather than a clock reading; later times count from here.
    lines << morvex::jsonLine({{QStringLiteral("event"), QStringLiteral("start")},
                               {QStringLiteral("schema"), morvex::jsonSchema},
                               {QStringLiteral("tool"), QStringLiteral("morvex")},
                               {QStringLiteral("version"), QStringLiteral(MORVEX_VERSION)},
                               {QStringLiteral("command"), QStringLiteral("upgrade")},
                               {QStringLiteral("devices"), QJsonArray::fromStringList(devices)},
                               {QStringLiteral("files"), QJsonArray::fromStringList(files)},
                               {QStringLiteral("jobs"), jobs},
                               {QStringLiteral("t_ms"), 0}});
}

void RunReport::add(const morvex::RunEvent &e)
{
    QJsonObject json = morvex::eventJson(e);
    // The time is that of the event's arrival here, in milliseconds since start().
    json.insert(QStringLiteral("t_ms"), clock.elapsed());
    lines << morvex::jsonLine(json);
    if (e.kind == morvex::RunEvent::Kind::ImageDone)
        imageEnds << e;
    // Keyed by name: a second result for the same device replaces the first.
    if (e.kind == morvex::RunEvent::Kind::DeviceDone)
        deviceResults.insert(e.deviceName, e.result);
}

void RunReport::finish(const morvex::RunEvent &runDone)
{
    QJsonObject line = morvex::eventJson(runDone);
    line.insert(QStringLiteral("t_ms"), clock.elapsed());
    lines << morvex::jsonLine(line);
}

QByteArray RunReport::csv() const
{
    // Names and fields are matched by position alone, so a new column goes to the same place in
    // both lists.
    const QStringList columns{"device", "link", "index", "count", "file", "part", "result", "reason",
                              "code", "cause", "version_before", "version_after", "elapsed_ms", "blocks_sent",
                              "release", "sha256", "device_result"};
    QByteArrayList header;
    for (const QString &c : columns)
        header << morvex::csvField(c);
    QByteArray content = header.join(',') + "\r\n";
    for (const morvex::RunEvent &e : imageEnds) {
        // The image counts from 0 in the event and from 1 in the file: image 0 of 2 gives index 1,
        // count 2. The device's result is looked up only now, so it also reaches images recorded
        // before it.
        const QStringList fields{e.deviceName,
                                 QLatin1String(morvex::linkName(e.link)),
                                 QString::number(e.image + 1),
                                 QString::number(e.imageCount),
                                 e.file,
                                 e.part,
                                 QLatin1String(morvex::resultName(e.result)),
                                 QLatin1String(morvex::skipReasonName(e.reason)),
                                 QLatin1String(e.cause.code()),
                                 e.cause.isSet() ? e.cause.text() : QString(),
                                 e.versionBefore,
                                 e.versionAfter,
                                 QString::number(e.elapsedMs),
                                 QString::number(e.blocksSent),
                                 e.release,
                                 e.sha256,
                                 // the device's one result, as its device_done gave it
                                 deviceResults.contains(e.deviceName)
                                     ? QLatin1String(morvex::resultName(deviceResults.value(e.deviceName)))
                                     : QLatin1String("")};
        QByteArrayList line;
        for (const QString &f : fields)
            line << morvex::csvField(f);
        content += line.join(',') + "\r\n";
    }
    return content;
}

bool RunReport::save(const QString &path, QString *error) const
{
    QByteArray content;
    if (path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive)) {
        content = csv();
    } else {
        for (const QByteArray &line : lines)
            content += line + '\n';
    }
    // QSaveFile replaces the target only in commit(), so a failed open, write or commit leaves an
    // earlier report at this path as it was. A short write counts as a failure too.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}
