// A fleet upgrade with morvex-cli against simulated devices: the wall time of the whole
// run against one device's alone, the command's CPU time per block and its peak memory.
//
//   morvex-bench-fleet serial [--devices N] [--size BYTES] [--baud RATE]
//   morvex-bench-fleet network [--devices N] [--reports N] [--interval MS] [--events FILE]
//
// serial: N devices (default 8) on pseudo-terminals paced at RATE (default 115200), each
//   loading an FPGA image of BYTES (default 256 KiB): first one device alone, then all N
//   at once. Targets: N devices at most 1.10 times one device's wall time; under 40 MiB.
// network: N devices (default 16) on 127.0.0.2.. of this program's own network namespace,
//   each with its own smbd and folder, and a load dialogue of `reports` progress texts
//   `interval` ms apart (default 20 x 100 ms: 2 s a load). Target: at most 1.20 times.
//   Judged against this machine as well: the bound is one device's wall time plus the
//   processor time the other devices add (the command with its share helper, and the
//   smbd processes; all devices' figures less one device's), spread over the processors.
//   Targets: at most 1.10 times that bound; at most 10 ms of the command's processor time
//   for each device added.
//
// The command runs as a child process; its figures come from wait4() (user + system
// time, the maximum resident size). The devices live in this process. With
// MORVEX_BENCH_WRAPPER="valgrind --tool=callgrind" the command runs under that (its
// figures are then the wrapper's).

#include "devsim.h"
#include "netfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Processor time of the whole machine and of the shares' servers (every smbd process,
// with the connection processes it has reaped), in seconds: what the simulated devices
// cost beside the command on the same processors.
struct MachineCpu {
    double busyS = 0;
    double sharesS = 0;
};

MachineCpu machineCpu()
{
    MachineCpu m;
    const double tick = double(::sysconf(_SC_CLK_TCK));
    QFile stat(QStringLiteral("/proc/stat"));
    if (stat.open(QIODevice::ReadOnly)) {
        // cpu user nice system idle iowait irq softirq steal ...
        const QList<QByteArray> f = stat.readLine().simplified().split(' ');
        for (int i = 1; i < f.size(); ++i)
            if (i != 4 && i != 5)
                m.busyS += f[i].toDouble() / tick;
    }
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile ps(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!entry.at(0).isDigit() || !ps.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = ps.readAll();
        const int open = line.indexOf('('), close = line.lastIndexOf(')');
        if (!line.mid(open + 1, close - open - 1).startsWith("smbd"))
            continue;
        // state ppid ... utime(14) stime(15) cutime(16) cstime(17), counted from pid
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        for (int field = 14; field <= 17; ++field)
            m.sharesS += rest.value(field - 3).toDouble() / tick;
    }
    return m;
}

struct Figures {
    MachineCpu machine;  // during the run
    double wallS = 0;
    double cpuS = 0;      // the command with every child it waited for (its share helper)
    double ownCpuS = -1;  // the command's own process (-1: not known)
    double ownSystemS = 0;  // of which in the kernel
    long maxRssKiB = 0;
    int status = -1;
};

// Runs morvex-cli with these arguments, its output thrown away (or written to `out`).
Figures runCli(const QStringList &args, const QString &out = QString())
{
    const QByteArray outPath = out.isEmpty() ? QByteArray("/dev/null") : out.toLocal8Bit();
    // MORVEX_BENCH_WRAPPER: a command the program runs under, to see where its time goes
    // ("valgrind --tool=callgrind"); its words are split at blanks.
    std::vector<QByteArray> owned;
    for (const QByteArray &word : qgetenv("MORVEX_BENCH_WRAPPER").split(' '))
        if (!word.isEmpty())
            owned.push_back(word);
    owned.push_back(QByteArray(MORVEX_CLI_PATH));
    for (const QString &a : args)
        owned.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const MachineCpu before = machineCpu();
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        const int output = ::open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(output, 1);
        dup2(devnull, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    Figures f;
    // Before the command is reaped, its own time apart from its children's.
    siginfo_t info{};
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) == 0) {
        QFile ps(QStringLiteral("/proc/%1/stat").arg(pid));
        if (ps.open(QIODevice::ReadOnly)) {
            const QByteArray line = ps.readAll();
            const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
            const double tick = double(::sysconf(_SC_CLK_TCK));
            // utime(14) stime(15), counted from pid
            f.ownCpuS = (rest.value(14 - 3).toDouble() + rest.value(15 - 3).toDouble()) / tick;
            f.ownSystemS = rest.value(15 - 3).toDouble() / tick;
        }
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    f.wallS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.cpuS = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    f.maxRssKiB = ru.ru_maxrss;
    const MachineCpu after = machineCpu();
    f.machine.busyS = after.busyS - before.busyS;
    f.machine.sharesS = after.sharesS - before.sharesS;
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return f;
}

int option(const QStringList &args, const QString &name, int fallback)
{
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1).toInt() : fallback;
}

bool writeImage(const QString &path, int size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(1 + (i * 7) % 251);
    return f.write(bytes) == size;
}

void report(const char *what, int devices, const Figures &f, int blocks)
{
    std::printf("%-22s devices %2d  wall %7.2f s  cpu %6.2f s  peak %6.1f MiB  status %d", what, devices, f.wallS, f.cpuS,
                f.maxRssKiB / 1024.0, f.status);
    if (blocks > 0)
        std::printf("  cpu/block %.1f us", f.cpuS * 1e6 / blocks);
    std::printf("\n%-22s machine busy %.2f s of %.2f s on %ld processors; the shares' smbd %.2f s\n", "", f.machine.busyS,
                f.wallS * double(::sysconf(_SC_NPROCESSORS_ONLN)), ::sysconf(_SC_NPROCESSORS_ONLN), f.machine.sharesS);
}

