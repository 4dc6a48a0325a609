#include "manydevices.h"

#include "bundle.h"
#include "csvfield.h"
#include "discoverycollector.h"
#include "eventjson.h"
#include "filenames.h"
#include "historywriter.h"
#include "parts.h"
#include "portnames.h"
#include "stoprequest.h"
#include "versionquery.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegExpValidator>
#include <QSaveFile>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

using morvex::ImageResult;
using morvex::LinkKind;
using morvex::RunEvent;

namespace {

constexpr int portRefreshMs = 500;
constexpr int historyRows = 200;

QString sizeText(qint64 bytes)
{
    if (bytes < 0)
        return QString();
    if (bytes < 10 * 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 10 * 1024 * 1024)
        return QStringLiteral("%1 KiB").arg(bytes / 1024);
    return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
}

QString speedText(double bytesPerSecond)
{
    if (bytesPerSecond >= 1024.0 * 1024.0)
        return QStringLiteral("%1 MiB/s").arg(bytesPerSecond / (1024.0 * 1024.0), 0, 'f', 1);
    return QStringLiteral("%1 KiB/s").arg(bytesPerSecond / 1024.0, 0, 'f', 1);
}

QString durationText(qint64 seconds)
{
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

// The file name of an image, as the rows and the details name it.
QString imageName(const QString &path)
{
    return QFileInfo(path).fileName();
}

}  // namespace

ManyDevices::ManyDevices(QWidget *parent)
    : QWidget(parent),
      byIdFolder(QString::fromLatin1(morvex::serialByIdFolder)),
      historyPath(morvex::HistoryStore::defaultPath()),
      backgroundStop(std::make_shared<morvex::StopRequest>())
{
    qRegisterMetaType<morvex::RunEvent>();
    setWindowTitle(tr("Morvex: many devices"));
    buildForm();

    // Every attempt goes into the history; a history that cannot be written is a line in
    // the details, never a stop.
    morvex::HistoryWriter::Setup setup;
    setup.path = historyPath;
    setup.tool = QStringLiteral("morvex");
    setup.frontEnd = QStringLiteral("window");
    QPointer<ManyDevices> self(this);
    historyWriter = std::make_unique<morvex::HistoryWriter>(setup, [self](const QString &text) {
        QMetaObject::invokeMethod(self, [self, text] {
            if (self)
                self->detailsPane->appendPlainText(text);
        }, Qt::QueuedConnection);
    });

    portTimer = new QTimer(this);
    connect(portTimer, &QTimer::timeout, this, &ManyDevices::refreshPorts);
    portTimer->start(portRefreshMs);
    QTimer::singleShot(0, this, &ManyDevices::refreshPorts);
    checkImages();
}

ManyDevices::~ManyDevices()
{
    // A run still going (the window deleted without being closed) is stopped and waited for
    // before the history it writes goes away.
    if (queue)
        queue->stopAll();
    queue.reset();
    backgroundStop->request();
    for (QThread *t : qAsConst(background)) {
        t->wait();
        delete t;
    }
}

void ManyDevices::setHistoryPath(const QString &path)
{
    historyPath = path;
    morvex::HistoryWriter::Setup setup;
    setup.path = path;
    setup.tool = QStringLiteral("morvex");
    setup.frontEnd = QStringLiteral("window");
    QPointer<ManyDevices> self(this);
    historyWriter = std::make_unique<morvex::HistoryWriter>(setup, [self](const QString &text) {
        QMetaObject::invokeMethod(self, [self, text] {
            if (self)
                self->detailsPane->appendPlainText(text);
        }, Qt::QueuedConnection);
    });
}

// ---- The form ----

void ManyDevices::buildForm()
{
    auto *top = new QVBoxLayout(this);
    auto *splitter = new QSplitter(Qt::Vertical, this);
    top->addWidget(splitter);

    auto *devicesBox = new QGroupBox(tr("Devices"), splitter);
    auto *devicesLayout = new QVBoxLayout(devicesBox);
    devicesTable = new QTableWidget(0, ColumnCount, devicesBox);
    devicesTable->setObjectName(QStringLiteral("devicesTable"));
    devicesTable->setHorizontalHeaderLabels({tr("Device"), tr("Version"), tr("Image"), tr("Progress"), tr("Speed"),
                                             tr("Time left"), tr("State"), tr("Result"), QString()});
    devicesTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    devicesTable->setSelectionMode(QAbstractItemView::SingleSelection);
    devicesTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    devicesTable->verticalHeader()->hide();
    devicesTable->horizontalHeader()->setStretchLastSection(false);
    devicesTable->horizontalHeader()->setSectionResizeMode(ResultColumn, QHeaderView::Stretch);
    devicesTable->setColumnWidth(DeviceColumn, 150);
    devicesTable->setColumnWidth(VersionColumn, 90);
    devicesTable->setColumnWidth(ImageColumn, 170);
    devicesTable->setColumnWidth(ProgressColumn, 110);
    devicesTable->setColumnWidth(SpeedColumn, 80);
    devicesTable->setColumnWidth(TimeLeftColumn, 65);
    devicesTable->setColumnWidth(StateColumn, 150);
    devicesTable->setColumnWidth(StopColumn, 60);
    devicesLayout->addWidget(devicesTable);
    connect(devicesTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) {
        if (item->column() == DeviceColumn)
            checkImages();
    });
    connect(devicesTable, &QTableWidget::currentCellChanged, this, [this] {
        showDetails();
        showHistory();
    });

