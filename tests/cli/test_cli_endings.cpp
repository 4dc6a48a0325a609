// How runs of several devices end: the exit status when results mix (refused before
// sending, loaded, skipped as current, a device that is not there), and one result per
// device that the command line's table, its JSON (device_done and the summary's
// device_results) and the Ansible module's reading of that JSON all agree on.

#include "testmain.h"
#include "clitest.h"
#include "devsim.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <vector>

namespace {

using clitest::runCli;

// One device of a row: its version, or not there at all.
struct Unit {
    // Major, minor and patch, in the order mixedResults copies them into the device's
    // configuration.
    int version[3];
    // True by default, so that a row can write just the version; false means no simulator is
    // started and the command gets a port name that does not exist.
    bool present = true;
};

// One run of several devices and what must come of it. The same expectations serve the plain run,
// the JSON run and the Ansible reading, so a row has to give the same results when it is run twice
// on the same devices.
struct EndingRow {
    const char *name;
    // Split at spaces into separate FILE arguments, so a name here cannot contain one.
    const char *images;          // "bundle": FPGA_1_E.bin in a bundle that requires MCU >= 1.3
    QStringList options;
    std::vector<Unit> devices;
    // In these rows 0 means no device failed, 2 that every device was refused before sending, and
    // 1 any other mixture with a failure in it.
    int exitCode;
    // JSON is compared with the whole text; the table and the Ansible module show just the result,
    // so for them the first word is used.
    QStringList results;         // per device, in the order given: "result code refused?"
};

const Unit absent{{0, 0, 0}, false};

// Built on the first call and kept, so the references and name pointers taken from it stay valid
// for the whole test run.
const QList<EndingRow> &rows()
{
    // The versions decide the outcome: the bundle wants 1.3 or later, so 1.2.3 is refused and
    // 1.4.7 loads. Against the 1.4.7 image, 1.5.0 would be a downgrade and 1.4.7 is current. With
    // two images, one skipped and one loaded, the device still has one result, success.
    static const QList<EndingRow> r{
        {"a requirement refused beside a device that loaded", "bundle", {}, {{{1, 2, 3}}, {{1, 4, 7}}}, 1,
         {"failure requirement refused", "success"}},
        {"every device refused by the requirement", "bundle", {}, {{{1, 2, 3}}, {{1, 0, 0}}}, 2,
         {"failure requirement refused", "failure requirement refused"}},
        {"refused beside a device that is not there", "bundle", {}, {{{1, 2, 3}}, absent}, 1,
         {"failure requirement refused", "failure not_found"}},
        {"a downgrade refused beside one skipped as current", "MCU_MAIN_V1.4.7.bin",
         {"--no-downgrade", "--if-changed"}, {{{1, 5, 0}}, {{1, 4, 7}}}, 1,
         {"failure downgrade refused", "skipped"}},
        {"skipped as current beside a device that is not there", "MCU_MAIN_V1.4.7.bin", {"--if-changed"},
         {{{1, 4, 7}}, absent}, 1, {"skipped", "failure not_found"}},
        {"skipped as current, then loaded", "MCU_MAIN_V1.4.7.bin FPGA_1_E.bin", {"--if-changed"},
         {{{1, 4, 7}}, {{1, 4, 7}}}, 0, {"success", "success"}},
        {"a dry run that would load", "FPGA_1_E.bin", {"--dry-run"}, {{{1, 2, 3}}, {{1, 2, 3}}}, 0,
         {"would_load", "would_load"}},
    };
    return r;
}

// Puts the end of a device's run into the form the rows use: result "failure", code "requirement"
// and refused true become "failure requirement refused". An empty object, as when the event was
// not found, gives an empty string, which matches no expected result.
QString describe(const QJsonObject &end)
{
    QStringList words{end.value(QStringLiteral("result")).toString()};
    if (end.contains(QStringLiteral("code")))
        words << end.value(QStringLiteral("code")).toString();
    // A missing field reads as false, so events without it need no case of their own.
    if (end.value(QStringLiteral("refused")).toBool())
        words << QStringLiteral("refused");
    return words.join(QLatin1Char(' '));
}

// The result column of the plain table after a run of several devices, by device.
QMap<QString, QString> tableResults(const QByteArray &out)
{
    QMap<QString, QString> found;
    // Lines before the header, such as progress, are passed over until this turns true.
    bool inTable = false;
    for (const QByteArray &line : out.split('\n')) {
        // Columns are padded with spaces; skipping the empty parts makes the cell index the column
        // number.
        const QStringList cells = QString::fromUtf8(line).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // value() gives an empty string for a line with too few cells, where at() would be out of
        // range.
        if (cells.value(0) == QLatin1String("device") && cells.value(2) == QLatin1String("result")) {
            inTable = true;
            continue;
        }
        if (!inTable)
            continue;
        // The table has no end mark: a line with fewer than three cells, such as "result:
        // failure", or one whose first word ends in a colon closes it.
        if (cells.size() < 3 || cells.at(0).endsWith(QLatin1Char(':')))
            break;
        found.insert(cells.at(0), cells.at(2));
    }
    return found;
}

}  // namespace

