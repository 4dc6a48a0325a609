// The serial data phase of a main microcontroller upgrade against the simulated device:
// paced at 115200 baud (10 bits per byte) it is compared with the stop-and-wait bound
// blocks x (1029 + R) x 10 / 115200 s; unpaced (pseudo-terminal speed) it gives blocks per
// second and the worker's CPU time per block. The data phase runs from the progress
// value 2048 (the device took the preparation) to the last block's progress value, so
// the fixed pauses of the procedure stay outside it.
//
//   morvex-bench-serial [--size BYTES] [--frame-mode 1|2] [--baud N] [--time-scale X]
//                       [--rounds N] [--unpaced-only] [--paced-only] [--realtime]
//
// --time-scale scales the protocol's time-outs and pauses for the paced run (1: as the
// device needs them); --rounds is the number of unpaced runs, reported as a median.
//
// --realtime runs the worker and the simulator under SCHED_FIFO, so that a machine busy
// with other work does not put its scheduling delays into the figures (needs root or
// CAP_SYS_NICE; the threads only ever block, they never spin).

#include "devsim.h"
#include "sendthread.h"
#include "timetable.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <tuple>
#include <vector>

#include <sched.h>
#include <sys/resource.h>

namespace {

double cpuSeconds(int who)
{
    rusage ru {};
    getrusage(who, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The worker's own turnaround, reply in to next block out, from the morvex.wire lines
// (written on the worker thread just after a reply is read and just before a frame is
// written), time-stamped as they come. It leaves out the pseudo-terminal's and the
// scheduler's delays, which a busy machine adds to the paced wall time.
struct WireClock {
    std::mutex mutex;
    std::vector<std::pair<bool, double>> marks;  // (sent a block frame, time)
    QtMessageHandler previous = nullptr;
};
WireClock wireClock;

void stampWire(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (context.category && std::strcmp(context.category, "morvex.wire") == 0) {
        const double t = now();
        const bool sentBlock = text.contains(QLatin1String(" >> ")) && text.contains(QLatin1String(" 1029 "));
        const bool received = text.contains(QLatin1String(" << "));
        if (sentBlock || received) {
            std::lock_guard<std::mutex> lock(wireClock.mutex);
            wireClock.marks.emplace_back(sentBlock, t);
        }
        return;
    }
    if (wireClock.previous)
        wireClock.previous(type, context, text);
}

struct DataPhase {
    bool ok = false;
    double wall = 0;         // seconds
    double workerCpu = 0;    // the worker thread's CPU seconds in the data phase
    double processCpu = 0;   // the whole process: worker, simulator, main thread
    double framesWall = 0;   // first to last block frame, as the device saw them
    int blocks = 0;
};

DataPhase measure(const QString &image, qint64 size, int frameMode, int deviceBaud, int lineBaud)
{
    devsim::Config config;
    config.baudRate = deviceBaud;
    devsim::Device device(config);
    const QString pty = device.startSerial();
    DataPhase result;
    if (pty.isEmpty()) {
        std::fprintf(stderr, "no pseudo-terminal for the simulated device\n");
        return result;
    }

    SendThread worker;
    const int finalProgress = int(size + 2048);
    double t0 = 0, cpu0 = 0, proc0 = 0;
    // Direct connection: the lambda runs on the worker thread, so RUSAGE_THREAD is its own.
    QObject::connect(&worker, &SendThread::sendFileSize, &worker, [&](int value) {
        if (value == 2048 && t0 == 0) {
            t0 = now();
            cpu0 = cpuSeconds(RUSAGE_THREAD);
            proc0 = cpuSeconds(RUSAGE_SELF);
        } else if (value == finalProgress && t0 != 0) {
            result.wall = now() - t0;
            result.workerCpu = cpuSeconds(RUSAGE_THREAD) - cpu0;
            result.processCpu = cpuSeconds(RUSAGE_SELF) - proc0;
            result.ok = true;
        }
    }, Qt::DirectConnection);
    QObject::connect(&worker, &SendThread::errMessage, &worker,
                     [](const char *s) { std::fprintf(stderr, "error: %s\n", s); }, Qt::DirectConnection);

    worker.setLinkMode(1);
    worker.setPortName(pty);
    worker.setBaudRate(lineBaud);
    worker.setFrameMode(frameMode);
    worker.setFilePath(image);
    worker.start();
    worker.wait();

    qint64 first = -1, last = -1;
    for (const devsim::Frame &f : device.frames()) {
        if (f.bytes.size() > 18 && static_cast<unsigned char>(f.bytes.at(0)) == 0xFE) {
            if (first < 0)
                first = f.atMs;
            last = f.atMs;
            ++result.blocks;
        }
    }
    result.framesWall = double(last - first) / 1000.0;
    return result;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qint64 size = 1024 * 1024;
    int frameMode = 2;
    int baud = 115200;
    double scale = 1.0;
    bool paced = true, unpaced = true, realtime = false;
    int rounds = 5;
    for (int i = 1; i < argc; ++i) {
        const auto value = [&] { return i + 1 < argc ? argv[++i] : "0"; };
        if (!std::strcmp(argv[i], "--size"))
            size = QByteArray(value()).toLongLong();
        else if (!std::strcmp(argv[i], "--frame-mode"))
            frameMode = QByteArray(value()).toInt();
        else if (!std::strcmp(argv[i], "--baud"))
            baud = QByteArray(value()).toInt();
        else if (!std::strcmp(argv[i], "--time-scale"))
            scale = QByteArray(value()).toDouble();
        else if (!std::strcmp(argv[i], "--unpaced-only"))
            paced = false;
        else if (!std::strcmp(argv[i], "--paced-only"))
            unpaced = false;
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::max(1, QByteArray(value()).toInt());
        else if (!std::strcmp(argv[i], "--realtime"))
            realtime = true;
        else {
            std::fprintf(stderr, "usage: %s [--size BYTES] [--frame-mode 1|2] [--baud N] [--time-scale X] "
                                 "[--rounds N] [--unpaced-only] [--paced-only] [--realtime]\n", argv[0]);
            return 2;
        }
    }
    // Only the fixed pauses outside the data phase are worth scaling; the default keeps
    // the device's own time-outs.
    morvex::times::setTimeScaleForTests(scale);
    if (realtime) {
        // Threads started from here on (the simulator's, the worker) inherit the policy.
        sched_param param {};
        param.sched_priority = 10;
        if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
            std::perror("SCHED_FIFO");
            return 1;
        }
    }

    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("MCU_MAIN_BENCH.bin"));
    {
        QFile f(image);
        QByteArray bytes(int(size), '\0');
        for (qint64 i = 0; i < size; ++i)
            bytes[int(i)] = static_cast<char>((i * 131 + 7) % 251);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != size)
            return 1;
    }
    const int blocks = int(std::max<qint64>(1, (size + 1023) / 1024));
    const int replyLength = frameMode == 1 ? 13 : 18;
    std::printf("Serial data phase: %lld-byte MCU_MAIN_ image, %d blocks of 1024 bytes, %d-byte replies%s\n",
                static_cast<long long>(size), blocks, replyLength, realtime ? ", SCHED_FIFO" : "");

