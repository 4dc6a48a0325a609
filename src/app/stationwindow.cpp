/*
 * Shows the station form and runs one station at a time on a thread that lives as long as the
 * window. start() makes a runner, moves it to that thread and queues begin(); from then on the
 * window only queues requests, and the runner's signals update the tiles, the table and the
 * totals. A non-null runner means that a station is starting, running or ending, and start(),
 * stop(), scan() and closeEvent() go by it. ended() brings the form back to idle after a refusal
 * or a finish; the destructor has its own way down.
 */
#include "stationwindow.h"

#include "records.h"
#include "stationrunner.h"
#include "stationtile.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace st = morvex::station;

namespace {

// Milliseconds between two requests for the totals, which the runner also sends after each unit.
constexpr int totalsRefreshMs = 1000;
// Lines the notices pane holds; beyond this the oldest drop out.
constexpr int noticesKept = 200;

}  // namespace

StationWindow::StationWindow(StationOptions given, QWidget *parent) : QWidget(parent), options(std::move(given))
{
    qRegisterMetaType<st::SlotView>();
    qRegisterMetaType<st::UnitVerdict>();
    qRegisterMetaType<st::StationTotals>();
    setWindowTitle(tr("Morvex: station"));
    buildForm();
    thread.setObjectName(QStringLiteral("station"));
    // Only the event loop runs for now. The same thread serves each runner that start() makes.
    thread.start();
    totalsTimer = new QTimer(this);
    connect(totalsTimer, &QTimer::timeout, this, [this] {
        if (runner)
            QMetaObject::invokeMethod(runner, "askTotals", Qt::QueuedConnection);
    });
    // With slots and files both given, the station starts by itself. The zero timer waits for the
    // event loop, so the caller can finish setting up the window and connect to its signals first.
    if (!options.slotNames.isEmpty() && !options.files.isEmpty())
        QTimer::singleShot(0, this, &StationWindow::start);
}

StationWindow::~StationWindow()
{
    // The window goes away with the station still running: its units are interrupted and
    // waited for, on the station's thread, before the thread ends.
    if (runner) {
        StationRunner *r = runner;
        runner = nullptr;
        // Keeps signals sent during the shutdown from calling into a window that is being
        // destroyed.
        disconnect(r, nullptr, this, nullptr);
        // The runner is deleted on its own thread, where its station was made. The blocking call
        // returns only when that is done, so the thread still has its event loop for it; quit()
        // must come later.
        QMetaObject::invokeMethod(r, [r] { delete r; }, Qt::BlockingQueuedConnection);
    }
    thread.quit();
    // A QThread must not be destroyed while it runs, and the member goes away right after this
    // body.
    thread.wait();
}

