#pragma once
// The history of one device, newest first, read from the history file on a thread of its
// own; its times in local time, the zone named.

#include "runevent.h"

#include <QTableWidget>

class BackgroundWork;

class HistoryPane : public QTableWidget
{
    Q_OBJECT

public:
    HistoryPane(BackgroundWork *background, QWidget *parent = nullptr);

    void setHistoryPath(const QString &path) { historyPath = path; }
    // Shows the device's attempts (nothing for an empty name).
    void showDevice(const QString &name, morvex::LinkKind link);

private:
    BackgroundWork *background;
    QString historyPath;
    int request = 0;  // the latest read; older ones are dropped when they come back
};
