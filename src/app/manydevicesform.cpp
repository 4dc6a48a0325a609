// The form of the window for many devices: three boxes in a splitter, built once.

#include "manydevices.h"

#include "backgroundwork.h"
#include "devicedelegate.h"
#include "historypane.h"
#include "imagemodel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

namespace {

// Makes a push button owned by `parent` and gives it an object name, so that it can be found with
// findChild(). Placing it in a layout and connecting it are left to the caller.
QPushButton *button(const QString &text, const char *name, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QLatin1String(name));
    return b;
}

// Sets up a table over a model that must exist already: the view neither creates nor owns it.
// NoEditTriggers keeps cell editors shut, but a checkable cell can still be ticked, because the
// view hands the click to the delegate before it looks at the triggers.
QTableView *tableView(QAbstractItemModel *model, const char *name, QWidget *parent)
{
    auto *view = new QTableView(parent);
    view->setObjectName(QLatin1String(name));
    view->setModel(model);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->verticalHeader()->hide();
    return view;
}

}  // namespace

// Needs `devices`, `images` and `background` set beforehand: the boxes hand them to their tables
// and to the history pane as they are built. Afterwards the member pointers to the widgets are
// filled, and code such as updateStart() may use them.
void ManyDevices::buildForm()
{
    auto *top = new QVBoxLayout(this);
    auto *splitter = new QSplitter(Qt::Vertical, this);
    top->addWidget(splitter);
    splitter->addWidget(buildDevicesBox(splitter));
    splitter->addWidget(buildImagesBox(splitter));
    splitter->addWidget(buildRunBox(splitter));
    // The indexes follow the order of the addWidget() calls above; the devices box has the largest
    // factor, so it is favoured when the window grows.
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    splitter->setStretchFactor(2, 2);
    resize(1100, 760);
}

QWidget *ManyDevices::buildDevicesBox(QWidget *parent)
{
    auto *box = new QGroupBox(tr("Devices"), parent);
    auto *layout = new QVBoxLayout(box);
    devicesView = tableView(devices, "devicesTable", box);
    // A view does not take ownership of its delegate, so the delegate is made a child of the view
    // and goes with it.
    devicesView->setItemDelegate(new DeviceDelegate(devicesView));
    devicesView->setSelectionBehavior(QAbstractItemView::SelectRows);
    devicesView->setSelectionMode(QAbstractItemView::SingleSelection);
    devicesView->horizontalHeader()->setSectionResizeMode(DeviceModel::ResultColumn, QHeaderView::Stretch);
    // One entry per column, in column order; 0 leaves that column's width alone, as at index 7.
    // The loop runs to ColumnCount, so a column added to the model needs an entry here as well.
    const int widths[] = {150, 90, 170, 110, 80, 65, 150, 0, 60};
    for (int c = 0; c < DeviceModel::ColumnCount; ++c)
        if (widths[c] > 0)
            devicesView->setColumnWidth(c, widths[c]);
    layout->addWidget(devicesView);

    auto *controls = new QHBoxLayout;
    deviceEdit = new QLineEdit(box);
    deviceEdit->setObjectName(QStringLiteral("deviceEdit"));
    deviceEdit->setPlaceholderText(tr("Serial port path or IP address"));
    addButton = button(tr("Add"), "addButton", box);
    searchButton = button(tr("Search"), "searchButton", box);
    versionsButton = button(tr("Read versions"), "versionsButton", box);
    baudBox = new QComboBox(box);
    baudBox->setObjectName(QStringLiteral("baudBox"));
    // The rate is stored as item data beside its text; askVersion() reads currentData().toInt(),
    // so an item added without data would ask at rate 0.
    for (const int rate : {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600})
        baudBox->addItem(QString::number(rate), rate);
    // The box is not editable, so this selects the item with exactly this text. Were 115200
    // dropped from the list above, the first item, 9600, would stay selected.
    baudBox->setCurrentText(QStringLiteral("115200"));
    shortFrames = new QCheckBox(tr("13 Byte"), box);
    shortFrames->setObjectName(QStringLiteral("shortFrames"));
    controls->addWidget(deviceEdit);
    controls->addWidget(addButton);
    controls->addWidget(searchButton);
    controls->addStretch();
    controls->addWidget(versionsButton);
    controls->addWidget(new QLabel(tr("Baud rate"), box));
    controls->addWidget(baudBox);
    controls->addWidget(shortFrames);
    layout->addLayout(controls);
    deviceNote = new QLabel(box);
    deviceNote->setObjectName(QStringLiteral("deviceNote"));
    layout->addWidget(deviceNote);

    // addDevice() writes `why` on success too, as an empty string, so one setText() both shows a
    // refusal and wipes an earlier one. Refused text stays in the field to be corrected. Trimming
    // matters, since addDevice() knows a path by its first character: " /dev/ttyUSB0" would not
    // count as one.
    connect(addButton, &QPushButton::clicked, this, [this] {
        QString why;
        if (addDevice(deviceEdit->text().trimmed(), &why))
            deviceEdit->clear();
        deviceNote->setText(why);
    });
    // Enter goes through the button's click(), which does nothing while the button is disabled, so
    // both ways of adding obey the same state.
    connect(deviceEdit, &QLineEdit::returnPressed, addButton, &QPushButton::click);
    connect(searchButton, &QPushButton::clicked, this, &ManyDevices::search);
    connect(versionsButton, &QPushButton::clicked, this, &ManyDevices::askTickedVersions);
    // The selection model came with setModel() in tableView(). Setting another model on the view
    // later would bring a new selection model, and this connection would not follow it.
    connect(devicesView->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] {
        showDetails();
        showHistory();
    });
    return box;
}

