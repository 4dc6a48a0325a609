// morvex-cli as a script sees it: the real binary against the simulated device on a
// pseudo-terminal, its JSON event stream, exit statuses and the wire trace.

#include "testmain.h"
#include "clitest.h"
#include "devsim.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <vector>

namespace {

using CliRun = clitest::Run;
using clitest::runCli;

QStringList eventNames(const CliRun &r)
{
    // The protocol's own events, in order: the course of the run (start, image, stage)
    // and the progress and waiting lines are looked at on their own.
    static const QStringList course{"progress", "waiting", "start", "image", "stage"};
    QStringList names;
    for (const QJsonObject &e : r.events)
        if (!course.contains(e.value(QStringLiteral("event")).toString()))
            names << e.value(QStringLiteral("event")).toString() + QLatin1Char(' ')
                    + e.value(QStringLiteral("text")).toString(e.value(QStringLiteral("result")).toString());
    return names;
}

QByteArray image(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(1 + (i * 7) % 251);
    return bytes;
}


// A version request (0x01 0x13 or 0x01 0x03) of either frame size: the only frames a
// device that is not to be loaded may see.
bool isVersionRequest(const QByteArray &frame)
{
    const int header = frame.startsWith("\xA5\x5B") ? 2 : frame.startsWith("PVT") ? 3 : -1;
    return header > 0 && frame.size() > header + 1 && frame.at(header) == 0x01
        && (frame.at(header + 1) == 0x13 || frame.at(header + 1) == 0x03);
}

int blockFrames(const QList<devsim::Frame> &frames)
{
    int n = 0;
    for (const devsim::Frame &f : frames)
        n += f.bytes.startsWith("\xFE\xEF") ? 1 : 0;
    return n;
}

// The version check and --if-changed of main-microcontroller images: one row, one device.
struct VersionRow {
    const char *name;
    const char *file;
    QStringList options;
    int device[3];             // the device's version; {-1}: it does not answer a version request
    int exitCode;
    const char *result;        // of the image's done
    const char *code;          // its cause code ("" none)
    const char *expected;      // its expected_version ("" none)
    bool loaded;               // blocks reached the device (else: version requests alone)
    QStringList inCause;       // texts the cause names
};

const QList<VersionRow> &versionRows()
{
    static const QList<VersionRow> rows{
        {"three numbers match", "MCU_MAIN_V1.4.7.bin", {}, {1, 4, 7}, 0, "success", "", "1.4.7", true, {}},
        {"two numbers match", "MCU_MAIN_V1.4.bin", {}, {1, 4, 9}, 0, "success", "", "1.4", true, {}},
        {"numbers with zeros in the name", "MCU_MAIN_2_V1.04.07.bin", {}, {1, 4, 7}, 0, "success", "", "1.4.7", true, {}},
        {"mismatch", "MCU_MAIN_V1.4.7.bin", {}, {1, 4, 6}, 3, "unconfirmed", "version_mismatch", "1.4.7", true,
         {"V1.04.06", "1.4.7"}},
        {"two numbers differ", "MCU_MAIN_V1.5.bin", {}, {1, 4, 9}, 3, "unconfirmed", "version_mismatch", "1.5", true,
         {"V1.04.09", "1.5"}},
        {"the option over the name", "MCU_MAIN_V1.4.7.bin", {"--expect-version", "2.0.1"}, {1, 4, 7}, 3, "unconfirmed",
         "version_mismatch", "2.0.1", true, {"V1.04.07", "2.0.1"}},
        {"the option alone", "MCU_MAIN_plain.bin", {"--expect-version", "3.1.4"}, {3, 1, 4}, 0, "success", "", "3.1.4",
         true, {}},
        {"nothing expected", "MCU_MAIN_plain.bin", {}, {7, 7, 7}, 0, "success", "", "", true, {}},
        // As without an expected version: the read-back's own failure ("query timeout").
        {"no version read back", "MCU_MAIN_V1.4.7.bin", {}, {-1}, 1, "failure", "no_reply", "1.4.7", true, {}},
        {"--if-changed, current", "MCU_MAIN_V1.4.7.bin", {"--if-changed"}, {1, 4, 7}, 0, "skipped", "", "1.4.7", false,
         {}},
        {"--if-changed, two numbers current", "MCU_MAIN_V1.4.bin", {"--if-changed"}, {1, 4, 2}, 0, "skipped", "", "1.4",
         false, {}},
        {"--if-changed, another version", "MCU_MAIN_V1.4.7.bin", {"--if-changed"}, {1, 3, 0}, 3, "unconfirmed",
         "version_mismatch", "1.4.7", true, {"V1.03.00"}},
        {"--no-downgrade, older image", "MCU_MAIN_V1.4.7.bin", {"--no-downgrade", "--if-changed"}, {1, 5, 0}, 2,
         "failure", "downgrade", "1.4.7", false, {"V1.05.00", "1.4.7"}},
        {"--no-downgrade, newer image", "MCU_MAIN_V1.4.7.bin", {"--no-downgrade"}, {1, 4, 0}, 3, "unconfirmed",
         "version_mismatch", "1.4.7", true, {}},
        // The same version is no downgrade: loaded.
        {"--no-downgrade, same version", "MCU_MAIN_V1.4.7.bin", {"--no-downgrade"}, {1, 4, 7}, 0, "success", "",
         "1.4.7", true, {}},
        // A device that does not answer now is never skipped, and a dry run fails as a run would.
        {"--if-changed, silent device", "MCU_MAIN_V1.4.7.bin", {"--if-changed"}, {-1}, 1, "failure", "no_reply",
         "1.4.7", false, {}},
        {"--dry-run, silent device", "MCU_MAIN_V1.4.7.bin", {"--dry-run"}, {-1}, 1, "failure", "no_reply", "1.4.7",
         false, {}},
    };
    return rows;
}

}  // namespace

