// The history's cost: the wall time begin + complete add to each image loaded (a file
// database in the write-ahead log, as an upgrade writes it), and reading it back from a
// database of many rows (`morvex-cli history --limit 50`: the query alone, and the whole
// command as a process).
//
//   morvex-bench-history [--dir DIR] [--images N] [--rows N] [--runs N] [--engine-runs N] [--keep]
//
// DIR (default: a temporary folder under /tmp) should be on the disk the history lives on:
// the cost of a commit is the file system's.
//
// Last, the same cost through the engine, as an upgrade pays it: a device queue loading a
// small FPGA image into a simulated device on a pseudo-terminal, with and without the
// history's hooks (runs alternating), and morvex-cli doing the same as a process with
// --history FILE and with --no-history (`--engine-runs N`, default 41).

#include "devicequeue.h"
#include "devsim.h"
#include "historystore.h"
#include "historywriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using morvex::Attempt;
using morvex::HistoryStore;

namespace {

struct Stats {
    double median = 0, p99 = 0, max = 0, mean = 0;
};

Stats stats(std::vector<double> ms)
{
    Stats s;
    if (ms.empty())
        return s;
    std::sort(ms.begin(), ms.end());
    s.median = ms[ms.size() / 2];
    s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    s.max = ms.back();
    double sum = 0;
    for (double v : ms)
        sum += v;
    s.mean = sum / double(ms.size());
    return s;
}

void print(const char *what, const Stats &s)
{
    std::printf("  %-44s median %8.3f ms  mean %8.3f  p99 %8.3f  max %8.3f\n", what, s.median, s.mean, s.p99, s.max);
}

std::vector<double> repeat(int runs, const std::function<void()> &work)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        work();
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    return ms;
}

Attempt image(int i)
{
    Attempt a = morvex::attemptHere();
    a.run_id = QStringLiteral("bench-%1").arg(i / 8);
    a.tool = QStringLiteral("morvex-cli");
    a.tool_version = QStringLiteral(MORVEX_VERSION);
    a.front_end = QStringLiteral("cli");
    a.device = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A%1-if00-port0").arg(i % 100);
    a.link = QStringLiteral("serial");
    a.frame_size = 18;
    static const char *const parts[] = {"MCU_MAIN", "MCU_SUB", "MCU_IN", "MCU_OUT", "FPGA", "EDID", "SIL_L", "SIL_H"};
    a.part = QLatin1String(parts[i % 8]);
    a.file = a.part + QStringLiteral("_V1.4.%1.bin").arg(i % 13);
    a.size = 1 << 20;
    a.sha256 = QStringLiteral("%1").arg(i % 97, 64, 16, QLatin1Char('0'));
    return a;
}

