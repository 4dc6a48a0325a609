// The command line's grammar: what it accepts, and every refusal (exit status 2) that
// happens before anything is sent.

#include "testmain.h"
#include "cliargs.h"

#include <QTemporaryDir>
#include <QtTest>

// Feeds argument lists to cli::parse and judges each by the returned error text, empty for an
// accepted line, and by the parsed options. initTestCase runs first and fills one temporary folder
// that the tests share, because the lines name images that have to exist there. parse runs once
// for each row of parse_data and checks acceptance, frame mode and baud rate. The two other tests
// call cli::parse themselves to check fields that have no column in the table: link names, share
// options, waiting time, and the order of devices and images.
class TestCliArgs : public QObject
{
    Q_OBJECT
    QTemporaryDir dir;

    QString image(const char *name)
    {
        // The path is built under the temporary folder, so the files disappear with the
        // QTemporaryDir member when the test object is destroyed.
        const QString path = dir.filePath(QString::fromUtf8(name));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // QFile buffers the write; its destructor flushes and closes the file on return, so the
        // four bytes are on disk before a test parses a line that names it.
        f.write("data");
        return path;
    }

private slots:
    void initTestCase()
    {
        // A failure here makes Qt Test skip the test functions, which would otherwise report
        // refusals caused by the absent folder rather than by the grammar.
        QVERIFY(dir.isValid());
        // These files have the same content, so rows that differ only in the image differ by its
        // name. In the table MCU_MAIN_ goes over either link, EDID_ over serial only and
        // IP_MODULE_ over the network only, while notes.txt names no part.
        image("MCU_MAIN_V1.bin");
        image("EDID_a.bin");
        image("IP_MODULE_x.bin");
        image("notes.txt");
        // The name alone would pass as a main image, so the row using it tests that a directory is
        // refused even when its name fits.
        QDir(dir.path()).mkdir(QStringLiteral("MCU_MAIN_dir.bin"));
    }

