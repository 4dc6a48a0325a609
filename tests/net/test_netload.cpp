// The load command on TCP port 8000 and the device's progress texts, against a scripted
// peer on the port and a real smbd for the share; the network module's timed estimate.

#include "testmain.h"
#include "skip.h"
#include "netfixture.h"
#include "sendthread.h"
#include "timetable.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace nettest;

namespace {
// The result is still hex text, two characters per byte, so a 13-byte command is 26 characters
// long and size() / 2 gives its byte count.
const QString fromHex(const char *spaced) { return QString::fromLatin1(spaced).remove(' '); }

// The first operand is a QByteArray, so each + appends a byte instead of adding integers. 102400
// is 0x00019000 and becomes 00 01 90 00.
QByteArray bigEndian32(quint32 v)
{
    return QByteArray(1, char(v >> 24)) + char(v >> 16) + char(v >> 8) + char(v);
}
}  // namespace

// Qt Test runs the private slots in the order of their declaration, and a slot with a matching
// _data slot once per row. The tests share one server, one share folder and port 8000, so
// leftovers are removed where they could fake or hide a result. Q_OBJECT in a .cpp file is why the
// .moc include at the end is needed.
class NetLoadTest : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Declared after dir and so destroyed before it, while the folder the server was started in
    // still exists.
    SmbServer smbd;
    const QByteArray password = "load-tests-Pw";

    QString local(const QString &name) const { return dir.filePath(name); }
    QString onShare(const QString &name) const { return smbd.shareDir() + '/' + name; }

    // Runs the worker in network mode on `image` and returns what it reported; `events`,
    // when given, keeps the run's events.
    QStringList runNetwork(const QString &image, int frameMode, Recorder *events = nullptr)
    {
        SendThread w;
        Recorder own;
        // A caller that asks for the outcome after the run passes its own recorder, since `own` is
        // gone when this function returns.
        Recorder &record = events ? *events : own;
        record.attach(w);
        prepareNetworkRun(w, image, frameMode, password);
        w.start();
        const bool ended = w.wait(120000);
        // `own` is destroyed before w, so the connections must go first. The call drops those that
        // have w as both sender and receiver.
        QObject::disconnect(&w, nullptr, &w, nullptr);  // the recorder goes now
        return ended ? record.lines() : QStringList{QStringLiteral("run did not end")};
    }

    // followLoadProgress on a connection to a peer playing `chunks`.
    QStringList follow(int imageSize, const QList<QByteArray> &chunks, bool holdOpen = false)
    {
        const QString image = local(QStringLiteral("MCU_MAIN_progress.bin"));
        writeFile(image, QByteArray(imageSize, 'x'));
        ScriptedPeer peer;
        // A failed setup comes back as a line of its own, so it shows up in the caller's compare
        // with the expected texts.
        if (!peer.listen(place().address, 8000))
            return {QStringLiteral("port 8000 busy")};
        ScriptedPeer::Script script;
        // The progress reader is called directly and no load command goes out before it, so the
        // peer must not wait for one.
        script.commandLength = 0;
        script.chunks = chunks;
        script.holdOpen = holdOpen;
        peer.play(script);

        SendThread worker;
        Recorder record;
        record.attach(worker);
        // The percentages and the final size depend on the size of this image, so the path is set
        // before the progress is followed. The worker is never started as a thread:
        // followLoadProgress runs in the test's own.
        worker.setFilePath(image);
        QTcpSocket socket;
        socket.connectToHost(place().address, 8000);
        if (!socket.waitForConnected(5000))
            return {QStringLiteral("no connection")};
        worker.followLoadProgress(&socket);
        peer.finish();
        return record.lines();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // In a network namespace of our own no other program can hold the port, so it is probed
        // only on the machine's network.
        if (!place().ownNamespace && !portFree(place().address, 8000))
            MORVEX_SKIP_MISSING("port 8000 of the machine is taken and there is no network namespace of our own");
        if (const QString missing = smbdMissing(); !missing.isEmpty())
            MORVEX_SKIP_MISSING(missing);
        QVERIFY2(smbd.start(dir.filePath(QStringLiteral("smb")), password), qPrintable(smbd.logTail()));
    }

    void cleanupTestCase() { smbd.stop(); }

    // Qt Test calls this before each row, so a time scale that a test sets for itself lasts for
    // that row only.
    void init() { morvex::times::setTimeScaleForTests(0.01); }

    // Every image here has 0x1234 bytes with a byte sum of 0xABCD in its low 16 bits.
    void loadCommandIsByteExact_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<int>("frameMode");
        QTest::addColumn<QString>("shareName");
        QTest::addColumn<QString>("command");
        // The 13-byte form is a5 5b f7, a code for the kind of image, the byte sum, the size in
        // four bytes, the number from the file name and two zero bytes.
        QTest::newRow("main, 13 bytes") << "MCU_MAIN_v1.bin" << 1 << "firmware_mcu.bin"
                                        << fromHex("a5 5b f7 04 ab cd 00 00 12 34 00 00 00");
        // The 18-byte form opens with 50 56 54 f7, carries the same fields and ends in six zero
        // bytes after the number. The lower-case file name must lead to the same target.
        QTest::newRow("main, 18 bytes") << "mcu_main_v1.bin" << 2 << "firmware_mcu.bin"
                                        << fromHex("50 56 54 f7 04 ab cd 00 00 12 34 00 00 00 00 00 00 00");
        QTest::newRow("SIL_L without underscore") << "SIL_L9396.bin" << 1 << "firmware_9396.bin"
                                                  << fromHex("a5 5b f7 05 ab cd 00 00 12 34 00 00 00");
        QTest::newRow("FPGA_3_x") << "FPGA_3_x.bin" << 1 << "firmware_fpga.bin"
                                  << fromHex("a5 5b f7 06 ab cd 00 00 12 34 03 00 00");
        // A number counts only with an underscore behind it: FPGA_3_x.bin sends 03, FPGA_3.bin
        // sends 00.
        QTest::newRow("FPGA_3 has no number field") << "FPGA_3.bin" << 2 << "firmware_fpga.bin"
                                                    << fromHex("50 56 54 f7 06 ab cd 00 00 12 34 00 00 00 00 00 00 00");
        // The number field is one byte: 300 is 0x12C, and only 2C is sent.
        QTest::newRow("sub 300 -> 0x2C") << "MCU_SUB_300_a.bin" << 1 << "firmware_coprocessor.bin"
                                         << fromHex("a5 5b f7 09 ab cd 00 00 12 34 2c 00 00");
        // The SUB, OUT and IN rows share code 09 and one target file, so the number is all that
        // differs between their commands' fields.
        QTest::newRow("out 3, 18 bytes") << "MCU_OUT_3_a.bin" << 2 << "firmware_coprocessor.bin"
                                         << fromHex("50 56 54 f7 09 ab cd 00 00 12 34 03 00 00 00 00 00 00");
        QTest::newRow("in 7") << "MCU_IN_7_b.bin" << 1 << "firmware_coprocessor.bin"
                              << fromHex("a5 5b f7 09 ab cd 00 00 12 34 07 00 00");
    }

    void loadCommandIsByteExact()
    {
        QFETCH(QString, fileName);
        QFETCH(int, frameMode);
        QFETCH(QString, shareName);
        QFETCH(QString, command);
        const QByteArray image = imageWithSum(0x1234, 0xABCD);
        QVERIFY(writeFile(local(fileName), image));
        // Both main rows copy the same bytes to the same name; without the removal the second
        // could pass on the file left by the first.
        QFile::remove(onShare(shareName));

        ScriptedPeer peer;
        QVERIFY(peer.listen(place().address, 8000));
        ScriptedPeer::Script script;
        script.commandLength = command.size() / 2;
        // 0x1234 is 4660, the whole image, so the first text gives the size line and the load ok
        // line. The end text then reports 4660 + 2048 = 6708.
        script.chunks = {"load 1234/1234", "ok!"};
        peer.play(script);

        // The command also goes through the wire trace.
        QLoggingCategory::setFilterRules(QStringLiteral("morvex.wire.debug=true"));
        // Qt Test fails a test whose announced message never comes, so this checks that the trace
        // line is written: address and port, byte count, then the command in spaced hex.
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(
            ">> [0-9.]+:8000 " + QString::number(command.size() / 2) + ' '
            + QRegularExpression::escape(QByteArray::fromHex(command.toLatin1()).toHex(' '))));
        const QStringList lines = runNetwork(local(fileName), frameMode);
        // Switched off before the compares, because a failing one returns at once and would leave
        // the trace on for later rows.
        QLoggingCategory::setFilterRules(QStringLiteral("morvex.wire.debug=false"));

        QCOMPARE(peer.finish().toHex(), command.toLatin1());
        QVERIFY(readFile(onShare(shareName)) == image);
        QCOMPARE(lines, QStringList({"info loading... show", "size 4660", "info load ok close",
                                     "size 6708", "ok Upgrade successful", "info  close", "over"}));
    }

    void otherFrameModeLoadsNothing()
    {
        QVERIFY(writeFile(local(QStringLiteral("MCU_MAIN_x.bin")), "abc"));
        // The load tests before this one leave the file behind, and the last check needs it absent
        // at the start.
        QFile::remove(onShare(QStringLiteral("firmware_mcu.bin")));
        ScriptedPeer peer;
        QVERIFY(peer.listen(place().address, 8000));
        peer.play({});
        // Frame modes 1 and 2 select the 13-byte and 18-byte commands; with 3 the run only reports
        // its end. The peer listens so that a connection would be noticed.
        QCOMPARE(runNetwork(local(QStringLiteral("MCU_MAIN_x.bin")), 3), QStringList({"over"}));
        QVERIFY(!peer.connected());
        QVERIFY(!QFile::exists(onShare(QStringLiteral("firmware_mcu.bin"))));
    }

    void progressTexts_data()
    {
        QTest::addColumn<int>("imageSize");
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QStringList>("expected");
        // A finished load reports the image size plus 2048: 8000 (0x1F40) gives 10048, and 1024
        // gives 3072.
        const QStringList end8000 = {"size 10048", "ok Upgrade successful", "info  close"};
        const QStringList end1024 = {"size 3072", "ok Upgrade successful", "info  close"};

        // The number before the slash is hex: 3A0 is 928, or 11.6 % of 8000, so the load ok line
        // follows.
        QTest::newRow("3A0/1F40") << 0x1F40 << QList<QByteArray>{"3A0/1F40", "ok!"}
                                  << QStringList{"size 928", "info load ok close"} + end8000;
        QTest::newRow("load 3A0/1F40") << 0x1F40 << QList<QByteArray>{"load 3A0/1F40", "ok!"}
                                       << QStringList{"size 928", "info load ok close"} + end8000;
        // 4F is 79, just under the 80 bytes that make 1 % of 8000, so there is no load ok line.
        QTest::newRow("below 1 % of the image") << 0x1F40 << QList<QByteArray>{"  load 4F/1F40", "ok!"}
                                                << QStringList{"size 79"} + end8000;
        QTest::newRow("load ok at every report from 1 %")
            << 1024 << QList<QByteArray>{"100/400", "2A0/400", "ok!"}
            << QStringList{"size 256", "info load ok close", "size 672", "info load ok close"} + end1024;
        QTest::newRow("OK! in capitals") << 1024 << QList<QByteArray>{"load 100/400", "OK!"}
                                         << QStringList{"size 256", "info load ok close"} + end1024;
        // The end mark counts at the end of a text, whatever words stand before it.
        QTest::newRow("Ok! in mixed case ends too") << 1024 << QList<QByteArray>{"update Ok!"} << end1024;
        // With a line break behind it the text no longer ends in the mark. It holds no number
        // either, so it reports 0 and the load waits for the next text.
        QTest::newRow("ok! with a line break is a report of 0")
            << 1024 << QList<QByteArray>{"ok!\n", "ok!"} << QStringList{"size 0"} + end1024;
        // A line break does not separate texts: only the first number is read, and no "size 512"
        // appears.
        QTest::newRow("two reports in one chunk") << 1024 << QList<QByteArray>{"100/400\n200/400", "ok!"}
                                                  << QStringList{"size 256", "info load ok close"} + end1024;
        // The length 11 is given (6 characters, the zero, 4 more) because the constructor would
        // otherwise stop at the zero byte.
        QTest::newRow("text ends at its zero byte")
            << 1024 << QList<QByteArray>{QByteArray("80/400\0 ok!", 11), "ok!"}
            << QStringList{"size 128", "info load ok close"} + end1024;
        QTest::newRow("no number") << 1024 << QList<QByteArray>{"load xyz/400", "/", "ok!"}
                                   << QStringList{"size 0", "size 0"} + end1024;
        // 253 blanks and the three characters of the end mark fill exactly 256 bytes.
        QTest::newRow("256 bytes without a zero are one text")
            << 1024 << QList<QByteArray>{QByteArray(253, ' ') + "ok!"} << end1024;
        // The report is padded to 256 bytes, so the end mark starts at byte 257 and is read as a
        // text of its own.
        QTest::newRow("more than 256 bytes at once: the rest is the next text")
            << 1024 << QList<QByteArray>{QByteArray("100/400").leftJustified(256, ' ') + "ok!"}
            << QStringList{"size 256", "info load ok close"} + end1024;
        // TCP may hand over several texts in one read: each is read in order, and the end
        // text among them ends the load.
        static const char coalesced[] = "load 100/400\0load 200/400\0load 400/400ok!";
        // fromRawData does not copy, so the array is static and still there when the row runs; the
        // - 1 leaves out the closing zero. The third text has a number and the end mark, and the
        // mark wins: no "size 1024" is reported.
        QTest::newRow("two texts and the end in one read")
            << 1024 << QList<QByteArray>{QByteArray::fromRawData(coalesced, sizeof coalesced - 1)}
            << QStringList{"size 256", "info load ok close", "size 512", "info load ok close"} + end1024;
        QTest::newRow("UTF-8 text") << 1024 << QList<QByteArray>{"загрузка 40/400", "ok!"}
                                    << QStringList{"size 64", "info load ok close"} + end1024;
        // The text lacks the end mark, yet the load ends at once with 0 + 2048.
        QTest::newRow("empty image: any first text ends")
            << 0 << QList<QByteArray>{"load 0/0"}
            << QStringList{"size 2048", "ok Upgrade successful", "info  close"};
    }

    void progressTexts()
    {
        QFETCH(int, imageSize);
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QStringList, expected);
        QCOMPARE(follow(imageSize, chunks), expected);
    }

    void silenceAndClose_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<bool>("holdOpen");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("silent device") << QList<QByteArray>{} << true
                                       << QStringList{"error time out!", "info  close"};
        QTest::newRow("silent after a report")
            << QList<QByteArray>{"100/400"} << true
            << QStringList{"size 256", "info load ok close", "error time out!", "info  close"};
        // A close without the end text is reported in the same way as silence.
        QTest::newRow("device closes before the end")
            << QList<QByteArray>{"100/400"} << false
            << QStringList{"size 256", "info load ok close", "error time out!", "info  close"};
        // Bytes that arrived before the close must still be read; acting on the close first would
        // turn a finished load into a time out.
        QTest::newRow("device writes its end and closes at once")
            << QList<QByteArray>{"ok!"} << false << QStringList{"size 3072", "ok Upgrade successful", "info  close"};
    }

    void silenceAndClose()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(bool, holdOpen);
        QFETCH(QStringList, expected);
        morvex::times::setTimeScaleForTests(0.004);  // 200 ms of silence end a load
        QCOMPARE(follow(1024, chunks, holdOpen), expected);
    }

    void loadFailures_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("nothing listens on port 8000")
            << "no device" << QStringList{"info loading... show", "error connect failed!", "over"};
        QTest::newRow("copy refused by the share")
            << "folder" << QStringList{"info loading... show", "error copy file error!", "info  close", "over"};
    }

    void loadFailures()
    {
        QFETCH(QString, failure);
        QFETCH(QStringList, expected);
        QVERIFY(writeFile(local(QStringLiteral("FPGA_1_f.bin")), "image"));
        // Clears a folder left by a row that stopped early, and a file left by a load; either
        // would make the mkdir below fail.
        QDir(smbd.shareDir()).rmdir(QStringLiteral("firmware_fpga.bin"));
        QFile::remove(onShare(QStringLiteral("firmware_fpga.bin")));
        ScriptedPeer peer;
        // A folder under the target's name makes the copy fail although the logon succeeds.
        if (failure == QLatin1String("folder")) {
            QVERIFY(QDir(smbd.shareDir()).mkdir(QStringLiteral("firmware_fpga.bin")));
            QVERIFY(peer.listen(place().address, 8000));
            peer.play({});
        }
        Recorder record;
        QCOMPARE(runNetwork(local(QStringLiteral("FPGA_1_f.bin")), 1, &record), expected);
        QCOMPARE(record.outcome(), morvex::RunOutcome::Failure);
        // In the folder row the peer was there to be reached, so this shows that the copy comes
        // before the connection to the device.
        QVERIFY(!peer.connected());
        QDir(smbd.shareDir()).rmdir(QStringLiteral("firmware_fpga.bin"));
    }

    // The module answers nothing; the bar follows 1/1024 of the image per step, and from
    // 87 % on every step tries a new connection.
    void moduleEstimate_data()
    {
        QTest::addColumn<int>("imageSize");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<int>("lastEstimate");   // the last sendFileSize before the end
        QTest::addColumn<int>("loadOkAfter");
        // The step is 102400 / 1024 = 100. 87 % is 89088, so 89000 is the last estimate below it,
        // and the next step connects at its first try. 1 % is 1024, first passed at 1100.
        QTest::newRow("102400 bytes, module back at once") << 102400 << true << 89000 << 1100;
        // The step is 4660 / 1024 = 4, rounded down. 1 % is 46.6, first passed at 48; with no
        // answer the estimate runs on to 4656, the last step below the image size.
        QTest::newRow("0x1234 bytes, module never back") << 0x1234 << false << 0x1230 << 48;
        // 500 / 1024 rounds down to 0 and is raised to 1, without which the estimate would never
        // advance. 1 % is 5.
        QTest::newRow("500 bytes: one byte per step, and it ends") << 500 << false << 499 << 5;
    }

    void moduleEstimate()
    {
        QFETCH(int, imageSize);
        QFETCH(bool, answers);
        QFETCH(int, lastEstimate);
        QFETCH(int, loadOkAfter);
        const QByteArray image = imageWithSum(imageSize, 0xABCD);
        const QString path = local(QStringLiteral("IP_MODULE_%1.bin").arg(imageSize));
        QVERIFY(writeFile(path, image));

        ScriptedPeer peer;
        QVERIFY(peer.listen(place().address, 8000));
        ScriptedPeer::Script script;
        // Decides whether the connection tries from 87 % on find anyone after the command has been
        // taken.
        script.keepListening = answers;
        peer.play(script);

        QTest::ignoreMessage(QtDebugMsg, "true");
        Recorder record;
        const QStringList lines = runNetwork(path, 2, &record);  // always the 13-byte form
        QCOMPARE(peer.finish().toHex(),
                 ("a55bf703abcd" + bigEndian32(quint32(imageSize)).toHex() + "000000"));
        QVERIFY(readFile(onShare(QStringLiteral("firmware.bin"))) == image);

        const int step = std::max(1, imageSize / 1024);
        QStringList expected{"info loading... show"};
        // Unlike the device's own reports, the estimate brings the load ok line once, at the first
        // step that reaches 1 %.
        for (int e = step; e <= lastEstimate; e += step) {
            expected << QStringLiteral("size %1").arg(e);
            if (e == loadOkAfter)
                expected << QStringLiteral("info load ok close");
        }
        // The final size comes with or without an answer; only the success line needs the module
        // back. Its absence makes the outcome Unconfirmed, not Failure.
        expected << QStringLiteral("size %1").arg(imageSize + 2048);
        if (answers)
            expected << QStringLiteral("ok Upgrade successful");
        expected << QStringLiteral("over");
        QCOMPARE(lines, expected);
        QCOMPARE(record.outcome(),
                 answers ? morvex::RunOutcome::Success : morvex::RunOutcome::Unconfirmed);
    }

    // An empty image is refused before the share or the module is touched: loaded, it would
    // leave the module with nothing to restart into.
    void moduleEmptyImage()
    {
        QVERIFY(writeFile(local(QStringLiteral("IP_MODULE_empty.bin")), QByteArray()));
        ScriptedPeer peer;
        QVERIFY(peer.listen(place().address, 8000));
        ScriptedPeer::Script script;
        script.keepListening = false;
        peer.play(script);
        Recorder record;
        // No "info loading... show" precedes the error, so the refusal comes before the load is
        // announced.
        QCOMPARE(runNetwork(local(QStringLiteral("IP_MODULE_empty.bin")), 1, &record),
                 QStringList({"error empty image", "over"}));
        QCOMPARE(peer.finish().toHex(), QByteArray());
        QCOMPARE(record.outcome(), morvex::RunOutcome::Failure);
        QVERIFY(record.refused());
    }

    void moduleWithoutDevice()
    {
        // With no peer at all the first connection fails, and that is an error, unlike the failed
        // tries late in the estimate.
        QVERIFY(writeFile(local(QStringLiteral("IP_MODULE_x.bin")), "abc"));
        QCOMPARE(runNetwork(local(QStringLiteral("IP_MODULE_x.bin")), 1),
                 QStringList({"info loading... show", "error connect failed!", "over"}));
    }
};

static int runTest(int argc, char **argv)
{
    // Comes before the application object, the server and the worker threads, since threads and
    // child processes inherit the network namespace of whatever starts them.
    nettest::enterPrivateNetwork();
    QCoreApplication app(argc, argv);
    NetLoadTest test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_net_load, runTest)

#include "test_netload.moc"
