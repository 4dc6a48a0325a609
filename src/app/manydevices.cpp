/*
 * Runs the window that loads one list of images onto several devices. Choosing images or ticking
 * devices leads to checkImages; startRun turns the form into a plan, builds a queue from it and
 * connects its signals. While the run lasts, present passes each event to the report and the
 * device table; at its end the summary is stored first and runOver then shows it. The methods
 * share running, which bars a second start and keeps the window open, and closing, which tells
 * runOver to close the window once the devices have ended.
 */
#include "manydevices.h"

#include "backgroundwork.h"
#include "bundle.h"
#include "historypane.h"
#include "historystore.h"
#include "historywriter.h"
#include "runadmission.h"
#include "imagemodel.h"
#include "portnames.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTimer>

using morvex::LinkKind;
using morvex::RunEvent;

namespace {

constexpr int portRefreshMs = 500;
constexpr int countdownMs = 1000;

}  // namespace

ManyDevices::ManyDevices(QWidget *parent)
    : QWidget(parent),
      devices(new DeviceModel(this)),
      images(new ImageModel(this)),
      background(new BackgroundWork(this)),
      byIdFolder(QString::fromLatin1(morvex::serialByIdFolder))
{
    // Queued connections store their arguments, so Qt must know the type before runDone can carry
    // a RunEvent through one.
    qRegisterMetaType<morvex::RunEvent>();
    setWindowTitle(tr("Morvex: many devices"));
    buildForm();
    // Comes after buildForm, because it uses historyPane at once.
    setHistoryPath(morvex::HistoryStore::defaultPath());

    connect(background, &BackgroundWork::done, this, &ManyDevices::backgroundDone);
    connect(devices, &DeviceModel::tickChanged, this, [this](int row, bool ticked) {
        // A port is asked for its version once the user ticks it, and not before.
        if (ticked && !devices->versionPending(row))
            askVersion(row);
        checkImages();
    });
    connect(devices, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex &, int first, int last) { addStopButtons(first, last); });
    // A widget set on a cell does not follow the model's roles, so the button's enabled state is
    // copied by hand. Changes that end before the Stop column are passed over, and a row without a
    // button is skipped.
    connect(devices, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex &from, const QModelIndex &to) {
        if (to.column() < DeviceModel::StopColumn)
            return;
        for (int r = from.row(); r <= to.row(); ++r)
            if (QWidget *stop = devicesView->indexWidget(devices->index(r, DeviceModel::StopColumn)))
                stop->setEnabled(devices->index(r, DeviceModel::StopColumn).data(DeviceModel::StoppableRole).toBool());
    });
    connect(devices, &DeviceModel::detailsChanged, this, [this](int row) {
        if (devicesView->currentIndex().row() == row)
            showDetails();
    });

    portTimer = new QTimer(this);
    connect(portTimer, &QTimer::timeout, this, &ManyDevices::refreshPorts);
    portTimer->start(portRefreshMs);
    // Left idle here: startRun starts it and runOver stops it, so the model ticks only during a
    // run.
    countdownTimer = new QTimer(this);
    connect(countdownTimer, &QTimer::timeout, devices, &DeviceModel::tick);
    // Lists the ports as soon as the event loop runs, rather than after the first timer interval.
    QTimer::singleShot(0, this, &ManyDevices::refreshPorts);
    checkImages();
}

ManyDevices::~ManyDevices()
{
    // A run still going (the window deleted without being closed) is stopped and waited for
    // before the history it writes goes away.
    if (queue)
        queue->stopAll();
    // The queue goes first, as it was given a bare pointer to the history writer and its signals
    // reach into this window.
    queue.reset();
    // Deleted by hand although it is a child: QObject would delete it only after this class's
    // members were gone, while its jobs still refer to them.
    delete background;  // waits for every thread
    background = nullptr;
}

// Not to be called during a run: the queue holds the bare pointer of the writer that is replaced
// here. The frame size given is a starting value, set again by startRun for each run.
void ManyDevices::setHistoryPath(const QString &path)
{
    historyPath = path;
    historyPane->setHistoryPath(path);
    // Every attempt goes into the history; a history that cannot be written is a line in
    // the details, never a stop.
    historyWriter = morvex::makeHistoryWriter(path, QStringLiteral("morvex"), QStringLiteral("window"),
                                              morvex::FrameSize::Long18, this,
                                              [this](const QString &text) { detailsPane->appendPlainText(text); });
}

// ---- Images ----

void ManyDevices::chooseImages()
{
    const QStringList paths = QFileDialog::getOpenFileNames(
        this, tr("Images"), QString(), tr("Images (%1);;All files (*)").arg(morvex::imageNamePatterns()));
    if (!paths.isEmpty())
        addImages(paths);
}

void ManyDevices::chooseBundle()
{
    const QString path = QFileDialog::getOpenFileName(this, tr("Release bundle"), QString(),
                                                      tr("Release bundles (*.mvx);;All files (*)"));
    if (!path.isEmpty())
        openBundle(path);
}

