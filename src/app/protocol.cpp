#include "protocol.h"
#include "ui_protocol.h"

#include "discoverycollector.h"
#include "historystore.h"
#include "historywriter.h"
#include "runadmission.h"
#include "filenames.h"
#include "portnames.h"
#include "sendthread.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QRegExp>
#include <QRegExpValidator>
#include <QSerialPortInfo>
#include <QTimer>

// The icon's resource lives in the window library; a static library's resources are
// linked only when named.
static void initIconResource()
{
    Q_INIT_RESOURCE(morvex);
}

namespace {
constexpr int portRefreshMs = 500;

const char progressBarStyle[] =
    "QProgressBar {text-align: center;} QProgressBar::chunk {background-color: #009000; "
    "text-align: center; border-width: 2px; border-color: #707070; border-style: solid;}";
}  // namespace

protocol::protocol(QWidget *parent)
    : QWidget(parent),
      ui(new Ui_protocol),
      portRefreshTimer(nullptr),
      connected(false),
      worker(nullptr),
      discovery(nullptr),
      frameMode(2),
      linkMode(1),
      infoBox(nullptr),
      validator(nullptr),
      versionText{},
      byIdFolder(QString::fromLatin1(morvex::serialByIdFolder))
{
    ui->setupUi(this);

    // Neither resizable nor maximizable: the form has no layouts.
    setWindowFlags(windowFlags() & ~Qt::WindowMaximizeButtonHint);
    setFixedSize(width(), height());
    setWindowTitle(tr("Morvex V1.00.15"));

    ui->fileNameLineEdit->setReadOnly(true);
    ui->upgradeButton->setEnabled(false);
    ui->progressBar->setStyleSheet(QString::fromLatin1(progressBarStyle));

    portRefreshTimer = new QTimer;
    portRefreshTimer->start(portRefreshMs);
    connect(portRefreshTimer, &QTimer::timeout, this, &protocol::timeoutSlot);

    ui->COMRadioButton->setChecked(true);
    applyComMode();

    // Without the port (another program holds it) the window simply hears no answers.
    discovery = new morvex::DiscoveryCollector(this);
    discovery->listen(QAbstractSocket::DefaultForPlatform);
    // Every answer is listed, as it comes; the next search clears the list again.
    connect(discovery, &morvex::DiscoveryCollector::answered, this,
            [this](const QString &address) { ui->IPComboBox->addItem(address); });

    connected = false;

    worker = new SendThread;
    connect(worker, &SendThread::sendFileSize, this, &protocol::sendFlSize);
    connect(worker, &SendThread::sendOver, this, &protocol::sendOverSlot);
    // A failure's box shows the fixed text with its cause beneath, both from the one event.
    connect(worker, &SendThread::runEvent, this, [this](const morvex::RunEvent &e) {
        if (e.kind == morvex::RunEvent::Kind::Error)
            showError(e.literal, e.cause.text());
        else if (e.kind == morvex::RunEvent::Kind::Warning)
            QMessageBox::warning(this, tr("warning"), e.text);
    });
    // Every upgrade goes into the history; one that cannot be written is only a warning.
    historyWriter = morvex::makeHistoryWriter(morvex::HistoryStore::defaultPath(), QStringLiteral("morvex"),
                                              QStringLiteral("window"), morvex::FrameSize::Long18, nullptr,
                                              [](const QString &text) { qWarning("%s", qPrintable(text)); });
    worker->setHooks(historyWriter.get());
    connect(worker, &SendThread::okMessage, this, &protocol::okMessageSlot);
    connect(worker, &SendThread::versionSignal, this, &protocol::setVersion);
    connect(worker, &SendThread::infoMessageSignal, this, &protocol::showInfoMessageBoxSlot);

    frameMode = 2;

    infoBox = new QMessageBox(this);

    const QRegExp address(QString::fromLatin1(morvex::addressPattern), Qt::CaseSensitive,
                          QRegExp::RegExp);
    validator = new QRegExpValidator(address, nullptr);
    ui->IPComboBox->setValidator(validator);
}

QIcon protocol::applicationIcon()
{
    initIconResource();
    QIcon icon;
    icon.addFile(QStringLiteral(":/morvex/morvex-64.png"), QSize(64, 64));
    icon.addFile(QStringLiteral(":/morvex/morvex-128.png"), QSize(128, 128));
    return icon;
}

protocol::~protocol()
{
    delete ui;
    delete worker;
    delete infoBox;
    delete portRefreshTimer;
    // The address box only holds a guarded pointer to it.
    delete validator;
}