// Checks that the different reports of one run tell the same story. mixedResults drives the rows:
// it starts the simulated devices, takes each device's end from the JSON, and holds the summary's
// counts, the plain table and the Ansible reading against it. The other two tests cover command
// lines refused before anything is sent, and look at the frames the devices received to prove it.
// The images and the bundle made in initTestCase are shared by the tests and have to exist before
// them.
class TestCliEndings : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString path(const QString &name) const { return dir.filePath(name); }

    // What the Ansible module makes of the run: its reader over the recorded JSON.
    QJsonObject ansibleReading(const clitest::Run &json)
    {
        QProcess python;
        // With -c the arguments after the script start at sys.argv[1]: first the folder that holds
        // the morvex_cli module, then the exit status, which the reader takes along with the
        // output.
        python.start(QStringLiteral("python3"),
                     {QStringLiteral("-c"),
                      QStringLiteral("import json, sys\n"
                                     "sys.path.insert(0, sys.argv[1])\n"
                                     "import morvex_cli\n"
                                     "r = morvex_cli.read_upgrade(sys.stdin.read(), int(sys.argv[2]))\n"
                                     "print(json.dumps(r))\n"),
                      QStringLiteral(MORVEX_SOURCE_DIR "/ansible/ansible_collections/morvex/device/plugins/module_utils"),
                      QString::number(json.exitCode)});
        // Trouble here is returned as an object with an "error" field, not verified on the spot,
        // because a failing QVERIFY cannot return from a function that has a result. The caller
        // checks for that field first.
        if (!python.waitForStarted(30000))
            return {{QStringLiteral("error"), QStringLiteral("python3 did not start")}};
        python.write(json.out);
        // sys.stdin.read() returns at the end of the input; without this the script would wait for
        // more until the time-out below.
        python.closeWriteChannel();
        if (!python.waitForFinished(60000)) {
            python.kill();
            python.waitForFinished();
            return {{QStringLiteral("error"), QStringLiteral("the module's reader did not end within 60 s")}};
        }
        // A script that raised an exception prints no JSON, which parses to an empty object; its
        // traceback on standard error then becomes the error text.
        const QJsonObject r = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
        if (r.isEmpty())
            return {{QStringLiteral("error"), QString::fromUtf8(python.readAllStandardError())}};
        return r;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        QVERIFY(clitest::writeFile(path(QStringLiteral("FPGA_1_E.bin")), clitest::pattern(3000, 3)));
        QVERIFY(clitest::writeFile(path(QStringLiteral("MCU_MAIN_V1.4.7.bin")), clitest::pattern(3000, 5)));
        // The bundle the rows call "bundle". It needs the FPGA image written above, and its >=1.3
        // requirement is what refuses the devices at 1.2.3 and 1.0.0.
        const clitest::Run made = runCli({QStringLiteral("bundle"), QStringLiteral("create"), QStringLiteral("-o"),
                                          path(QStringLiteral("r.mvx")), QStringLiteral("--release"), QStringLiteral("7"),
                                          QStringLiteral("--requires-mcu"), QStringLiteral(">=1.3"),
                                          path(QStringLiteral("FPGA_1_E.bin"))});
        QVERIFY2(made.exitCode == 0, made.err.constData());
    }

    void mixedResults_data()
    {
        // The index alone is passed: QTest columns take types known to Qt's meta-type system, and
        // EndingRow is not registered there.
        QTest::addColumn<int>("row");
        for (int i = 0; i < rows().size(); ++i)
            QTest::newRow(rows().at(i).name) << i;
    }

    // Each row runs twice, plain and --json, against the same simulated devices.
    void mixedResults()
    {
        QFETCH(int, row);
        const EndingRow &want = rows().at(row);
        // Held until the row ends, so that the ports named in args still exist for the second run.
        std::vector<std::unique_ptr<devsim::Device>> devices;
        QStringList args{QStringLiteral("upgrade"), QStringLiteral("--no-history")};
        for (const QString &image : QString::fromLatin1(want.images).split(QLatin1Char(' ')))
            args << path(image == QLatin1String("bundle") ? QStringLiteral("r.mvx") : image);
        args << want.options;
        QStringList names;
        for (const Unit &u : want.devices) {
            // The number is the device's place in the row: an absent second device becomes gone1.
            QString name = QStringLiteral("gone%1").arg(names.size());  // /dev/gone1: no such port
            if (u.present) {
                devsim::Config config;
                config.versionMajor = u.version[0];
                config.versionMinor = u.version[1];
                config.versionPatch = u.version[2];
                devices.push_back(std::make_unique<devsim::Device>(config));
                name = devices.back()->startSerial();
                QVERIFY(!name.isEmpty());
            }
            names << name;
            args << QStringLiteral("--port") << name;
        }

        // The plain run below finds the devices as this one left them. That does not change the
        // results: where a row loads something it is the FPGA image, and the MCU image meets only
        // devices that refuse or skip it.
        const clitest::Run json = runCli(args + QStringList{QStringLiteral("--json")});
        QCOMPARE(json.exitCode, want.exitCode);
        QStringList ends;
        QJsonObject counted;
        for (const QString &name : names) {
            // Stays empty when the device has no device_done event, and the comparison with the
            // expected results then fails.
            QJsonObject end;
            for (const QJsonObject &e : json.named(QStringLiteral("device_done")))
                if (e.value(QStringLiteral("device")).toString() == name)
                    end = e;
            ends << describe(end);
            const QString result = end.value(QStringLiteral("result")).toString();
            // A result not counted yet reads as 0, so the first one makes it 1.
            counted.insert(result, counted.value(result).toInt() + 1);
        }
        QCOMPARE(ends, want.results);
        const QJsonObject deviceResults =
            json.named(QStringLiteral("summary")).value(0).value(QStringLiteral("device_results")).toObject();
        // For one refused and one loaded device both sides hold failure 1 and success 1. A result
        // the summary lists with a count of 0 passes as well, since a missing key in counted reads
        // as 0.
        for (const QString &result : deviceResults.keys())
            QVERIFY2(deviceResults.value(result).toInt() == counted.value(result).toInt(), qPrintable(result));

        const clitest::Run plain = runCli(args);
        QCOMPARE(plain.exitCode, want.exitCode);
        const QMap<QString, QString> table = tableResults(plain.out);
        for (int i = 0; i < names.size(); ++i) {
            const QString shown = table.value(names.at(i)).isEmpty()
                ? table.value(QStringLiteral("/dev/") + names.at(i))  // an absent port, shown by its path
                : table.value(names.at(i));
            // section takes the first word, so "failure requirement refused" is compared as
            // "failure".
            QVERIFY2(shown == want.results.at(i).section(QLatin1Char(' '), 0, 0),
                     qPrintable(names.at(i) + QLatin1String(": ") + shown + QLatin1Char('\n') + QString::fromUtf8(plain.out)));
        }

        const QJsonObject ansible = ansibleReading(json);
        QVERIFY2(!ansible.contains(QStringLiteral("error")), qPrintable(ansible.value(QStringLiteral("error")).toString()));
        // The module has to report failure for status 1 as well as 2, so a partly successful run
        // counts as failed.
        QCOMPARE(ansible.value(QStringLiteral("failed")).toBool(), want.exitCode != 0);
        const QJsonArray read = ansible.value(QStringLiteral("devices")).toArray();
        // Comes before the loop, so that a device the reader dropped or added is reported as a
        // wrong count.
        QCOMPARE(read.size(), names.size());
        for (int i = 0; i < names.size(); ++i) {
            QCOMPARE(read.at(i).toObject().value(QStringLiteral("device")).toString(), names.at(i));
            QCOMPARE(read.at(i).toObject().value(QStringLiteral("result")).toString(),
                     want.results.at(i).section(QLatin1Char(' '), 0, 0));
        }
    }

    // --expect-version with a bundle whose parts read no version back: refused before
    // anything is sent; with one that holds the main microcontroller's image, taken.
    void expectVersionOfABundle()
    {
        // The version in the name is the one --expect-version asks for below.
        QVERIFY(clitest::writeFile(path(QStringLiteral("MCU_MAIN_V2.0.0.bin")), clitest::pattern(3000, 6)));
        const clitest::Run made = runCli({QStringLiteral("bundle"), QStringLiteral("create"), QStringLiteral("-o"),
                                          path(QStringLiteral("main.mvx")), QStringLiteral("--release"),
                                          QStringLiteral("8"), path(QStringLiteral("MCU_MAIN_V2.0.0.bin")),
                                          path(QStringLiteral("FPGA_1_E.bin"))});
        QVERIFY2(made.exitCode == 0, made.err.constData());
        const clitest::Run fpga = runCli({QStringLiteral("bundle"), QStringLiteral("create"), QStringLiteral("-o"),
                                          path(QStringLiteral("fpga.mvx")), QStringLiteral("--release"),
                                          QStringLiteral("9"), path(QStringLiteral("FPGA_1_E.bin"))});
        QVERIFY2(fpga.exitCode == 0, fpga.err.constData());
        devsim::Device device;
        const QString port = device.startSerial();
        // The two runs differ in the bundle alone, so a different outcome comes from its contents.
        // --dry-run keeps the accepted one from loading.
        const auto run = [&](const QString &bundle) {
            return runCli({QStringLiteral("upgrade"), path(bundle), QStringLiteral("--port"), port,
                           QStringLiteral("--expect-version"), QStringLiteral("2.0.0"), QStringLiteral("--dry-run"),
                           QStringLiteral("--no-history"), QStringLiteral("--json")});
        };
        const clitest::Run refused = run(QStringLiteral("fpga.mvx"));
        QCOMPARE(refused.exitCode, 2);
        QCOMPARE(describe(refused.named(QStringLiteral("done")).value(0)), QStringLiteral("failure usage refused"));
        // Stands before the run with main.mvx, so that any frame found here could only come from
        // the refused run.
        QVERIFY(device.frames().isEmpty());
        const clitest::Run taken = run(QStringLiteral("main.mvx"));
        QCOMPARE(taken.exitCode, 0);
        // One device, but two images in the bundle, and a done event is expected for each.
        QCOMPARE(taken.named(QStringLiteral("done")).size(), 2);
        QCOMPARE(describe(taken.named(QStringLiteral("done")).value(0)), QStringLiteral("would_load"));
    }

    // A unit id that cannot be used makes the command line unusable: one usage line, no
    // start, nothing sent.
    void unusableUnitIdBeforeTheStart()
    {
        devsim::Device one, two;
        const QString p1 = one.startSerial(), p2 = two.startSerial();
        // The first value names no port although two are given; the second names one, but its id
        // contains a tab.
        for (const QString &unit : {QStringLiteral("SN-1"), p1 + QStringLiteral("=a\tb")}) {
            const clitest::Run r = runCli({QStringLiteral("upgrade"), path(QStringLiteral("FPGA_1_E.bin")),
                                           QStringLiteral("--port"), p1, QStringLiteral("--port"), p2,
                                           QStringLiteral("--unit"), unit, QStringLiteral("--no-history"),
                                           QStringLiteral("--json")});
            QCOMPARE(r.exitCode, 2);
            QCOMPARE(r.events.size(), 1);
            QCOMPARE(r.events.at(0).value(QStringLiteral("event")).toString(), QStringLiteral("usage"));
        }
        // A units file: a line without an id is as unusable; ids read from it are applied.
        const QString units = path(QStringLiteral("units.txt"));
        // Used for both runs below; the file it names is rewritten in between.
        const QStringList run{QStringLiteral("upgrade"), path(QStringLiteral("FPGA_1_E.bin")), QStringLiteral("--port"),
                              p1, QStringLiteral("--port"), p2, QStringLiteral("--units-file"), units,
                              QStringLiteral("--no-history"), QStringLiteral("--json")};
        QVERIFY(clitest::writeFile(units, "# station 3\n" + p1.toUtf8() + "\n"));
        clitest::Run r = runCli(run);
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.events.size(), 1);
        QVERIFY2(r.events.at(0).value(QStringLiteral("text")).toString().contains(QLatin1String("line 2")),
                 qPrintable(r.events.at(0).value(QStringLiteral("text")).toString()));
        // Giving both devices the same id shows that the file was read: the duplicate can be
        // noticed only after the ids were assigned to the ports.
        QVERIFY(clitest::writeFile(units, p1.toUtf8() + " SN-7\n" + p2.toUtf8() + " SN-7\n"));
        r = runCli(run);
        QCOMPARE(r.exitCode, 2);
        // Unlike the usage errors above, this run reports on each device, although it too ends
        // with status 2.
        QCOMPARE(r.named(QStringLiteral("device_done")).size(), 2);
        for (const QJsonObject &end : r.named(QStringLiteral("device_done")))
            QCOMPARE(describe(end), QStringLiteral("failure duplicate_unit refused"));
        // Covers the four runs of this test together: none of them may have sent a frame to either
        // device.
        QVERIFY(one.frames().isEmpty());
        QVERIFY(two.frames().isEmpty());
    }
};

MORVEX_TEST(test_cli_endings, TestCliEndings)
#include "test_cli_endings.moc"