QWidget *ManyDevices::buildImagesBox(QWidget *parent)
{
    auto *box = new QGroupBox(tr("Images, in loading order"), parent);
    auto *layout = new QVBoxLayout(box);
    auto *controls = new QHBoxLayout;
    addImagesButton = button(tr("Add images..."), "addImagesButton", box);
    bundleButton = button(tr("Open bundle..."), "bundleButton", box);
    clearImagesButton = button(tr("Clear"), "clearImagesButton", box);
    bundleLabel = new QLabel(box);
    bundleLabel->setObjectName(QStringLiteral("bundleLabel"));
    bundleLabel->setWordWrap(true);
    controls->addWidget(addImagesButton);
    controls->addWidget(bundleButton);
    controls->addWidget(clearImagesButton);
    controls->addWidget(bundleLabel, 1);
    layout->addLayout(controls);
    imagesView = tableView(images, "imagesTable", box);
    // Here the loop's bound is a plain 4, so it has to be kept in step with this array by hand.
    // The check column is stretched further down and takes the width that is left.
    const int widths[] = {30, 260, 170, 80};
    for (int c = 0; c < 4; ++c)
        imagesView->setColumnWidth(c, widths[c]);
    imagesView->horizontalHeader()->setSectionResizeMode(ImageModel::CheckColumn, QHeaderView::Stretch);
    layout->addWidget(imagesView);
    checksLabel = new QLabel(box);
    checksLabel->setObjectName(QStringLiteral("checksLabel"));
    checksLabel->setWordWrap(true);
    layout->addWidget(checksLabel);
    connect(addImagesButton, &QPushButton::clicked, this, &ManyDevices::chooseImages);
    connect(bundleButton, &QPushButton::clicked, this, &ManyDevices::chooseBundle);
    connect(clearImagesButton, &QPushButton::clicked, this, &ManyDevices::clearImages);
    return box;
}

QWidget *ManyDevices::buildRunBox(QWidget *parent)
{
    auto *box = new QWidget(parent);
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *controls = new QHBoxLayout;
    jobsBox = new QSpinBox(box);
    jobsBox->setObjectName(QStringLiteral("jobsBox"));
    // The special text stands in for the minimum, so 0 is shown as "all" and 1 to 64 as numbers.
    // With a minimum of 1, it would be 1 that read "all".
    jobsBox->setRange(0, 64);
    jobsBox->setSpecialValueText(tr("all"));
    jobsBox->setValue(0);
    onlyChanged = new QCheckBox(tr("Only when changed"), box);
    onlyChanged->setObjectName(QStringLiteral("onlyChanged"));
    startButton = button(tr("Start"), "startButton", box);
    againButton = button(tr("Run failed again"), "againButton", box);
    againButton->setToolTip(tr("Runs the devices whose last run failed or was interrupted, and no other"));
    // Disabled until updateStart() finds rows to run again, images that can be used and no run
    // under way.
    againButton->setEnabled(false);
    stopAllButton = button(tr("Stop all"), "stopAllButton", box);
    stopAllButton->setEnabled(false);
    summaryLabel = new QLabel(box);
    summaryLabel->setObjectName(QStringLiteral("summaryLabel"));
    saveButton = button(tr("Save report..."), "saveButton", box);
    saveButton->setEnabled(false);
    controls->addWidget(new QLabel(tr("Devices at once"), box));
    controls->addWidget(jobsBox);
    controls->addWidget(onlyChanged);
    controls->addWidget(startButton);
    controls->addWidget(againButton);
    controls->addWidget(stopAllButton);
    controls->addWidget(summaryLabel, 1);
    controls->addWidget(saveButton);
    layout->addLayout(controls);
    // The ticked rows are read at the click, not here: row numbers shift when refreshPorts()
    // removes a port.
    connect(startButton, &QPushButton::clicked, this, [this] { startRun(devices->tickedRows()); });
    connect(againButton, &QPushButton::clicked, this, &ManyDevices::runFailedAgain);
    connect(stopAllButton, &QPushButton::clicked, this, &ManyDevices::stopEveryRow);
    connect(saveButton, &QPushButton::clicked, this, &ManyDevices::chooseReport);

    auto *tabs = new QTabWidget(box);
    detailsPane = new QPlainTextEdit(tabs);
    detailsPane->setObjectName(QStringLiteral("detailsPane"));
    detailsPane->setReadOnly(true);
    historyPane = new HistoryPane(background, tabs);
    tabs->addTab(detailsPane, tr("Details"));
    tabs->addTab(historyPane, tr("History"));
    layout->addWidget(tabs);
    return box;
}