    auto *deviceControls = new QHBoxLayout;
    addressEdit = new QLineEdit(devicesBox);
    addressEdit->setObjectName(QStringLiteral("addressEdit"));
    addressEdit->setPlaceholderText(tr("IP address"));
    addressEdit->setValidator(new QRegExpValidator(
        QRegExp(QString::fromLatin1(morvex::addressPattern), Qt::CaseSensitive, QRegExp::RegExp), addressEdit));
    addButton = new QPushButton(tr("Add"), devicesBox);
    addButton->setObjectName(QStringLiteral("addButton"));
    searchButton = new QPushButton(tr("Search"), devicesBox);
    searchButton->setObjectName(QStringLiteral("searchButton"));
    versionsButton = new QPushButton(tr("Read versions"), devicesBox);
    versionsButton->setObjectName(QStringLiteral("versionsButton"));
    baudBox = new QComboBox(devicesBox);
    baudBox->setObjectName(QStringLiteral("baudBox"));
    for (const int rate : {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600})
        baudBox->addItem(QString::number(rate), rate);
    baudBox->setCurrentText(QStringLiteral("115200"));
    shortFrames = new QCheckBox(tr("13 Byte"), devicesBox);
    shortFrames->setObjectName(QStringLiteral("shortFrames"));
    deviceControls->addWidget(addressEdit);
    deviceControls->addWidget(addButton);
    deviceControls->addWidget(searchButton);
    deviceControls->addStretch();
    deviceControls->addWidget(versionsButton);
    deviceControls->addWidget(new QLabel(tr("Baud rate"), devicesBox));
    deviceControls->addWidget(baudBox);
    deviceControls->addWidget(shortFrames);
    devicesLayout->addLayout(deviceControls);
    connect(addButton, &QPushButton::clicked, this, [this] {
        if (addAddress(addressEdit->text()))
            addressEdit->clear();
    });
    connect(addressEdit, &QLineEdit::returnPressed, addButton, &QPushButton::click);
    connect(searchButton, &QPushButton::clicked, this, &ManyDevices::search);
    connect(versionsButton, &QPushButton::clicked, this, &ManyDevices::askAllVersions);

    auto *imagesBox = new QGroupBox(tr("Images, in loading order"), splitter);
    auto *imagesLayout = new QVBoxLayout(imagesBox);
    auto *imageControls = new QHBoxLayout;
    addImagesButton = new QPushButton(tr("Add images..."), imagesBox);
    addImagesButton->setObjectName(QStringLiteral("addImagesButton"));
    bundleButton = new QPushButton(tr("Open bundle..."), imagesBox);
    bundleButton->setObjectName(QStringLiteral("bundleButton"));
    clearImagesButton = new QPushButton(tr("Clear"), imagesBox);
    clearImagesButton->setObjectName(QStringLiteral("clearImagesButton"));
    bundleLabel = new QLabel(imagesBox);
    bundleLabel->setObjectName(QStringLiteral("bundleLabel"));
    bundleLabel->setWordWrap(true);
    imageControls->addWidget(addImagesButton);
    imageControls->addWidget(bundleButton);
    imageControls->addWidget(clearImagesButton);
    imageControls->addWidget(bundleLabel, 1);
    imagesLayout->addLayout(imageControls);
    imagesTable = new QTableWidget(0, 5, imagesBox);
    imagesTable->setObjectName(QStringLiteral("imagesTable"));
    imagesTable->setHorizontalHeaderLabels({tr("#"), tr("Image"), tr("Part"), tr("Size"), tr("Check")});
    imagesTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    imagesTable->verticalHeader()->hide();
    imagesTable->setColumnWidth(ImageOrderColumn, 30);
    imagesTable->setColumnWidth(ImageNameColumn, 260);
    imagesTable->setColumnWidth(ImagePartColumn, 170);
    imagesTable->setColumnWidth(ImageSizeColumn, 80);
    imagesTable->horizontalHeader()->setSectionResizeMode(ImageCheckColumn, QHeaderView::Stretch);
    imagesLayout->addWidget(imagesTable);
    checksLabel = new QLabel(imagesBox);
    checksLabel->setObjectName(QStringLiteral("checksLabel"));
    checksLabel->setWordWrap(true);
    imagesLayout->addWidget(checksLabel);
    connect(addImagesButton, &QPushButton::clicked, this, &ManyDevices::chooseImages);
    connect(bundleButton, &QPushButton::clicked, this, &ManyDevices::chooseBundle);
    connect(clearImagesButton, &QPushButton::clicked, this, &ManyDevices::clearImages);

    auto *runBox = new QWidget(splitter);
    auto *runLayout = new QVBoxLayout(runBox);
    runLayout->setContentsMargins(0, 0, 0, 0);
    auto *runControls = new QHBoxLayout;
    jobsBox = new QSpinBox(runBox);
    jobsBox->setObjectName(QStringLiteral("jobsBox"));
    jobsBox->setRange(0, 64);
    jobsBox->setSpecialValueText(tr("all"));
    jobsBox->setValue(0);
    onlyChanged = new QCheckBox(tr("Only when changed"), runBox);
    onlyChanged->setObjectName(QStringLiteral("onlyChanged"));
    startButton = new QPushButton(tr("Start"), runBox);
    startButton->setObjectName(QStringLiteral("startButton"));
    stopAllButton = new QPushButton(tr("Stop all"), runBox);
    stopAllButton->setObjectName(QStringLiteral("stopAllButton"));
    stopAllButton->setEnabled(false);
    summaryLabel = new QLabel(runBox);
    summaryLabel->setObjectName(QStringLiteral("summaryLabel"));
    saveButton = new QPushButton(tr("Save report..."), runBox);
    saveButton->setObjectName(QStringLiteral("saveButton"));
    saveButton->setEnabled(false);
    runControls->addWidget(new QLabel(tr("Devices at once"), runBox));
    runControls->addWidget(jobsBox);
    runControls->addWidget(onlyChanged);
    runControls->addWidget(startButton);
    runControls->addWidget(stopAllButton);
    runControls->addWidget(summaryLabel, 1);
    runControls->addWidget(saveButton);
    runLayout->addLayout(runControls);
    connect(startButton, &QPushButton::clicked, this, &ManyDevices::startRun);
    connect(stopAllButton, &QPushButton::clicked, this, &ManyDevices::stopEveryRow);
    connect(saveButton, &QPushButton::clicked, this, &ManyDevices::chooseReport);

