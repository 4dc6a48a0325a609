// The serial data phase of a main microcontroller upgrade against the simulated device:
// paced at 115200 baud (10 bits per byte) it is compared with the stop-and-wait bound
// blocks x (1029 + R) x 10 / 115200 s; unpaced (pseudo-terminal speed) it gives blocks per
// second and the worker's CPU time per block. The data phase runs from the progress
// value 2048 (the host has the preparation's reply) to the last block's progress value
// (the host has the last block's reply): exactly the blocks' exchanges, with the fixed
// pauses of the procedure outside it.
//
//   morvex-bench-serial [--size BYTES] [--frame-mode 1|2] [--baud N] [--time-scale X]
//                       [--rounds N] [--unpaced-only] [--paced-only] [--turnaround-only]
//                       [--realtime] [--reply-latency MS]
//
// --time-scale scales the protocol's time-outs and pauses for the paced run (1: as the
// device needs them); --rounds is the number of unpaced runs, reported as a median.
// --reply-latency MS adds a second paced run against a device that holds each reply
// until the next multiple of MS ms (a USB serial adapter's latency timer), and what that
// costs per block and per MiB.
//
// Where the paced time goes is taken from the device's side of the line, without any
// logging in the engine: for each block, how late the simulator handed the reply over
// (its own error) and the gap from the reply's hand-over to the next frame's first
// bytes (the pseudo-terminal both ways, the host's wake-up and the worker's turnaround).
//
// The turnaround per block, side by side: a tiny device written in C (turnaround.c)
// answers an FPGA load at once, and times from each block's reply written to the next
// block frame complete; the engine (the serial procedure through SerialLink) and a
// minimal C host (write the frame, poll and read the reply, next frame) take turns on
// its pseudo-terminal, --rounds times each. The figure is the host's whole share of a
// block: its wake-up, its reads and writes, its work, and the pseudo-terminal both ways.
//
// --realtime runs the worker and the simulator under SCHED_FIFO, so that a machine busy
// with other work does not put its scheduling delays into the figures (needs root or
// CAP_SYS_NICE; the threads only ever block, they never spin).

#include "devsim.h"
#include "sendthread.h"
#include "timetable.h"
#include "turnaround.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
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

