// Every network procedure against every fault of the device's network side and of its
// share: a silent device, a device that closes the connection before its end text,
// nothing listening on port 8000, a share that refuses the logon, a share that refuses
// the copy. Each run ends with its one message (or none), exactly one end of run as the
// last signal, no connection left open to port 8000 or to the share, and within the
// time-outs of its steps.
//
// The detailed consequences (progress texts, load command bytes, estimates) are in
// tests/net; this table is about how every run ends.

#include "testmain.h"
#include "skip.h"
#include "devsim.h"
#include "netfixture.h"
#include "sendthread.h"
#include "timing.h"
#include "timetable.h"  // the test scale

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace nettest;

namespace {

constexpr double scale = 0.01;
constexpr int imageSize = 5000;

struct Procedure {
    const char *name;
    const char *file;
    const char *shareName;
    bool module;  // the network module: reads nothing back, estimates, reconnects
};

const Procedure procedures[] = {
    {"main", "MCU_MAIN_V1.bin", "firmware_mcu.bin", false},
    {"sil_l", "SIL_L_a.bin", "firmware_9396.bin", false},
    {"fpga", "FPGA_2_a.bin", "firmware_fpga.bin", false},
    {"coprocessor", "MCU_SUB_3_a.bin", "firmware_coprocessor.bin", false},
    {"ip module", "IP_MODULE_a.bin", "firmware.bin", true},
};

enum class Fault { Silent, ClosesEarly, NothingListens, LogonRefused, CopyRefused };

// The waits a fault may use up, in unscaled milliseconds: the device's documented numbers,
// written out here rather than taken from the engine's table.
int budgetFor(Fault fault, bool module)
{
    // The module's estimate: one step per 1/1024 of the image, each with its 220 ms sleep
    // and, from 87 % on, a 20 ms connection attempt; 100 ms for the disconnection.
    const int steps = imageSize / (imageSize / 1024);
    const int estimate = steps * (220 + 20) + 100;
    const int progressSilence = 50000;  // a load ends after this long without a progress text
    switch (fault) {
    case Fault::Silent:
        return module ? estimate : progressSilence;
    case Fault::ClosesEarly:
        return module ? estimate : progressSilence;
    case Fault::NothingListens:
        return 30000;  // the connection to port 8000
    case Fault::LogonRefused:
    case Fault::CopyRefused:
        return 0;
    }
    return 0;
}

struct FaultRow {
    const char *name;
    Fault fault;
    const char *loadEnd;    // the four load procedures: the message line; "" for none
    const char *moduleEnd;  // the network module
};

const FaultRow faultRows[] = {
    // A module that never takes a connection again ends with a full bar and no message.
    {"silent device", Fault::Silent, "error time out!", ""},
    {"device closes before the end", Fault::ClosesEarly, "error time out!", "ok Upgrade successful"},
    {"nothing listens on port 8000", Fault::NothingListens, "error connect failed!", "error connect failed!"},
    {"share refuses the logon", Fault::LogonRefused, "error network error!", "error network error!"},
    {"share refuses the copy", Fault::CopyRefused, "error copy file error!", "error copy file error!"},
};

// Rows of /proc/net/tcp and tcp6 (this namespace's) in state ESTABLISHED that have port
// 8000 or 445 at either end.
QStringList establishedToDeviceOrShare()
{
    QStringList out;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QList<QByteArray> cols = line.simplified().split(' ');
            if (cols.size() < 4 || cols[3] != "01")
                continue;
            for (const QByteArray &end : {cols[1], cols[2]}) {
                const QByteArray port = end.mid(end.lastIndexOf(':') + 1);
                if (port == "1F40" || port == "01BD")
                    out << QString::fromLatin1(line.simplified());
            }
        }
    }
    return out;
}

}  // namespace