    tabs = new QTabWidget(runBox);
    detailsPane = new QPlainTextEdit(tabs);
    detailsPane->setObjectName(QStringLiteral("detailsPane"));
    detailsPane->setReadOnly(true);
    historyTable = new QTableWidget(0, 6, tabs);
    historyTable->setObjectName(QStringLiteral("historyTable"));
    historyTable->setHorizontalHeaderLabels(
        {tr("Started"), tr("Part"), tr("Image"), tr("Result"), tr("Version after"), tr("Cause")});
    historyTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    historyTable->verticalHeader()->hide();
    historyTable->horizontalHeader()->setSectionResizeMode(5, QHeaderView::Stretch);
    historyTable->setColumnWidth(0, 150);
    historyTable->setColumnWidth(2, 200);
    tabs->addTab(detailsPane, tr("Details"));
    tabs->addTab(historyTable, tr("History"));
    runLayout->addWidget(tabs);

    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    splitter->setStretchFactor(2, 2);
    resize(1100, 760);
}

// ---- Devices ----

QStringList ManyDevices::availablePorts() const
{
    QStringList names;
    portInfos.clear();
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts()) {
        names << port.portName();
        portInfos.insert(port.portName(), port);
    }
    return names;
}

int ManyDevices::rowOf(const QString &name) const
{
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].spec.name == name)
            return int(i);
    return -1;
}

QString ManyDevices::rowName(int row) const
{
    return rows.at(size_t(row)).spec.name;
}

void ManyDevices::refreshPorts()
{
    knownPorts = availablePorts();
    for (const QString &name : qAsConst(knownPorts)) {
        if (rowOf(name) >= 0)
            continue;
        morvex::DeviceSpec spec;
        spec.link = LinkKind::Serial;
        spec.name = name;
        askVersion(addRow(spec, true, QString()));
    }
    // A port that went away leaves the table, unless it is in the run (which says what
    // became of it).
    for (int r = int(rows.size()) - 1; r >= 0; --r) {
        const Row &row = rows[size_t(r)];
        if (row.listedPort && !knownPorts.contains(row.spec.name) && (row.ended || !running)) {
            devicesTable->removeRow(r);
            rows.erase(rows.begin() + r);
        }
    }
    // The by-id links may come a moment after the port itself: the tips follow each tick.
    for (int r = 0; r < int(rows.size()); ++r) {
        if (!rows[size_t(r)].listedPort)
            continue;
        const QString name = rows[size_t(r)].spec.name;
        const auto known = portInfos.constFind(name);
        const QString tip = known != portInfos.constEnd()
            ? morvex::portToolTip(*known, byIdFolder)
            : morvex::portToolTip(QString(), QString(),
                                  morvex::serialByIdNames(morvex::portSystemLocation(name), byIdFolder));
        QTableWidgetItem *item = devicesTable->item(r, DeviceColumn);
        if (item && item->toolTip() != tip)
            item->setToolTip(tip);
    }
    checkImages();
}

int ManyDevices::addRow(const morvex::DeviceSpec &spec, bool listedPort, const QString &toolTip)
{
    const int r = int(rows.size());
    Row row;
    row.spec = spec;
    row.listedPort = listedPort;
    rows.push_back(row);
    const QSignalBlocker quiet(devicesTable);
    devicesTable->insertRow(r);
    auto *item = new QTableWidgetItem(spec.name);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Checked);
    item->setToolTip(toolTip);
    devicesTable->setItem(r, DeviceColumn, item);
    for (int c = VersionColumn; c < ColumnCount; ++c)
        if (c != ProgressColumn && c != StopColumn)
            devicesTable->setItem(r, c, new QTableWidgetItem);
    auto *bar = new QProgressBar(devicesTable);
    bar->setRange(0, 1);
    bar->setValue(0);
    bar->setAlignment(Qt::AlignCenter);
    devicesTable->setCellWidget(r, ProgressColumn, bar);
    auto *stop = new QPushButton(tr("Stop"), devicesTable);
    stop->setObjectName(QStringLiteral("stopButton"));
    stop->setEnabled(false);
    const QString name = spec.name;
    connect(stop, &QPushButton::clicked, this, [this, name] { stopRow(rowOf(name)); });
    devicesTable->setCellWidget(r, StopColumn, stop);
    return r;
}

bool ManyDevices::addAddress(const QString &address)
{
    if (!morvex::isDottedIPv4(address) || rowOf(address) >= 0)
        return false;
    morvex::DeviceSpec spec;
    spec.link = LinkKind::Network;
    spec.name = address;
    const int r = addRow(spec, false, tr("Network device at %1").arg(address));
    askVersion(r);
    checkImages();
    return true;
}

void ManyDevices::setCell(int row, int column, const QString &text, const QString &toolTip)
{
    QTableWidgetItem *item = devicesTable->item(row, column);
    if (!item)
        return;
    if (item->text() != text)
        item->setText(text);
    const QString tip = toolTip.isEmpty() ? text : toolTip;
    if (item->toolTip() != tip)
        item->setToolTip(tip);
}