    void parse_data()
    {
        // The column names and types must match the QFETCH calls in parse, and the order must
        // match the values streamed into newRow. Qt Test checks this when the test runs, not when
        // it is compiled.
        QTest::addColumn<QString>("line");   // "@" stands for the image folder
        QTest::addColumn<bool>("accepted");
        // 1 for --frame 13, 2 for --frame 18 or when the option is absent.
        QTest::addColumn<int>("frameMode");
        QTest::addColumn<int>("baud");

        // Accepted rows without --baud expect 115200. Refused rows carry 0 for frame and baud,
        // which parse does not compare, so a new refused row needs no real values there.
        const struct {
            const char *line;
            bool ok;
            int frame;
            int baud;
        } cases[] = {
            {"upgrade @/MCU_MAIN_V1.bin --port ttyUSB0", true, 2, 115200},
            {"upgrade @/MCU_MAIN_V1.bin --port /dev/pts/3 --baud 9600 --frame 13 --json --trace", true, 1, 9600},
            {"upgrade @/MCU_MAIN_V1.bin --ip 192.168.1.10", true, 2, 115200},
            {"upgrade @/IP_MODULE_x.bin --ip 10.0.0.1 --frame 18", true, 2, 115200},
            {"version --port ttyUSB0", true, 2, 115200},
            {"version --ip 127.0.0.1 --frame 13", true, 1, 115200},
            {"version --ip 0.0.0.0", true, 2, 115200},                              // lone zeros
            {"version --ip 127.0.10.100", true, 2, 115200},
            {"discover --wait 500 --json", true, 2, 115200},
            {"ports", true, 2, 115200},
            {"--help", true, 2, 115200},
            // --option=value for every option that takes a value
            {"upgrade @/MCU_MAIN_V1.bin --port=/dev/pts/3 --baud=9600 --frame=13", true, 1, 9600},
            {"version --port=/dev/serial/by-id/usb-A=B-if00 --frame=18", true, 2, 115200},  // '=' in the value
            {"upgrade @/MCU_MAIN_V1.bin --ip=10.0.0.1 --share-user=bob --share-password-file=@/notes.txt", true, 2, 115200},
            {"discover --wait=500", true, 2, 115200},
            // refused
            {"flash @/MCU_MAIN_V1.bin --port x", false, 0, 0},
            {"upgrade @/MCU_MAIN_V1.bin", false, 0, 0},                            // no link
            // several devices and images
            {"upgrade @/MCU_MAIN_V1.bin --port a --ip 1.2.3.4", true, 2, 115200},   // both links, two devices
            {"upgrade @/MCU_MAIN_V1.bin @/EDID_a.bin --port a --port b --jobs 1", true, 2, 115200},
            {"upgrade @/MCU_MAIN_V1.bin --discover --wait 300", true, 2, 115200},
            {"upgrade @/MCU_MAIN_V1.bin --port a --ip 1.2.3.4 --baud 9600", true, 2, 9600},  // for the port
            {"upgrade @/MCU_MAIN_V1.bin --port a --port a", false, 0, 0},         // one device twice
            {"upgrade @/MCU_MAIN_V1.bin --port a --jobs 0", false, 0, 0},
            {"upgrade @/MCU_MAIN_V1.bin --port a --wait 300", false, 0, 0},       // --wait without --discover
            {"upgrade @/EDID_a.bin --port a --discover", false, 0, 0},            // serial only, found on the network
            {"upgrade @/MCU_MAIN_V1.bin @/IP_MODULE_x.bin --port a --ip 1.2.3.4", false, 0, 0},  // not on the port
            {"upgrade @/MCU_MAIN_V1.bin @/missing.bin --port a", false, 0, 0},
            {"version --port a --port b", false, 0, 0},
            {"upgrade @/missing.bin --port ttyUSB0", false, 0, 0},
            {"upgrade @/MCU_MAIN_dir.bin --port ttyUSB0", false, 0, 0},            // a directory
            {"upgrade @/notes.txt --port ttyUSB0", false, 0, 0},                   // no part
            {"upgrade @/EDID_a.bin --ip 1.2.3.4", false, 0, 0},                    // serial only
            {"upgrade @/IP_MODULE_x.bin --port ttyUSB0", false, 0, 0},             // network only
            {"upgrade @/MCU_MAIN_V1.bin --ip 1.2.3", false, 0, 0},
            {"upgrade @/MCU_MAIN_V1.bin --ip 1.2.3.256", false, 0, 0},
            {"version --ip 127.0.0.08", false, 0, 0},                             // leading zero
            {"version --ip 01.2.3.4", false, 0, 0},
            {"upgrade @/MCU_MAIN_V1.bin --ip 1.2.3.4;reboot", false, 0, 0},
            {"upgrade @/MCU_MAIN_V1.bin --port x --frame 16", false, 0, 0},
            {"upgrade @/MCU_MAIN_V1.bin --port x --baud fast", false, 0, 0},
            {"upgrade @/MCU_MAIN_V1.bin --port x --baud", false, 0, 0},            // missing value
            {"upgrade @/MCU_MAIN_V1.bin --port x --force", false, 0, 0},
            {"upgrade @/MCU_MAIN_V1.bin --ip 1.2.3.4 --baud 9600", false, 0, 0},
            {"version --port x --share-user bob", false, 0, 0},
            {"discover --port x", false, 0, 0},
            {"ports extra", false, 0, 0},
            {"upgrade @/MCU_MAIN_V1.bin --port=x --frame=16", false, 0, 0},
            {"upgrade @/MCU_MAIN_V1.bin --port=", false, 0, 0},                     // empty name
            {"ports --json=yes", false, 0, 0},                                      // a flag takes no value
            {"version --port=x --trace=1", false, 0, 0},
            // --expect-version needs a part that reads its version back, on a link the run uses
            {"upgrade @/EDID_a.bin --port a --expect-version 1.2.3", false, 0, 0},
            {"upgrade @/IP_MODULE_x.bin --ip 1.2.3.4 --expect-version 1.2.3", false, 0, 0},
            {"upgrade @/MCU_MAIN_V1.bin --ip 1.2.3.4 --expect-version 1.2.3", true, 2, 115200},
            {"upgrade @/MCU_MAIN_V1.bin @/EDID_a.bin --port a --expect-version=1.2.3", true, 2, 115200},
            // history and inventory: which unit, which device, which form
            {"history --unit SN-1 --device pts/27 --csv", true, 2, 115200},
            {"inventory --by unit --csv", true, 2, 115200},
            {"inventory --by=device --json", true, 2, 115200},
            {"inventory --by serial", false, 0, 0},
            {"inventory --by unit --json --csv", false, 0, 0},
            {"history --by unit", false, 0, 0},
            {"history --unit=", false, 0, 0},
        };
        // The row is named by its unexpanded line, so a failure shows the command itself and the
        // name stays the same whatever the temporary folder is called.
        for (const auto &c : cases)
            QTest::newRow(c.line) << QString::fromUtf8(c.line) << c.ok << c.frame << c.baud;
    }