int serialBench(const QStringList &args)
{
    const int count = option(args, QStringLiteral("--devices"), 8);
    const int size = option(args, QStringLiteral("--size"), 256 * 1024);
    devsim::Config config;
    config.baudRate = option(args, QStringLiteral("--baud"), 115200);
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("FPGA_1_BENCH.bin"));
    if (!writeImage(image, size))
        return 1;
    std::vector<std::unique_ptr<devsim::Device>> devices;
    QStringList ports;
    for (int i = 0; i < count; ++i) {
        devices.push_back(std::make_unique<devsim::Device>(config));
        ports << devices.back()->startSerial();
    }
    const auto blocksSeen = [&](int n) {
        int blocks = 0;
        for (int i = 0; i < n; ++i)
            for (const devsim::Frame &f : devices[i]->frames())
                blocks += f.bytes.size() > 64 ? 1 : 0;
        return blocks;
    };
    const Figures one = runCli({QStringLiteral("upgrade"), image, QStringLiteral("--port"), ports.first()});
    report("serial, one device", 1, one, blocksSeen(1));
    for (auto &d : devices)
        d->clearFrames();
    QStringList all{QStringLiteral("upgrade"), image};
    for (const QString &p : ports)
        all << QStringLiteral("--port") << p;
    const Figures many = runCli(all);
    report("serial, all at once", count, many, blocksSeen(count));
    std::printf("ratio %.3f (target <= 1.10), peak %.1f MiB (target < 40)\n", many.wallS / one.wallS,
                many.maxRssKiB / 1024.0);
    return one.status == 0 && many.status == 0 ? 0 : 1;
}

int networkBench(const QStringList &args)
{
    if (!nettest::place().ownNamespace) {
        std::fprintf(stderr, "no network namespace of our own: one smbd per loopback address needs it\n");
        return 1;
    }
    const int count = option(args, QStringLiteral("--devices"), 16);
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("FPGA_1_BENCH.bin"));
    const QString password = dir.filePath(QStringLiteral("password"));
    if (!writeImage(image, 256 * 1024) || !nettest::writeFile(password, "52486\n"))
        return 1;
    QFile::setPermissions(password, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    std::vector<std::unique_ptr<nettest::SmbServer>> shares;
    std::vector<std::unique_ptr<devsim::Device>> devices;
    QStringList addresses;
    for (int i = 0; i < count; ++i) {
        const QString address = QStringLiteral("127.0.0.%1").arg(i + 2);
        shares.push_back(std::make_unique<nettest::SmbServer>());
        if (!shares.back()->start(dir.filePath(QStringLiteral("smb-") + address), "52486", address)) {
            std::fprintf(stderr, "smbd on %s did not start\n", qPrintable(address));
            return 1;
        }
        devsim::Config config;
        config.shareDir = shares.back()->shareDir();
        config.progressReports = option(args, QStringLiteral("--reports"), 20);
        config.progressIntervalMs = option(args, QStringLiteral("--interval"), 100);
        devices.push_back(std::make_unique<devsim::Device>(config));
        devices.back()->startTcp(QHostAddress(address));
        addresses << address;
    }
    const QStringList account{QStringLiteral("--share-password-file"), password};
    const Figures one = runCli(QStringList{QStringLiteral("upgrade"), image, QStringLiteral("--ip"), addresses.first()}
                               + account);
    report("network, one device", 1, one, 0);
    QStringList all{QStringLiteral("upgrade"), image};
    for (const QString &a : addresses)
        all << QStringLiteral("--ip") << a;
    // --events FILE: the JSON events of the run with every device, to see where time goes.
    const QString events = args.indexOf(QStringLiteral("--events")) >= 0
                               ? args.value(args.indexOf(QStringLiteral("--events")) + 1)
                               : QString();
    if (!events.isEmpty())
        all << QStringLiteral("--json");
    const Figures many = runCli(all + account, events);
    report("network, all at once", count, many, 0);
    std::printf("ratio %.3f (target <= 1.20), peak %.1f MiB\n", many.wallS / one.wallS, many.maxRssKiB / 1024.0);

    // What the other devices add, and how far the run is from what the processors allow.
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    const int added = std::max(1, count - 1);
    const double commandAdded = many.cpuS - one.cpuS;
    const double sharesAdded = many.machine.sharesS - one.machine.sharesS;
    const double bound = one.wallS + (commandAdded + sharesAdded) / double(processors);
    std::printf("the machine's bound %.2f s = %.2f s + (command %.2f s + smbd %.2f s) / %ld processors; "
                "ratio to it %.3f (target <= 1.10)\n",
                bound, one.wallS, commandAdded, sharesAdded, processors, many.wallS / bound);
    std::printf("command cpu per added device %.1f ms with its share helper", commandAdded * 1000 / added);
    if (one.ownCpuS >= 0 && many.ownCpuS >= 0)
        std::printf(", %.1f ms its own process (%.2f s, %.2f s of it in the kernel, against %.2f s, %.2f s)",
                    (many.ownCpuS - one.ownCpuS) * 1000 / added, many.ownCpuS, many.ownSystemS, one.ownCpuS,
                    one.ownSystemS);
    std::printf(" (target <= 10 ms)\n");
    return one.status == 0 && many.status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("serial"))
        return serialBench(args);
    if (args.value(0) == QLatin1String("network"))
        return networkBench(args);
    std::fprintf(stderr, "usage: morvex-bench-fleet serial|network [options]\n");
    return 2;
}