class TestCliRun : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;

    QString write(const char *name, const QByteArray &content)
    {
        const QString path = dir.filePath(QString::fromUtf8(name));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return path;
    }

    // Every row of the version table runs at once (each waits 10 s for its device's
    // restart), the first time a row is looked at.
    struct VersionRun {
        CliRun run;
        QList<devsim::Frame> frames;
    };
    QHash<QString, VersionRun> versionRuns;

    void runVersionRows()
    {
        if (!versionRuns.isEmpty())
            return;
        std::vector<std::unique_ptr<devsim::Device>> devices;
        std::vector<std::unique_ptr<QProcess>> runs;
        const QList<VersionRow> &rows = versionRows();
        for (int i = 0; i < rows.size(); ++i) {
            const VersionRow &row = rows[i];
            devsim::Config config;
            if (row.device[0] < 0) {
                config.answerVersion13 = false;
                config.answerVersion03 = false;
            } else {
                config.versionMajor = row.device[0];
                config.versionMinor = row.device[1];
                config.versionPatch = row.device[2];
            }
            devices.push_back(std::make_unique<devsim::Device>(config));
            const QString port = devices.back()->startSerial();
            QVERIFY(!port.isEmpty());
            QVERIFY(QDir(dir.path()).mkpath(QString::number(i)));
            const QString path = dir.filePath(QStringLiteral("%1/%2").arg(i).arg(QLatin1String(row.file)));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(image(3000));
            f.close();
            runs.push_back(std::make_unique<QProcess>());
            runs.back()->start(QStringLiteral(MORVEX_CLI_PATH),
                               QStringList{QStringLiteral("upgrade"), path, QStringLiteral("--port"), port,
                                           QStringLiteral("--json")}
                                   + row.options);
        }
        for (int i = 0; i < rows.size(); ++i)
            versionRuns.insert(QLatin1String(rows[i].name),
                               VersionRun{clitest::finish(*runs[size_t(i)], 90000), devices[size_t(i)]->frames()});
    }

