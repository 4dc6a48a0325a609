#pragma once
// One slot of the station window, large enough to read from the fixture: the slot and its
// port, what the slot does now, the unit's id, the load's progress, the last verdict (PASS
// in green, FAIL in red with its cause) with what the operator does next, and an Unlock
// button while the slot is locked.

#include "station.h"

#include <QFrame>

class QLabel;
class QProgressBar;
class QPushButton;

class StationTile : public QFrame
{
    Q_OBJECT

public:
    StationTile(int slot, const QString &port, QWidget *parent = nullptr);

    void present(const morvex::station::SlotView &view);
    void presentVerdict(const morvex::station::UnitVerdict &v);
    // "waiting for a unit", "scan the unit", "loading 2/3 FPGA 41%", "PASS", "FAIL: no_reply",
    // "remove the unit", "locked: check the fixture".
    static QString stateText(const morvex::station::SlotView &view);

signals:
    void unlockClicked(int slot);

private:
    void paint(const QColor &background);

    const int slot;
    morvex::station::SlotState state = morvex::station::SlotState::Waiting;
    QString lastResult;  // "pass" or "fail", kept until the next unit
    QString lastCode;
    QString lastCause;
    QLabel *stateLabel = nullptr;
    QLabel *unitLabel = nullptr;
    QProgressBar *progress = nullptr;
    QLabel *adviceLabel = nullptr;
    QPushButton *unlockButton = nullptr;
};