void ManyDevices::askVersion(int r)
{
    if (r < 0 || (running && !rows[size_t(r)].ended && rows[size_t(r)].queueIndex >= 0))
        return;  // a device in the run says its version itself
    Row &row = rows[size_t(r)];
    morvex::DeviceSpec spec = row.spec;
    spec.baudRate = baudBox->currentData().toInt();
    spec.frame = shortFrames->isChecked() ? morvex::FrameSize::Short13 : morvex::FrameSize::Long18;
    ++row.versionQueries;
    setCell(r, VersionColumn, tr("asking..."));
    const auto stop = backgroundStop;
    inBackground([this, spec, stop]() -> std::function<void()> {
        const morvex::VersionAnswer answer = morvex::askVersion(spec, nullptr, stop.get());
        return [this, spec, answer] {
            const int r = rowOf(spec.name);
            if (r < 0)
                return;
            --rows[size_t(r)].versionQueries;
            if (!answer.text.isEmpty())
                setCell(r, VersionColumn, answer.text);
            else
                setCell(r, VersionColumn, tr("no answer"),
                        answer.openError ? QStringLiteral("%1\n%2").arg(QString::fromUtf8(answer.openError),
                                                                         answer.cause.text())
                                         : answer.cause.text());
            checkImages();
        };
    });
    checkImages();
}

void ManyDevices::askAllVersions()
{
    for (int r = 0; r < int(rows.size()); ++r)
        if (devicesTable->item(r, DeviceColumn)->checkState() == Qt::Checked && rows[size_t(r)].versionQueries == 0)
            askVersion(r);
}

void ManyDevices::search()
{
    // The search goes out only now, on the user's click; its answers come as they come.
    if (!discovery) {
        discovery = new morvex::DiscoveryCollector(this);
        QString error;
        if (!discovery->listen(QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint, &error)) {
            checksLabel->setText(tr("The search cannot listen for answers: %1").arg(error));
            delete discovery;
            discovery = nullptr;
            return;
        }
        connect(discovery, &morvex::DiscoveryCollector::answered, this,
                [this](const QString &address) { addAddress(address); });
    }
    discovery->search();
}

void ManyDevices::inBackground(std::function<std::function<void()>()> work)
{
    QThread *thread = QThread::create([this, work] {
        std::function<void()> then = work();
        QMetaObject::invokeMethod(this, [this, then] {
            then();
            emit backgroundDone();
        }, Qt::QueuedConnection);
    });
    background << thread;
    connect(thread, &QThread::finished, this, [this, thread] {
        background.removeOne(thread);
        thread->deleteLater();
    });
    thread->start();
}

QList<LinkKind> ManyDevices::linksUsed() const
{
    QList<LinkKind> links;
    for (int r = 0; r < int(rows.size()); ++r) {
        const QTableWidgetItem *item = devicesTable->item(r, DeviceColumn);
        if (item && item->checkState() == Qt::Checked && !links.contains(rows[size_t(r)].spec.link))
            links << rows[size_t(r)].spec.link;
    }
    return links;
}

// ---- Images ----

void ManyDevices::chooseImages()
{
    const QStringList paths = QFileDialog::getOpenFileNames(
        this, tr("Images"), QString(), tr("Images (MCU_*.bin FPGA_*.bin EDID_*.bin SIL_*.bin IP_MODULE_*.bin);;All files (*)"));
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
    if (bundle || bundleRefused) {
        // Files replace a bundle: the list is either.
        images.clear();
        bundle.reset();
        bundleRefused = false;
        bundleText.clear();
    }
    for (const QString &path : paths) {
        ImageItem item;
        item.path = path;
        item.name = imageName(path);
        images << item;
    }
    checkImages();
}

void ManyDevices::clearImages()
{
    images.clear();
    bundle.reset();
    bundleRefused = false;
    bundleText.clear();
    checkImages();
}

void ManyDevices::openBundle(const QString &path)
{
    images.clear();
    bundle.reset();
    bundleRefused = false;
    bundleText = tr("Checking the bundle %1...").arg(imageName(path));
    ++bundleChecks;
    checkImages();
    inBackground([this, path]() -> std::function<void()> {
        QStringList warnings;
        const morvex::bundle::TrustStore trust = morvex::bundle::TrustStore::installed(&warnings);
        morvex::bundle::Error error;
        std::shared_ptr<morvex::bundle::Bundle> opened(
            morvex::bundle::Bundle::open(path, trust, morvex::bundle::OpenOptions{}, &error).release());
        return [this, path, opened, error, warnings] {
            --bundleChecks;
            images.clear();
            if (!opened) {
                bundleRefused = true;
                bundleText = tr("The bundle %1 is refused: %2").arg(imageName(path), error.text);
            } else {
                bundle = opened;
                const morvex::bundle::Manifest &m = bundle->manifest();
                QStringList lines{tr("Release %1 from %2; signature: %3")
                                      .arg(m.release, imageName(path), bundle->signature().text)};
                lines += bundle->warnings();
                lines += warnings;
                bundleText = lines.join(QLatin1Char('\n'));
                for (int i = 0; i < m.images.size(); ++i) {
                    ImageItem item;
                    item.path = bundle->imagePaths().value(i);
                    item.name = m.images.at(i).file;
                    item.expectedVersion = m.images.at(i).versionText;
                    item.release = m.release;
                    item.sha256 = QString::fromLatin1(m.images.at(i).sha256);
                    images << item;
                }
            }
            checkImages();
        };
    });
}

