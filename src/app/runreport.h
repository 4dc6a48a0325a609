#pragma once
// A run's report as the window saves it: the JSON lines of the command line's contract (the
// start, every event, the summary; docs/json.md), or CSV with one line per device and image.

#include "runevent.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QStringList>

namespace morvex {
struct QueueSummary;
}

class RunReport
{
public:
    // A new run: its start line; the clock of "t_ms" starts here.
    void start(const QStringList &devices, const QStringList &files, int jobs);
    void add(const morvex::RunEvent &e);
    void finish(const morvex::RunEvent &runDone);  // the engine's RunDone: the summary line

    // JSON lines, or CSV for a path ending in ".csv"; false with the reason.
    bool save(const QString &path, QString *error) const;

private:
    QByteArray csv() const;

    QElapsedTimer clock;
    QList<QByteArray> lines;             // the run's JSON lines
    QList<morvex::RunEvent> imageEnds;   // every image's end, for the CSV
    QHash<QString, morvex::ImageResult> deviceResults;  // each device's one result (device_done)
};
