// JSON lines: every event one object on the output stream, stamped with the program's
// milliseconds ("t_ms"). Each line is written with one call, so lines from several
// threads never mix.

#include "presenter.h"

#include "devicequeue.h"
#include "eventjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QHash>
#include <QMutex>
#include <QJsonObject>

namespace cli {

namespace {

class JsonPresenter : public Presenter
{
public:
    explicit JsonPresenter(FILE *out) : out(out) {}

    void begin(const RunInfo &info) override
    {
        write({{QStringLiteral("event"), QStringLiteral("start")},
               {QStringLiteral("schema"), morvex::jsonSchema},
               {QStringLiteral("tool"), QStringLiteral("morvex-cli")},
               {QStringLiteral("version"), QStringLiteral(MORVEX_VERSION)},
               {QStringLiteral("command"), info.command},
               {QStringLiteral("devices"), QJsonArray::fromStringList(info.devices)},
               {QStringLiteral("files"), QJsonArray::fromStringList(info.files)},
               {QStringLiteral("jobs"), info.jobs}});
    }

    void event(const morvex::RunEvent &e) override
    {
        // A device that stops at an image says so once, as its done. A run of one image on
        // one device ends with that image's done, which is the device's result too.
        if (e.kind == morvex::RunEvent::Kind::DeviceDone && !fleet)
            return;
        write(morvex::eventJson(e));
    }

    void foundDevice(const QString &address) override
    {
        write({{QStringLiteral("event"), QStringLiteral("device")}, {QStringLiteral("address"), address}});
    }

    void port(const QString &name, const QString &description, const QStringList &byId) override
    {
        write({{QStringLiteral("event"), QStringLiteral("port")},
               {QStringLiteral("name"), name},
               {QStringLiteral("description"), description},
               {QStringLiteral("by_id"), QJsonArray::fromStringList(byId)}});
    }

    void problem(const QString &text, const morvex::Cause &cause) override
    {
        QJsonObject o{{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("text"), text}};
        if (cause.isSet()) {
            o.insert(QStringLiteral("cause"), cause.text());
            o.insert(QStringLiteral("code"), QLatin1String(cause.code()));
        }
        write(o);
    }

    void warning(const QString &text) override
    {
        write({{QStringLiteral("event"), QStringLiteral("warning")}, {QStringLiteral("text"), text}});
    }

    void done(const char *result, const QString &device) override
    {
        QJsonObject o{{QStringLiteral("event"), QStringLiteral("done")},
                      {QStringLiteral("result"), QLatin1String(result)}};
        if (!device.isEmpty())
            o.insert(QStringLiteral("device"), device);
        write(o);
    }

    void summary(const morvex::RunEvent &runDone) override { write(morvex::eventJson(runDone)); }

    void refusedRun(const morvex::Cause &cause, const QString &device, const QString &file, int devices,
                    bool several) override
    {
        QJsonObject o;
        const bool stopped = cause.why == morvex::Cause::Why::Stopped;
        if (several) {
            morvex::QueueSummary nothingRan;
            nothingRan.devices = devices;
            o = morvex::summaryJson(nothingRan);
        } else {
            // Stopped before the first image (a bundle being read): interrupted, not refused.
            o = {{QStringLiteral("event"), QStringLiteral("done")},
                 {QStringLiteral("result"), stopped ? QStringLiteral("interrupted") : QStringLiteral("failure")}};
            if (!device.isEmpty())
                o.insert(QStringLiteral("device"), device);
            if (!file.isEmpty())
                o.insert(QStringLiteral("file"), file);
        }
        if (!stopped)
            o.insert(QStringLiteral("refused"), true);
        o.insert(QStringLiteral("code"), QLatin1String(cause.code()));
        o.insert(QStringLiteral("cause"), cause.text());
        write(o);
    }

    void usage(const QString &text, const char *code) override
    {
        write({{QStringLiteral("event"), QStringLiteral("usage")},
               {QStringLiteral("text"), text},
               {QStringLiteral("code"), QLatin1String(code)}});
    }

    void log(const char *category, const QString &text) override
    {
        write({{QStringLiteral("event"), QStringLiteral("log")},
               {QStringLiteral("category"), QLatin1String(category ? category : "default")},
               {QStringLiteral("text"), text}});
    }

private:
    void write(QJsonObject o)
    {
        // Log lines come from the devices' threads: the stamp and the line go out together,
        // so that the times of the lines never go back.
        QMutexLocker lock(&mutex);
        o.insert(QStringLiteral("t_ms"), programMs());
        const QByteArray line = morvex::jsonLine(o) + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), out);
        std::fflush(out);
    }

    FILE *out;
    QMutex mutex;
};

}  // namespace

std::unique_ptr<Presenter> makeJsonPresenter(FILE *out)
{
    return std::make_unique<JsonPresenter>(out);
}

}  // namespace cli
