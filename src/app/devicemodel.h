#pragma once
// The devices of the window for many devices, one row each: a serial port the system lists
// or one typed by its path, or a network address. A row is ticked by the user, never by the
// window. During a run the rows follow the queue's events: image, progress, speed, time left,
// state, and the device's one result as the engine's device_done event carries it; the model
// works out no result of its own.

#include "imagerun.h"
#include "eventtexts.h"
#include "runevent.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QStringList>
#include <vector>

class DeviceModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column {
        DeviceColumn,
        VersionColumn,
        ImageColumn,
        ProgressColumn,
        SpeedColumn,
        TimeLeftColumn,
        StateColumn,
        ResultColumn,
        StopColumn,
        ColumnCount
    };
    enum Role {
        ProgressValueRole = Qt::UserRole,  // ProgressColumn: bytes on the bar's scale
        ProgressMaximumRole,
        StoppableRole,                     // StopColumn: the row's Stop button is enabled
    };
    // The network module's load takes about this long whatever the image's size (its timed
    // estimate runs some 225 s; the device answers again from about 196 s on).
    static constexpr int moduleLoadSeconds = 210;

    // What the status line counts, device by device, during and after a run.
    struct Counts {
        int waiting = 0, running = 0, done = 0, failed = 0, interrupted = 0;
    };

    explicit DeviceModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

    // ---- The list ----
    // A new row, unticked; its index.
    int add(const morvex::DeviceSpec &spec, bool listedPort, const QString &toolTip);
    void remove(int row);
    int rowOf(const QString &name) const;
    const morvex::DeviceSpec &spec(int row) const { return rows.at(size_t(row)).spec; }
    bool isListedPort(int row) const { return rows.at(size_t(row)).listedPort; }
    bool isTicked(int row) const { return rows.at(size_t(row)).ticked; }
    void setTicked(int row, bool ticked);
    QList<int> tickedRows() const;
    QString toolTip(int row) const { return rows.at(size_t(row)).toolTip; }
    void setToolTip(int row, const QString &tip);
    // A row in the current run whose device has not ended yet.
    bool isRunning(int row) const;

    // ---- Versions asked outside a run ----
    void versionAsked(int row);
    void versionAnswered(int row, const QString &text, const QString &whyNone);
    bool versionPending(int row) const { return rows.at(size_t(row)).versionQueries > 0; }

    // ---- The run ----
    // These rows form the run's devices, in this order; every other row leaves it.
    // `moduleImage`: one of the images is the network module's.
    void queue(const QList<int> &runRows, bool moduleImage);
    // One event of the run, with its texts worked out once (textsOf).
    void present(const morvex::RunEvent &e, const morvex::EventTexts &texts);
    // Counts down the network module's load on the rows loading it (called each second).
    void tick();
    Counts counts() const;
    // The rows whose last result was a failure or an interruption (stopped before it
    // began included), for "Run failed again".
    QList<int> rowsToRunAgain() const;
    // The rows of the last run that were interrupted, by name.
    QStringList interruptedNames() const;
    // The lines the details pane shows for a row.
    QStringList details(int row) const;

signals:
    // A row was ticked or unticked.
    void tickChanged(int row, bool ticked);
    // A row's device ended its run (its result is in the row).
    void deviceEnded(int row);
    // A row's details changed.
    void detailsChanged(int row);

private:
    struct Cell {
        QString text;
        QString tip;  // empty: the text itself
    };
    struct Row {
        morvex::DeviceSpec spec;
        QString toolTip;          // the port's description and stable names, or the address
        bool listedPort = false;  // came from the system's port list (goes when it goes)
        bool ticked = false;
        int versionQueries = 0;   // version queries in flight
        bool inRun = false;
        bool ended = true;        // its run is over (or it never was in one)
        bool started = false;     // an image of it has begun
        Cell cells[ColumnCount];
        qint64 progress = 0, progressMax = 1;
        QElapsedTimer imageClock;  // since its current image began
        QElapsedTimer moduleClock; // since the network module's load began
        QStringList details;
        bool hasResult = false;    // a run has ended for it
        morvex::ImageResult result = morvex::ImageResult::Success;  // the engine's, from device_done
        bool failed = false, interrupted = false, stoppedBefore = false;
        int loaded = 0, upToDate = 0;
    };

    void setCell(int row, int column, const QString &text, const QString &tip = QString());
    void changed(int row, int first, int last);
    void imageDone(int row, const morvex::RunEvent &e, const morvex::EventTexts &t, const QString &image);
    void deviceDone(int row, const morvex::RunEvent &e, const morvex::EventTexts &t);

    std::vector<Row> rows;
    QStringList runNames;  // the run's devices by their place in the queue
};