void ManyDevices::checkImages()
{
    const QList<LinkKind> links = linksUsed();
    const QList<LinkKind> shownLinks = links.isEmpty() ? QList<LinkKind>{LinkKind::Serial, LinkKind::Network} : links;
    for (ImageItem &item : images) {
        item.problem.clear();
        QStringList parts;
        const QFileInfo info(item.path);
        item.size = info.exists() ? info.size() : -1;
        int fits = 0;
        for (const LinkKind link : shownLinks) {
            const morvex::Part *part = morvex::partFor(item.name, link);
            const QString linkText = link == LinkKind::Serial ? tr("serial") : tr("network");
            if (part) {
                ++fits;
                parts << QStringLiteral("%1 (%2)").arg(QLatin1String(part->name), linkText);
            }
            if (!links.isEmpty() && item.problem.isEmpty()) {
                if (!part)
                    item.problem = tr("names no part that can be loaded over the %1 link (%2)")
                                       .arg(linkText, morvex::prefixList(link));
                else if (item.size > part->maxBytes)
                    item.problem = tr("%1 bytes: over the %2's limit of %3 bytes over the %4 link")
                                       .arg(item.size)
                                       .arg(QLatin1String(part->name))
                                       .arg(part->maxBytes)
                                       .arg(linkText);
            }
        }
        item.parts = parts.join(QStringLiteral(", "));
        if (!info.exists())
            item.problem = tr("no such file");
        else if (!info.isFile())
            item.problem = tr("not a regular file");
        else if (!info.isReadable())
            item.problem = tr("cannot be read");
        else if (item.size == 0)
            item.problem = tr("empty");
        else if (item.problem.isEmpty() && fits == 0)
            item.problem = tr("names no part (%1; %2)")
                               .arg(morvex::prefixList(LinkKind::Serial), morvex::prefixList(LinkKind::Network));
    }
    // A bundle's own check of each link (its sizes against the parts' limits).
    if (bundle) {
        for (const LinkKind link : links) {
            const morvex::bundle::Error error = bundle->checkForLink(link == LinkKind::Network ? 2 : 1);
            if (!error.isSet())
                continue;
            bool placed = false;
            for (ImageItem &item : images) {
                if (item.name == error.member && item.problem.isEmpty()) {
                    item.problem = error.text;
                    placed = true;
                }
            }
            if (!placed && !bundleText.contains(error.text))
                bundleText += QLatin1Char('\n') + error.text;
        }
    }
    showImages();
    updateStart();
}

void ManyDevices::showImages()
{
    bundleLabel->setText(bundleText);
    imagesTable->setRowCount(images.size());
    for (int i = 0; i < images.size(); ++i) {
        const ImageItem &item = images.at(i);
        const QStringList texts{QString::number(i + 1), item.name, item.parts, sizeText(item.size),
                                item.problem.isEmpty() ? tr("ok") : item.problem};
        for (int c = 0; c < texts.size(); ++c) {
            QTableWidgetItem *cell = imagesTable->item(i, c);
            if (!cell) {
                cell = new QTableWidgetItem;
                imagesTable->setItem(i, c, cell);
            }
            if (cell->text() != texts.at(c)) {
                cell->setText(texts.at(c));
                cell->setToolTip(c == ImageNameColumn ? item.path : texts.at(c));
            }
            if (c == ImageCheckColumn)
                cell->setForeground(item.problem.isEmpty() ? QColor(0x00, 0x80, 0x00) : QColor(0xc0, 0x00, 0x00));
        }
    }
}

void ManyDevices::updateStart()
{
    QString reason;
    int checked = 0;
    bool versionsPending = false;
    for (int r = 0; r < int(rows.size()); ++r) {
        if (devicesTable->item(r, DeviceColumn)->checkState() != Qt::Checked)
            continue;
        ++checked;
        versionsPending = versionsPending || rows[size_t(r)].versionQueries > 0;
    }
    if (bundleChecks > 0)
        reason = bundleText;
    else if (bundleRefused)
        reason = bundleText;
    else if (checked == 0)
        reason = tr("Tick at least one device.");
    else if (images.isEmpty())
        reason = tr("Choose the images: files, or one release bundle.");
    for (const ImageItem &item : qAsConst(images)) {
        if (reason.isEmpty() && !item.problem.isEmpty())
            reason = tr("%1: %2").arg(item.name, item.problem);
    }
    if (reason.isEmpty() && versionsPending)
        reason = tr("Waiting for the versions of the ticked devices.");
    const bool ready = reason.isEmpty();
    if (!running)
        checksLabel->setText(ready ? tr("Ready: %1 image(s) for %2 device(s).").arg(images.size()).arg(checked) : reason);
    startButton->setEnabled(ready && !running && !closing);
    addImagesButton->setEnabled(!running);
    bundleButton->setEnabled(!running);
    clearImagesButton->setEnabled(!running);
    versionsButton->setEnabled(!running);
}

// ---- The run ----

int ManyDevices::rowOfQueue(int device) const
{
    if (!queue || device < 0 || device >= queue->plan().devices.size())
        return -1;
    return rowOf(queue->plan().devices.at(device).name);
}