void StationWindow::buildForm()
{
    auto *layout = new QVBoxLayout(this);

    auto *form = new QHBoxLayout;
    form->addWidget(new QLabel(tr("Slots:"), this));
    // Joined with spaces, the form in which start() splits the field again.
    slotsEdit = new QLineEdit(options.slotNames.join(QLatin1Char(' ')), this);
    slotsEdit->setObjectName(QStringLiteral("slotsEdit"));
    slotsEdit->setPlaceholderText(tr("ports or addresses, slot 1 first, separated by spaces"));
    form->addWidget(slotsEdit, 2);
    form->addWidget(new QLabel(tr("Release:"), this));
    releaseLabel = new QLabel(this);
    releaseLabel->setObjectName(QStringLiteral("releaseLabel"));
    form->addWidget(releaseLabel, 2);
    releaseButton = new QPushButton(tr("Choose…"), this);
    releaseButton->setObjectName(QStringLiteral("releaseButton"));
    form->addWidget(releaseButton);
    startButton = new QPushButton(tr("Start the station"), this);
    startButton->setObjectName(QStringLiteral("startButton"));
    form->addWidget(startButton);
    stopButton = new QPushButton(tr("Stop"), this);
    stopButton->setObjectName(QStringLiteral("stopButton"));
    stopButton->setEnabled(false);
    form->addWidget(stopButton);
    layout->addLayout(form);
    formNote = new QLabel(this);
    formNote->setObjectName(QStringLiteral("formNote"));
    formNote->setWordWrap(true);
    layout->addWidget(formNote);

    tileGrid = new QGridLayout;
    layout->addLayout(tileGrid, 3);

    auto *scanRow = new QHBoxLayout;
    scanRow->addWidget(new QLabel(tr("Scan:"), this));
    scanField = new QLineEdit(this);
    scanField->setObjectName(QStringLiteral("scanField"));
    scanField->setPlaceholderText(tr("a unit's id, SLOT ID, or unlock N, then Enter"));
    QFont big = scanField->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    scanField->setFont(big);
    scanRow->addWidget(scanField, 1);
    layout->addLayout(scanRow);
    noticeLabel = new QLabel(this);
    noticeLabel->setObjectName(QStringLiteral("noticeLabel"));
    noticeLabel->setWordWrap(true);
    layout->addWidget(noticeLabel);
    totalsLabel = new QLabel(this);
    totalsLabel->setObjectName(QStringLiteral("totalsLabel"));
    QFont bold = totalsLabel->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.3);
    totalsLabel->setFont(bold);
    layout->addWidget(totalsLabel);

    auto *lower = new QHBoxLayout;
    unitsTable = new QTableWidget(0, 7, this);
    unitsTable->setObjectName(QStringLiteral("unitsTable"));
    unitsTable->setHorizontalHeaderLabels(
        {tr("Time"), tr("Slot"), tr("Unit"), tr("Result"), tr("Code"), tr("Cause"), tr("Seconds")});
    unitsTable->horizontalHeader()->setStretchLastSection(true);
    unitsTable->verticalHeader()->setVisible(false);
    unitsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lower->addWidget(unitsTable, 3);
    noticesPane = new QPlainTextEdit(this);
    noticesPane->setObjectName(QStringLiteral("noticesPane"));
    noticesPane->setReadOnly(true);
    noticesPane->setMaximumBlockCount(noticesKept);
    lower->addWidget(noticesPane, 2);
    layout->addLayout(lower, 2);

    connect(releaseButton, &QPushButton::clicked, this, &StationWindow::chooseRelease);
    connect(startButton, &QPushButton::clicked, this, &StationWindow::start);
    connect(stopButton, &QPushButton::clicked, this, &StationWindow::stop);
    connect(scanField, &QLineEdit::returnPressed, this, [this] {
        // Copied before the field is cleared; clearing at once leaves it empty for the next scan.
        const QString line = scanField->text();
        scanField->clear();
        scan(line);
    });
    showRelease();
    resize(1000, 720);
}

void StationWindow::chooseRelease()
{
    const QStringList paths = QFileDialog::getOpenFileNames(
        this, tr("Release: a bundle or the images"), QString(),
        tr("Releases (*.mvx *.tar *.tar.gz *.tgz MCU_*.bin FPGA_*.bin EDID_*.bin SIL_*.bin IP_MODULE_*.bin);;All files (*)"));
    // A cancelled dialog gives an empty list and keeps the earlier choice. A new choice replaces
    // the old files and does not add to them.
    if (paths.isEmpty())
        return;
    options.files = paths;
    showRelease();
}

void StationWindow::showRelease()
{
    QStringList names;
    for (const QString &f : options.files)
        names << QFileInfo(f).fileName();
    // The label has room for bare file names only; the full paths are in the tooltip.
    releaseLabel->setText(names.isEmpty() ? tr("none chosen") : names.join(QLatin1String(", ")));
    releaseLabel->setToolTip(options.files.join(QLatin1Char('\n')));
}