struct DataPhase {
    bool ok = false;
    double wall = 0;         // seconds
    double workerCpu = 0;    // the worker thread's CPU seconds in the data phase
    double processCpu = 0;   // the whole process: worker, simulator, main thread
    int blocks = 0;
    // The device's view of each block, in ms: how late the reply was handed over, the gap
    // from it to the next block's first bytes, and the wait for the adapter's tick.
    std::vector<double> late, gap, tickWait;
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double sum(const std::vector<double> &v)
{
    double total = 0;
    for (double x : v)
        total += x;
    return total;
}

DataPhase measure(const QString &image, int frameMode, int deviceBaud, int lineBaud,
                  int replyLatencyMs = 0)
{
    devsim::Config config;
    config.baudRate = deviceBaud;
    config.replyLatencyMs = replyLatencyMs;
    devsim::Device device(config);
    const QString pty = device.startSerial();
    DataPhase result;
    if (pty.isEmpty()) {
        std::fprintf(stderr, "no pseudo-terminal for the simulated device\n");
        return result;
    }

    SendThread worker;
    double t0 = 0, cpu0 = 0, proc0 = 0;
    // Direct connection: the lambda runs on the worker thread, so RUSAGE_THREAD is its own.
    QObject::connect(&worker, &SendThread::runEvent, &worker, [&](const morvex::RunEvent &e) {
        if (e.kind == morvex::RunEvent::Kind::Error)
            std::fprintf(stderr, "error: %s\n", e.literal);
        if (e.kind != morvex::RunEvent::Kind::Progress)
            return;
        // From the last preparation step the device took to its last block confirmed.
        const bool prepared = e.block == 0 && e.prepSteps > 0 && e.prepStep == e.prepSteps;
        const bool lastBlock = e.block > 0 && e.block == e.blockCount;
        if (prepared && t0 == 0) {
            t0 = now();
            cpu0 = cpuSeconds(RUSAGE_THREAD);
            proc0 = cpuSeconds(RUSAGE_SELF);
        } else if (lastBlock && t0 != 0) {
            result.wall = now() - t0;
            result.workerCpu = cpuSeconds(RUSAGE_THREAD) - cpu0;
            result.processCpu = cpuSeconds(RUSAGE_SELF) - proc0;
            result.ok = true;
        }
    }, Qt::DirectConnection);

    worker.setLinkMode(1);
    worker.setPortName(pty);
    worker.setBaudRate(lineBaud);
    worker.setFrameMode(frameMode);
    worker.setFilePath(image);
    worker.start();
    worker.wait();

    // One timing per frame, in the order of the frames.
    const QList<devsim::Frame> frames = device.frames();
    const QList<devsim::LineTiming> timings = device.lineTimings();
    const qint64 byteNs = deviceBaud > 0 ? qint64(10) * 1000000000 / deviceBaud : 0;
    const devsim::LineTiming *previous = nullptr;
    for (int i = 0; i < frames.size() && i < timings.size(); ++i) {
        const QByteArray &f = frames.at(i).bytes;
        if (f.size() <= 18 || static_cast<unsigned char>(f.at(0)) != 0xFE)
            continue;
        const devsim::LineTiming &t = timings.at(i);
        ++result.blocks;
        if (t.replyDueNs >= 0 && t.replyWrittenNs >= 0) {
            result.late.push_back(double(t.replyWrittenNs - t.replyDueNs) / 1e6);
            const qint64 lineDue = t.frameEndNs + (frameMode == 1 ? 13 : 18) * byteNs;
            result.tickWait.push_back(double(t.replyDueNs - lineDue) / 1e6);
        }
        if (previous && previous->replyWrittenNs >= 0)
            result.gap.push_back(double(t.frameReadNs - previous->replyWrittenNs) / 1e6);
        previous = &t;
    }
    return result;
}

void printPaced(const char *title, const DataPhase &d, double bound, int blocks)
{
    std::printf("%s\n", title);
    std::printf("  data phase            %9.3f s, %+.3f %% over the bound, %.3f ms a block over it\n", d.wall,
                (d.wall / bound - 1) * 100, (d.wall - bound) / blocks * 1000);
    // The two parts of the excess that the device can see, per block: its own lateness,
    // and the host's side (pseudo-terminal both ways, wake-up, the worker's turnaround).
    const auto mean = [](const std::vector<double> &v) { return v.empty() ? 0.0 : sum(v) / double(v.size()); };
    std::printf("  simulator, late hand-over of a reply   %.4f ms median, %.4f ms mean\n", median(d.late),
                mean(d.late));
    std::printf("  host, reply out to next frame in       %.4f ms median, %.4f ms mean\n", median(d.gap),
                mean(d.gap));
    if (mean(d.tickWait) > 0.0001)
        std::printf("  the adapter's tick, wait after the line %.4f ms median, %.4f ms mean\n", median(d.tickWait),
                    mean(d.tickWait));
    std::printf("  worker CPU            %9.3f s = %.3f %% of the wall time while it waits\n", d.workerCpu,
                d.workerCpu / d.wall * 100);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The turnarounds the tiny device noted, in microseconds.
std::vector<double> turnarounds(const tiny_device *device)
{
    std::vector<int64_t> ns(1 << 16);
    ns.resize(tiny_device_turnarounds(device, ns.data(), ns.size()));
    std::vector<double> us;
    for (int64_t t : ns)
        us.push_back(double(t) / 1000);
    return us;
}

int measureTurnaround(const QString &folder, qint64 size, int rounds)
{
    tiny_device *device = tiny_device_start();
    if (!device)
        return 1;
    const QString image = folder + QStringLiteral("/FPGA_1_BENCH.bin");
    {
        QFile f(image);
        QByteArray bytes(int(size), '\0');
        for (qint64 i = 0; i < size; ++i)
            bytes[int(i)] = static_cast<char>((i * 131 + 7) % 251);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != size)
            return 1;
    }
    const int blocks = int(std::max<qint64>(1, (size + 1023) / 1024));
    const QString path = QString::fromLocal8Bit(tiny_device_path(device));
    std::vector<double> tool, host, pairRatios;
    int status = 0;
    morvex::times::setTimeScaleForTests(1.0);
    for (int round = 0; round < rounds && status == 0; ++round) {
        // The two take turns, so that a machine busy with other work weighs on both alike.
        tiny_device_reset(device);
        SendThread worker;
        bool failed = false;
        QObject::connect(&worker, &SendThread::runEvent, &worker, [&failed](const morvex::RunEvent &e) {
            if (e.kind != morvex::RunEvent::Kind::Error)
                return;
            std::fprintf(stderr, "error: %s\n", e.literal);
            failed = true;
        }, Qt::DirectConnection);
        worker.setLinkMode(1);
        worker.setPortName(path);
        worker.setBaudRate(115200);
        worker.setFrameMode(2);
        worker.setFilePath(image);
        worker.start();
        worker.wait();
        const std::vector<double> t = turnarounds(device);
        if (failed || int(t.size()) != blocks - 1) {
            std::printf("the engine's run failed (%zu turnarounds of %d)\n", t.size(), blocks - 1);
            status = 1;
        }
        tool.insert(tool.end(), t.begin(), t.end());

        tiny_device_reset(device);
        const QByteArray local = QFile::encodeName(path);
        const int hostStatus = minimal_host_run(local.constData(), blocks);
        const std::vector<double> h = turnarounds(device);
        if (hostStatus != 0 || int(h.size()) != blocks - 1) {
            std::printf("the minimal host's run failed (status %d, %zu turnarounds of %d)\n", hostStatus, h.size(), blocks - 1);
            status = 1;
        }
        host.insert(host.end(), h.begin(), h.end());
        if (!t.empty() && !h.empty())
            pairRatios.push_back(percentile(t, 0.5) / percentile(h, 0.5));
    }
    tiny_device_stop(device);
    if (status != 0)
        return status;
    const double toolMedian = percentile(tool, 0.5), hostMedian = percentile(host, 0.5);
    const double toolP90 = percentile(tool, 0.9), hostP90 = percentile(host, 0.9);
    std::printf("turnaround per block: reply written to the next 1029-byte frame complete, "
                "%d rounds of %d blocks each:\n", rounds, blocks);
    std::printf("  the engine            %8.1f us median, %8.1f us p90\n", toolMedian, toolP90);
    std::printf("  a minimal C host      %8.1f us median, %8.1f us p90\n", hostMedian, hostP90);
    std::printf("  engine / minimal      %8.2f x median,  %8.2f x p90  (target <= 1.10)\n",
                toolMedian / hostMedian, toolP90 / hostP90);
    // Other work on the machine comes and goes within seconds; the ratio of two medians
    // taken one right after the other is the figure it disturbs least.
    std::printf("  round by round        %8.2f x median of the ratios of neighbouring rounds [%.2f .. %.2f]\n",
                percentile(pairRatios, 0.5), percentile(pairRatios, 0), percentile(pairRatios, 1));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qint64 size = 1024 * 1024;
    int frameMode = 2;
    int baud = 115200;
    double scale = 1.0;
    bool paced = true, unpaced = true, turnaround = true, realtime = false;
    int latency = 0;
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
            paced = turnaround = false;
        else if (!std::strcmp(argv[i], "--paced-only"))
            unpaced = turnaround = false;
        else if (!std::strcmp(argv[i], "--turnaround-only"))
            paced = unpaced = false;
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::max(1, QByteArray(value()).toInt());
        else if (!std::strcmp(argv[i], "--realtime"))
            realtime = true;
        else if (!std::strcmp(argv[i], "--reply-latency"))
            latency = std::max(0, QByteArray(value()).toInt());
        else {
            std::fprintf(stderr, "usage: %s [--size BYTES] [--frame-mode 1|2] [--baud N] [--time-scale X] "
                                 "[--rounds N] [--unpaced-only] [--paced-only] [--turnaround-only] [--realtime] "
                                 "[--reply-latency MS]\n", argv[0]);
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
    if (paced || unpaced)
        std::printf("Serial data phase: %lld-byte MCU_MAIN_ image, %d blocks of 1024 bytes, %d-byte replies%s\n",
                    static_cast<long long>(size), blocks, replyLength, realtime ? ", SCHED_FIFO" : "");

    int status = 0;
    if (paced) {
        const double bound = double(blocks) * (1029 + replyLength) * 10 / baud;
        std::printf("stop-and-wait bound     %9.3f s = %d x (1029 + %d) x 10 / %d\n", bound, blocks, replyLength,
                    baud);
        const DataPhase d = measure(image, frameMode, baud, baud);
        if (!d.ok) {
            std::printf("paced run failed\n");
            status = 1;
        } else {
            printPaced("paced, 10 bits per byte:", d, bound, blocks);
        }
        if (latency > 0) {
            const DataPhase l = measure(image, frameMode, baud, baud, latency);
            const std::string title = "paced, replies held to the next multiple of " + std::to_string(latency) + " ms:";
            if (!l.ok) {
                std::printf("paced run with reply latency failed\n");
                status = 1;
            } else {
                printPaced(title.c_str(), l, bound, blocks);
                if (d.ok)
                    std::printf("  the latency costs     %9.3f ms a block, %.2f s a MiB (1024 blocks)\n",
                                (l.wall - d.wall) / blocks * 1000, (l.wall - d.wall) / blocks * 1024);
            }
        }
    }
    if (unpaced) {
        // At pseudo-terminal speed no time-out comes near firing: the pauses after the data
        // phase are scaled down so that the rounds take seconds.
        morvex::times::setTimeScaleForTests(std::min(scale, 0.05));
        std::vector<DataPhase> runs;
        for (int round = 0; round < rounds; ++round) {
            const DataPhase d = measure(image, frameMode, 0, baud);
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
    if (turnaround && status == 0)
        status = measureTurnaround(dir.path(), size, rounds);
    return status;
}
