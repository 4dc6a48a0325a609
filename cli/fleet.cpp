/*
 * Loads a list of firmware images onto one or more devices and turns the outcomes into an exit
 * status. runUpgrades collects the named and discovered devices, builds one DeviceRun for each,
 * and starts them from an event loop so that a limited number run at once. A DeviceRun drives its
 * SendThread image by image: the worker's signals feed its Reporter, and the end of one image
 * either starts the next or ends the run. Images that were not reached are entered as skipped
 * before anything is counted. A stop signal keeps further runs from starting, but the loop goes on
 * until the running ones have ended.
 */
#include "fleet.h"

#include "account.h"
#include "reporter.h"
#include "signals.h"

#include "discovery.h"
#include "image.h"
#include "sendthread.h"
#include "sessionrecord.h"
#include "shareaccount.h"
#include "timetable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>
#include <memory>

namespace cli {

namespace {

// The values index the counts array in runUpgrades, which has five places: a new result needs a
// larger array there, a case in resultName and a decision about the exit status.
enum class Result { Success, Failure, Unconfirmed, Interrupted, Skipped };

const char *resultName(Result r)
{
    switch (r) {
    case Result::Success: return "success";
    case Result::Failure: return "failure";
    case Result::Unconfirmed: return "unconfirmed";
    case Result::Interrupted: return "interrupted";
    case Result::Skipped: return "skipped";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new result has no case.
    return "failure";
}

// Maps the engine's outcome to a Result. Skipped has no counterpart here, because skipAll gives it
// to images the engine was not started on.
Result resultOf(morvex::RunOutcome outcome)
{
    switch (outcome) {
    case morvex::RunOutcome::Success: return Result::Success;
    case morvex::RunOutcome::Failure: return Result::Failure;
    case morvex::RunOutcome::Unconfirmed: return Result::Unconfirmed;
    case morvex::RunOutcome::Interrupted: return Result::Interrupted;
    }
    return Result::Failure;
}

QString secondsText(qint64 ms)
{
    // The division is by a floating-point number to keep the tenths: 12340 ms gives "12.3 s".
    return QStringLiteral("%1 s").arg(ms / 1000.0, 0, 'f', 1);
}

// A file name for a device's recording: its name with every character that is not a
// letter, digit, dot or dash made a dash.
QString fileSafe(const QString &name)
{
    // Dropping the /dev/ prefix keeps names short: /dev/ttyUSB0 gives ttyUSB0, and
    // /dev/serial/by-id/x_1 gives serial-by-id-x-1. No slash is left, so the name cannot point
    // into another folder.
    QString s = name.startsWith(QLatin1String("/dev/")) ? name.mid(5) : name;
    for (QChar &c : s)
        if (!c.isLetterOrNumber() && c != QLatin1Char('.') && c != QLatin1Char('-'))
            c = QLatin1Char('-');
    return s;
}

// One device's images, loaded one after the other on its own worker.
class DeviceRun : public QObject
{
    Q_OBJECT

public:
    DeviceRun(const Options &o, const Target &target, const morvex::ShareAccount &account, Reporter::Style style,
              bool fleet, Board *board, int boardLine)
        : options(o), target(target), reporter(style, stdout, stderr), fleet(fleet)
    {
        reporter.setDevice(target.name, fleet, board, boardLine);
        // With more devices than jobs some wait for their turn, so a board line says so until the
        // device starts.
        if (board)
            reporter.state(QStringLiteral("queued"));
        worker.setFrameMode(o.frameMode);
        if (target.network) {
            worker.setLinkMode(2);
            worker.setIpAddress(target.name);
            worker.setShareAccount(account.user, account.password);
        } else {
            worker.setLinkMode(1);
            worker.setPortName(target.name);
            worker.setBaudRate(o.baudRate);
        }
        connect(&worker, &SendThread::sendFileSize, this, [this](int v) { reporter.progress(v); });
        connect(&worker, &SendThread::errorCause, this, [this](const QString &c) { reporter.cause(c); });
        connect(&worker, &SendThread::errMessage, this, [this](const char *s) { reporter.error(QString::fromUtf8(s)); });
        connect(&worker, &SendThread::okMessage, this, [this](const char *s) { reporter.ok(QString::fromUtf8(s)); });
        connect(&worker, &SendThread::waitingSignal, this, [this](const QString &w) { reporter.waiting(w); });
        connect(&worker, &SendThread::infoMessageSignal, this, [this](const char *s, bool show) {
            const QString text = QString::fromUtf8(s);
            reporter.status(text, show);
            // The countdown hangs on this text in the worker's message: if the wording changes
            // there, no countdown is shown.
            if (text.contains(QLatin1String("wait restart")))
                startCountdown();
        });
        connect(&worker, &SendThread::versionSignal, this, [this](const char *s) {
            // A version from the device means that the wait for its restart is over.
            countdown.stop();
            version = QString::fromUtf8(s);
            reporter.version(version);
        });
        connect(&worker, &SendThread::sendOver, this, &DeviceRun::imageOver);
        countdown.setInterval(1000);
        connect(&countdown, &QTimer::timeout, this, [this] {
            // Counts down before showing. startCountdown has already shown the first number, so a
            // start at 3 shows 3, 2, 1, and the tick that reaches 0 only stops the timer.
            if (--secondsLeft <= 0)
                countdown.stop();
            else
                reporter.restartCountdown(secondsLeft);
        });
    }

    // Members are destroyed in reverse order, so the recorder goes before the worker that holds a
    // plain pointer to it. The thread must have ended before that begins.
    ~DeviceRun() override { worker.wait(); }

    void start()
    {
        clock.start();
        startImage();
    }

    // Opens the recording of the next image, if one is asked for; false (with the reason)
    // when its file cannot be written.
    bool openRecording(QString *error)
    {
        if (options.recordFile.isEmpty())
            return true;
        // Each ended image adds one result, so the number of results is the index of the next
        // image to load.
        const int index = results.size();
        const QString &file = options.files.at(index);
        // In a fleet recordFile is a folder with one file per device and image: the second image
        // app.v2.bin on /dev/ttyUSB0 goes to ttyUSB0-2-app.v2.jsonl. Otherwise it is the file
        // itself.
        const QString path = fleet ? QDir(options.recordFile).filePath(QStringLiteral("%1-%2-%3.jsonl")
                                                                           .arg(fileSafe(target.name))
                                                                           .arg(index + 1)
                                                                           .arg(QFileInfo(file).completeBaseName()))
                                   : options.recordFile;
        auto opened = std::make_unique<morvex::SessionRecorder>();
        QString why;
        if (!opened->open(path, recordingHeader(options, target, file, QStringLiteral("upgrade")), &why)) {
            *error = QStringLiteral("cannot write the recording %1: %2").arg(path, why);
            return false;
        }
        // Kept only once the file is open, so a non-null recorder means a recording in progress.
        // The worker gets a plain pointer; ownership stays here until imageOver.
        recorder = std::move(opened);
        worker.setSessionRecorder(recorder.get());
        return true;
    }

    void stop()
    {
        // The flag covers an image that still ends in success after the request: without it
        // imageOver would go on to the next one.
        stopping = true;
        worker.requestStop();
    }

    // Images never started because the run was stopped first.
    void skipAll()
    {
        for (int i = results.size(); i < options.files.size(); ++i)
            endImage(i, Result::Skipped);
    }

    const Target &device() const { return target; }
    const QList<Result> &imageResults() const { return results; }
    qint64 elapsedMs() const { return clock.isValid() ? clock.elapsed() : 0; }
    QString versionText() const { return version; }
    // Whether an image was refused before anything was sent (unreadable, empty, too large).
    bool anyRefused() const { return refused; }

signals:
    void finished();

private:
    QString place(int index) const
    {
        return options.files.size() > 1 ? QStringLiteral("%1/%2").arg(index + 1).arg(options.files.size()) : QString();
    }

    void startImage()
    {
        const int index = results.size();
        const QString &file = options.files.at(index);
        reporter.setFile(fleet ? file : QString(), place(index));
        reporter.setImage(QFileInfo(file).size(), target.network);
        worker.setFilePath(file);
        QString error;
        // A single upgrade arrives with its recorder already opened by runUpgrades, and opening it
        // again would start the file anew. In a fleet a recording that cannot be opened is logged
        // and the image is loaded without one.
        if (!recorder && !openRecording(&error))
            reporter.log(nullptr, error);
        worker.start();
    }

    void imageOver()
    {
        // The signal can arrive before the thread has quite ended. Waiting makes the outcome final
        // and lets startImage start the same worker again.
        worker.wait();
        // An image can also end without a version having been received, which would leave the
        // timer ticking.
        countdown.stop();
        const int index = results.size();
        const Result r = resultOf(worker.lastOutcome());
        refused = refused || worker.lastRunRefused();
        if (r == Result::Interrupted)
            reporter.interrupted(worker.lastStage());
        if (recorder) {
            recorder->end(resultName(r));
            // The worker lets go of the recorder before it is destroyed. The reset also makes
            // startImage open a new recording for the next image.
            worker.setSessionRecorder(nullptr);
            recorder.reset();
        }
        endImage(index, r);
        // endImage has just added the result, so the size already points at the next image: with
        // three files, a first success gives 1 < 3 and image 2 starts. An unconfirmed image ends
        // the run just as a failure does.
        if (r == Result::Success && !stopping && results.size() < options.files.size()) {
            startImage();
            return;
        }
        // A device stops at its first image that does not succeed.
        skipAll();
        emit finished();
    }

    void endImage(int index, Result r)
    {
        results << r;
        // Set again here because a skipped image did not pass through startImage, and its result
        // would otherwise be reported under the previous file.
        reporter.setFile(fleet ? options.files.at(index) : QString(), place(index));
        reporter.done(resultName(r));
    }

    void startCountdown()
    {
        secondsLeft = morvex::times::deviceRestartMs / 1000;
        reporter.restartCountdown(secondsLeft);
        countdown.start();
    }

    // A reference, so the options must outlive the run; runUpgrades destroys its runs before it
    // returns.
    const Options &options;
    Target target;
    Reporter reporter;
    bool fleet;
    SendThread worker;
    std::unique_ptr<morvex::SessionRecorder> recorder;
    QList<Result> results;
    QElapsedTimer clock;
    QString version;
    QTimer countdown;
    int secondsLeft = 0;
    bool stopping = false;
    bool refused = false;
};

// The devices that answer the network search within `waitMs`, in the order they answer.
QList<Target> searchDevices(int waitMs, Reporter &reporter, StopSignals &stopSignals)
{
    namespace discovery = morvex::discovery;
    QList<Target> found;
    const QList<QHostAddress> local = discovery::localIPv4Addresses();
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, discovery::port, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
        reporter.error(QStringLiteral("cannot listen on UDP port %1: %2").arg(discovery::port).arg(socket.errorString()));
        return found;
    }
    // Connected before the search is sent. The datagrams are read while the loop below runs; an
    // empty address means the answer does not count, and a device that answers twice is listed
    // once.
    QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [&] {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram d = socket.receiveDatagram();
            const QString address = discovery::answerAddress(d.senderAddress(), d.data().size(), local);
            const Target t{address, true};
            if (!address.isEmpty() && !found.contains(t))
                found << t;
        }
    });
    discovery::sendSearch(socket);
    QEventLoop loop;
    QTimer::singleShot(waitMs, &loop, &QEventLoop::quit);
    // A stop signal ends the wait early. The devices found so far are still returned, and the
    // caller checks for the signal itself.
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &loop, &QEventLoop::quit);
    loop.exec();
    return found;
}

