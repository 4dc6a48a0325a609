// The production station against a simulated fixture: morvex-cli station on N slots of
// morvex-devsim --count N --units, every unit getting a release of two short images.
//
//   morvex-bench-station [--slots N] [--units-total T] [--size BYTES] [--baud RATE] [--absent MS] [--many-only]
//
// Runs the station twice, on one slot and on N slots (default 8; --many-only: the N-slot run
// alone, as for the long memory run), each slot taking T/N
// units (T default 48; 1000 for the long run), images of BYTES (default 4096) at RATE
// (default 115200) baud; the simulator leaves a gap of --absent ms (default 3500: longer than the
// station takes to see a unit go, or the next one is taken for the last) between units. Prints for each run:
//   - units per hour (verdicts over the time from the station's start to its last verdict)
//     and, for N slots, its ratio to N x one slot's;
//   - the per-unit overhead: the time a unit is on the fixture (the simulator's present and
//     removed lines) less the engine's load time of its images: detection, checks, records,
//     the version read back; and its phases (medians), which add up to it:
//       detection   the unit's present line to the slot's loading state,
//       start       loading to the first image's event (the id, the duplicate check, the queue),
//       images      the time of each image's event to its done event beyond the image's own
//                   load time, and between one image's end and the next one's start (the
//                   version request before each image, the history's rows),
//       verdict     the last image's end to the slot's remove state (the verdict, the report),
//       leaving     the remove state to the unit's removed line (the version request after
//                   the verdict, which the simulator's unit answers before it leaves);
//   - detection latency (a unit's present line to the slot's loading state) and removal
//     latency (its removed line to the slot's waiting state), first units left out (the
//     station starts beside them);
//   - morvex-cli's processor time per unit and its peak and current resident memory (from
//     /proc, read at the summary), with the resident size after a tenth of the units.
// It measures; it asserts nothing. Times are taken on this program's clock as the lines arrive.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

struct Options {
    int slotCount = 8;
    int unitsTotal = 48;
    int size = 4096;
    int baud = 115200;
    int absentMs = 3500;
    bool manyOnly = false;
};

// The phases of one unit's overhead, in milliseconds (see the head of this file).
struct Phases {
    QList<double> detection, start, images, verdict, leaving;
};

// One slot's unit as it goes, on this program's clock.
struct UnitTimes {
    qint64 loading = -1;
    qint64 firstImage = -1;
    qint64 imageAt = -1;     // the current image's event
    qint64 lastDone = -1;
    double imagesMs = 0;     // beyond the images' own load times
    qint64 remove = -1;
};

struct Figures {
    int units = 0;
    int passed = 0;
    double wallS = 0;
    double unitsPerHour = 0;
    double summaryUnitsPerHour = 0;
    QList<double> overheadMs;
    QList<double> detectMs;
    QList<double> removeMs;
    Phases phases;
    double cpuS = 0;
    long hwmKiB = 0;
    long rssEndKiB = 0;
    long rssTenthKiB = 0;
};

long procStatusKiB(qint64 pid, const char *field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).simplified().split(' ').value(0).toLong();
    return -1;
}

double procCpuS(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = f.readAll();
    const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // utime(14) stime(15), counted from the pid
    return (rest.value(11).toDouble() + rest.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

QByteArray pattern(int size, int seed)
{
    QByteArray b(size, 0);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 31 + seed * 7) & 0xff);
    return b;
}