private slots:
    void fpgaUpgradeEventStream_data()
    {
        QTest::addColumn<int>("faultBlock");   // -2: none, -1: the last block
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("success") << -2 << 0 << 0
                                 << QStringList{"status update successful!", "done success"};
        QTest::newRow("block 4 refused") << 4 << 2 << 1
                                         << QStringList{"error send timeout", "done failure"};
        QTest::newRow("last block refused, no message") << -1 << 2 << 3 << QStringList{"done unconfirmed"};
    }

    void fpgaUpgradeEventStream()
    {
        QFETCH(int, faultBlock);
        QFETCH(int, status);
        QFETCH(int, exitCode);
        QFETCH(QStringList, texts);

        devsim::Device device;
        const QString pty = device.startSerial();
        QVERIFY(!pty.isEmpty());
        if (faultBlock != -2) {
            devsim::Fault f;
            f.target = faultBlock == -1 ? devsim::Target::LastBlock : devsim::Target::Block;
            f.blockIndex = faultBlock;
            f.kind = devsim::FaultKind::Status;
            f.value = status;
            device.addFault(f);
        }
        const QByteArray content = image(6 * 1024 + 100);
        const QString path = write("FPGA_1_V2.bin", content);

        const CliRun r = runCli({QStringLiteral("upgrade"), path, QStringLiteral("--port"), pty, QStringLiteral("--json")});
        QCOMPARE(r.exitCode, exitCode);
        QCOMPARE(eventNames(r), texts);

        // Progress in the order emitted, against the window's scale: 2048 after the
        // preparation, then one value per accepted block.
        QList<int> values;
        for (const QJsonObject &e : r.events) {
            if (e.value(QStringLiteral("event")).toString() == QLatin1String("progress")) {
                values << e.value(QStringLiteral("value")).toInt();
                QCOMPARE(e.value(QStringLiteral("total")).toInt(), content.size() + 2048);
            }
        }
        QVERIFY(!values.isEmpty());
        QCOMPARE(values.first(), 2048);
        if (exitCode == 0) {
            QCOMPARE(values.last(), content.size() + 2048);
            QVERIFY(device.imageMatches(content));
        }
        QCOMPARE(r.events.last().value(QStringLiteral("event")).toString(), QStringLiteral("done"));
    }

    void mainUpgradeEndsWithTheVersion()
    {
        // The real device restart wait (10 s) is part of this run.
        devsim::Config config;
        config.versionMajor = 2;
        config.versionMinor = 5;
        config.versionPatch = 9;
        devsim::Device device(config);
        const QString pty = device.startSerial();
        const QString path = write("MCU_MAIN_V2.bin", image(3000));

        const CliRun r = runCli({QStringLiteral("upgrade"), path, QStringLiteral("--port"), pty,
                                 QStringLiteral("--frame"), QStringLiteral("13"), QStringLiteral("--json")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(eventNames(r), (QStringList{"status update successful, wait restart", "version MCU: V2.05.09",
                                             "done success"}));
        // The restart wait counts down from 10 s, a second at a time, until the version.
        QList<int> left;
        for (const QJsonObject &e : r.events)
            if (e.value(QStringLiteral("event")).toString() == QLatin1String("waiting"))
                left << e.value(QStringLiteral("seconds_left")).toInt();
        QVERIFY(left.size() >= 8);
        for (int i = 0; i < left.size(); ++i)
            QCOMPARE(left[i], 10 - i);
    }

    // The version read back after a main-microcontroller load against the one expected
    // (from --expect-version, else the file name); --if-changed and --no-downgrade ask the
    // device first and send it nothing else when it is current or newer.
    void versionCheck_data()
    {
        QTest::addColumn<int>("row");
        for (int i = 0; i < versionRows().size(); ++i)
            QTest::newRow(versionRows()[i].name) << i;
    }

    void versionCheck()
    {
        QFETCH(int, row);
        runVersionRows();
        const VersionRow &want = versionRows()[row];
        const VersionRun got = versionRuns.value(QLatin1String(want.name));
        QCOMPARE(got.run.exitCode, want.exitCode);
        const QList<QJsonObject> done = got.run.named(QStringLiteral("done"));
        QCOMPARE(done.size(), 1);
        const QJsonObject d = done.first();
        QCOMPARE(d.value(QStringLiteral("result")).toString(), QLatin1String(want.result));
        QCOMPARE(d.value(QStringLiteral("code")).toString(), QLatin1String(want.code));
        QCOMPARE(d.value(QStringLiteral("expected_version")).toString(), QLatin1String(want.expected));
        for (const QString &text : want.inCause)
            QVERIFY2(d.value(QStringLiteral("cause")).toString().contains(text),
                     qPrintable(d.value(QStringLiteral("cause")).toString()));
        if (QLatin1String(want.result) == QLatin1String("skipped"))
            QCOMPARE(d.value(QStringLiteral("reason")).toString(), QStringLiteral("current"));
        if ((want.options.contains(QStringLiteral("--if-changed")) || want.options.contains(QStringLiteral("--no-downgrade")))
            && want.device[0] >= 0)
            QCOMPARE(d.value(QStringLiteral("version_before")).toString(),
                     QStringLiteral("V%1.%2.%3").arg(want.device[0]).arg(want.device[1], 2, 10, QLatin1Char('0'))
                         .arg(want.device[2], 2, 10, QLatin1Char('0')));
        else
            QVERIFY(!d.contains(QStringLiteral("version_before")));
        // Loaded: every block went; not loaded: the device was asked its version, nothing else.
        if (want.loaded) {
            QVERIFY(blockFrames(got.frames) >= 3);
        } else {
            QVERIFY(!got.frames.isEmpty());
            for (const devsim::Frame &f : got.frames)
                QVERIFY2(isVersionRequest(f.bytes), f.bytes.toHex(' ').constData());
        }
    }

    // A part that reports no version (the FPGA) is current only for a unit named by its id,
    // when this host's history says the same image was the last to go into that part of
    // that unit, successfully, while it reported the version it reports now. The device is
    // asked every time: only version requests reach a skipped one.
    void ifChangedFromTheHistory()
    {
        devsim::Device device;
        // The device is unplugged at the end and asked again: by a name of this test's own,
        // which goes with it. Its terminal's number is free at once, and the next line to
        // take it may be another test's.
        const QString port = dir.filePath(QStringLiteral("fpga-line"));
        QVERIFY(QFile::link(device.startSerial(), port));
        devsim::Config otherConfig;
        otherConfig.versionMinor = 7;
        devsim::Device other(otherConfig);  // reports V1.07.03
        const QString otherPort = other.startSerial();
        const QString a = write("FPGA_1_A.bin", image(5000));
        QByteArray otherBytes = image(4000);
        otherBytes[0] = 0x55;
        const QString b = write("FPGA_1_B.bin", otherBytes);
        const QString history = dir.filePath(QStringLiteral("fpga-history.sqlite"));
        auto upgrade = [&](const QString &file, const QString &onPort, const QString &unit) {
            device.clearFrames();
            other.clearFrames();
            QStringList args{QStringLiteral("upgrade"), file, QStringLiteral("--port"), onPort,
                             QStringLiteral("--if-changed"), QStringLiteral("--history"), history,
                             QStringLiteral("--json")};
            if (!unit.isEmpty())
                args << QStringLiteral("--unit") << unit;
            return runCli(args);
        };
        auto result = [](const CliRun &r) {
            const QJsonObject d = r.named(QStringLiteral("done")).value(0);
            return d.value(QStringLiteral("result")).toString() + QLatin1Char(' ')
                + d.value(QStringLiteral("reason")).toString();
        };
        auto warned = [](const CliRun &r, const QString &text) {
            for (const QJsonObject &w : r.named(QStringLiteral("warning")))
                if (w.value(QStringLiteral("text")).toString().contains(text))
                    return true;
            return false;
        };
        // A failed load of A is no reason to skip A.
        device.addFault([] {
            devsim::Fault f;
            f.target = devsim::Target::Block;
            f.kind = devsim::FaultKind::Status;
            f.value = 2;
            f.blockIndex = 2;
            return f;
        }());
        CliRun r = upgrade(a, port, QStringLiteral("SN-1"));
        QCOMPARE(r.exitCode, 1);
        device.clearFaults();
        const QString sn1 = QStringLiteral("SN-1");
        const struct {
            const char *name;
            const QString &file;
            bool onOther;
            QString unit;
            const char *result;
            const char *warning;  // a warning that says why it was loaded ("" none)
        } steps[] = {
            {"the failed attempt does not count", a, false, sn1, "success ", "did not succeed"},
            {"the same unit, image and version", a, false, sn1, "skipped current", ""},
            {"no unit id", a, false, {}, "success ", "no unit id: this machine's history cannot tell which unit is on"},
            {"another unit id", a, false, QStringLiteral("SN-2"), "success ", "has no load"},
            {"the same id reporting another version", a, true, sn1, "success ",
             "the history's load was made on a unit reporting V1.02.03; this one reports V1.07.03"},
            {"back on the first device", a, false, sn1, "success ", "reporting V1.07.03; this one reports V1.02.03"},
            {"current again", a, false, sn1, "skipped current", ""},
            {"another image into the part", b, false, sn1, "success ", "another image"},
            {"so A is not current any more", a, false, sn1, "success ", "another image"},
        };
        for (const auto &step : steps) {
            r = upgrade(step.file, step.onOther ? otherPort : port, step.unit);
            QVERIFY2(r.exitCode == 0, step.name);
            QVERIFY2(result(r) == QLatin1String(step.result), qPrintable(QStringLiteral("%1: %2").arg(step.name, result(r))));
            if (*step.warning)
                QVERIFY2(warned(r, QLatin1String(step.warning)), step.name);
            const QJsonObject d = r.named(QStringLiteral("done")).value(0);
            QCOMPARE(d.value(QStringLiteral("unit")).toString(), step.unit.isEmpty() ? port : step.unit);
            QCOMPARE(d.value(QStringLiteral("unit_kind")).toString(),
                     step.unit.isEmpty() ? QStringLiteral("port") : QStringLiteral("unit_id"));
            // A load had its replies, so its frames are in; that nothing more came after a
            // skip is shown by time passing on purpose.
            QTest::qWait(50);
            // Asked every time; a skipped image got version requests alone.
            const QList<devsim::Frame> frames = (step.onOther ? other : device).frames();
            QVERIFY2(!frames.isEmpty(), step.name);
            QVERIFY2((blockFrames(frames) == 0) == (QLatin1String(step.result) == QLatin1String("skipped current")),
                     step.name);
        }

        // Gone or silent: never skipped, whatever the history says.
        devsim::Config silent;
        silent.answerVersion13 = false;
        silent.answerVersion03 = false;
        device.setConfig(silent);
        r = upgrade(a, port, sn1);
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(result(r), QStringLiteral("failure "));
        QCOMPARE(r.named(QStringLiteral("done")).value(0).value(QStringLiteral("code")).toString(),
                 QStringLiteral("no_reply"));
        QVERIFY(QFile::remove(port));
        device.stop();
        r = upgrade(a, port, sn1);
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(result(r), QStringLiteral("failure "));
        QCOMPARE(r.named(QStringLiteral("done")).value(0).value(QStringLiteral("code")).toString(),
                 QStringLiteral("not_found"));

        // Without --if-changed it is loaded whatever the history says.
        other.clearFrames();
        r = runCli({QStringLiteral("upgrade"), a, QStringLiteral("--port"), otherPort, QStringLiteral("--history"),
                    history, QStringLiteral("--unit"), sn1, QStringLiteral("--json")});
        QCOMPARE(result(r), QStringLiteral("success "));
        QVERIFY(other.imageMatches(image(5000)));
    }

    // Two devices given one unit id are refused before anything is sent.
    void duplicateUnit()
    {
        devsim::Device one, two;
        const QString p1 = one.startSerial(), p2 = two.startSerial();
        const QString a = write("FPGA_1_D.bin", image(3000));
        const CliRun r = runCli({QStringLiteral("upgrade"), a, QStringLiteral("--port"), p1, QStringLiteral("--port"), p2,
                                 QStringLiteral("--unit"), p1 + QStringLiteral("=SN-9"), QStringLiteral("--unit"),
                                 p2 + QStringLiteral("=SN-9"), QStringLiteral("--no-history"), QStringLiteral("--json")});
        QCOMPARE(r.exitCode, 2);
        const QList<QJsonObject> done = r.named(QStringLiteral("done"));
        QCOMPARE(done.size(), 2);
        for (const QJsonObject &d : done) {
            QCOMPARE(d.value(QStringLiteral("code")).toString(), QStringLiteral("duplicate_unit"));
            QCOMPARE(d.value(QStringLiteral("refused")).toBool(), true);
        }
        QTest::qWait(50);
        QVERIFY(one.frames().isEmpty());
        QVERIFY(two.frames().isEmpty());
    }

    void versionExitStatus_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("version") << QString() << true << 0 << QByteArray("MCU: V1.02.03\nresult: success\n");
        QTest::newRow("no version") << QString() << false << 3 << QByteArray("result: unconfirmed\n");
        QTest::newRow("unknown port") << QStringLiteral("ttyNOPE9") << true << 1
                                      << QByteArray("result: failure\n");
    }

    void versionExitStatus()
    {
        QFETCH(QString, port);
        QFETCH(bool, answers);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, output);

        devsim::Config config;
        config.answerVersion13 = answers;
        config.answerVersion03 = answers;
        devsim::Device device(config);
        const QString pty = device.startSerial();
        const CliRun r = runCli({QStringLiteral("version"), QStringLiteral("--port"), port.isEmpty() ? pty : port});
        QCOMPARE(r.exitCode, exitCode);
        QVERIFY2(r.out.endsWith(output), r.out.constData());
    }

    void usageErrorSendsNothing()
    {
        devsim::Device device;
        const QString pty = device.startSerial();
        const QString notes = write("notes.bin", image(10));
        const QStringList bad[] = {
            {QStringLiteral("upgrade"), notes, QStringLiteral("--port"), pty},
            {QStringLiteral("upgrade"), dir.filePath(QStringLiteral("MCU_MAIN_gone.bin")), QStringLiteral("--port"), pty},
            {QStringLiteral("version"), QStringLiteral("--port"), pty, QStringLiteral("--frame"), QStringLiteral("12")},
            {QStringLiteral("upgrade"), notes, QStringLiteral("--ip"), QStringLiteral("127.0.0.1 ; true")},
        };
        for (const QStringList &args : bad) {
            const CliRun r = runCli(args);
            QCOMPARE(r.exitCode, 2);
            QVERIFY(r.out.isEmpty());
            QCOMPARE(r.err.count('\n'), 1);
            QVERIFY(r.err.startsWith("morvex-cli: "));
        }
        // Time passing on purpose: whatever a run wrote before it ended reaches the device.
        QTest::qWait(100);
        QVERIFY(device.frames().isEmpty());
    }

    void traceShowsTheExactFrames()
    {
        devsim::Device device;
        const QString pty = device.startSerial();
        const QString path = write("FPGA_1_V2.bin", image(100));
        const CliRun r = runCli({QStringLiteral("upgrade"), path, QStringLiteral("--port"), pty, QStringLiteral("--trace")});
        QCOMPARE(r.exitCode, 0);
        // The FPGA preparation frame for target 1 in 18-byte mode, sent and then answered.
        const QByteArray prepare = "50 56 54 f8 0b 01 00 00 00 00 00 00 00 00 00 00 00 fe";
        const QList<QByteArray> lines = r.err.split('\n');
        bool sent = false;
        bool answered = false;
        for (const QByteArray &line : lines) {
            if (!line.startsWith("morvex.wire:"))
                continue;
            if (line.contains(">>") && line.endsWith(prepare))
                sent = true;
            if (line.contains("<<") && line.contains("50 56 54 f8 0b 00"))
                answered = true;
        }
        QVERIFY2(sent && answered, r.err.left(2000).constData());
        QVERIFY(!r.out.contains("morvex.wire"));
    }
};

MORVEX_TEST(test_cli_run, TestCliRun)
#include "test_cli_run.moc"
