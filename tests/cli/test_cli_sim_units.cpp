// The simulator as a fixture's devices, through morvex-cli: a device takes on the version
// it was loaded with (--version-after-load), over serial and over the network, and units
// come and go on one line (--units), each answering with its own version. morvex-devsim
// runs as a process; the network rows live in a network namespace of this test's own.

#include "testmain.h"
#include "clitest.h"
#include "netfixture.h"
#include "skip.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <memory>
#include <vector>

namespace {

// morvex-devsim as a process, its standard output and frame log gathered as they come.
struct Sim {
    QProcess process;
    QByteArray out, log;

    bool start(const QStringList &args)
    {
        process.start(QStringLiteral(MORVEX_DEVSIM_PATH), args);
        return process.waitForStarted(10000);
    }

    // Waits until standard output holds `count` matches of `pattern`; their first captures,
    // or what it printed when they did not come within `limitMs`.
    QStringList waitFor(const QString &pattern, int count, int limitMs, QString *failure)
    {
        const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            QStringList found;
            for (auto it = re.globalMatch(QString::fromUtf8(out)); it.hasNext();)
                found << it.next().captured(1);
            if (found.size() >= count)
                return found;
            if (clock.elapsed() > limitMs || process.state() != QProcess::Running) {
                *failure = QStringLiteral("waited %1 ms for %2 line(s) matching %3; the simulator printed:\n%4%5")
                               .arg(limitMs).arg(count).arg(pattern, QString::fromUtf8(out), QString::fromUtf8(log));
                return {};
            }
            process.waitForReadyRead(100);
            out += process.readAllStandardOutput();
            log += process.readAllStandardError();
        }
    }

    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGTERM);
            process.waitForFinished(10000);
        }
        out += process.readAllStandardOutput();
        log += process.readAllStandardError();
    }

    ~Sim() { stop(); }
};

QProcess *startCli(const QStringList &args)
{
    auto *p = new QProcess;
    p->start(QStringLiteral(MORVEX_CLI_PATH), args);
    return p;
}

struct Expectation {
    const char *name;
    const char *expectVersion;
    int exitCode;
    const char *result;
    const char *code;         // "" none
    const char *versionAfter; // the version read back
};

}  // namespace