void ManyDevices::addImages(const QStringList &paths)
{
    images->addFiles(paths);
    checkImages();
}

void ManyDevices::clearImages()
{
    images->clear();
    checkImages();
}

void ManyDevices::openBundle(const QString &path)
{
    images->bundleChecking(path);
    checkImages();
    background->run([this, path]() -> BackgroundWork::Then {
        // The bundle alone: its images are checked against the ticked devices' links as
        // they change (ImageModel::check).
        morvex::RunRequest request;
        request.files = QStringList{path};
        QString error;
        morvex::loadTrust(QStringList(), &request.trust, &request.trustWarnings, &error);
        morvex::RunPlan plan = morvex::admitRun(request);
        // Shared ownership lets the returned function be copied with the bundle inside it, and
        // lets the model keep the bundle after that function is gone.
        const std::shared_ptr<morvex::bundle::Bundle> opened(std::move(plan.bundle));
        const QString refusal = plan.refusal.text;
        const QStringList warnings = request.trustWarnings;
        // Returned for a refusal as well as for a good bundle, so each bundleChecking is matched
        // by one bundleChecked and the model's count of checks comes back to zero.
        return [this, path, opened, refusal, warnings] {
            images->bundleChecked(path, opened, refusal, warnings);
            checkImages();
        };
    });
}

// ---- The run ----

void ManyDevices::runFailedAgain()
{
    const QList<int> again = devices->rowsToRunAgain();
    // The images are checked against the links of these devices, which may not be the
    // ticked ones'.
    images->check(linksOf(again));
    const QString reason = notReady(again);
    if (!reason.isEmpty()) {
        checksLabel->setText(reason);
        return;
    }
    startRun(again);
}

// Takes rows of the device table, in the order they enter the plan: rows 2 and 5 become the plan's
// devices 0 and 1. Both the running flag and notReady are tested here, so callers that have not
// asked, or asked a moment ago, are held to the same conditions.
void ManyDevices::startRun(const QList<int> &runRows)
{
    if (running || !notReady(runRows).isEmpty())
        return;
    // The images were admitted as they were chosen and as the ticks changed (ImageModel::check).
    morvex::QueuePlan plan;
    plan.jobs = jobsBox->value();
    plan.ifChanged = onlyChanged->isChecked();
    const int baud = baudBox->currentData().toInt();
    const morvex::FrameSize frame = shortFrames->isChecked() ? morvex::FrameSize::Short13 : morvex::FrameSize::Long18;
    QStringList deviceNames;
    for (const int r : runRows) {
        // A copy: the speed and frame size chosen for the run are set on it without changing the
        // model's own entry.
        morvex::DeviceSpec spec = devices->spec(r);
        spec.baudRate = baud;
        spec.frame = frame;
        plan.devices << spec;
        deviceNames << spec.name;
    }
    plan.images = images->queueImages(&plan.sha256s);
    // A bundle's release may need a version of the main microcontroller: every device is
    // asked before anything is loaded, and one outside it is refused, as on the command line.
    plan.bundle = images->bundlePath();
    plan.requiresMcu = images->requiredMcu();
    devices->queue(runRows, images->hasModuleImage());
    historyWriter->setFrameSize(frame == morvex::FrameSize::Short13 ? 13 : 18);

    // Destroys the old queue before the new one is built; assignment alone would construct the new
    // one first and have both alive for a moment.
    queue.reset();
    queue = std::make_unique<morvex::DeviceQueue>(plan);
    // The hooks and all the connections are made before start() at the end, so that no early event
    // is missed.
    queue->addHooks(historyWriter.get());
    connect(queue.get(), &morvex::DeviceQueue::event, this, &ManyDevices::present);
    // The history of a device is complete once its thread has ended.
    connect(queue.get(), &morvex::DeviceQueue::deviceFinished, this, [this](int device) {
        // The signal gives a position in the plan, not a table row. With rows 2 and 5 running,
        // device 1 has to be looked up by name to find row 5.
        if (devicesView->currentIndex().row() == devices->rowOf(queue->plan().devices.value(device).name))
            showHistory();
    });
    // The run's result as the engine computed it; queued as the end below, so it comes first.
    connect(queue.get(), &morvex::DeviceQueue::runDone, this, [this](const morvex::RunEvent &e) {
        summary = e.summary;
        report.finish(e);
    }, Qt::QueuedConnection);
    // Has to stay queued like runDone above: queued calls to one receiver arrive in the order they
    // were posted. A direct call could run before the summary is stored and show the zeros set
    // below.
    connect(queue.get(), &morvex::DeviceQueue::finished, this, &ManyDevices::runOver, Qt::QueuedConnection);

    // The report is begun before the queue starts, because present adds to it from the first event
    // on.
    report.start(deviceNames, images->paths(), plan.jobs);
    summary = morvex::QueueSummary{};
    // Set before showCounts, which does nothing while no run is going on.
    running = true;
    showCounts();
    checksLabel->setText(QString());
    stopAllButton->setEnabled(true);
    saveButton->setEnabled(false);
    updateStart();
    showDetails();
    countdownTimer->start(countdownMs);
    queue->start();
}