void StationWindow::start()
{
    // One station at a time: a further start, from the button or the zero timer, does nothing.
    if (runner)
        return;
    // The field decides, not the slots the window was opened with. Extra spaces make no empty
    // slots.
    options.slotNames = slotsEdit->text().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (options.slotNames.isEmpty() || options.files.isEmpty()) {
        formNote->setText(tr("Give the slots (their ports or addresses) and choose the release."));
        emit stationRefused(formNote->text());
        return;
    }
    // A port or address can serve one slot only. "COM3 COM4 COM3" becomes "COM3 COM4", and the
    // field is rewritten because the slot numbers follow this shortened list.
    if (options.slotNames.removeDuplicates() > 0)
        slotsEdit->setText(options.slotNames.join(QLatin1Char(' ')));

    StationRunnerSetup setup;
    setup.options = options;
    setup.plan = st::planFromOptions(options);
    // Every unit's id comes from the scan field.
    setup.plan.idsGiven = true;
    setup.plan.tool = QStringLiteral("morvex");
    setup.plan.frontEnd = QStringLiteral("window");

    // Made without a parent, because Qt does not move an object that has one to another thread.
    // The setup is moved from here and must not be used below.
    runner = new StationRunner(std::move(setup));
    runner->moveToThread(&thread);
    // Naming the window as the context makes these handlers run on the window's thread, although
    // the signals come from the runner's.
    connect(runner, &StationRunner::refused, this, [this](const QString &why) {
        formNote->setText(tr("The station cannot start: %1").arg(why));
        ended();
        emit stationRefused(why);
    });
    connect(runner, &StationRunner::running, this, [this](const QString &release) {
        formNote->setText(tr("Running: %1 on %2 slot(s).").arg(release).arg(tiles.size()));
        scanField->setFocus();
        totalsTimer->start(totalsRefreshMs);
        emit stationStarted();
    });
    connect(runner, &StationRunner::slotChanged, this, [this](const st::SlotView &view) {
        if (StationTile *t = tile(view.slot))
            t->present(view);
    });
    connect(runner, &StationRunner::unitDone, this, [this](const st::UnitVerdict &v) {
        if (StationTile *t = tile(v.slot))
            t->presentVerdict(v);
        addUnit(v);
        emit unitDone(v);
    });
    connect(runner, &StationRunner::totals, this, &StationWindow::showTotals);
    connect(runner, &StationRunner::notice, this, &StationWindow::addNotice);
    connect(runner, &StationRunner::finished, this, [this] {
        formNote->setText(tr("The station has ended."));
        ended();
        emit stationFinished();
    });
    // The tiles must stand before begin() is queued: slot changes look them up by number, and the
    // running text counts them.
    makeTiles();
    unitsTable->setRowCount(0);
    showTotals({});
    slotsEdit->setEnabled(false);
    releaseButton->setEnabled(false);
    startButton->setEnabled(false);
    stopButton->setEnabled(true);
    formNote->setText(tr("Checking the release…"));
    // Queued last, when the connections and the form are ready. The release is checked on the
    // station's thread, so the window stays responsive meanwhile.
    QMetaObject::invokeMethod(runner, "begin", Qt::QueuedConnection);
}

void StationWindow::stop()
{
    // Only a request. The form stays as it is until the runner reports finished() and ended()
    // resets it. A stop pressed during the release check waits in the queue behind begin().
    if (runner)
        QMetaObject::invokeMethod(runner, "stop", Qt::QueuedConnection);
}

void StationWindow::ended()
{
    if (runner) {
        // The pointer is cleared at once, while the deletion waits for the other thread. It is
        // queued ahead of the begin() of any runner made later, so the old station is gone before
        // a new one starts.
        disconnect(runner, nullptr, this, nullptr);
        runner->deleteLater();  // on the station's thread, which waits for its slots
        runner = nullptr;
    }
    totalsTimer->stop();
    slotsEdit->setEnabled(true);
    releaseButton->setEnabled(true);
    startButton->setEnabled(true);
    stopButton->setEnabled(false);
    // Completes a close that closeEvent() put off. The runner must be null by now, or closeEvent()
    // would refuse again.
    if (closing)
        close();
}