void ManyDevices::startRun()
{
    if (running || !startButton->isEnabled())
        return;
    morvex::QueuePlan plan;
    plan.jobs = jobsBox->value();
    plan.ifChanged = onlyChanged->isChecked();
    const int baud = baudBox->currentData().toInt();
    const morvex::FrameSize frame = shortFrames->isChecked() ? morvex::FrameSize::Short13 : morvex::FrameSize::Long18;
    QStringList deviceNames, files;
    for (Row &row : rows)
        row.queueIndex = -1;
    for (int r = 0; r < int(rows.size()); ++r) {
        Row &row = rows[size_t(r)];
        if (devicesTable->item(r, DeviceColumn)->checkState() != Qt::Checked)
            continue;
        morvex::DeviceSpec spec = row.spec;
        spec.baudRate = baud;
        spec.frame = frame;
        row.queueIndex = plan.devices.size();
        row.ended = false;
        row.details.clear();
        row.failed = row.interrupted = row.unconfirmed = row.stoppedBefore = false;
        row.loaded = row.upToDate = 0;
        plan.devices << spec;
        deviceNames << spec.name;
        setCell(r, ImageColumn, QString());
        setCell(r, SpeedColumn, QString());
        setCell(r, TimeLeftColumn, QString());
        setCell(r, StateColumn, tr("queued"));
        setCell(r, ResultColumn, QString());
        auto *bar = qobject_cast<QProgressBar *>(devicesTable->cellWidget(r, ProgressColumn));
        bar->setRange(0, 1);
        bar->setValue(0);
        devicesTable->cellWidget(r, StopColumn)->setEnabled(true);
    }
    for (const ImageItem &item : qAsConst(images)) {
        plan.images << morvex::QueueImage{item.path, item.expectedVersion, item.release};
        if (!item.sha256.isEmpty())
            plan.sha256s.insert(item.path, item.sha256);
        files << item.path;
    }
    historyWriter->setFrameSize(frame == morvex::FrameSize::Short13 ? 13 : 18);

    queue.reset();
    queue = std::make_unique<morvex::DeviceQueue>(plan);
    queue->addHooks(historyWriter.get());
    connect(queue.get(), &morvex::DeviceQueue::event, this, &ManyDevices::present);
    connect(queue.get(), &morvex::DeviceQueue::deviceFinished, this, &ManyDevices::rowOfDeviceEnded);
    connect(queue.get(), &morvex::DeviceQueue::finished, this, &ManyDevices::runOver, Qt::QueuedConnection);

    reportLines.clear();
    imageEnds.clear();
    summary = morvex::QueueSummary{};
    runClock.start();
    reportLines << morvex::jsonLine({{QStringLiteral("event"), QStringLiteral("start")},
                             {QStringLiteral("schema"), morvex::jsonSchema},
                             {QStringLiteral("tool"), QStringLiteral("morvex")},
                             {QStringLiteral("version"), QStringLiteral(MORVEX_VERSION)},
                             {QStringLiteral("command"), QStringLiteral("upgrade")},
                             {QStringLiteral("devices"), QJsonArray::fromStringList(deviceNames)},
                             {QStringLiteral("files"), QJsonArray::fromStringList(files)},
                             {QStringLiteral("jobs"), plan.jobs},
                             {QStringLiteral("t_ms"), 0}});
    running = true;
    summaryLabel->setText(tr("Running: %n device(s)", nullptr, plan.devices.size()));
    checksLabel->setText(QString());
    stopAllButton->setEnabled(true);
    saveButton->setEnabled(false);
    updateStart();
    showDetails();
    queue->start();
}

void ManyDevices::stopEveryRow()
{
    if (queue && running) {
        summaryLabel->setText(tr("Stopping every device..."));
        queue->stopAll();
    }
}

void ManyDevices::stopRow(int r)
{
    if (!queue || !running || r < 0 || rows[size_t(r)].queueIndex < 0 || rows[size_t(r)].ended)
        return;
    setCell(r, StateColumn, tr("stopping..."));
    devicesTable->cellWidget(r, StopColumn)->setEnabled(false);
    queue->stopDevice(rows[size_t(r)].queueIndex);
}

