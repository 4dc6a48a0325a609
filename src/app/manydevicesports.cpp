// The devices of the window for many devices: the system's ports kept listed, ports typed
// by their path and addresses typed or found, their versions asked once ticked; and the
// checks that say whether a run of the ticked devices can start.

#include "manydevices.h"

#include "backgroundwork.h"
#include "devicequeue.h"
#include "devicesearch.h"
#include "filenames.h"
#include "imagemodel.h"
#include "portnames.h"
#include "versionquery.h"

#include <QComboBox>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include <sys/stat.h>

using morvex::LinkKind;

namespace {

// Why `path` cannot be a serial port; empty when it can.
QString notASerialPort(const QString &path)
{
    // stat() follows symbolic links, so a link to a port is judged by the device it points to. The
    // port is not opened, so nothing is sent to it by this check.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return ManyDevices::tr("%1: no such port").arg(path);
    if (!S_ISCHR(st.st_mode))
        return ManyDevices::tr("%1: not a serial port (not a character device)").arg(path);
    return QString();
}

}  // namespace

// Besides returning the names, it refills `portInfos`, which is mutable for this reason. Clearing
// first drops ports that have gone. An override may return names without filling the hash;
// refreshPorts() then builds the tip from the name alone.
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

void ManyDevices::refreshPorts()
{
    knownPorts = availablePorts();
    for (const QString &name : qAsConst(knownPorts)) {
        // A port listed already is left as it is, so its tick and its version survive each
        // refresh.
        if (devices->rowOf(name) >= 0)
            continue;
        morvex::DeviceSpec spec;
        spec.link = LinkKind::Serial;
        spec.name = name;
        devices->add(spec, true, QString());  // unticked: nothing is sent to it yet
    }
    // A port that went away leaves the table, unless it is in the run (which says what
    // became of it).
    bool removed = false;
    // Counts down because a removal moves the later rows up: going upwards, removing row 2 would
    // put the old row 3 in its place and the next step would pass over it.
    for (int r = devices->rowCount() - 1; r >= 0; --r) {
        if (devices->isListedPort(r) && !knownPorts.contains(devices->spec(r).name) && !devices->isRunning(r)) {
            // The tick has to be read before the row is removed.
            removed = removed || devices->isTicked(r);
            devices->remove(r);
        }
    }
    // The by-id links may come a moment after the port itself: the tips follow each tick.
    for (int r = 0; r < devices->rowCount(); ++r) {
        if (!devices->isListedPort(r))
            continue;
        const QString name = devices->spec(r).name;
        const auto known = portInfos.constFind(name);
        devices->setToolTip(r, known != portInfos.constEnd()
                                   ? morvex::portToolTip(*known, byIdFolder)
                                   : morvex::portToolTip(QString(), QString(),
                                                         morvex::serialByIdNames(morvex::portSystemLocation(name),
                                                                                 byIdFolder)));
    }
    // Losing an unticked port changes nothing for a run. Losing a ticked one can change the set of
    // links the images are checked against, and the count of devices shown.
    if (removed)
        checkImages();
}

// The view takes ownership of each button with setIndexWidget(), hence no parent here. The click
// handler keeps the device's name and looks up its row when pressed, since rows move; for a device
// no longer listed that gives -1, which stopRow() ignores.
void ManyDevices::addStopButtons(int first, int last)
{
    for (int r = first; r <= last; ++r) {
        auto *stop = new QPushButton(tr("Stop"));
        stop->setObjectName(QStringLiteral("stopButton"));
        stop->setEnabled(false);
        const QString name = devices->spec(r).name;
        connect(stop, &QPushButton::clicked, this, [this, name] { stopRow(devices->rowOf(name)); });
        devicesView->setIndexWidget(devices->index(r, DeviceModel::StopColumn), stop);
    }
}

// `reason` carries the verdict through all branches: the device is added only if it is still empty
// at the end.
bool ManyDevices::addDevice(const QString &text, QString *why)
{
    QString reason;
    morvex::DeviceSpec spec;
    spec.name = text;
    if (text.isEmpty()) {
        reason = tr("Type a serial port's path (/dev/ttyUSB0) or a network device's IPv4 address.");
    } else if (text.startsWith(QLatin1Char('/'))) {
        spec.link = LinkKind::Serial;
        reason = notASerialPort(text);
        // Compares system locations, not names, so "/dev/ttyUSB0" is recognised when the port is
        // listed as "ttyUSB0". The loop does not start if the path was refused above, and it ends
        // at the first match.
        for (int r = 0; r < devices->rowCount() && reason.isEmpty(); ++r)
            if (devices->spec(r).link == LinkKind::Serial
                && morvex::portSystemLocation(devices->spec(r).name) == morvex::portSystemLocation(text))
                reason = tr("%1 is listed already, as %2").arg(text, devices->spec(r).name);
    } else if (morvex::isDottedIPv4(text)) {
        spec.link = LinkKind::Network;
        if (devices->rowOf(text) >= 0)
            reason = tr("%1 is listed already").arg(text);
    } else {
        reason = tr("%1: neither a serial port's path (/dev/...) nor an IPv4 address (four numbers 0 to 255 "
                    "with dots)").arg(text);
    }
    if (why)
        *why = reason;
    if (!reason.isEmpty())
        return false;
    const QString tip = spec.link == LinkKind::Network
        ? tr("Network device at %1").arg(text)
        : morvex::portToolTip(QString(), QString(),
                              morvex::serialByIdNames(morvex::portSystemLocation(text), byIdFolder));
    devices->setTicked(devices->add(spec, false, tip), true);  // typed: meant to be used
    return true;
}

