#pragma once
// The window for many devices at once: every serial port the system offers and every
// network address typed or found, each a row with a check box; one list of images (files,
// or one release bundle) for all checked devices; a run on the device queue, each row
// showing its image, progress, speed, time left, state and result from the queue's
// events. The window's thread only presents: version queries, bundle checks and history
// reads run on threads of their own, the run on the queue's.

#include "devicequeue.h"
#include "historystore.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointer>
#include <QSerialPortInfo>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTabWidget;
class QThread;
class QTimer;

namespace morvex {
class DiscoveryCollector;
class HistoryWriter;
class StopRequest;
namespace bundle {
class Bundle;
}
}  // namespace morvex

class ManyDevices : public QWidget
{
    Q_OBJECT

public:
    // The devices table's columns.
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
    // The images table's columns.
    enum ImageColumnIndex { ImageOrderColumn, ImageNameColumn, ImagePartColumn, ImageSizeColumn, ImageCheckColumn };

    explicit ManyDevices(QWidget *parent = nullptr);
    ~ManyDevices() override;

    // A network device, as typed into the address box; false when it is no address or is
    // listed already.
    bool addAddress(const QString &address);
    // Image files, appended to the list in the order given.
    void addImages(const QStringList &paths);
    // A release bundle in place of every image listed; checked on a thread of its own.
    void openBundle(const QString &path);
    void clearImages();

    bool isRunning() const { return running; }
    // The run's JSON lines, or CSV for a path ending in ".csv"; false with the reason.
    bool saveReport(const QString &path, QString *error = nullptr) const;
    // The table row of a device, by its port or address; -1 when not listed.
    int rowOf(const QString &name) const;
    // The last run's counts, image by image; zeros before any run.
    morvex::QueueSummary lastSummary() const { return summary; }

signals:
    // A version query, a bundle check or a history read has come back.
    void backgroundDone();
    void runFinished();

protected:
    void closeEvent(QCloseEvent *event) override;
    // The names of the serial ports the system offers now; tests play adapters coming and
    // going, or offer pseudo-terminals.
    virtual QStringList availablePorts() const;
    // Where the stable names of the ports are looked up.
    void setByIdFolder(const QString &folder) { byIdFolder = folder; }
    // Where the history is written and read (default: the user's history).
    void setHistoryPath(const QString &path);
    const morvex::DeviceQueue *runQueue() const { return queue.get(); }

private:
    struct Row {
        morvex::DeviceSpec spec;
        bool listedPort = false;  // came from the system's port list (goes when it goes)
        int versionQueries = 0;   // version queries in flight
        int queueIndex = -1;      // the device's place in the current run; -1: not in it
        bool ended = true;        // its run is over (or it never was in one)
        QElapsedTimer imageClock; // since its current image began
        QStringList details;      // what the details pane shows for it
        bool failed = false, interrupted = false, unconfirmed = false, stoppedBefore = false;
        int loaded = 0, upToDate = 0;
    };
    struct ImageItem {
        QString path;             // what the queue loads
        QString name;             // the file name shown
        qint64 size = -1;
        QString expectedVersion;  // from a bundle's manifest
        QString release;
        QString sha256;           // from a bundle's manifest, checked when the bundle was read
        QString problem;          // why it cannot be loaded; empty: it can
        QString parts;            // the part on each link used
    };

    void buildForm();
    void refreshPorts();
    int addRow(const morvex::DeviceSpec &spec, bool listedPort, const QString &toolTip);
    void askVersion(int row);
    void askAllVersions();
    void search();
    void checkImages();
    void updateStart();
    void showImages();
    void startRun();
    void stopEveryRow();
    void stopRow(int row);
    void present(const morvex::RunEvent &e);
    void rowOfDeviceEnded(int device);
    void runOver();
    void showDetails();
    void showHistory();
    void setCell(int row, int column, const QString &text, const QString &toolTip = QString());
    QString rowName(int row) const;
    QList<morvex::LinkKind> linksUsed() const;
    int rowOfQueue(int device) const;
    void chooseImages();
    void chooseBundle();
    void chooseReport();
    // Runs `work` on a thread of its own and hands its result to `then` on the window's.
    void inBackground(std::function<std::function<void()>()> work);

    std::vector<Row> rows;
    QList<ImageItem> images;
    QStringList knownPorts;
    mutable QHash<QString, QSerialPortInfo> portInfos;
    QString byIdFolder;
    QString historyPath;

    std::unique_ptr<morvex::DeviceQueue> queue;
    std::unique_ptr<morvex::HistoryWriter> historyWriter;
    std::shared_ptr<morvex::bundle::Bundle> bundle;
    QString bundleText;         // the bundle's release and signature, or why it was refused
    bool bundleRefused = false;
    int bundleChecks = 0;       // bundle checks in flight
    bool running = false;
    bool closing = false;
    morvex::QueueSummary summary;
    QElapsedTimer runClock;
    QList<QByteArray> reportLines;   // the run's JSON lines
    QList<morvex::RunEvent> imageEnds; // every image's end, for the CSV
    int historyRequest = 0;

    std::shared_ptr<morvex::StopRequest> backgroundStop;
    QList<QThread *> background;
    morvex::DiscoveryCollector *discovery = nullptr;

    QTimer *portTimer = nullptr;
    QTableWidget *devicesTable = nullptr;
    QLineEdit *addressEdit = nullptr;
    QPushButton *addButton = nullptr;
    QPushButton *searchButton = nullptr;
    QPushButton *versionsButton = nullptr;
    QComboBox *baudBox = nullptr;
    QCheckBox *shortFrames = nullptr;
    QTableWidget *imagesTable = nullptr;
    QLabel *bundleLabel = nullptr;
    QLabel *checksLabel = nullptr;
    QPushButton *addImagesButton = nullptr;
    QPushButton *bundleButton = nullptr;
    QPushButton *clearImagesButton = nullptr;
    QSpinBox *jobsBox = nullptr;
    QCheckBox *onlyChanged = nullptr;
    QPushButton *startButton = nullptr;
    QPushButton *stopAllButton = nullptr;
    QLabel *summaryLabel = nullptr;
    QPushButton *saveButton = nullptr;
    QTabWidget *tabs = nullptr;
    QPlainTextEdit *detailsPane = nullptr;
    QTableWidget *historyTable = nullptr;
};