void StationWindow::scan(const QString &line)
{
    if (line.trimmed().isEmpty())
        return;
    // The tiles' Unlock buttons come through here too, so they get the same answer when nothing
    // runs.
    if (!runner) {
        addNotice(tr("refused: \"%1\": the station is not running").arg(line.trimmed()));
        return;
    }
    QMetaObject::invokeMethod(runner, "input", Qt::QueuedConnection, Q_ARG(QString, line));
}

void StationWindow::makeTiles()
{
    // Deleting a widget also takes it out of the grid, which leaves the cells free for the new
    // tiles.
    qDeleteAll(tiles);
    tiles.clear();
    // Up to four slots share one row; more are set four to a row. With six slots, index 5 lands in
    // row 1, column 1.
    const int columns = options.slotNames.size() <= 4 ? std::max(1, int(options.slotNames.size())) : 4;
    for (int i = 0; i < options.slotNames.size(); ++i) {
        auto *t = new StationTile(i, options.slotNames.at(i), this);
        // The button sends the same text an operator could type, counted from 1: slot 0 gives
        // "unlock 1".
        connect(t, &StationTile::unlockClicked, this,
                [this](int slot) { scan(QStringLiteral("unlock %1").arg(slot + 1)); });
        tileGrid->addWidget(t, i / columns, i % columns);
        tiles << t;
    }
}

void StationWindow::showTotals(const st::StationTotals &t)
{
    lastTotals = t;
    // The yield is a fraction, shown as a percentage: 0.953 becomes 95.3.
    totalsLabel->setText(tr("Units %1 · passed %2 · failed %3 · %4 units per hour · first-pass yield %5 %")
                             .arg(t.units)
                             .arg(t.passed)
                             .arg(t.failed)
                             .arg(t.unitsPerHour(), 0, 'f', 1)
                             .arg(t.firstPassYield() * 100.0, 0, 'f', 1));
}

void StationWindow::addUnit(const st::UnitVerdict &v)
{
    // The newest unit goes on top, so the cells below are written to row 0.
    unitsTable->insertRow(0);
    // In the order of the headers set in buildForm(). 12345 ms are shown as 12.3 seconds, and a
    // pass leaves the cause empty.
    const QStringList cells{v.ended.toLocalTime().toString(QStringLiteral("HH:mm:ss")),
                            QString::number(v.slot + 1),
                            v.unit,
                            v.result.toUpper(),
                            QLatin1String(v.cause.code()),
                            v.result == QLatin1String("pass") ? QString() : v.cause.text(),
                            QString::number(v.elapsedMs / 1000.0, 'f', 1)};
    for (int c = 0; c < cells.size(); ++c) {
        auto *item = new QTableWidgetItem(cells.at(c));
        // Column 3 is the result, in the same green and red as the tiles.
        if (c == 3)
            item->setForeground(v.result == QLatin1String("pass") ? QColor(0x2e, 0x9d, 0x3a) : QColor(0xc6, 0x28, 0x28));
        unitsTable->setItem(0, c, item);
    }
}

void StationWindow::addNotice(const QString &text)
{
    // The label shows the latest notice alone; the pane keeps the earlier ones with their local
    // time.
    noticeLabel->setText(text);
    noticesPane->appendPlainText(QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss ")) + text);
}

void StationWindow::closeEvent(QCloseEvent *event)
{
    if (runner) {
        // The units being loaded are interrupted; the window closes once the station ended.
        closing = true;
        stop();
        // The window has to stay, because its event loop must still receive the runner's
        // finished() or refused(), which leads to ended() and the real close.
        event->ignore();
        return;
    }
    event->accept();
}