// The share account: the saved settings, with this run's overrides. The password is read
// from a file so that it never stands on a command line.
bool shareAccountFor(const Options &o, morvex::ShareAccount *account)
{
    *account = morvex::loadShareAccount();
    if (!o.shareUser.isEmpty())
        account->user = o.shareUser.toUtf8();
    // Without a password file the saved password stands and the result is true. False means that a
    // file was named and could not be used.
    return o.sharePasswordFile.isEmpty() || readPasswordFor(o.sharePasswordFile, &account->password);
}

void printSummary(const QList<DeviceRun *> &runs, int images)
{
    std::fflush(stderr);
    std::fprintf(stdout, "\n%-24s %-8s %-12s %-9s %s\n", "device", "images", "result", "time", "version");
    for (const DeviceRun *run : runs) {
        int loaded = 0;
        // Holds the first result that is not a success, not the gravest. The images after it were
        // skipped, so success, failure, skipped shows as 1/3 and failure, and a device that was
        // not started shows skipped.
        Result worst = Result::Success;
        for (const Result r : run->imageResults()) {
            if (r == Result::Success)
                ++loaded;
            else if (worst == Result::Success)
                worst = r;
        }
        const QString count = QStringLiteral("%1/%2").arg(loaded).arg(images);
        std::fprintf(stdout, "%-24s %-8s %-12s %-9s %s\n", run->device().name.toUtf8().constData(),
                     count.toUtf8().constData(), resultName(worst), secondsText(run->elapsedMs()).toUtf8().constData(),
                     run->versionText().isEmpty() ? "-" : run->versionText().toUtf8().constData());
    }
    std::fflush(stdout);
}

}  // namespace