void ManyDevices::present(const RunEvent &e)
{
    QJsonObject json = morvex::eventJson(e);
    json.insert(QStringLiteral("t_ms"), runClock.elapsed());
    reportLines << morvex::jsonLine(json);

    const int r = rowOfQueue(e.device);
    if (r < 0)
        return;
    Row &row = rows[size_t(r)];
    auto *bar = qobject_cast<QProgressBar *>(devicesTable->cellWidget(r, ProgressColumn));
    const QString image = QStringLiteral("%1 (%2/%3)").arg(imageName(e.file)).arg(e.image + 1).arg(e.imageCount);
    using K = RunEvent::Kind;
    switch (e.kind) {
    case K::ImageStarted:
        row.imageClock.start();
        setCell(r, ImageColumn, image, e.file);
        setCell(r, SpeedColumn, QString());
        setCell(r, TimeLeftColumn, QString());
        setCell(r, StateColumn, tr("starting"));
        bar->setRange(0, 1);
        bar->setValue(0);
        break;
    case K::Stage:
        setCell(r, StateColumn, e.text);
        break;
    case K::Progress: {
        bar->setRange(0, int(qMax<qint64>(1, e.total)));
        bar->setValue(int(qBound<qint64>(0, e.value, e.total)));
        // Blocks name no stage of their own: their progress tells of each.
        if (e.bytes > 0 && e.bytes < e.size)
            setCell(r, StateColumn, tr("sending the image"));
        const qint64 ms = row.imageClock.isValid() ? row.imageClock.elapsed() : 0;
        if (ms > 0 && e.bytes > 0) {
            const double rate = double(e.bytes) * 1000.0 / double(ms);
            setCell(r, SpeedColumn, speedText(rate));
            setCell(r, TimeLeftColumn, durationText(qint64(double(qMax<qint64>(0, e.size - e.bytes)) / rate + 0.5)));
        }
        break;
    }
    case K::Waiting:
        setCell(r, StateColumn, morvex::waitingText(e));
        break;
    case K::Countdown:
        setCell(r, StateColumn, tr("restarting: %1 s").arg(e.secondsLeft));
        break;
    case K::Status:
        if (e.show)
            setCell(r, StateColumn, e.text);
        break;
    case K::Ok:
        setCell(r, StateColumn, e.text);
        break;
    case K::Error: {
        // The fixed text and its cause, in the row; the whole of it in the tip and the details.
        const QString full = e.cause.isSet() ? QStringLiteral("%1: %2").arg(e.text, e.cause.text()) : e.text;
        row.failed = true;
        row.details << QStringLiteral("%1: %2").arg(image, full);
        setCell(r, StateColumn, e.text);
        setCell(r, ResultColumn, full, QStringLiteral("%1\n%2\n%3").arg(image, e.text, e.cause.text()));
        break;
    }
    case K::Version:
        setCell(r, VersionColumn, e.text);
        break;
    case K::Interrupted:
        row.interrupted = true;
        row.details << tr("%1: interrupted at %2").arg(image, e.text)
                           + (e.deviceUntouched ? tr("; nothing reached the device") : QString());
        setCell(r, StateColumn, tr("interrupted at %1").arg(e.text));
        break;
    case K::ImageDone: {
        imageEnds << e;
        QString line = QStringLiteral("%1: %2").arg(image, QLatin1String(morvex::resultName(e.result)));
        if (e.result == ImageResult::Skipped)
            line += QStringLiteral(" (%1)").arg(QLatin1String(morvex::skipReasonName(e.reason)));
        if (e.cause.isSet())
            line += QStringLiteral(": ") + e.cause.text();
        row.details << line;
        switch (e.result) {
        case ImageResult::Success:
            ++row.loaded;
            bar->setValue(bar->maximum());
            break;
        case ImageResult::Failure:
            if (!row.failed) {
                // Refused before anything was sent: no fixed text came, the cause says why.
                setCell(r, ResultColumn, e.cause.text(), QStringLiteral("%1\n%2").arg(image, e.cause.text()));
            }
            row.failed = true;
            break;
        case ImageResult::Unconfirmed:
            row.unconfirmed = true;
            if (!row.failed && e.cause.isSet())
                setCell(r, ResultColumn, e.cause.text(), QStringLiteral("%1\n%2").arg(image, e.cause.text()));
            break;
        case ImageResult::Interrupted:
            row.interrupted = true;
            break;
        case ImageResult::Skipped:
            if (e.reason == morvex::SkipReason::Current)
                ++row.upToDate;
            if (e.reason == morvex::SkipReason::Stopped && !row.interrupted && row.loaded == 0)
                row.stoppedBefore = true;
            break;
        case ImageResult::WouldLoad:
            break;
        }
        break;
    }
    case K::DeviceDone:
        break;  // the row's result, when the device's thread has ended (rowOfDeviceEnded)
    case K::Warning:
        row.details << (e.cause.isSet() ? QStringLiteral("%1: %2 (%3)").arg(image, e.text, e.cause.text())
                                        : QStringLiteral("%1: %2").arg(image, e.text));
        break;
    }
    if (devicesTable->currentRow() == r)
        showDetails();
}

void ManyDevices::rowOfDeviceEnded(int device)
{
    const int r = rowOfQueue(device);
    if (r < 0)
        return;
    Row &row = rows[size_t(r)];
    row.ended = true;
    devicesTable->cellWidget(r, StopColumn)->setEnabled(false);
    setCell(r, SpeedColumn, QString());
    setCell(r, TimeLeftColumn, QString());
    const QString version = queue->lastVersion(device);
    if (!version.isEmpty())
        setCell(r, VersionColumn, version);
    QTableWidgetItem *result = devicesTable->item(r, ResultColumn);
    // The row's result is the engine's one result for the device; a failure's fixed text and
    // cause stay as they were shown.
    const ImageResult ended = queue->deviceEnd(device).result;
    if (ended == ImageResult::Failure) {
        setCell(r, StateColumn, QLatin1String(morvex::resultName(ImageResult::Failure)));
        result->setForeground(QColor(0xc0, 0x00, 0x00));
    } else if (ended == ImageResult::Interrupted || (ended == ImageResult::Skipped && row.stoppedBefore)) {
        setCell(r, StateColumn, QLatin1String(morvex::resultName(ended)));
        setCell(r, ResultColumn,
                row.stoppedBefore ? tr("interrupted before it began: nothing was sent")
                                  : tr("interrupted: the device may need the image loaded again"));
        result->setForeground(QColor(0xa0, 0x60, 0x00));
    } else if (ended == ImageResult::Unconfirmed) {
        setCell(r, StateColumn, QLatin1String(morvex::resultName(ImageResult::Unconfirmed)));
        if (result->text().isEmpty())
            setCell(r, ResultColumn, QLatin1String(morvex::resultName(ImageResult::Unconfirmed)));
        result->setForeground(QColor(0xa0, 0x60, 0x00));
    } else {
        setCell(r, StateColumn, QLatin1String(morvex::resultName(ended)));
        // "Only when changed": images the device already had are not loaded again.
        QString text = row.loaded == 0 && row.upToDate > 0 ? tr("up to date: nothing loaded")
                                                           : tr("success: %1 image(s) loaded").arg(row.loaded);
        if (row.loaded > 0 && row.upToDate > 0)
            text += tr(", %1 up to date").arg(row.upToDate);
        setCell(r, ResultColumn, text);
        result->setForeground(QColor(0x00, 0x80, 0x00));
    }
    if (devicesTable->currentRow() == r) {
        showDetails();
        showHistory();
    }
}