class TestCliSimUnits : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;
    QString image;

    // Runs one morvex-cli upgrade per device at once (each waits for its device's restart)
    // and checks each one's end against its row.
    void upgradeEach(const QList<QStringList> &links, const QList<Expectation> &rows)
    {
        std::vector<std::unique_ptr<QProcess>> runs;
        for (int i = 0; i < rows.size(); ++i)
            runs.emplace_back(startCli(QStringList{QStringLiteral("upgrade"), image, QStringLiteral("--json"),
                                                   QStringLiteral("--expect-version"),
                                                   QString::fromLatin1(rows[i].expectVersion)}
                                       + links[i]));
        QList<clitest::Run> ends;  // every run ends before any is judged
        for (auto &run : runs)
            ends << clitest::finish(*run, 150000);
        for (int i = 0; i < rows.size(); ++i) {
            const Expectation &row = rows[i];
            const clitest::Run &r = ends[i];
            const QJsonObject done = r.named(QStringLiteral("done")).value(0);
            const QString seen = QStringLiteral("%1: exit %2, %3").arg(QLatin1String(row.name)).arg(r.exitCode)
                                     .arg(QString::fromUtf8(r.out + r.err));
            QVERIFY2(r.exitCode == row.exitCode, qPrintable(seen));
            QVERIFY2(done.value(QStringLiteral("result")).toString() == QLatin1String(row.result), qPrintable(seen));
            QVERIFY2(done.value(QStringLiteral("code")).toString() == QLatin1String(row.code), qPrintable(seen));
            QVERIFY2(done.value(QStringLiteral("version_after")).toString() == QLatin1String(row.versionAfter),
                     qPrintable(seen));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        image = dir.filePath(QStringLiteral("MCU_MAIN_release.bin"));  // the name carries no version
        QVERIFY(clitest::writeFile(image, clitest::pattern(3000, 7)));
        qputenv("MORVEX_HISTORY", dir.filePath(QStringLiteral("history.sqlite")).toUtf8());
    }

    // Over serial, K@ aims the new version at one device: device 1 keeps 1.2.3.
    void versionAfterLoadSerial()
    {
        Sim sim;
        const auto stop = qScopeGuard([&] { sim.stop(); });
        QVERIFY(sim.start({QStringLiteral("--count"), QStringLiteral("3"), QStringLiteral("--firmware-version"),
                           QStringLiteral("1.2.3"), QStringLiteral("--version-after-load"), QStringLiteral("2@2.3.0"),
                           QStringLiteral("--version-after-load"), QStringLiteral("3@2.3.0")}));
        QString failure;
        const QStringList ports = sim.waitFor(QStringLiteral("^serial \\d: (\\S+)$"), 3, 15000, &failure);
        QVERIFY2(ports.size() == 3, qPrintable(failure));
        upgradeEach({{QStringLiteral("--port"), ports[0]}, {QStringLiteral("--port"), ports[1]},
                     {QStringLiteral("--port"), ports[2]}},
                    {{"device 1, no new version", "2.3.0", 3, "unconfirmed", "version_mismatch", "V1.02.03"},
                     {"device 2, the expected version", "2.3.0", 0, "success", "", "V2.03.00"},
                     {"device 3, another version expected", "2.4.0", 3, "unconfirmed", "version_mismatch",
                      "V2.03.00"}});
    }

    // Over the network: the load dialogue's "ok!" gives the new version, which the read-back
    // after the restart finds on port 8000.
    void versionAfterLoadNetwork()
    {
        if (!nettest::place().ownNamespace)
            MORVEX_SKIP_MISSING("no network namespace of our own: the share needs port 445 of 127.0.0.2");
        if (const QString missing = nettest::smbdMissing(); !missing.isEmpty())
            MORVEX_SKIP_MISSING(missing);
        Sim a, b;
        const auto stop = qScopeGuard([&] {
            a.stop();
            b.stop();
        });
        QString failure;
        for (auto [sim, address] : {std::make_pair(&a, "127.0.0.2"), std::make_pair(&b, "127.0.0.3")}) {
            QVERIFY(sim->start({QStringLiteral("--no-serial"), QStringLiteral("--tcp"), QLatin1String(address),
                                QStringLiteral("--smbd"), QStringLiteral("--firmware-version"), QStringLiteral("1.2.3"),
                                QStringLiteral("--version-after-load"), QStringLiteral("2.3.0")}));
            QVERIFY2(!sim->waitFor(QStringLiteral("^(smbd): "), 1, 30000, &failure).isEmpty(), qPrintable(failure));
        }
        upgradeEach({{QStringLiteral("--ip"), QStringLiteral("127.0.0.2")},
                     {QStringLiteral("--ip"), QStringLiteral("127.0.0.3")}},
                    {{"the expected version", "2.3.0", 0, "success", "", "V2.03.00"},
                     {"another version expected", "2.4.0", 3, "unconfirmed", "version_mismatch", "V2.03.00"}});
    }

    // One line, two units: the first is loaded and leaves once asked its version after the
    // load; the line is silent in the gap; the second answers with its own version and is
    // loaded in turn. Each unit got exactly one load (its status line and the frame log).
    void unitsComeAndGo()
    {
        Sim sim;
        const auto stop = qScopeGuard([&] { sim.stop(); });
        QVERIFY(sim.start({QStringLiteral("--units"),
                           QStringLiteral("present=until-loaded,absent=8s,after=2.3.0,u2@version=1.4.0"),
                           QStringLiteral("--firmware-version"), QStringLiteral("1.2.3"),
                           QStringLiteral("--frame-log")}));
        QString failure;
        const QStringList port = sim.waitFor(QStringLiteral("^serial: (\\S+)$"), 1, 15000, &failure);
        QVERIFY2(port.size() == 1, qPrintable(failure));
        const QString unitLine = QStringLiteral("^(unit S1U%1 slot=1 unit=%1 state=%2 loaded=%3 loads=%4 version=%5 blank=no)$");
        QVERIFY2(!sim.waitFor(unitLine.arg(1).arg("present", "no").arg(0).arg("1.2.3"), 1, 5000, &failure).isEmpty(),
                 qPrintable(failure));

        const QStringList link{QStringLiteral("--port"), port[0]};
        const auto upgrade = [&] {
            return clitest::runCli(QStringList{QStringLiteral("upgrade"), image, QStringLiteral("--json"),
                                               QStringLiteral("--expect-version"), QStringLiteral("2.3.0")}
                                       + link,
                                   90000);
        };
        const clitest::Run first = upgrade();
        QVERIFY2(first.exitCode == 0, first.out.constData());
        QCOMPARE(first.named(QStringLiteral("done")).value(0).value(QStringLiteral("version_after")).toString(),
                 QStringLiteral("V2.03.00"));
        // The read-back took the unit away; the line stays silent for the gap.
        QVERIFY2(!sim.waitFor(unitLine.arg(1).arg("removed", "yes").arg(1).arg("2.3.0"), 1, 5000, &failure).isEmpty(),
                 qPrintable(failure));
        const clitest::Run gap = clitest::runCli({QStringLiteral("version"), QStringLiteral("--json"), link[0], link[1]});
        QVERIFY2(gap.exitCode != 0, gap.out.constData());
        QCOMPARE(gap.named(QStringLiteral("error")).value(0).value(QStringLiteral("code")).toString(),
                 QStringLiteral("no_reply"));

        QVERIFY2(!sim.waitFor(unitLine.arg(2).arg("present", "no").arg(0).arg("1.4.0"), 1, 20000, &failure).isEmpty(),
                 qPrintable(failure));
        const clitest::Run asked = clitest::runCli({QStringLiteral("version"), QStringLiteral("--json"), link[0], link[1]});
        QVERIFY2(asked.exitCode == 0, asked.out.constData());
        QCOMPARE(asked.named(QStringLiteral("version")).value(0).value(QStringLiteral("text")).toString(),
                 QStringLiteral("MCU: V1.04.00"));
        const clitest::Run second = upgrade();
        QVERIFY2(second.exitCode == 0, second.out.constData());
        QVERIFY2(!sim.waitFor(unitLine.arg(2).arg("removed", "yes").arg(1).arg("2.3.0"), 1, 5000, &failure).isEmpty(),
                 qPrintable(failure));

        sim.stop();
        // Three blocks for a 3000-byte image, each unit once; nothing reached an empty slot but version requests.
        QCOMPARE(sim.log.count("unit S1U1 serial rx FE EF"), 3);
        QCOMPARE(sim.log.count("unit S1U2 serial rx FE EF"), 3);
        QVERIFY2(sim.log.count("no unit serial rx") >= 1, sim.log.constData());
        QCOMPARE(sim.log.count("no unit serial rx FE EF"), 0);
    }
};

static int runTest(int argc, char **argv)
{
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    TestCliSimUnits test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_cli_sim_units, runTest)

#include "test_cli_sim_units.moc"
