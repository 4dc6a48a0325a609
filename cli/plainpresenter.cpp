// Plain lines into a pipe or a file: progress at most once a second for each device,
// waiting lines at most once a second, every line whole. With several devices or images
// each line starts with its device ("[ttyUSB0] ").

#include "presenter.h"
#include "textlines.h"

#include "devicequeue.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>

namespace cli {

namespace {

// Event lines take one path: event() picks the text by kind, line() adds the device's prefix and
// plain() writes it. State is kept per device number, so one device's progress never holds back
// another's. The mutex guards the two streams and not `devices` or `errorSeen`, so event() and
// summary() must not run on two threads at once; log() touches neither and may.
class PlainPresenter : public Presenter
{
public:
    PlainPresenter(FILE *out, FILE *err) : out(out), err(err) { clock.start(); }

    void event(const morvex::RunEvent &e) override
    {
        using K = morvex::RunEvent::Kind;
        // Looking up with [] makes the entry at a device's first event, whatever its kind, with
        // both time marks at -1.
        Device &d = devices[e.device];
        switch (e.kind) {
        case K::ImageStarted:
            // With the time marks back at -1, the new image's first progress and waiting lines go
            // out at once. The name in `stoppedAt` goes too, so the final table sees what happened
            // since the device's last image start.
            d = Device{};
            if (e.part == QLatin1String("IP_MODULE") && e.link == morvex::LinkKind::Network)
                line(out, e, QStringLiteral("the network module's load takes about 3.5 minutes whatever the image's "
                                            "size"));
            break;
        case K::Progress: {
            const qint64 now = clock.elapsed();
            const morvex::BarPosition bar = morvex::barPosition(e);
            const bool atEnd = bar.value >= bar.total;
            // After a line at 5000 ms, one at 5400 ms is dropped and the next can go out from 6000
            // ms. The end is exempt, or the last percentage could be lost when it follows closely
            // on another line.
            if (!atEnd && d.lastProgressMs >= 0 && now - d.lastProgressMs < 1000)
                return;
            d.lastProgressMs = now;
            line(out, e, progressText(e));
            break;
        }
        case K::Waiting: {
            const qint64 now = clock.elapsed();
            // Waiting has its own time mark, so a progress line just printed does not hide that
            // the device went silent.
            if (d.lastWaitingMs >= 0 && now - d.lastWaitingMs < 1000)
                return;
            d.lastWaitingMs = now;
            line(err, e, QStringLiteral("waiting for the device: %1").arg(morvex::waitingText(e)));
            break;
        }
        case K::Countdown:
            line(out, e, QStringLiteral("waiting for the device's restart: %1 s").arg(e.secondsLeft));
            break;
        case K::Status:
            if (e.show && !e.text.isEmpty())
                line(out, e, e.text);
            break;
        case K::Ok: line(out, e, e.text); break;
        case K::Version: line(out, e, QStringLiteral("MCU: ") + e.text); break;
        case K::Error: errorLines(e, e.text, e.cause); break;
        case K::Interrupted: line(err, e, interruptionText(e)); break;
        case K::ImageDone: imageDone(e); break;
        case K::Warning: line(err, e, QStringLiteral("warning: %1").arg(e.text)); break;
        case K::Stage: break;
        case K::DeviceDone:  // in the table at the end
        case K::RunDone: break;  // summary()
        }
    }

    void foundDevice(const QString &address) override { plain(out, address); }

    void port(const QString &name, const QString &description, const QStringList &byId) override
    {
        const QString text = portLine(name, description, byId);
        plain(out, text);
    }

    void problem(const QString &text, const morvex::Cause &cause) override
    {
        plain(err, QStringLiteral("error: %1").arg(text));
        if (cause.isSet())
            plain(err, QStringLiteral("cause: %1").arg(cause.text()));
    }

    void warning(const QString &text) override { plain(err, QStringLiteral("warning: %1").arg(text)); }

    void done(const char *result, const QString &) override
    {
        plain(out, QStringLiteral("result: %1").arg(QLatin1String(result)));
    }