// A device that answers a search twice is refused the second time, so it keeps its one row.
bool ManyDevices::addAddress(const QString &address)
{
    if (!morvex::isDottedIPv4(address) || devices->rowOf(address) >= 0)
        return false;
    morvex::DeviceSpec spec;
    spec.link = LinkKind::Network;
    spec.name = address;
    devices->add(spec, false, tr("Network device at %1").arg(address));
    return true;
}

// Works in three steps: the row is marked as asked, the query runs in the background on its own
// copy of the spec, and the returned function brings the answer to the row. Baud rate and frame
// size are taken from the form now, so changing them later does not affect a query under way.
void ManyDevices::askVersion(int r)
{
    if (r < 0 || devices->isRunning(r))
        return;  // a device in the run says its version itself
    morvex::DeviceSpec spec = devices->spec(r);
    spec.baudRate = baudBox->currentData().toInt();
    spec.frame = shortFrames->isChecked() ? morvex::FrameSize::Short13 : morvex::FrameSize::Long18;
    devices->versionAsked(r);
    const auto stop = background->stop();
    background->run([this, spec, stop]() -> BackgroundWork::Then {
        const morvex::VersionAnswer answer = morvex::askVersion(spec, nullptr, stop.get());
        return [this, spec, answer] {
            // The table may have changed while the device was being asked, so the row is found
            // again by name; the answer for a device that has left the table is dropped.
            const int r = devices->rowOf(spec.name);
            if (r < 0)
                return;
            devices->versionAnswered(r, answer.text,
                                     answer.openError ? QStringLiteral("%1\n%2").arg(QString::fromUtf8(answer.openError),
                                                                                     answer.cause.text())
                                                      : answer.cause.text());
            checkImages();
        };
    });
    // Checked now because a pending version holds back the start, and again once the answer is in.
    checkImages();
}

void ManyDevices::askTickedVersions()
{
    // Skipping pending rows keeps a second click from asking the same device twice at once; rows
    // in a run are turned away by askVersion() itself.
    for (const int r : devices->tickedRows())
        if (!devices->versionPending(r))
            askVersion(r);
}

void ManyDevices::search()
{
    // The search goes out only now, on the user's click; its answers come as they come.
    if (!discovery) {
        discovery = new morvex::DeviceSearch(this);
        connect(discovery, &morvex::DeviceSearch::found, this, [this](const QString &address) { addAddress(address); });
    }
    QString error;
    if (!discovery->start(&error)) {
        checksLabel->setText(tr("The search cannot listen for answers: %1").arg(error));
        // Deleted so that the next click begins with a new object. After a successful start it is
        // kept and reused, so `found` stays connected just once.
        delete discovery;
        discovery = nullptr;
    }
}

// Lists each kind of link once, in order of first appearance: three serial devices and two network
// ones give two entries.
QList<LinkKind> ManyDevices::linksOf(const QList<int> &rows) const
{
    QList<LinkKind> links;
    for (const int r : rows)
        if (!links.contains(devices->spec(r).link))
            links << devices->spec(r).link;
    return links;
}


// ---- Before a run ----

void ManyDevices::checkImages()
{
    // The order counts: the label and notReady(), called through updateStart(), read the state
    // that check() leaves in the model.
    images->check(linksOf(devices->tickedRows()));
    bundleLabel->setText(images->bundleText());
    updateStart();
}

QString ManyDevices::notReady(const QList<int> &runRows) const
{
    // The first obstacle found is the one shown. A bundle still being checked, or refused, comes
    // before the rest, even when no device is ticked.
    if (images->checking() || images->refused())
        return images->bundleText();
    if (runRows.isEmpty())
        return tr("Tick at least one device.");
    if (images->isEmpty())
        return tr("Choose the images: files, or one release bundle.");
    const QString problem = images->firstProblem();
    if (!problem.isEmpty())
        return problem;
    // Only the rows asked about count: a pending version on an unticked device does not delay the
    // start.
    for (const int r : runRows)
        if (devices->versionPending(r))
            return tr("Waiting for the versions of the ticked devices.");
    return QString();
}

void ManyDevices::updateStart()
{
    const QList<int> ticked = devices->tickedRows();
    const QString reason = notReady(ticked);
    // During a run the label keeps its text, while the buttons below are still brought up to date.
    if (!running)
        checksLabel->setText(reason.isEmpty()
                                 ? tr("Ready: %1 image(s) for %2 device(s).").arg(images->size()).arg(ticked.size())
                                 : reason);
    startButton->setEnabled(reason.isEmpty() && !running && !closing);
    // Tested apart from `reason`, which speaks of the ticked rows: the rows to run again need not
    // be ticked.
    againButton->setEnabled(!running && !closing && !devices->rowsToRunAgain().isEmpty() && !images->isEmpty()
                            && !images->checking() && !images->refused());
    addImagesButton->setEnabled(!running);
    bundleButton->setEnabled(!running);
    clearImagesButton->setEnabled(!running);
    versionsButton->setEnabled(!running);
}

void ManyDevices::stopRow(int r)
{
    if (!queue || !running || r < 0 || !devices->isRunning(r))
        return;
    // The queue knows a device by its place in the plan, not by its table row, so the name links
    // the two: the plan's second device may sit in row 5, yet it is stopped as number 1.
    int device = 0;
    while (device < queue->plan().devices.size() && queue->plan().devices.at(device).name != devices->spec(r).name)
        ++device;
    if (QWidget *stop = devicesView->indexWidget(devices->index(r, DeviceModel::StopColumn)))
        stop->setEnabled(false);
    queue->stopDevice(device);
}