    // The values given with '=' land where the spaced form puts them.
    void inlineValues()
    {
        const QString file = dir.filePath(QStringLiteral("notes.txt"));
        const cli::ParseResult r = cli::parse({QStringLiteral("upgrade"), dir.filePath(QStringLiteral("MCU_MAIN_V1.bin")),
                                               QStringLiteral("--ip=10.0.0.1"), QStringLiteral("--share-user=a=b"),
                                               QStringLiteral("--share-password-file=") + file});
        // Checked before the fields, so that a refused line reports the parser's own message
        // instead of a puzzling mismatch below.
        QVERIFY2(r.error.isEmpty(), qPrintable(r.error));
        QCOMPARE(r.options.ip, QStringLiteral("10.0.0.1"));
        // Only the first '=' separates the option from its value: --share-user=a=b gives a=b, not
        // a and not b.
        QCOMPARE(r.options.shareUser, QStringLiteral("a=b"));
        QCOMPARE(r.options.sharePasswordFile, file);
        QCOMPARE(cli::parse({QStringLiteral("discover"), QStringLiteral("--wait=750")}).options.waitMs, 750);
        QCOMPARE(cli::parse({QStringLiteral("version"), QStringLiteral("--port=/dev/serial/by-id/x")}).options.port,
                 QStringLiteral("/dev/serial/by-id/x"));
    }

    // Devices in the order given, ports and addresses mixed; images likewise.
    void devicesAndImagesInOrder()
    {
        const QString main = dir.filePath(QStringLiteral("MCU_MAIN_V1.bin"));
        const QString edid = dir.filePath(QStringLiteral("EDID_a.bin"));
        // The same three devices are accepted below with the main image alone, and EDID_ could go
        // to ttyUSB1. One image that does not fit one of the links is thus enough to refuse the
        // whole line.
        const cli::ParseResult r = cli::parse({QStringLiteral("upgrade"), edid, main, QStringLiteral("--ip=10.0.0.2"),
                                               QStringLiteral("--port"), QStringLiteral("ttyUSB1"),
                                               QStringLiteral("--ip"), QStringLiteral("10.0.0.1")});
        // EDID_ loads over the serial link only: refused for the addresses.
        QVERIFY(!r.error.isEmpty());
        const cli::ParseResult ok = cli::parse({QStringLiteral("upgrade"), main, main + QStringLiteral(""),
                                                QStringLiteral("--ip=10.0.0.2"), QStringLiteral("--port"),
                                                QStringLiteral("ttyUSB1"), QStringLiteral("--ip"),
                                                QStringLiteral("10.0.0.1"), QStringLiteral("--jobs=2")});
        QVERIFY2(ok.error.isEmpty(), qPrintable(ok.error));
        const QList<cli::Target> expected{{QStringLiteral("10.0.0.2"), true},
                                          {QStringLiteral("ttyUSB1"), false},
                                          {QStringLiteral("10.0.0.1"), true}};
        QCOMPARE(ok.options.targets, expected);
        // main is expected twice: repeated images are not merged, whereas a repeated device is
        // refused, as the row with --port a twice shows.
        QCOMPARE(ok.options.files, (QStringList{main, main}));
        QCOMPARE(ok.options.jobs, 2);
        QVERIFY(ok.options.fleet());
    }

    void parse()
    {
        QFETCH(QString, line);
        QFETCH(bool, accepted);
        QFETCH(int, frameMode);
        QFETCH(int, baud);

        // The folder is put in before the split, so its path must contain no space. "upgrade
        // @/EDID_a.bin --port a" becomes four arguments, the second being the full path. There is
        // no quoting: two spaces in a row would produce an empty argument, and a row cannot use
        // '@' for anything but the folder.
        const QStringList args = line.replace(QLatin1Char('@'), dir.path()).split(QLatin1Char(' '));
        const cli::ParseResult r = cli::parse(args);
        // This catches wrong acceptance as well as wrong refusal, but not the reason for a
        // refusal. A refused row should therefore have a single thing wrong with it, or it may
        // pass for another cause.
        QCOMPARE(r.error.isEmpty(), accepted);
        if (accepted) {
            // The options are compared only for accepted lines; frameModeOf turns the parsed frame
            // size back into the table's 1 or 2.
            QCOMPARE(morvex::frameModeOf(r.options.frame), frameMode);
            QCOMPARE(r.options.baudRate, baud);
        }
    }
};

MORVEX_TEST(test_cliargs, TestCliArgs)
#include "test_cliargs.moc"