    void summary(const morvex::RunEvent &runDone) override
    {
        std::fflush(err);
        plain(out, QString());
        QStringList at;
        // A position in `deviceEnds` serves as the device number that events carry, which keeps
        // `at` in step with the table's rows. value() gives an empty name for a device that never
        // sent an event.
        for (int d = 0; d < int(runDone.deviceEnds.size()); ++d)
            at << devices.value(d).stoppedAt;
        for (const QString &l : resultsTable(runDone, at))
            plain(out, l);
        for (const QString &l : failureLines(runDone))
            plain(out, l);
    }

    void usage(const QString &text, const char *) override { plain(err, QStringLiteral("morvex-cli: %1").arg(text)); }

    void log(const char *category, const QString &text) override
    {
        // Same lock as plain(), so a worker's diagnostic cannot land inside another line.
        QMutexLocker lock(&mutex);
        if (category)
            std::fprintf(err, "%s: %s\n", category, text.toLocal8Bit().constData());
        else
            std::fprintf(err, "%s\n", text.toLocal8Bit().constData());
        std::fflush(err);
    }

private:
    struct Device {
        // -1 means nothing printed yet for this image; 0 would not do, being a valid clock
        // reading.
        qint64 lastProgressMs = -1;
        qint64 lastWaitingMs = -1;
        QString stoppedAt;
    };

    void imageDone(const morvex::RunEvent &e)
    {
        Device &d = devices[e.device];
        const QString place = imagePlace(e);
        const QString result = QLatin1String(morvex::resultName(e.result));
        // Success, a skip and a dry "would load" do not stop a device; any other result does. The
        // first such file name is kept until the next image starts.
        if (e.result != morvex::ImageResult::Success && e.result != morvex::ImageResult::Skipped
            && e.result != morvex::ImageResult::WouldLoad && d.stoppedAt.isEmpty())
            d.stoppedAt = QFileInfo(e.file).fileName();
        // A result that is not an error of the protocol still says why (another version,
        // a refusal before sending).
        if (e.cause.isSet() && !hadError(e) && e.result != morvex::ImageResult::Interrupted)
            line(err, e, QStringLiteral("cause: %1").arg(e.cause.text()));
        QString text = place.isEmpty()
            ? QStringLiteral("result: %1").arg(result)
            : QStringLiteral("result: %1 for %2 (%3)").arg(result, QFileInfo(e.file).fileName(), place);
        if (e.result == morvex::ImageResult::Skipped && e.reason == morvex::SkipReason::Current)
            text += QStringLiteral(" (current)");
        line(out, e, text);
        // Forgotten only after the cause check above has used it. Left in place, this image's
        // error would hide the cause of the device's next image.
        errorSeen.remove(e.device);
    }

    bool hadError(const morvex::RunEvent &e) const { return errorSeen.contains(e.device); }

    // Marks the device first, so that imageDone() does not print the cause a second time. Here the
    // cause comes with advice, since the event tells the link and the device.
    void errorLines(const morvex::RunEvent &e, const QString &text, const morvex::Cause &cause)
    {
        errorSeen.insert(e.device);
        line(err, e, QStringLiteral("error: %1").arg(text));
        if (!cause.isSet())
            return;
        line(err, e, causeLine(cause, e.link, e.deviceName));
    }

    void line(FILE *stream, const morvex::RunEvent &e, const QString &text)
    {
        // Both values go in with one arg() call, so a "%2" inside a device name is not taken for a
        // place to fill.
        plain(stream, fleet ? QStringLiteral("[%1] %2").arg(deviceLabel(e.deviceName), text) : text);
    }

    void plain(FILE *stream, const QString &text)
    {
        QMutexLocker lock(&mutex);
        // Flushing the output first keeps the lines in order where both streams end in the same
        // terminal or file.
        if (stream == err)
            std::fflush(out);
        std::fprintf(stream, "%s\n", text.toUtf8().constData());
        std::fflush(stream);
    }

    FILE *out;
    FILE *err;
    QMutex mutex;  // log lines come from the workers' threads too
    QElapsedTimer clock;
    QHash<int, Device> devices;
    // Devices that printed an error since their last finished image.
    QSet<int> errorSeen;
};

}  // namespace

std::unique_ptr<Presenter> makePlainPresenter(FILE *out, FILE *err)
{
    return std::make_unique<PlainPresenter>(out, err);
}

}  // namespace cli