double median(QList<double> v)
{
    if (v.isEmpty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.at(v.size() / 2);
}

double maximum(const QList<double> &v) { return v.isEmpty() ? -1 : *std::max_element(v.begin(), v.end()); }

Figures runStation(const Options &o, int slotCount, int perSlot, const QTemporaryDir &dir, const QStringList &images)
{
    Figures fig;
    QProcess sim;
    sim.start(QStringLiteral(MORVEX_DEVSIM_PATH),
              {QStringLiteral("--count"), QString::number(slotCount), QStringLiteral("--baud"), QString::number(o.baud),
               QStringLiteral("--units"),
               QStringLiteral("loads=2,absent=%1ms,after=1.2.3,count=%2").arg(o.absentMs).arg(perSlot)});
    if (!sim.waitForStarted(10000))
        qFatal("morvex-devsim did not start");
    QElapsedTimer clock;
    clock.start();
    QStringList ports;
    QByteArray simOut;
    const QRegularExpression serial(QStringLiteral("^serial(?: \\d+)?: (\\S+)$"));
    while (ports.size() < slotCount) {
        if (clock.elapsed() > 30000) {
            sim.kill();  // qFatal ends this program without ending its children
            sim.waitForFinished(5000);
            qFatal("waited 30 s for the simulator's %d lines; got: %s", slotCount, simOut.constData());
        }
        sim.waitForReadyRead(500);
        simOut += sim.readAllStandardOutput();
        while (simOut.contains('\n') && ports.size() < slotCount) {
            const int end = simOut.indexOf('\n');
            const QRegularExpressionMatch m = serial.match(QString::fromUtf8(simOut.left(end)));
            if (m.hasMatch())
                ports << m.captured(1);
            simOut.remove(0, end + 1);
        }
    }

    QHash<QString, qint64> present;                        // "slot/unit" -> when it answered first
    QHash<int, qint64> removedAt;                          // slot -> its last unit's removal
    QHash<int, QString> onSlot;                            // slot -> the unit present now
    QHash<int, int> unitNo;                                // slot -> its present unit's number
    QHash<QString, double> loadMs;                         // "slot/unit" -> images' load time
    QHash<int, QString> slotState;
    QHash<int, UnitTimes> times;                           // slot -> its unit's times
    // slot -> its unit's present and removed times, until its phases are taken: the removed
    // line may be read before the slot's remove state, which came first.
    QHash<int, QPair<qint64, qint64>> unitLeft;
    // Detection: each unit's present line paired with its slot's next loading state. The
    // two come through different pipes, and a unit found within a few milliseconds may have
    // its loading read first: that one waits here for its present line.
    QSet<QString> detected;                                // "slot/unit" already paired
    QHash<int, qint64> loadingFirst;                       // slot -> a loading read before its unit
    const auto phasesOf = [&](int slot) {
        const UnitTimes &t = times[slot];
        if (!unitLeft.contains(slot) || t.loading < 0 || t.firstImage < 0 || t.lastDone < 0 || t.remove < 0)
            return;
        const QPair<qint64, qint64> came = unitLeft.take(slot);
        fig.phases.detection << double(t.loading - came.first);
        fig.phases.start << double(t.firstImage - t.loading);
        fig.phases.images << t.imagesMs;
        fig.phases.verdict << double(t.remove - t.lastDone);
        fig.phases.leaving << double(std::max(t.remove, came.second) - t.remove);
    };
    const QRegularExpression unitLine(QStringLiteral("^unit S(\\d+)U(\\d+) .*state=(present|removed)"));
    const auto readSim = [&] {
        simOut += sim.readAllStandardOutput();
        const qint64 now = clock.elapsed();
        while (simOut.contains('\n')) {
            const int end = simOut.indexOf('\n');
            const QRegularExpressionMatch m = unitLine.match(QString::fromUtf8(simOut.left(end)));
            simOut.remove(0, end + 1);
            if (!m.hasMatch())
                continue;
            const int slot = m.captured(1).toInt();
            const int unit = m.captured(2).toInt();
            const QString key = QStringLiteral("%1/%2").arg(slot).arg(unit);
            if (m.captured(3) == QLatin1String("present")) {
                present.insert(key, now);
                onSlot.insert(slot, key);
                unitNo.insert(slot, unit);
                if (loadingFirst.contains(slot)) {
                    detected.insert(key);
                    if (unit > 1)
                        fig.detectMs << double(std::max<qint64>(0, loadingFirst.take(slot) - now));
                    loadingFirst.remove(slot);
                }
            } else {
                removedAt.insert(slot, now);
                if (present.contains(key) && loadMs.contains(key)) {
                    fig.overheadMs << double(now - present.value(key)) - loadMs.value(key);
                    unitLeft.insert(slot, {present.value(key), now});
                    phasesOf(slot);
                }
            }
        }
    };
    QObject::connect(&sim, &QProcess::readyReadStandardOutput, readSim);

    const int total = slotCount * perSlot;
    QStringList args{QStringLiteral("station")};
    args << images;
    for (const QString &p : ports)
        args << QStringLiteral("--slot") << p;
    args << QStringLiteral("--stop-after") << QString::number(total) << QStringLiteral("--json")
         << QStringLiteral("--history") << dir.filePath(QStringLiteral("h%1.sqlite").arg(slotCount))
         << QStringLiteral("--report") << dir.filePath(QStringLiteral("r%1.csv").arg(slotCount));
    QProcess cli;
    cli.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 started = clock.elapsed();
    cli.start(QStringLiteral(MORVEX_CLI_PATH), args);
    if (!cli.waitForStarted(10000)) {
        sim.kill();
        sim.waitForFinished(5000);
        qFatal("morvex-cli did not start");
    }
    const qint64 pid = cli.processId();
    const auto endChildren = [&] {  // before qFatal, which would leave them running
        cli.kill();
        sim.kill();
        cli.waitForFinished(5000);
        sim.waitForFinished(5000);
    };
    QByteArray out;
    qint64 lastVerdict = started;
    bool ended = false;
    while (!ended) {
        if (cli.state() == QProcess::NotRunning && !cli.bytesAvailable()) {
            endChildren();
            qFatal("morvex-cli ended before its summary:\n%s", out.right(2000).constData());
        }
        if (clock.elapsed() - lastVerdict > 120000) {
            QStringList states;
            for (auto i = slotState.cbegin(); i != slotState.cend(); ++i)
                states << QStringLiteral("%1 %2").arg(i.key()).arg(i.value());
            endChildren();
            qFatal("waited 120 s for the next verdict; the slots: %s", qPrintable(states.join(QStringLiteral(", "))));
        }
        cli.waitForReadyRead(100);
        sim.waitForReadyRead(0);
        readSim();
        out += cli.readAllStandardOutput();
        while (out.contains('\n')) {
            const int end = out.indexOf('\n');
            const QJsonObject e = QJsonDocument::fromJson(out.left(end)).object();
            out.remove(0, end + 1);
            const QString event = e.value(QStringLiteral("event")).toString();
            const qint64 now = clock.elapsed();
            const int slot = e.value(QStringLiteral("slot")).toInt();
            if (event == QLatin1String("slot")) {
                const QString state = e.value(QStringLiteral("state")).toString();
                const QString was = slotState.value(slot);
                slotState.insert(slot, state);
                readSim();  // the simulator's line for this change, if it came first
                if (state == QLatin1String("loading")) {
                    times.insert(slot, UnitTimes{now});
                    unitLeft.remove(slot);
                } else if (state == QLatin1String("remove")) {
                    times[slot].remove = now;
                    phasesOf(slot);
                }
                if (state == QLatin1String("loading")) {
                    const QString key = onSlot.value(slot);
                    if (present.contains(key) && !detected.contains(key)) {
                        detected.insert(key);
                        if (unitNo.value(slot) > 1)
                            fig.detectMs << double(now - present.value(key));
                    } else {
                        loadingFirst.insert(slot, now);
                    }
                }
                if (state == QLatin1String("waiting") && was == QLatin1String("remove") && removedAt.contains(slot))
                    fig.removeMs << double(now - removedAt.value(slot));
            } else if (event == QLatin1String("image")) {
                UnitTimes &t = times[slot];
                if (t.firstImage < 0)
                    t.firstImage = now;
                else if (t.lastDone >= 0)
                    t.imagesMs += double(now - t.lastDone);
                t.imageAt = now;
            } else if (event == QLatin1String("done")) {
                UnitTimes &t = times[slot];
                if (t.imageAt >= 0)
                    t.imagesMs += double(now - t.imageAt) - e.value(QStringLiteral("elapsed_ms")).toDouble();
                t.lastDone = now;
            } else if (event == QLatin1String("unit")) {
                lastVerdict = now;
                ++fig.units;
                if (e.value(QStringLiteral("result")) == QLatin1String("pass"))
                    ++fig.passed;
                double ms = 0;
                for (const QJsonValue &i : e.value(QStringLiteral("images")).toArray())
                    ms += i.toObject().value(QStringLiteral("elapsed_ms")).toDouble();
                loadMs.insert(onSlot.value(slot), ms);
                if (fig.units == std::max(1, total / 10))
                    fig.rssTenthKiB = procStatusKiB(pid, "VmRSS:");
            } else if (event == QLatin1String("summary")) {
                fig.summaryUnitsPerHour = e.value(QStringLiteral("units_per_hour")).toDouble();
                fig.cpuS = procCpuS(pid);
                fig.hwmKiB = procStatusKiB(pid, "VmHWM:");
                fig.rssEndKiB = procStatusKiB(pid, "VmRSS:");
                ended = true;
            }
        }
    }
    cli.closeWriteChannel();
    if (!cli.waitForFinished(30000))
        cli.kill();
    sim.terminate();
    if (!sim.waitForFinished(10000))
        sim.kill();
    fig.wallS = double(lastVerdict - started) / 1000.0;
    fig.unitsPerHour = fig.wallS > 0 ? fig.units * 3600.0 / fig.wallS : 0;
    return fig;
}

void print(const char *title, const Figures &f)
{
    std::printf("%s: %d units (%d passed) in %.1f s: %.0f units/h (the station's summary: %.0f)\n", title, f.units,
                f.passed, f.wallS, f.unitsPerHour, f.summaryUnitsPerHour);
    std::printf("  per-unit overhead: median %.0f ms, max %.0f ms (%d units)\n", median(f.overheadMs), maximum(f.overheadMs),
                int(f.overheadMs.size()));
    const Phases &p = f.phases;
    std::printf("  its phases, medians: detection %.0f ms, start %.0f ms, images %.0f ms, verdict %.0f ms, leaving %.0f ms\n",
                median(p.detection), median(p.start), median(p.images), median(p.verdict), median(p.leaving));
    std::printf("  detection after the first answer: median %.0f ms, max %.0f ms; removal: median %.0f ms, max %.0f ms\n",
                median(f.detectMs), maximum(f.detectMs), median(f.removeMs), maximum(f.removeMs));
    std::printf("  morvex-cli: %.1f ms processor time per unit; peak %ld KiB, resident %ld KiB after a tenth of the units, %ld KiB at the end\n",
                f.units ? f.cpuS * 1000.0 / f.units : -1.0, f.hwmKiB, f.rssTenthKiB, f.rssEndKiB);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Options o;
    const QStringList a = app.arguments();
    for (int i = 1; i < a.size(); ++i) {
        const auto value = [&] {
            if (i + 1 >= a.size())
                qFatal("%s takes a number", qPrintable(a.at(i)));
            return a.at(++i).toInt();
        };
        if (a.at(i) == QLatin1String("--slots"))
            o.slotCount = value();
        else if (a.at(i) == QLatin1String("--units-total"))
            o.unitsTotal = value();
        else if (a.at(i) == QLatin1String("--size"))
            o.size = value();
        else if (a.at(i) == QLatin1String("--baud"))
            o.baud = value();
        else if (a.at(i) == QLatin1String("--absent"))
            o.absentMs = value();
        else if (a.at(i) == QLatin1String("--many-only"))
            o.manyOnly = true;
        else
            qFatal("usage: morvex-bench-station [--slots N] [--units-total T] [--size BYTES] [--baud RATE] [--absent MS] "
                   "[--many-only]");
    }
    if (o.slotCount < 1 || o.unitsTotal < o.slotCount || o.size < 1)
        qFatal("at least one slot, and as many units as slots");
    const int perSlot = (o.unitsTotal + o.slotCount - 1) / o.slotCount;
    QTemporaryDir dir;
    const QStringList images{dir.filePath(QStringLiteral("MCU_MAIN_V1.2.3.bin")), dir.filePath(QStringLiteral("FPGA_1_V2.bin"))};
    for (int i = 0; i < images.size(); ++i) {
        QFile f(images.at(i));
        if (!f.open(QIODevice::WriteOnly) || f.write(pattern(o.size, i + 1)) != o.size)
            qFatal("cannot write %s", qPrintable(images.at(i)));
    }
    std::printf("station: %d slots at %d baud, %d units a slot, two images of %d bytes, %d ms between units\n", o.slotCount,
                o.baud, perSlot, o.size, o.absentMs);
    Figures one;
    if (!o.manyOnly) {
        one = runStation(o, 1, perSlot, dir, images);
        print("one slot", one);
    }
    const Figures many = runStation(o, o.slotCount, perSlot, dir, images);
    print(qPrintable(QStringLiteral("%1 slots").arg(o.slotCount)), many);
    if (one.unitsPerHour > 0)
        std::printf("%d slots give %.3f x %d x one slot's units per hour\n", o.slotCount,
                    many.unitsPerHour / (o.slotCount * one.unitsPerHour), o.slotCount);
    return 0;
}
