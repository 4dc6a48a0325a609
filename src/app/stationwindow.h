#pragma once
// The station window (morvex --station): the many-devices window's production mode. One
// large tile per slot, a scan field that takes a barcode scanner's typing, the totals
// (units per hour, first-pass yield) and the units so far. The slots and the release come
// from the command line (morvex --station --slot PORT ... IMAGES|BUNDLE) or from the small
// form at the top. The station itself runs on a thread of its own (stationrunner.h); its
// slots on theirs; the window only presents what arrives.

#include "station.h"
#include "stationoptions.h"

#include <QStringList>
#include <QThread>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QCloseEvent;
class QGridLayout;
class QTableWidget;
class QTimer;
class StationRunner;
class StationTile;

// What `morvex --station` takes: the command line's station options, read by
// morvex::station::readStationOptions.
using StationOptions = morvex::station::StationOptions;

class StationWindow : public QWidget
{
    Q_OBJECT

public:
    explicit StationWindow(StationOptions options = {}, QWidget *parent = nullptr);
    ~StationWindow() override;

    bool isRunning() const { return runner != nullptr; }
    // Starts the station with the form's slots and release (the command line's, unless
    // changed); a refusal comes back in the form's note.
    void start();
    // Ends the station: units being loaded are interrupted; stationFinished() follows.
    void stop();
    // A line as the scan field takes it: an id, "SLOT ID" or "unlock N".
    void scan(const QString &line);
    StationTile *tile(int slot) const { return slot >= 0 && slot < tiles.size() ? tiles.at(slot) : nullptr; }
    morvex::station::StationTotals totals() const { return lastTotals; }

signals:
    void stationStarted();
    void stationRefused(const QString &why);
    void unitDone(const morvex::station::UnitVerdict &verdict);
    void stationFinished();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildForm();
    void chooseRelease();
    void showRelease();
    void makeTiles();
    void showTotals(const morvex::station::StationTotals &t);
    void addUnit(const morvex::station::UnitVerdict &v);
    void addNotice(const QString &text);
    void ended();

    StationOptions options;
    QThread thread;
    StationRunner *runner = nullptr;
    bool closing = false;
    morvex::station::StationTotals lastTotals;
    QList<StationTile *> tiles;

    QLineEdit *slotsEdit = nullptr;
    QLabel *releaseLabel = nullptr;
    QPushButton *releaseButton = nullptr;
    QPushButton *startButton = nullptr;
    QPushButton *stopButton = nullptr;
    QLabel *formNote = nullptr;
    QGridLayout *tileGrid = nullptr;
    QLineEdit *scanField = nullptr;
    QLabel *noticeLabel = nullptr;
    QLabel *totalsLabel = nullptr;
    QTableWidget *unitsTable = nullptr;
    QPlainTextEdit *noticesPane = nullptr;
    QTimer *totalsTimer = nullptr;
};