void ManyDevices::stopEveryRow()
{
    if (queue && running) {
        // Written before stopAll, so that events arriving while the devices stop find this text in
        // place; showCounts leaves it alone until runOver replaces it.
        summaryLabel->setText(tr("Stopping every device..."));
        queue->stopAll();
    }
}

void ManyDevices::present(const RunEvent &e)
{
    report.add(e);
    // The model takes in the event before showCounts reads its totals, otherwise the line would
    // lag one event behind.
    devices->present(e, morvex::textsOf(e));
    if (e.kind == RunEvent::Kind::ImageStarted || e.kind == RunEvent::Kind::DeviceDone)
        showCounts();
}

void ManyDevices::showCounts()
{
    if (!running || !queue || queue->isFinished())
        return;
    const DeviceModel::Counts c = devices->counts();
    QString text = tr("Running %1, waiting %2, done %3, failed %4").arg(c.running).arg(c.waiting).arg(c.done).arg(c.failed);
    if (c.interrupted > 0)
        text += tr(", interrupted %1").arg(c.interrupted);
    // Keeps a stopping or closing message from being overwritten by counts. The stopping text is
    // recognised by its start, so in every translation "Stopping every device..." must begin with
    // the translation of "Stopping". The closing text starts differently and relies on the closing
    // flag.
    if (summaryLabel->text() != text && !summaryLabel->text().startsWith(tr("Stopping")) && !closing)
        summaryLabel->setText(text);
}

void ManyDevices::runOver()
{
    countdownTimer->stop();
    QString text = tr("Loaded %1, failed %2, skipped %3, interrupted %4")
                       .arg(summary.of(morvex::ImageResult::Success))
                       .arg(summary.of(morvex::ImageResult::Failure))
                       .arg(summary.of(morvex::ImageResult::Skipped))
                       .arg(summary.of(morvex::ImageResult::Interrupted));
    if (summary.of(morvex::ImageResult::Unconfirmed) > 0)
        text += tr(", unconfirmed %1").arg(summary.of(morvex::ImageResult::Unconfirmed));
    summaryLabel->setText(text);
    // Cleared before the steps below: closeEvent refuses to close while running is set, so the
    // close() at the end would be ignored.
    running = false;
    stopAllButton->setEnabled(false);
    saveButton->setEnabled(true);
    checkImages();
    emit runFinished();

    // The user tried to close during the run. The names are shown before close(), as the message
    // waits for an answer and the window still has to be there for it.
    if (closing) {
        const QStringList interrupted = devices->interruptedNames();
        if (!interrupted.isEmpty())
            QMessageBox::information(this, windowTitle(),
                                     tr("Every device was stopped. Interrupted, and may need their images loaded "
                                        "again:\n%1")
                                         .arg(interrupted.join(QLatin1Char('\n'))));
        close();
    }
}

void ManyDevices::closeEvent(QCloseEvent *event)
{
    // A run going on: every device is asked to stop, the window waits for them (its
    // thread free) and closes when the last has ended, saying which were interrupted.
    if (running) {
        event->ignore();
        // A second attempt to close is ignored too, but does not ask the devices to stop again.
        if (!closing) {
            closing = true;
            startButton->setEnabled(false);
            stopEveryRow();
            // Set after stopEveryRow, which writes its own message to the same label.
            summaryLabel->setText(tr("Closing: stopping every device..."));
        }
        return;
    }
    event->accept();
}

// ---- Details, history, report ----

void ManyDevices::showDetails()
{
    const int r = devicesView->currentIndex().row();
    const QString text = r < 0 || r >= devices->rowCount() ? QString() : devices->details(r).join(QLatin1Char('\n'));
    // Setting the same text again would still move the cursor, clear a selection and lose the
    // scroll position, so it is replaced only when it differs.
    if (detailsPane->toPlainText() != text)
        detailsPane->setPlainText(text);
}

void ManyDevices::showHistory()
{
    const int r = devicesView->currentIndex().row();
    // The row is -1 when nothing is selected. The empty name makes the pane clear itself and
    // return before the link is used.
    if (r < 0 || r >= devices->rowCount())
        historyPane->showDevice(QString(), LinkKind::Serial);
    else
        historyPane->showDevice(devices->spec(r).name, devices->spec(r).link);
}

void ManyDevices::chooseReport()
{
    QString filter;
    const QString path = QFileDialog::getSaveFileName(this, tr("Save report"), QStringLiteral("morvex-report.jsonl"),
                                                      tr("JSON lines (*.jsonl);;CSV (*.csv)"), &filter);
    // An empty path means the dialog was cancelled, which is no error and gets no message.
    if (path.isEmpty())
        return;
    QString error;
    if (!saveReport(path, &error))
        QMessageBox::warning(this, windowTitle(), tr("The report was not saved: %1").arg(error));
}