void ManyDevices::runOver()
{
    // Devices stopped before their turn end with the queue, not with a thread of their own.
    for (const Row &row : rows)
        if (row.queueIndex >= 0 && !row.ended)
            rowOfDeviceEnded(row.queueIndex);
    summary = queue->summary();
    QJsonObject line = morvex::summaryJson(summary);
    line.insert(QStringLiteral("t_ms"), runClock.elapsed());
    reportLines << morvex::jsonLine(line);
    QString text = tr("Loaded %1, failed %2, skipped %3, interrupted %4")
                       .arg(summary.of(ImageResult::Success))
                       .arg(summary.of(ImageResult::Failure))
                       .arg(summary.of(ImageResult::Skipped))
                       .arg(summary.of(ImageResult::Interrupted));
    if (summary.of(ImageResult::Unconfirmed) > 0)
        text += tr(", unconfirmed %1").arg(summary.of(ImageResult::Unconfirmed));
    summaryLabel->setText(text);
    running = false;
    stopAllButton->setEnabled(false);
    saveButton->setEnabled(true);
    updateStart();
    emit runFinished();

    if (closing) {
        QStringList interrupted;
        for (const Row &row : rows)
            if (row.queueIndex >= 0 && (row.interrupted || row.stoppedBefore))
                interrupted << row.spec.name;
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
        if (!closing) {
            closing = true;
            startButton->setEnabled(false);
            stopEveryRow();
            summaryLabel->setText(tr("Closing: stopping every device..."));
        }
        return;
    }
    event->accept();
}

// ---- Details, history, report ----

void ManyDevices::showDetails()
{
    const int r = devicesTable->currentRow();
    if (r < 0 || r >= int(rows.size())) {
        detailsPane->clear();
        return;
    }
    const Row &row = rows[size_t(r)];
    QStringList lines{row.spec.name};
    const QString tip = devicesTable->item(r, DeviceColumn)->toolTip();
    if (!tip.isEmpty())
        lines << tip;
    lines += row.details;
    const QString text = lines.join(QLatin1Char('\n'));
    if (detailsPane->toPlainText() != text)
        detailsPane->setPlainText(text);
}

void ManyDevices::showHistory()
{
    const int r = devicesTable->currentRow();
    if (r < 0 || r >= int(rows.size())) {
        historyTable->setRowCount(0);
        return;
    }
    RunEvent named;
    named.deviceName = rows[size_t(r)].spec.name;
    named.link = rows[size_t(r)].spec.link;
    const QString path = historyPath;
    const int request = ++historyRequest;
    inBackground([this, named, path, request]() -> std::function<void()> {
        // The history is read where it may not be written; its name for the device looks up
        // the port's stable name.
        const QString device = morvex::HistoryWriter::historyName(named);
        QList<morvex::Attempt> attempts;
        QString warning;
        if (QFileInfo::exists(path)) {
            if (const auto store = morvex::HistoryStore::open(path, &warning, morvex::HistoryStore::Access::Read)) {
                morvex::HistoryFilter filter;
                filter.device = device;
                filter.limit = historyRows;
                attempts = store->rows(filter);
            }
        }
        return [this, attempts, request] {
            if (request != historyRequest)
                return;  // another device was chosen meanwhile
            historyTable->setRowCount(attempts.size());
            for (int i = 0; i < attempts.size(); ++i) {
                const morvex::Attempt &a = attempts.at(i);
                const QStringList texts{a.started.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                        a.part, a.file, morvex::shownResult(a.result), a.version_after, a.cause};
                for (int c = 0; c < texts.size(); ++c) {
                    auto *item = new QTableWidgetItem(texts.at(c));
                    item->setToolTip(texts.at(c));
                    historyTable->setItem(i, c, item);
                }
            }
        };
    });
}

void ManyDevices::chooseReport()
{
    QString filter;
    const QString path = QFileDialog::getSaveFileName(this, tr("Save report"), QStringLiteral("morvex-report.jsonl"),
                                                      tr("JSON lines (*.jsonl);;CSV (*.csv)"), &filter);
    if (path.isEmpty())
        return;
    QString error;
    if (!saveReport(path, &error))
        QMessageBox::warning(this, windowTitle(), tr("The report was not saved: %1").arg(error));
}

bool ManyDevices::saveReport(const QString &path, QString *error) const
{
    QByteArray content;
    if (path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive)) {
        const QStringList columns{"device", "link", "index", "count", "file", "part", "result", "reason",
                                  "code", "cause", "version_before", "version_after", "elapsed_ms", "blocks_sent",
                                  "release", "sha256", "device_result"};
        QByteArrayList header;
        for (const QString &c : columns)
            header << morvex::csvField(c);
        content += header.join(',') + "\r\n";
        for (const RunEvent &e : imageEnds) {
            const QStringList fields{e.deviceName,
                                     QLatin1String(morvex::linkName(e.link)),
                                     QString::number(e.image + 1),
                                     QString::number(e.imageCount),
                                     e.file,
                                     e.part,
                                     QLatin1String(morvex::resultName(e.result)),
                                     QLatin1String(morvex::skipReasonName(e.reason)),
                                     QLatin1String(e.cause.code()),
                                     e.cause.isSet() ? e.cause.text() : QString(),
                                     e.versionBefore,
                                     e.versionAfter,
                                     QString::number(e.elapsedMs),
                                     QString::number(e.blocksSent),
                                     e.release,
                                     e.sha256,
                                     // the device's one result, from the engine's device_done
                                     queue ? QLatin1String(morvex::resultName(queue->deviceEnd(e.device).result))
                                           : QLatin1String("")};
            QByteArrayList line;
            for (const QString &f : fields)
                line << morvex::csvField(f);
            content += line.join(',') + "\r\n";
        }
    } else {
        for (const QByteArray &line : reportLines)
            content += line + '\n';
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}