class TestFaultMatrixNet : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    SmbServer smbd;
    const QByteArray password = "matrix-Pw";

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        if (!place().ownNamespace)
            MORVEX_SKIP_MISSING("no network namespace of our own: port 8000 and the connection table are the machine's");
        if (const QString missing = smbdMissing(); !missing.isEmpty())
            MORVEX_SKIP_MISSING(missing);
        QVERIFY2(smbd.start(dir.filePath(QStringLiteral("smb")), password), qPrintable(smbd.logTail()));
    }

    void cleanupTestCase() { smbd.stop(); }

    void matrix_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("procedure");
        for (int r = 0; r < int(std::size(faultRows)); ++r)
            for (int p = 0; p < int(std::size(procedures)); ++p)
                QTest::addRow("%s, %s", procedures[p].name, faultRows[r].name) << r << p;
    }

    void matrix()
    {
        QFETCH(int, row);
        QFETCH(int, procedure);
        const FaultRow &f = faultRows[row];
        const Procedure &p = procedures[procedure];

        devsim::Config config;
        config.shareDir = smbd.shareDir();
        config.progressReports = 3;
        config.progressIntervalMs = 5;
        config.moduleRestartMs = f.fault == Fault::Silent ? 600000 : 100;
        if (f.fault == Fault::Silent)
            config.loadFault = devsim::LoadFault::Silence;
        if (f.fault == Fault::ClosesEarly)
            config.loadFault = devsim::LoadFault::CloseEarly;
        devsim::Device device(config);
        if (f.fault != Fault::NothingListens)
            QVERIFY(device.startTcp(QHostAddress(place().address), 8000));

        const QString onShare = smbd.shareDir() + QLatin1Char('/') + QLatin1String(p.shareName);
        QFile::remove(onShare);
        QDir(smbd.shareDir()).rmdir(QLatin1String(p.shareName));
        if (f.fault == Fault::CopyRefused)
            QVERIFY(QDir(smbd.shareDir()).mkdir(QLatin1String(p.shareName)));
        const QString image = dir.filePath(QLatin1String(p.file));
        QVERIFY(writeFile(image, patternedImage(imageSize, uint(row * 7 + procedure))));

        if (p.module && f.fault != Fault::LogonRefused && f.fault != Fault::CopyRefused
            && f.fault != Fault::NothingListens)
            QTest::ignoreMessage(QtDebugMsg, "true");
        SendThread worker;
        Recorder record;
        record.attach(worker);
        prepareNetworkRun(worker, image, 1 + (row + procedure) % 2,
                          f.fault == Fault::LogonRefused ? QByteArray("wrong") : password);
        morvex::times::setTimeScaleForTests(scale);
        QElapsedTimer clock;
        clock.start();
        worker.start();
        const bool ended = worker.wait(120000);
        const qint64 elapsed = clock.elapsed();
        morvex::times::setTimeScaleForTests(1.0);
        QVERIFY2(ended, "the run did not end");
        QDir(smbd.shareDir()).rmdir(QLatin1String(p.shareName));

        const QStringList lines = record.lines();
        QStringList messages;
        for (const QString &line : lines)
            if (line.startsWith(QLatin1String("ok ")) || line.startsWith(QLatin1String("error ")))
                messages << line;
        const QString end = QLatin1String(p.module ? f.moduleEnd : f.loadEnd);
        QCOMPARE(messages, end.isEmpty() ? QStringList() : QStringList{end});
        QCOMPARE(lines.count(QStringLiteral("over")), 1);
        QCOMPARE(lines.last(), QStringLiteral("over"));

        // Every connection of the run is closed: to the device, and to the share after
        // the logoff. The far end may take a moment to see the close.
        QStringList open;
        QTRY_VERIFY2_WITH_TIMEOUT((open = establishedToDeviceOrShare()).isEmpty(),
                                  qPrintable(QStringLiteral("connections still open after the run:\n")
                                             + open.join(QLatin1Char('\n'))),
                                  1000);

        // Only catches a hang or an unscaled wait (the shortest a row can meet, the connection's
        // 30000 ms, is three times the margin): the run's own work took 2.8 s on a machine
        // loaded fourteen-fold, and the module's thousand short sleeps each wake late there
        // (14 s seen for 3 s of sleeps), so they get 20 ms each.
        const int moduleSteps = p.module ? imageSize / (imageSize / 1024) : 0;
        const qint64 allowed = qint64(budgetFor(f.fault, p.module) * scale) + 10000 + moduleSteps * 20;
        QVERIFY2(elapsed <= allowed,
                 qPrintable(QStringLiteral("%1 ms, allowed %2 ms").arg(elapsed).arg(allowed)));
        // A silent device makes a load wait out its whole progress silence.
        if (f.fault == Fault::Silent && !p.module) {
            // On the test's clock, started before the run: it cannot come out short.
            TIMING_VERIFY_AT_LEAST(0, elapsed, budgetFor(f.fault, false) * scale * 0.97, QStringLiteral("the run's end"));
        }
    }
};

static int runTest(int argc, char **argv)
{
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    TestFaultMatrixNet test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_fault_matrix_net, runTest)

#include "test_fault_matrix_net.moc"
