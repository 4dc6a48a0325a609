#pragma once
// The window for many devices at once: the serial ports the system offers (listed unticked:
// nothing is sent to a port until the user ticks it), ports typed by their path and network
// addresses typed or found; one list of images (files, or one release bundle) for all ticked
// devices; a run on the device queue. The rows are a model fed by the queue's events
// (devicemodel.h), the images another (imagemodel.h); this class builds the form, keeps the
// port list current and starts and stops runs. Version requests, bundle checks and history
// reads run on threads of their own (backgroundwork.h).

#include "devicemodel.h"
#include "devicequeue.h"
#include "runreport.h"

#include <QHash>
#include <QSerialPortInfo>
#include <QStringList>
#include <QWidget>
#include <memory>

class BackgroundWork;
class HistoryPane;
class ImageModel;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTableView;
class QTimer;

namespace morvex {
class DeviceSearch;
class HistoryWriter;
}  // namespace morvex

class ManyDevices : public QWidget
{
    Q_OBJECT

public:
    explicit ManyDevices(QWidget *parent = nullptr);
    ~ManyDevices() override;

    // A device typed into the device field: a serial port's path ("/dev/ttyUSB0") or a
    // network address; it is listed ticked and asked for its version. False, with the reason,
    // when it is neither, cannot be found, or is listed already.
    bool addDevice(const QString &text, QString *why = nullptr);
    // A network device (as found by the search: listed unticked); false when it is no
    // address or is listed already.
    bool addAddress(const QString &address);
    // Image files, appended to the list in the order given.
    void addImages(const QStringList &paths);
    // A release bundle in place of every image listed; checked on a thread of its own.
    void openBundle(const QString &path);
    void clearImages();

    bool isRunning() const { return running; }
    // The run's JSON lines, or CSV for a path ending in ".csv"; false with the reason.
    bool saveReport(const QString &path, QString *error = nullptr) const { return report.save(path, error); }
    // The row of a device, by its port or address; -1 when not listed.
    int rowOf(const QString &name) const { return devices->rowOf(name); }
    // The last run's counts, image by image; zeros before any run.
    morvex::QueueSummary lastSummary() const { return summary; }
    DeviceModel *deviceModel() const { return devices; }
    ImageModel *imageModel() const { return images; }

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
    void buildForm();
    QWidget *buildDevicesBox(QWidget *parent);
    QWidget *buildImagesBox(QWidget *parent);
    QWidget *buildRunBox(QWidget *parent);
    void refreshPorts();
    void askVersion(int row);
    void askTickedVersions();
    void search();
    void checkImages();
    // Why a run of these rows cannot start now; empty when it can.
    QString notReady(const QList<int> &runRows) const;
    void updateStart();
    void startRun(const QList<int> &runRows);
    void runFailedAgain();
    void stopEveryRow();
    void stopRow(int row);
    void present(const morvex::RunEvent &e);
    void showCounts();
    void runOver();
    void showDetails();
    void showHistory();
    void addStopButtons(int first, int last);
    QList<morvex::LinkKind> linksOf(const QList<int> &rows) const;
    void chooseImages();
    void chooseBundle();
    void chooseReport();

    DeviceModel *devices = nullptr;
    ImageModel *images = nullptr;
    BackgroundWork *background = nullptr;
    QStringList knownPorts;
    mutable QHash<QString, QSerialPortInfo> portInfos;
    QString byIdFolder;
    QString historyPath;

    std::unique_ptr<morvex::DeviceQueue> queue;
    std::unique_ptr<morvex::HistoryWriter> historyWriter;
    bool running = false;
    bool closing = false;
    morvex::QueueSummary summary;
    RunReport report;
    morvex::DeviceSearch *discovery = nullptr;

    QTimer *portTimer = nullptr;
    QTimer *countdownTimer = nullptr;
    QTableView *devicesView = nullptr;
    QLineEdit *deviceEdit = nullptr;
    QLabel *deviceNote = nullptr;
    QPushButton *addButton = nullptr;
    QPushButton *searchButton = nullptr;
    QPushButton *versionsButton = nullptr;
    QComboBox *baudBox = nullptr;
    QCheckBox *shortFrames = nullptr;
    QTableView *imagesView = nullptr;
    QLabel *bundleLabel = nullptr;
    QLabel *checksLabel = nullptr;
    QPushButton *addImagesButton = nullptr;
    QPushButton *bundleButton = nullptr;
    QPushButton *clearImagesButton = nullptr;
    QSpinBox *jobsBox = nullptr;
    QCheckBox *onlyChanged = nullptr;
    QPushButton *startButton = nullptr;
    QPushButton *againButton = nullptr;
    QPushButton *stopAllButton = nullptr;
    QLabel *summaryLabel = nullptr;
    QPushButton *saveButton = nullptr;
    QPlainTextEdit *detailsPane = nullptr;
    HistoryPane *historyPane = nullptr;
};
