// A whole network upgrade as a newcomer tries it: morvex-devsim --tcp 127.0.0.2 --smbd
// serves the device's share with its own throwaway smbd, and morvex-cli --ip 127.0.0.2
// loads an image through it with the saved-nowhere factory account. The smbd is bound to
// that one address, and it and its folder are gone when the simulator is stopped. Runs in
// a network namespace of this test's own.

#include "testmain.h"
#include "skip.h"
#include "netfixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <unistd.h>


// What the simulator printed until it announced its share ("smbd: ..."), ended, or 30 s
// went by.
static QByteArray untilShareAnnounced(QProcess &sim)
{
    QByteArray announced;
    QElapsedTimer clock;
    clock.start();
    while (!announced.contains("smbd: ") && sim.state() == QProcess::Running && clock.elapsed() < 30000) {
        sim.waitForReadyRead(200);
        announced += sim.readAllStandardOutput();
    }
    return announced;
}
class TestCliNetUpgrade : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;

private slots:
    void initTestCase()
    {
        if (!nettest::place().ownNamespace)
            MORVEX_SKIP_MISSING("no network namespace of our own: the share needs port 445 of 127.0.0.2");
        if (const QString missing = nettest::smbdMissing(); !missing.isEmpty())
            MORVEX_SKIP_MISSING(missing);
        QVERIFY(dir.isValid());
    }

    void upgradeThroughTheSimulatorsShare_data()
    {
        QTest::addColumn<bool>("givenShare");
        QTest::addColumn<int>("stopSignal");
        QTest::newRow("temporary share, SIGTERM") << false << int(SIGTERM);
        QTest::newRow("--share-dir, SIGINT") << true << int(SIGINT);
    }

    void upgradeThroughTheSimulatorsShare()
    {
        QFETCH(bool, givenShare);
        QFETCH(int, stopSignal);

        const QString given = dir.filePath(QStringLiteral("given-share"));
        QStringList simArgs{QStringLiteral("--no-serial"), QStringLiteral("--tcp"), QStringLiteral("127.0.0.2"),
                            QStringLiteral("--smbd")};
        if (givenShare) {
            QVERIFY(QDir().mkpath(given));
            simArgs << QStringLiteral("--share-dir=") + given;
        }
        QProcess sim;
        // A failed check leaves the simulator running: stop it as a user would, so that it
        // takes its smbd and folder along.
        const auto stopSim = qScopeGuard([&] {
            if (sim.state() != QProcess::NotRunning) {
                ::kill(pid_t(sim.processId()), SIGTERM);
                sim.waitForFinished(10000);
            }
        });
        sim.start(QStringLiteral(MORVEX_DEVSIM_PATH), simArgs);
        QVERIFY(sim.waitForStarted(5000));
        const QByteArray announced = untilShareAnnounced(sim);
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("smbd: 127\\.0\\.0\\.2:445 share upgrade at (\\S+) \\(pid (\\d+), folder (\\S+)\\)"))
                .match(QString::fromLocal8Bit(announced));
        QVERIFY2(m.hasMatch(), (announced + sim.readAllStandardError()).constData());
        const QString share = m.captured(1);
        const qint64 smbdPid = m.captured(2).toLongLong();
        const QString folder = m.captured(3);
        QCOMPARE(share, givenShare ? given : folder + QStringLiteral("/share"));

        // Bound to 127.0.0.2 alone: nothing answers on the namespace's 127.0.0.1.
        QTcpSocket other;
        other.connectToHost(QStringLiteral("127.0.0.1"), 445);
        QVERIFY(!other.waitForConnected(2000));

        QByteArray content(40000, '\0');
        for (int i = 0; i < content.size(); ++i)
            content[i] = char((i * 31) ^ (i >> 7));
        const QString image = dir.filePath(QStringLiteral("FPGA_1_V3.bin"));
        QFile f(image);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
        f.close();

        // No saved account: the engine's defaults must be the simulated device's account.
        QProcess cli;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        cli.setProcessEnvironment(env);
        cli.start(QStringLiteral(MORVEX_CLI_PATH),
                  {QStringLiteral("upgrade"), image, QStringLiteral("--ip=127.0.0.2"), QStringLiteral("--json")});
        QVERIFY(cli.waitForFinished(60000));
        const QByteArray out = cli.readAllStandardOutput();
        QVERIFY2(cli.exitCode() == 0, out.constData());
        QJsonObject last, lastProgress;
        for (const QByteArray &line : out.split('\n')) {
            if (line.isEmpty())
                continue;
            last = QJsonDocument::fromJson(line).object();
            if (last.value("event").toString() == QLatin1String("progress")) {
                lastProgress = last;
                // A network run's bytes are the device's own count, never beyond the image.
                QCOMPARE(last.value("bytes").toInt(), qMin(last.value("value").toInt(), int(content.size())));
            }
        }
        QCOMPARE(last.value("result").toString(), QStringLiteral("success"));
        QCOMPARE(lastProgress.value("bytes").toInt(), content.size());
        QCOMPARE(lastProgress.value("size").toInt(), content.size());
        QFile landed(share + QStringLiteral("/firmware_fpga.bin"));
        QVERIFY(landed.open(QIODevice::ReadOnly));
        QCOMPARE(landed.readAll(), content);

        ::kill(pid_t(sim.processId()), stopSignal);
        QVERIFY(sim.waitForFinished(15000));
        QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(::kill(pid_t(smbdPid), 0) != 0 && errno == ESRCH, 5000);
        QVERIFY2(!QFileInfo::exists(folder), qPrintable(folder));
        // A folder the user gave is the user's: it stays, with what was copied into it.
        QCOMPARE(QFileInfo::exists(share + QStringLiteral("/firmware_fpga.bin")), givenShare);
    }

    // The main microcontroller over the network gets the version rules it gets over serial:
    // asked before (--no-downgrade, --if-changed) and read back after the restart.
    void mainMcuVersionRules()
    {
        QProcess sim;
        const auto stopSim = qScopeGuard([&] {
            if (sim.state() != QProcess::NotRunning) {
                ::kill(pid_t(sim.processId()), SIGTERM);
                sim.waitForFinished(10000);
            }
        });
        sim.start(QStringLiteral(MORVEX_DEVSIM_PATH), {QStringLiteral("--no-serial"), QStringLiteral("--tcp"),
                                                      QStringLiteral("127.0.0.2"), QStringLiteral("--smbd")});
        QVERIFY(sim.waitForStarted(5000));
        const QByteArray announced = untilShareAnnounced(sim);
        QVERIFY2(announced.contains("smbd: "), announced.constData());  // the device reports V1.02.03

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        const auto upgrade = [&](const char *name, const QString &option) {
            const QString image = dir.filePath(QLatin1String(name));
            QFile f(image);
            f.open(QIODevice::WriteOnly);
            f.write(QByteArray(30000, char(0x5A)));
            f.close();
            QProcess cli;
            cli.setProcessEnvironment(env);
            cli.start(QStringLiteral(MORVEX_CLI_PATH), {QStringLiteral("upgrade"), image, QStringLiteral("--ip=127.0.0.2"),
                                                        option, QStringLiteral("--no-history"), QStringLiteral("--json")});
            cli.waitForFinished(120000);
            QList<QJsonObject> events;
            for (const QByteArray &line : cli.readAllStandardOutput().split('\n'))
                if (!line.isEmpty())
                    events << QJsonDocument::fromJson(line).object();
            return qMakePair(cli.exitCode(), events);
        };
        const auto doneOf = [](const QList<QJsonObject> &events) {
            for (const QJsonObject &e : events)
                if (e.value("event").toString() == QLatin1String("done"))
                    return e;
            return QJsonObject();
        };

        auto r = upgrade("MCU_MAIN_V1.0.0.bin", QStringLiteral("--no-downgrade"));
        QCOMPARE(r.first, 2);
        QCOMPARE(doneOf(r.second).value("code").toString(), QStringLiteral("downgrade"));
        QCOMPARE(doneOf(r.second).value("version_before").toString(), QStringLiteral("V1.02.03"));

        r = upgrade("MCU_MAIN_V1.2.3.bin", QStringLiteral("--if-changed"));
        QCOMPARE(r.first, 0);
        QCOMPARE(doneOf(r.second).value("result").toString(), QStringLiteral("skipped"));
        QCOMPARE(doneOf(r.second).value("reason").toString(), QStringLiteral("current"));

        // Loaded (the device has another version), then read back after the restart's
        // countdown: the simulator stays at V1.02.03.
        r = upgrade("MCU_MAIN_V1.4.7.bin", QStringLiteral("--if-changed"));
        QCOMPARE(r.first, 3);
        const QJsonObject done = doneOf(r.second);
        QCOMPARE(done.value("result").toString(), QStringLiteral("unconfirmed"));
        QCOMPARE(done.value("code").toString(), QStringLiteral("version_mismatch"));
        QCOMPARE(done.value("version_after").toString(), QStringLiteral("V1.02.03"));
        int countdown = 0;
        for (const QJsonObject &e : r.second)
            countdown += e.contains("seconds_left") ? 1 : 0;
        QCOMPARE(countdown, 10);
    }

    // Without an address there is nothing to bind the share to.
    void smbdNeedsAnAddress()
    {
        QProcess sim;
        sim.start(QStringLiteral(MORVEX_DEVSIM_PATH), {QStringLiteral("--no-serial"), QStringLiteral("--smbd")});
        QVERIFY(sim.waitForFinished(10000));
        QCOMPARE(sim.exitCode(), 2);
        QVERIFY(sim.readAllStandardError().contains("--smbd goes with --tcp"));
    }
};

static int runTest(int argc, char **argv)
{
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    TestCliNetUpgrade test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_cli_netupgrade, runTest)

#include "test_cli_netupgrade.moc"