    int status = 0;
    if (paced) {
        QLoggingCategory::setFilterRules(QStringLiteral("morvex.wire.debug=true"));
        wireClock.previous = qInstallMessageHandler(stampWire);
        const DataPhase d = measure(image, size, frameMode, baud, baud);
        qInstallMessageHandler(wireClock.previous);
        QLoggingCategory::setFilterRules(QStringLiteral("morvex.wire.debug=false"));
        std::vector<double> turns;
        for (std::size_t i = 1; i < wireClock.marks.size(); ++i)
            if (wireClock.marks[i].first && !wireClock.marks[i - 1].first)
                turns.push_back((wireClock.marks[i].second - wireClock.marks[i - 1].second) * 1000);
        std::sort(turns.begin(), turns.end());
        const double bound = double(blocks) * (1029 + replyLength) * 10 / baud;
        if (!d.ok) {
            std::printf("paced run failed\n");
            status = 1;
        } else {
            std::printf("paced at %d baud, 10 bits per byte:\n", baud);
            std::printf("  data phase            %9.3f s (device frames: first to last block %.3f s)\n", d.wall,
                        d.framesWall);
            std::printf("  stop-and-wait bound   %9.3f s = %d x (1029 + %d) x 10 / %d\n", bound, blocks,
                        replyLength, baud);
            std::printf("  added by the host     %9.3f %%  (target < 1 %%)\n", (d.wall / bound - 1) * 100);
            if (!turns.empty()) {
                double sum = 0;
                for (double t : turns)
                    sum += t;
                std::printf("  worker turnaround     %9.4f ms median, %.4f ms 99th percentile, %.3f s in all"
                            " = %.3f %% of the bound\n",
                            turns[turns.size() / 2], turns[turns.size() * 99 / 100], sum / 1000,
                            sum / 1000 / bound * 100);
            }
            std::printf("  worker CPU            %9.3f s = %.3f %% of the wall time while it waits\n", d.workerCpu,
                        d.workerCpu / d.wall * 100);
        }
    }
    if (unpaced) {
        // At pseudo-terminal speed no time-out comes near firing: the pauses after the data
        // phase are scaled down so that the rounds take seconds.
        morvex::times::setTimeScaleForTests(std::min(scale, 0.05));
        std::vector<DataPhase> runs;
        for (int round = 0; round < rounds; ++round) {
            const DataPhase d = measure(image, size, frameMode, 0, baud);
            if (!d.ok) {
                std::printf("unpaced run failed\n");
                return 1;
            }
            runs.push_back(d);
        }
        const auto median = [&](double DataPhase::*field) {
            std::vector<double> v;
            for (const DataPhase &d : runs)
                v.push_back(d.*field);
            std::sort(v.begin(), v.end());
            return std::make_tuple(v[v.size() / 2], v.front(), v.back());
        };
        const auto [wall, wallMin, wallMax] = median(&DataPhase::wall);
        const auto [cpu, cpuMin, cpuMax] = median(&DataPhase::workerCpu);
        const auto [proc, procMin, procMax] = median(&DataPhase::processCpu);
        std::printf("unpaced (pseudo-terminal speed), median of %d rounds [min .. max]:\n", rounds);
        std::printf("  data phase            %9.3f s [%.3f .. %.3f], %.0f blocks/s\n", wall, wallMin, wallMax,
                    blocks / wall);
        std::printf("  worker CPU per block  %9.4f ms [%.4f .. %.4f]  (target < 0.2 ms)\n", cpu / blocks * 1000,
                    cpuMin / blocks * 1000, cpuMax / blocks * 1000);
        std::printf("  worker CPU / wall     %9.1f %%\n", cpu / wall * 100);
        std::printf("  process CPU per block %9.4f ms [%.4f .. %.4f] (worker and simulator together)\n",
                    proc / blocks * 1000, procMin / blocks * 1000, procMax / blocks * 1000);
    }
    return status;
}