void protocol::closeEvent(QCloseEvent *event)
{
    // A running upgrade is asked to stop: it closes the line and the image and ends at
    // the next frame or inside its wait. Only one that does not end within a second is
    // cut off wherever it stands; the window always closes.
    if (worker->isRunning()) {
        worker->requestStop();
        if (!worker->wait(1000)) {
            worker->terminate();
            worker->wait(1000);
        }
    }
    event->accept();
}

QStringList protocol::availablePorts() const
{
    QStringList names;
    const QList<QSerialPortInfo> ports = QSerialPortInfo::availablePorts();
    portInfos.clear();
    for (const QSerialPortInfo &port : ports) {
        names.append(port.portName());
        portInfos.insert(port.portName(), port);
    }
    return names;
}

void protocol::chooseFile(const QString &path)
{
    filePath = path;
    ui->fileNameLineEdit->setText(path);
}

// ---- Connection panel ----

void protocol::applyComMode()
{
    if (!portRefreshTimer->isActive())
        portRefreshTimer->start(portRefreshMs);
    ui->comComboBox->setEnabled(true);
    ui->baudRatecomboBox->setEnabled(true);
    ui->searchPushButton->setEnabled(false);
    ui->IPComboBox->setEnabled(false);
    linkMode = 1;
}

void protocol::on_COMRadioButton_clicked(bool checked)
{
    if (checked)
        applyComMode();
}

void protocol::on_IPRadioButton_clicked(bool checked)
{
    if (!checked)
        return;
    if (portRefreshTimer->isActive())
        portRefreshTimer->stop();
    ui->comComboBox->setEnabled(false);
    ui->baudRatecomboBox->setEnabled(false);
    ui->searchPushButton->setEnabled(true);
    ui->IPComboBox->setEnabled(true);
    linkMode = 2;
}

void protocol::timeoutSlot()
{
    knownPorts = availablePorts();
    QComboBox *box = ui->comComboBox;
    if (knownPorts.isEmpty()) {
        box->clear();
        return;
    }
    // Only the differences touch the box, so an unchanged list keeps the user's choice;
    // a port found later goes to the end, after those already listed.
    for (const QString &name : qAsConst(knownPorts))
        if (box->findText(name) == -1)
            box->addItem(name);
    for (int i = 0; i < box->count();) {
        if (knownPorts.contains(box->itemText(i)))
            ++i;
        else
            box->removeItem(i);  // index i now holds the next item
    }
    // The by-id links may come a moment after the port itself: the tips follow each tick.
    for (int i = 0; i < box->count(); ++i) {
        const QString name = box->itemText(i);
        const auto known = portInfos.constFind(name);
        const QString tip = known != portInfos.constEnd()
            ? morvex::portToolTip(*known, byIdFolder)
            : morvex::portToolTip(QString(), QString(), morvex::serialByIdNames(morvex::portSystemLocation(name), byIdFolder));
        if (box->itemData(i, Qt::ToolTipRole).toString() != tip)
            box->setItemData(i, tip, Qt::ToolTipRole);
    }
}

void protocol::on_connectPushButton_clicked()
{
    // The button only records that a query succeeded: no port or socket stays open.
    if (connected) {
        ui->connectPushButton->setText(tr("connect"));
        connected = false;
        return;
    }
    const bool usable = (linkMode == 1 && !ui->comComboBox->currentText().isEmpty())
        || (linkMode == 2 && !ui->IPComboBox->currentText().isEmpty());
    if (!usable) {
        errMessageSlot(QT_TR_NOOP("invalid COM or IPADDR"));
        return;
    }
    const int baudRate = ui->baudRatecomboBox->currentText().toInt(nullptr, 10);
    if (connectDevice(baudRate) == -1)
        return;  // the query has said why
    // A line that opens proves nothing: only a device that gave its version is there.
    if (versionText[0] == '\0') {
        errMessageSlot(QT_TR_NOOP("the device did not answer"));
        return;
    }
    ui->connectPushButton->setText(tr("disconnect"));
    connected = true;
}

int protocol::connectDevice(int baudRate)
{
    const QString target =
        linkMode == 1 ? ui->comComboBox->currentText() : ui->IPComboBox->currentText();
    versionText[0] = '\0';
    // Blocks the window until the device answers or the query times out; an error box
    // the worker opens meanwhile is shown (and closed) before the call returns.
    const qint32 result = worker->queryDeviceVersion(target, versionText, linkMode == 1 ? 1 : 2,
                                                     &frameMode, baudRate);
    if (result == -1)
        return -1;
    setVersion(versionText);
    return 0;
}