QJsonObject recordingHeader(const Options &o, const Target &device, const QString &file, const QString &command)
{
    QJsonObject h = morvex::SessionRecorder::header(QStringLiteral("morvex-cli"), command);
    if (!device.network) {
        h.insert(QStringLiteral("link"), QStringLiteral("serial"));
        h.insert(QStringLiteral("port"), device.name);
        h.insert(QStringLiteral("baud"), o.baudRate);
    } else {
        h.insert(QStringLiteral("link"), QStringLiteral("network"));
        h.insert(QStringLiteral("address"), device.name);
    }
    h.insert(QStringLiteral("frame_mode"), o.frameMode);
    if (!file.isEmpty()) {
        QJsonObject image{{QStringLiteral("name"), QFileInfo(file).fileName()}};
        // An image that cannot be opened is still named in the header, only without its size and
        // hash. The failure itself is left for the upgrade to report.
        if (const auto f = morvex::Image::open(file, nullptr)) {
            image.insert(QStringLiteral("size"), f->size());
            image.insert(QStringLiteral("sha256"), QString::fromLatin1(f->sha256Hex()));
        }
        h.insert(QStringLiteral("image"), image);
    }
    return h;
}

int runUpgrades(const Options &o, Reporter &reporter, StopSignals &stopSignals)
{
    QList<Target> devices = o.targets;
    bool anyNetwork = false;
    for (const Target &t : devices)
        anyNetwork = anyNetwork || t.network;
    if (o.discover) {
        const QList<Target> found = searchDevices(o.waitMs, reporter, stopSignals);
        for (const Target &t : found) {
            // A device both named on the command line and found by the search is loaded once, in
            // its named place.
            if (devices.contains(t))
                continue;
            devices << t;
            anyNetwork = true;
            reporter.device(t.name);
        }
        if (stopSignals.received()) {
            reporter.done("interrupted");
            return stopSignals.exitStatus();
        }
        if (devices.isEmpty()) {
            reporter.error(QStringLiteral("no device answered"));
            reporter.done("failure");
            return 1;
        }
    }
    morvex::ShareAccount account;
    // Serial devices need no account, so a run without network devices does not load the settings
    // or read a password file.
    if (anyNetwork && !shareAccountFor(o, &account))
        return 2;  // the reader said why

    const bool fleet = devices.size() > 1 || o.files.size() > 1;
    if (fleet && !o.recordFile.isEmpty() && !QDir().mkpath(o.recordFile)) {
        reporter.usage(QStringLiteral("cannot make the recording folder %1").arg(o.recordFile));
        return 2;
    }
    const Reporter::Style style = reporter.json() ? Reporter::Style::Json : Reporter::styleFor(false, stdout);
    // Declared before the runs so that it is destroyed after them, since they hold a plain pointer
    // to it. It stays null without a fleet or a terminal, and the reporters then get no board.
    std::unique_ptr<Board> board;
    if (fleet && style == Reporter::Style::Terminal)
        board = std::make_unique<Board>(stdout, devices.size());

    std::vector<std::unique_ptr<DeviceRun>> runs;
    for (int i = 0; i < devices.size(); ++i)
        runs.push_back(std::make_unique<DeviceRun>(o, devices.at(i), account, style, fleet, board.get(), i));

    if (!fleet) {
        // Refused before sending, as a recording that cannot be written always was.
        QString error;
        if (!runs.front()->openRecording(&error)) {
            reporter.usage(error);
            return 2;
        }
    }

    // Without a positive limit all devices run at once.
    const int jobs = o.jobs > 0 ? o.jobs : int(runs.size());
    size_t next = 0;
    int running = 0;
    bool stopping = false;
    QEventLoop loop;
    // Fills the free places in order: with five devices and two jobs, 0 and 1 start, and the first
    // to finish lets 2 start. When nothing is running afterwards, all is done or a stop holds back
    // the rest, and the loop ends.
    const auto startMore = [&] {
        while (!stopping && running < jobs && next < runs.size()) {
            ++running;
            runs[next++]->start();
        }
        if (running == 0)
            loop.quit();
    };
    for (auto &run : runs) {
        // Queued, so the count changes only after the run has returned from its own signal
        // handler, and not in the middle of startMore's loop.
        QObject::connect(run.get(), &DeviceRun::finished, &loop, [&] {
            --running;
            startMore();
        }, Qt::QueuedConnection);
    }
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &loop, [&] {
        stopping = true;
        // Runs before next have been started; the others have no worker to stop. The loop is not
        // quit here: each stopped run still emits finished, and the last one ends it.
        for (size_t i = 0; i < next; ++i)
            runs[i]->stop();
    });
    // Started from inside the loop, because a quit called before exec would have no effect.
    QTimer::singleShot(0, &loop, startMore);
    // A signal that came before this point starts nothing: next stays 0 and the lines below mark
    // every image as skipped.
    if (!stopSignals.received())
        loop.exec();
    for (size_t i = next; i < runs.size(); ++i)
        runs[i]->skipAll();
    if (board)
        board->finish();

    int counts[5] = {};
    for (const auto &run : runs)
        for (const Result r : run->imageResults())
            ++counts[int(r)];
    if (fleet) {
        if (reporter.json()) {
            // The first number counts devices, the others images. Two devices with three images
            // each, one of them failing at its second, give 2 devices, 4 successes, 1 failure and
            // 1 skipped.
            reporter.rawJson(QStringLiteral("{\"event\":\"summary\",\"devices\":%1,\"success\":%2,\"failure\":%3,"
                                            "\"unconfirmed\":%4,\"interrupted\":%5,\"skipped\":%6}")
                                 .arg(runs.size())
                                 .arg(counts[int(Result::Success)])
                                 .arg(counts[int(Result::Failure)])
                                 .arg(counts[int(Result::Unconfirmed)])
                                 .arg(counts[int(Result::Interrupted)])
                                 .arg(counts[int(Result::Skipped)]));
        } else {
            QList<DeviceRun *> list;
            for (const auto &run : runs)
                list << run.get();
            printSummary(list, o.files.size());
        }
    }
    // One image on one device that the engine refused before sending: as refused as a
    // usage error is.
    if (!fleet && runs.front()->anyRefused())
        return 2;
    // A signal that came too late to cut anything short does not change the status: if all images
    // had succeeded, it is still 0.
    if (stopSignals.received() && (counts[int(Result::Interrupted)] > 0 || counts[int(Result::Skipped)] > 0))
        return stopSignals.exitStatus();
    // Failure outranks unconfirmed, so one of each gives 1. Skipped images need no test of their
    // own, since without a stop signal they follow an image that did not succeed and that decides
    // the status.
    if (counts[int(Result::Failure)] > 0 || counts[int(Result::Interrupted)] > 0)
        return 1;
    if (counts[int(Result::Unconfirmed)] > 0)
        return 3;
    return 0;
}

}  // namespace cli

#include "fleet.moc"