// Fills a history with `count` finished attempts in one transaction, through a
// connection of its own (the store writes one row a transaction, as upgrades do).
bool fill(const QString &path, int count)
{
    {
        QString warning;
        if (!HistoryStore::open(path, &warning)) {
            std::fprintf(stderr, "%s\n", qPrintable(warning));
            return false;
        }
    }
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery q(db);
        ok = ok && q.exec(QStringLiteral("BEGIN"));
        q.prepare(QStringLiteral(
            "INSERT INTO attempts (run_id, started, ended, host, \"user\", tool, tool_version, front_end, device,"
            " link, frame_size, part, file, size, sha256, result, blocks_sent, duration_ms)"
            " VALUES (?, ?, ?, 'line-3', 'operator', 'morvex-cli', '1.0.15', 'cli', ?, 'serial', 18, ?, ?, ?, ?, ?,"
            " 4096, 90000)"));
        const QDateTime start = QDateTime::currentDateTimeUtc().addDays(-365);
        static const char *const results[] = {"success", "success", "success", "success", "success",
                                              "success", "failure", "skipped", "unconfirmed", "pending"};
        for (int i = 0; ok && i < count; ++i) {
            const Attempt a = image(i);
            const QDateTime t = start.addSecs(qint64(i) * 300);
            for (const QVariant &v : {QVariant(a.run_id), QVariant(t.toString(Qt::ISODateWithMs)),
                                      QVariant(t.addSecs(90).toString(Qt::ISODateWithMs)), QVariant(a.device),
                                      QVariant(a.part), QVariant(a.file), QVariant(a.size), QVariant(a.sha256),
                                      QVariant(QLatin1String(results[(i / 8) % 10]))})
                q.addBindValue(v);
            ok = q.exec();
        }
        ok = ok && q.exec(QStringLiteral("COMMIT"));
        if (!ok)
            std::fprintf(stderr, "filling the history failed: %s\n", qPrintable(q.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    return ok;
}


// One queue run: `images` copies of the image list on one simulated device, with the
// history's hooks when `history` is set. Its wall time in ms, or -1 when an image failed.
double queueRun(const QString &port, const QStringList &images, const QString &history)
{
    morvex::QueuePlan plan;
    morvex::DeviceSpec device;
    device.name = port;
    plan.devices << device;
    for (const QString &path : images)
        plan.images << morvex::QueueImage{path, {}, {}};
    QElapsedTimer t;
    t.start();
    std::unique_ptr<morvex::HistoryWriter> writer;
    if (!history.isEmpty()) {
        morvex::HistoryWriter::Setup setup;
        setup.path = history;
        setup.tool = QStringLiteral("morvex-bench-history");
        setup.frontEnd = QStringLiteral("cli");
        writer = std::make_unique<morvex::HistoryWriter>(
            setup, [](const QString &w) { std::fprintf(stderr, "warning: %s\n", qPrintable(w)); });
    }
    morvex::DeviceQueue queue(plan);
    queue.addHooks(writer.get());
    morvex::QueueSummary summary;
    QObject::connect(&queue, &morvex::DeviceQueue::runDone, &queue, [&summary](const morvex::RunEvent &e) { summary = e.summary; });
    QEventLoop loop;
    QObject::connect(&queue, &morvex::DeviceQueue::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
    queue.start();
    if (!queue.isFinished())
        loop.exec();
    const double ms = double(t.nsecsElapsed()) / 1e6;
    return summary.of(morvex::ImageResult::Success) == images.size() ? ms : -1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The history's cost through the engine and through morvex-cli: the medians with and
// without it, and their difference per image.
int engineBench(const QString &dir, int runs)
{
    devsim::Device device;
    const QString port = device.startSerial();
    const QString image = dir + QStringLiteral("/FPGA_1_V9.bin");
    {
        QFile f(image);
        if (port.isEmpty() || !f.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "no simulated device, or no image\n");
            return 1;
        }
        f.write(QByteArray(4000, '\x5a'));
    }
    const QString history = dir + QStringLiteral("/engine.sqlite");
    const int many = 20;
    QStringList twenty;
    for (int i = 0; i < many; ++i)
        twenty << image;
    std::printf("through the engine (%d runs each, alternating; one FPGA image of 4000 bytes):\n", runs);
    const struct {
        const char *what;
        QStringList images;
    } cases[] = {{"device queue, 1 image a run", {image}}, {"device queue, 20 images a run", twenty}};
    for (const auto &c : cases) {
        queueRun(port, c.images, QString());  // warm up: the device, the file, the history's schema
        queueRun(port, c.images, history);
        std::vector<double> without, with;
        int failed = 0;
        for (int i = 0; i < runs; ++i) {
            const double a = queueRun(port, c.images, QString());
            const double b = queueRun(port, c.images, history);
            failed += (a < 0) + (b < 0);
            without.push_back(a);
            with.push_back(b);
        }
        const double n = double(c.images.size());
        std::printf("  %-34s without %8.3f ms  with %8.3f ms  added per image %7.3f ms%s\n", c.what,
                    median(without), median(with), (median(with) - median(without)) / n,
                    failed ? "  (some runs failed)" : "");
    }
    // The command a user runs: the process, the run, the history opened and written.
    std::vector<double> without, with;
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        for (const bool withHistory : {false, true}) {
            const QStringList args{QStringLiteral("upgrade"), image, QStringLiteral("--port"), port,
                                   withHistory ? QStringLiteral("--history") : QStringLiteral("--no-history")};
            QProcess p;
            QElapsedTimer t;
            t.start();
            p.start(QStringLiteral(MORVEX_CLI_PATH), withHistory ? args + QStringList{history} : args);
            if (!p.waitForFinished(60000) || p.exitCode() != 0)
                ++failed;
            (withHistory ? with : without).push_back(double(t.nsecsElapsed()) / 1e6);
        }
    }
    std::printf("  %-34s without %8.3f ms  with %8.3f ms  added per image %7.3f ms%s\n",
                "morvex-cli upgrade, 1 image", median(without), median(with), median(with) - median(without),
                failed ? "  (some runs failed)" : "");
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto option = [&](const char *name, const QString &fallback) {
        const int i = args.indexOf(QLatin1String(name));
        return i > 0 && i + 1 < args.size() ? args.at(i + 1) : fallback;
    };
    const int images = option("--images", QStringLiteral("1000")).toInt();
    const int rows = option("--rows", QStringLiteral("100000")).toInt();
    const int runs = option("--runs", QStringLiteral("21")).toInt();
    const bool keep = args.contains(QLatin1String("--keep"));
    const int engineRuns = option("--engine-runs", QStringLiteral("41")).toInt();
    QTemporaryDir temporary(option("--dir", QDir::tempPath()) + QStringLiteral("/morvex-history-bench-XXXXXX"));
    if (!temporary.isValid()) {
        std::fprintf(stderr, "cannot make a folder to work in\n");
        return 1;
    }
    temporary.setAutoRemove(!keep);
    std::printf("history benchmark in %s\n", qPrintable(temporary.path()));

    // 1. What each image costs: begin before its first byte, complete at its end.
    {
        const QString path = temporary.filePath(QStringLiteral("per-image.sqlite"));
        QString warning;
        std::unique_ptr<HistoryStore> store;
        const Stats opening = stats(repeat(1, [&] { store = HistoryStore::open(path, &warning); }));
        if (!store) {
            std::fprintf(stderr, "%s\n", qPrintable(warning));
            return 1;
        }
        int i = 0;
        repeat(20, [&] {  // warm up
            Attempt a = image(i++);
            a.result = QStringLiteral("success");
            store->complete(store->begin(a), a);
        });
        std::vector<double> begins, completes, both;
        for (int n = 0; n < images; ++n, ++i) {
            Attempt a = image(i);
            QElapsedTimer t;
            t.start();
            const qint64 id = store->begin(a);
            const double b = double(t.nsecsElapsed()) / 1e6;
            a.result = QStringLiteral("success");
            a.blocks_sent = 256;
            a.duration_ms = 90000;
            store->complete(id, a);
            const double total = double(t.nsecsElapsed()) / 1e6;
            begins.push_back(b);
            completes.push_back(total - b);
            both.push_back(total);
        }
        QStringList warnings = store->takeWarnings();
        store.reset();
        std::printf("per image (%d images, one begin + one complete each):\n", images);
        print("open (once per run, new file)", opening);
        print("begin (the pending row)", stats(begins));
        print("complete", stats(completes));
        print("added per image", stats(both));

        // A run of one image, phase by phase, as a device's thread pays it: the existing
        // file opened, one row begun and completed, the connection closed (the last one
        // to the file, as in a command line run).
        std::vector<double> opens, runBegins, runCompletes, closes, whole;
        for (int n = 0; n < std::max(runs, 41); ++n, ++i) {
            Attempt a = image(i);
            QElapsedTimer t;
            t.start();
            store = HistoryStore::open(path, &warning);
            if (!store) {
                std::fprintf(stderr, "%s\n", qPrintable(warning));
                return 1;
            }
            const double o = double(t.nsecsElapsed()) / 1e6;
            const qint64 id = store->begin(a);
            const double b = double(t.nsecsElapsed()) / 1e6;
            a.result = QStringLiteral("success");
            store->complete(id, a);
            const double c = double(t.nsecsElapsed()) / 1e6;
            warnings << store->takeWarnings();
            store.reset();
            const double e = double(t.nsecsElapsed()) / 1e6;
            opens.push_back(o);
            runBegins.push_back(b - o);
            runCompletes.push_back(c - b);
            closes.push_back(e - c);
            whole.push_back(e);
        }
        std::printf("a run of one image (%zu runs, the existing file):\n", whole.size());
        print("open", stats(opens));
        print("begin", stats(runBegins));
        print("complete", stats(runCompletes));
        print("close", stats(closes));
        print("the whole run's history", stats(whole));
        if (!warnings.isEmpty())
            std::printf("  warnings: %s\n", qPrintable(warnings.join(QLatin1String("; "))));
    }

    // 2. Reading a large history back.
    const QString big = temporary.filePath(QStringLiteral("large.sqlite"));
    QElapsedTimer filling;
    filling.start();
    if (!fill(big, rows))
        return 1;
    std::printf("a history of %d rows (%lld bytes), filled in %lld ms:\n", rows,
                qint64(QFileInfo(big).size()), filling.elapsed());
    {
        QString warning;
        std::unique_ptr<HistoryStore> store;
        print("open for reading", stats(repeat(runs, [&] {
                  store.reset();
                  store = HistoryStore::open(big, &warning, HistoryStore::Access::Read);
              })));
        if (!store) {
            std::fprintf(stderr, "%s\n", qPrintable(warning));
            return 1;
        }
        int got = 0;
        print("rows(limit 50)", stats(repeat(runs, [&] { got = store->rows({QString(), QString(), {}, QString(), 50, QString(), {}}).size(); })));
        const Attempt one = image(7);
        print("rows(device, limit 50)",
              stats(repeat(runs, [&] { store->rows({one.device, QString(), {}, QString(), 50, QString(), {}}); })));
        print("rows(device, part, limit 50)",
              stats(repeat(runs, [&] { store->rows({one.device, one.part, {}, QString(), 50, QString(), {}}); })));
        print("rows(result failure, limit 50)",
              stats(repeat(runs, [&] { store->rows({QString(), QString(), {}, QStringLiteral("failure"), 50, QString(), {}}); })));
        print("rows(since 30 days ago, limit 50)", stats(repeat(runs, [&] {
                  store->rows({QString(), QString(), QDateTime::currentDateTimeUtc().addDays(-30), QString(), 50, QString(), {}});
              })));
        print("lastLoadedIs", stats(repeat(runs, [&] { store->lastLoadedIs(one.device, one.part, one.sha256); })));
        print("inventory (whole table)", stats(repeat(5, [&] { store->inventory(); })));
        if (got != 50 || !store->takeWarnings().isEmpty())
            std::printf("  unexpected: %d rows, or warnings\n", got);
    }
    // The whole command, as a user runs it: process start, open, query, table.
    for (const QStringList &extra : {QStringList{}, QStringList{QStringLiteral("--json")}}) {
        const QStringList command = QStringList{QStringLiteral("history"), QStringLiteral("--limit"),
                                                QStringLiteral("50"), QStringLiteral("--history"), big}
                                    + extra;
        int failed = 0;
        const Stats s = stats(repeat(runs, [&] {
            QProcess p;
            p.start(QStringLiteral(MORVEX_CLI_PATH), command);
            if (!p.waitForFinished(60000) || p.exitCode() != 0 || p.readAllStandardOutput().count('\n') < 50)
                ++failed;
        }));
        print(qPrintable(QStringLiteral("morvex-cli history --limit 50 %1").arg(extra.join(' '))), s);
        if (failed)
            std::printf("  %d runs failed\n", failed);
    }
    return engineRuns > 0 ? engineBench(temporary.path(), engineRuns) : 0;
}