void protocol::setVersion(const char *s)
{
    ui->label_3->setText(tr(s));
}

// ---- Device discovery ----

void protocol::on_searchPushButton_clicked()
{
    ui->IPComboBox->clear();
    discovery->search();
}

// ---- Upgrade control and feedback ----

void protocol::on_openButton_clicked()
{
    const QString path = QFileDialog::getOpenFileName(
        this, tr("升级文件"), QString(),
        tr("Binary File(MCU_*.bin FPGA_*.bin EDID_*.bin SIL_*.bin IP_MODULE_*.bin)"));
    if (path.isEmpty())
        return;  // cancelled: the previous choice stands
    chooseFile(path);
}

void protocol::on_fileNameLineEdit_textChanged(const QString &arg1)
{
    ui->upgradeButton->setEnabled(!arg1.isEmpty());
}

void protocol::on_BitModCheckBox_stateChanged(int arg1)
{
    frameMode = arg1 == Qt::Checked ? 1 : 2;
}

void protocol::on_upgradeButton_clicked()
{
    ui->upgradeButton->setEnabled(false);
    ui->openButton->setEnabled(false);

    const qint64 size = QFile(filePath).size();
    ui->progressBar->setRange(0, int(size) + morvex::preparationProgress);
    ui->progressBar->setValue(0);

    portRefreshTimer->stop();

    if (linkMode == 1) {
        worker->setLinkMode(1);
        if (ui->comComboBox->currentText().isEmpty()) {
            errMessageSlot(QT_TR_NOOP("invalid COM"));
            sendOverSlot();
            return;
        }
        worker->setPortName(ui->comComboBox->currentText());
        worker->setBaudRate(ui->baudRatecomboBox->currentText().toInt(nullptr, 10));
    } else {
        worker->setLinkMode(2);
        if (ui->IPComboBox->currentText().isEmpty()) {
            errMessageSlot(QT_TR_NOOP("invalid IPADDR"));
            sendOverSlot();
            return;
        }
        worker->setIpAddress(ui->IPComboBox->currentText());
    }
    // The worker would end at once, silently, on a name that selects no procedure: say
    // which names this link takes instead, before anything starts.
    const QString name = QFileInfo(ui->fileNameLineEdit->text()).fileName();
    if (morvex::procedureFor(name, morvex::linkKindOf(linkMode)) == morvex::Procedure::None) {
        QMessageBox::warning(this, tr("error"),
                             tr("%1 fits no part of the device over the %2. The file name must begin with "
                                "one of: %3")
                                 .arg(name, linkMode == 1 ? tr("serial link") : tr("network"),
                                      morvex::prefixList(morvex::linkKindOf(linkMode))));
        sendOverSlot();
        return;
    }
    worker->setFilePath(ui->fileNameLineEdit->text());
    frameMode = ui->BitModCheckBox->isChecked() ? 1 : 2;
    worker->setFrameMode(frameMode);
    historyWriter->setFrameSize(frameMode == 1 ? 13 : 18);

    // sendOver is the last thing a run does, so a thread that has announced its end is
    // finishing now; start() on it would be ignored and the window would wait forever.
    if (worker->isRunning())
        worker->wait();
    worker->start(QThread::InheritPriority);
}

void protocol::sendFlSize(int size)
{
    ui->progressBar->setValue(size);
}

void protocol::sendOverSlot()
{
    if (worker->isRunning())
        worker->quit();
    portRefreshTimer->start(portRefreshMs);
    ui->upgradeButton->setEnabled(true);
    ui->openButton->setEnabled(true);
    if (infoBox->isVisible())
        infoBox->close();
}

void protocol::errMessageSlot(const char *s)
{
    showError(s, QString());
}

void protocol::showError(const char *s, const QString &cause)
{
    // The fixed text, and what happened beneath it when the worker said so.
    QMessageBox box(QMessageBox::Warning, tr("error"), tr(s), QMessageBox::Ok, this);
    if (!cause.isEmpty())
        box.setInformativeText(cause);
    box.exec();
}

void protocol::okMessageSlot(const char *s)
{
    QMessageBox::information(this, tr("information"), tr(s));
}

void protocol::showInfoMessageBoxSlot(const char *s, bool isShow)
{
    infoBox->setText(tr(s));
    if (isShow) {
        infoBox->raise();
        // While the box is up, its own event loop delivers the run's further signals; a
        // second status text only replaces the text of the open box.
        if (!infoBox->isVisible())
            infoBox->exec();
    } else {
        infoBox->close();
    }
}
