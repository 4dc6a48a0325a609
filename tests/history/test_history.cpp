// The history of load attempts: many writer processes at once, a writer killed between
// the start and the end of an attempt, files that must be left as they are, the schema's
// migration, the "already loaded" rule, and morvex-cli history/inventory reading it back.
//
// The test's program is also its own writer process: `morvex-tests-history test_history
// --writer FILE RUN N` records N attempts; `--begin-and-wait FILE` starts one and waits to
// be killed.

#include "testmain.h"
#include "clitest.h"
#include "devsim.h"
#include "historystore.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

// libsqlite3's count of the bytes it holds (sqlite3.h's name for its connection handle
// would clash with this file's sqlite3(), the command line tool).
extern "C" long long sqlite3_memory_used(void);

using morvex::Attempt;
using morvex::HistoryFilter;
using morvex::HistoryStore;

namespace {

// Builds an attempt in memory; nothing reaches a store until begin(). The run id is the same for
// all of them, so a test that must tell runs apart sets its own, as writerMain does. A test of
// unit ids fills in the unit fields itself.
Attempt attempt(const QString &device, const QString &part, const QString &file, const QString &sha)
{
    Attempt a = morvex::attemptHere();
    a.run_id = QStringLiteral("run-1");
    a.tool = QStringLiteral("morvex-cli");
    a.tool_version = QStringLiteral("1.0.15");
    a.front_end = QStringLiteral("cli");
    a.device = device;
    a.link = QStringLiteral("serial");
    a.frame_size = 18;
    a.part = part;
    a.file = file;
    a.size = 4096;
    a.sha256 = sha;
    return a;
}

// Begins and completes one attempt with `result`; its id.
qint64 record(HistoryStore &store, Attempt a, const QString &result)
{
    // begin() already writes the row, as pending, and complete() fills in the outcome. A negative
    // id tells that begin() failed. What complete() returns is not passed on, so callers that care
    // look at takeWarnings(). The attempt is taken by value, so the caller can go on reusing its
    // own copy.
    const qint64 id = store.begin(a);
    a.result = result;
    a.ended = QDateTime::currentDateTimeUtc();
    a.blocks_sent = 16;
    a.duration_ms = 1234;
    store.complete(id, a);
    return id;
}

// An unreadable file gives a marker text and not an empty array, so a comparison cannot mistake it
// for a file that has lost its content.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Hidden and system entries are included, so a FIFO, a journal, a log or a shared memory file left
// beside the history shows up. Sorting by name makes two listings comparable as they are.
QStringList folderListing(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// sqlite3's command line tool on the file: its output, or "<failed: ...>".
QString sqlite3(const QString &file, const QString &sql)
{
    // File and SQL are passed as separate arguments without a shell, so neither needs quoting. A
    // statement that prints nothing gives an empty string, which callers compare with QString() to
    // see that it succeeded.
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {file, sql});
    // waitForFinished() also fails when the program could not be started, so a machine without the
    // sqlite3 tool shows up as "<failed: ...>" in the comparison that follows.
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QStringLiteral("<failed: %1>").arg(QString::fromUtf8(p.readAllStandardError()));
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The history's rows as morvex-cli history --json reads them back, newest first.
QList<QJsonObject> historyRows(const QString &path)
{
    // The limit of 1000 is far above the rows of the tests that call this, 16 at most, so none is
    // cut off. A failed command gives an empty list, which the callers' check of the size catches.
    const clitest::Run run = clitest::runCli({QStringLiteral("history"), QStringLiteral("--json"),
                                              QStringLiteral("--limit"), QStringLiteral("1000"),
                                              QStringLiteral("--history"), path});
    return run.exitCode == 0 ? run.events : QList<QJsonObject>{};
}

// An FPGA image for the upgrades of these tests.
QString fpgaImage(const QString &dir)
{
    // Written once per folder and then reused, so several upgrades in a test load the same 5000
    // bytes. The mode is set each time because an upgrade run as `nobody` must be able to read the
    // image.
    const QString path = dir + QStringLiteral("/FPGA_1_V7.bin");
    if (!QFileInfo::exists(path))
        clitest::writeFile(path, clitest::pattern(5000, 3));
    ::chmod(QFile::encodeName(path).constData(), 0644);
    return path;
}

// The writer process's program and arguments; as the unprivileged user `nobody` when
// this test runs as root (root writes read-only files).
QStringList writerCommand(const QStringList &args, bool unprivileged = false)
{
    // The first element is the program and the rest its arguments, so callers start it with
    // first() and mid(1). When the user is switched, the switching command comes first and this
    // test's own program follows as its arguments.
    QStringList command;
    if (unprivileged && ::geteuid() == 0)
        command << clitest::asUser(QStringLiteral("nobody"));
    return command + QStringList{QCoreApplication::applicationFilePath(), QStringLiteral("test_history")} + args;
}

// The body of a writer process: status 1 when the store cannot be opened or a row could not be
// begun, 0 otherwise. Its messages go to stderr, where the parent test picks them up to explain a
// failure.
int writerMain(const QStringList &args)
{
    QString warning;
    const auto store = HistoryStore::open(args.value(0), &warning);
    if (!store) {
        std::fprintf(stderr, "%s\n", qPrintable(warning));
        return 1;
    }
    // runTest has already removed the option, so the mode is told by the number of arguments: FILE
    // alone begins and waits, FILE RUN N writes N rows.
    if (args.size() == 1) {  // --begin-and-wait
        Attempt a = attempt(QStringLiteral("/dev/ttyUSB0"), QStringLiteral("FPGA"), QStringLiteral("FPGA_1.bin"),
                            QStringLiteral("aa"));
        // Printed only after begin() has returned, so the parent that reads the line knows the row
        // was handed to the store. The flush is needed because stdout is a pipe here and would
        // otherwise hold the line back while the process waits.
        std::printf("begun %lld\n", store->begin(a));
        std::fflush(stdout);
        // pause() returns after a handled signal, hence the loop. The store is still open when
        // SIGKILL comes, so neither its destructor nor any other clean-up runs.
        for (;;)
            ::pause();
    }
    const int count = args.value(2).toInt();
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        Attempt a = attempt(QStringLiteral("dev-%1").arg(args.value(1)), QStringLiteral("FPGA"),
                            QStringLiteral("FPGA_%1.bin").arg(i), QStringLiteral("aa"));
        // Run and file together identify a row: writer 3's eighth row is "3" with "FPGA_7.bin".
        // manyWriterProcessesLoseNoRow counts these pairs.
        a.run_id = args.value(1);
        if (record(*store, a, QStringLiteral("success")) < 0)
            ++failed;
    }
    // Warnings are printed but do not change the status; that depends on the rows whose begin()
    // failed.
    for (const QString &w : store->takeWarnings())
        std::fprintf(stderr, "%s\n", qPrintable(w));
    return failed == 0 ? 0 : 1;
}

// Qt's SQL module registers its clean-up for the program's end at its first use, and again
// at its first use after such a clean-up (an application object's end), without a lock:
// threads making their first connections at once could register it twice, and the
// application's end then spun for ever, the work done. Each round here is one application
// object in which `threads` threads, released together, each open a file of their own.
int threadsMain(int argc, char **argv)
{
    // The arguments are the option, the folder, the number of threads and the number of rounds.
    // Status 1 means that an open failed. The hang this looks for gives no status at all, and the
    // parent notices it by the missing progress lines.
    const QString folder = QString::fromLocal8Bit(argv[2]);
    const int threads = std::atoi(argv[3]);
    const int rounds = std::atoi(argv[4]);
    std::atomic<int> failed{0};
    for (int round = 0; round < rounds && failed == 0; ++round) {
        // A new application object each round, because its end runs the clean-up and the next
        // first use of the SQL module registers it again. One object for all rounds would give the
        // race a single chance.
        QCoreApplication app(argc, argv);
        std::atomic<int> waiting{threads};
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t)
            running.emplace_back([&, t] {
                // A barrier: each thread counts itself in and yields until the last has arrived,
                // so the opens fall as close together as possible. Without it the first thread
                // could be through its first connection before the second starts.
                --waiting;
                while (waiting.load() > 0)
                    std::this_thread::yield();
                QString warning;
                // Each thread keeps its own file from round to round, so the threads share no
                // database. The first round creates the files and later ones open them as they
                // are.
                if (!HistoryStore::open(QStringLiteral("%1/%2.sqlite").arg(folder).arg(t), &warning)) {
                    std::fprintf(stderr, "%s\n", qPrintable(warning));
                    ++failed;
                }
            });
        // The threads use this round's locals by reference and must be done before the application
        // object goes, so all are joined here.
        for (std::thread &t : running)
            t.join();
        if (round % 100 == 99) {
            std::printf("round %d\n", round + 1);  // the test's sign of life
            std::fflush(stdout);
        }
    }
    return failed == 0 ? 0 : 1;
}

// `rows` attempts written by sqlite3 into a history this build made, then copied from the
// write-ahead log into the file, so that damage to the file is damage to their only copy.
bool fillHistory(const QString &path, int rows)
{
    // This open creates the file and its schema. The store is a temporary that is closed again
    // before the body of the `if`, so sqlite3 then finds no other connection on the file.
    QString warning;
    if (!HistoryStore::open(path, &warning))
        return false;
    // The recursive query counts i from 1 to `rows`. For i = 5 it gives run-1, started 00:00:05,
    // ended 00:00:06, /dev/ttyUSB5, SIL_H, and a hash of 5 * 7919 = 39595 = 0x9aab padded to 64
    // digits. arg() replaces only the lowest-numbered marker, so %1 becomes the count and %064x
    // stays for SQLite; a second arg() would change it.
    const QString insert = QStringLiteral(
        "INSERT INTO attempts (run_id, started, ended, device, link, part, file, size, sha256, result, duration_ms)"
        " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1)"
        " SELECT 'run-' || (i / 4), strftime('%Y-%m-%dT%H:%M:%fZ', '2024-01-01', '+' || i || ' seconds'),"
        " strftime('%Y-%m-%dT%H:%M:%fZ', '2024-01-01', '+' || (i + 1) || ' seconds'), '/dev/ttyUSB' || (i % 16),"
        " 'serial', CASE i % 3 WHEN 0 THEN 'FPGA' WHEN 1 THEN 'MCU_MAIN' ELSE 'SIL_H' END, 'FPGA_1_V7.bin', 5000,"
        " printf('%064x', i * 7919), 'success', 1234 FROM n;").arg(rows);
    // The checkpoint answers busy, pages in the log and pages copied. "0|0|0" means nothing was in
    // its way and the log is now empty, so the file holds all the rows.
    return sqlite3(path, insert).isEmpty()
        && sqlite3(path, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")) == QLatin1String("0|0|0");
}

// A process of sqlite3 holding the file with an exclusive transaction until it is destroyed.
struct LockHolder {
    // The lock lasts as long as the shell's input stays open: the shell sits in its transaction
    // waiting for more statements. hold() may be followed by any amount of work, and the
    // destructor ends it.
    QProcess sqlite;
    bool hold(const QString &path, bool rollbackJournal)
    {
        sqlite.start(QStringLiteral("sqlite3"), {path});
        if (!sqlite.waitForStarted(10000))
            return false;
        // In write-ahead mode an exclusive transaction still lets others read; in rollback mode it
        // shuts readers out as well. The mode has to change before BEGIN, since SQLite does not
        // switch it within a transaction.
        if (rollbackJournal)
            sqlite.write("PRAGMA journal_mode=DELETE;\n");
        // The shell takes its statements in order, so the word "held" in its output tells that it
        // has come past the BEGIN. Without it the caller could start its run before the lock is
        // asked for.
        sqlite.write("BEGIN EXCLUSIVE;\nSELECT 'held';\n");
        QElapsedTimer waited;
        waited.start();
        // Reads in slices of 200 ms until the word arrives or 10 s have passed. In rollback mode
        // the shell first prints the new journal mode, which this loop reads past.
        while (!sqlite.readAllStandardOutput().contains("held") && waited.elapsed() < 10000)
            sqlite.waitForReadyRead(200);
        return waited.elapsed() < 10000;
    }
    ~LockHolder()
    {
        // End of input makes the shell leave, which rolls back the open transaction and frees the
        // file. The kill is for a shell that does not leave within 10 s, and the last wait
        // collects it.
        sqlite.closeWriteChannel();
        if (!sqlite.waitForFinished(10000))
            sqlite.kill();
        sqlite.waitForFinished(1000);
    }
};

// Counts lines and not occurrences, so a warning that repeats the phrase within one line still
// counts as one warning.
int linesWith(const QByteArray &text, const QByteArray &part)
{
    int n = 0;
    for (const QByteArray &line : text.split('\n'))
        n += line.contains(part) ? 1 : 0;
    return n;
}

}  // namespace

// QTest runs the slots in the order of this declaration, whatever the order of the definitions
// below: schemaOneFileUpgradedInPlace is defined last but runs before the tests that upgrade
// devices.
class TestHistory : public QObject {
    Q_OBJECT

private slots:
    void init();

    void manyWriterProcessesLoseNoRow();
    void killedWriterLeavesRowThatDidNotFinish();
    void threadsOpeningAtOnceLetTheProgramEnd();
    void writerKeepsTheLogShort();
    void openConnectionHoldsLittleOfTheFile();
    void unusableFilesAreLeftAsTheyAre_data();
    void unusableFilesAreLeftAsTheyAre();
    void readOnlyFileAndFolder();
    void realSqliteWithSchemaFromVersionZero();
    void schemaOneFileUpgradedInPlace();
    void lastLoadedIs_data();
    void lastLoadedIs();
    void inventoryAndFilters();
    void defaultPath();
    void commandRoundTripsAwkwardNames();
    void commandTableAndUsage();
    void commandFindsUnitsAndDeviceNames();
    void upgradesAtOnceLoseNoRow();
    void killedUpgradeDidNotFinish();
    void unusableHistoryLeavesTheUpgrade_data();
    void unusableHistoryLeavesTheUpgrade();
    void damagedFileIsLeftByteForByte_data();
    void damagedFileIsLeftByteForByte();
    void damagedFileRefusedByThreadsAtOnce();
    void lockedFileCostsTheRunOneBound_data();
    void lockedFileCostsTheRunOneBound();
    void fullFileSystem();
    void largeImageStopsPromptly();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // Gives a path in the current test's folder; the file need not exist. The path is good only
    // until the next init() replaces the folder.
    QString file(const QString &name = QStringLiteral("history.sqlite")) const { return m_dir->filePath(name); }
};

// QTest calls this before each test function and each of its data rows, so each starts in an empty
// folder. Replacing m_dir also removes the folder of the test before.
void TestHistory::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Readable by the unprivileged writer of readOnlyFileAndFolder.
    QVERIFY(::chmod(QFile::encodeName(m_dir->path()).constData(), 0755) == 0);
}

void TestHistory::manyWriterProcessesLoseNoRow()
{
    // 16 writers start on a file that does not exist yet: they also race to create it
    // and to set up its schema.
    const int writers = 16;
    // 16 writers of 25 rows each must leave 400 rows.
    const int each = 25;
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int w = 0; w < writers; ++w) {
        processes.push_back(std::make_unique<QProcess>());
        const QStringList command = writerCommand({QStringLiteral("--writer"), file(), QString::number(w),
                                                   QString::number(each)});
        processes.back()->start(command.first(), command.mid(1));
    }
    // All writers are already running when the first is waited for, so waiting in turn does not
    // put them one after another. The limit of 120 s applies to each wait.
    for (auto &p : processes) {
        QVERIFY(p->waitForFinished(120000));
        QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0, p->readAllStandardError().constData());
    }
    QString warning;
    const auto store = HistoryStore::open(file(), &warning, HistoryStore::Access::Read);
    QVERIFY2(store, qPrintable(warning));
    const QList<Attempt> rows = store->rows({});
    QCOMPARE(rows.size(), writers * each);
    // The size alone would not show a lost row made up for by a double one. 400 different run and
    // file pairs show that each writer's rows are there once.
    QSet<QString> seen;
    for (const Attempt &a : rows) {
        QCOMPARE(a.result, QStringLiteral("success"));
        seen << a.run_id + QLatin1Char('/') + a.file;
    }
    QCOMPARE(seen.size(), writers * each);
    for (int i = 1; i < rows.size(); ++i)
        QVERIFY(rows.at(i - 1).id > rows.at(i).id);  // newest first
    QCOMPARE(sqlite3(file(), QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    QCOMPARE(sqlite3(file(), QStringLiteral("PRAGMA journal_mode")), QStringLiteral("wal"));
}

// Threads opening the history at once, as a many-device upgrade's device threads do, must
// let the program end (see threadsMain). The race is narrow: without the lock, 4000 rounds
// of two threads hung the program in 10 runs of 10, 3000 rounds in 8 of 8, 2000 in 6 of 10.
void TestHistory::threadsOpeningAtOnceLetTheProgramEnd()
{
    // The threads run in a process of their own because the hang comes at the end of an
    // application object. There it can be killed, while in this process it would take the test
    // program with it.
    QProcess program;
    const QStringList command = writerCommand({QStringLiteral("--threads"), m_dir->path(), QStringLiteral("2"),
                                               QStringLiteral("4000")});
    program.start(command.first(), command.mid(1));
    // A hang is a program that stops coming through its rounds (it spins at its end for
    // ever); a busy machine only makes the rounds slower. Each hundred rounds print a line.
    QByteArray progress = "no round";
    while (program.state() != QProcess::NotRunning) {
        // waitForReadyRead() also returns false when the program ends, so the state is looked at
        // again: only a program that still runs after 60 s without output has hung.
        if (!program.waitForReadyRead(60000) && program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(10000);
            QFAIL(qPrintable(QStringLiteral("the program came through no round in 60 s after %1")
                                 .arg(QString::fromLatin1(progress))));
        }
        const QByteArray out = program.readAllStandardOutput().trimmed();
        // Keeps the last full progress line for the failure message. With 4000 rounds there are 40
        // such lines, from "round 100" to "round 4000".
        if (!out.isEmpty())
            progress = out.split('\n').last();
    }
    // The loop ends once the program is no longer running, so this wait may have nothing left to
    // do and its result is not used; the status below decides.
    program.waitForFinished(10000);
    QVERIFY2(program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0,
             program.readAllStandardError().constData());
}

void TestHistory::killedWriterLeavesRowThatDidNotFinish()
{
    QProcess writer;
    const QStringList command = writerCommand({QStringLiteral("--begin-and-wait"), file()});
    writer.start(command.first(), command.mid(1));
    QVERIFY(writer.waitForStarted());
    QByteArray line;
    QElapsedTimer clock;
    clock.start();
    // Waiting in slices of 200 ms lets the loop notice a writer that ended early, instead of
    // sitting out the 30 s. The line may come in pieces, so it is gathered until its newline.
    while (!line.contains('\n') && clock.elapsed() < 30000 && writer.state() == QProcess::Running) {
        writer.waitForReadyRead(200);
        line += writer.readAllStandardOutput();
    }
    // The id -1 means that begin() failed; there would then be no row for the kill to leave
    // behind.
    QVERIFY2(line.startsWith("begun ") && !line.startsWith("begun -1"), line.constData());
    ::kill(pid_t(writer.processId()), SIGKILL);
    QVERIFY(writer.waitForFinished(10000));

    QString warning;
    // The killed process closed nothing, so its log is still beside the file. This open must work
    // with what was left and find the row there.
    auto store = HistoryStore::open(file(), &warning);
    QVERIFY2(store, qPrintable(warning));
    QList<Attempt> rows = store->rows({});
    QCOMPARE(rows.size(), 1);
    // "pending" is the word in the database. The command shows the same row as "did not finish",
    // as checked further down, so the two words must not be mixed up in a query on the file.
    QCOMPARE(rows.first().result, QStringLiteral("pending"));
    QVERIFY(!rows.first().ended.isValid());
    // The next writer works, and the killed attempt stays as it was.
    const qint64 next = record(*store, attempt(QStringLiteral("/dev/ttyUSB0"), QStringLiteral("FPGA"),
                                               QStringLiteral("FPGA_1.bin"), QStringLiteral("aa")),
                               QStringLiteral("success"));
    QVERIFY(next > rows.first().id);
    QCOMPARE(store->takeWarnings(), QStringList());
    rows = store->rows({});
    QCOMPARE(rows.size(), 2);
    // Rows come newest first, so the killed attempt is now second. Later writers do not tidy it
    // up: nobody can know how far it got.
    QCOMPARE(rows.at(1).result, QStringLiteral("pending"));
    // Closes the store, so the command below reads the file with no connection of this process
    // open.
    store.reset();

    const clitest::Run run = clitest::runCli({QStringLiteral("history"), QStringLiteral("--json"),
                                              QStringLiteral("--history"), file()});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.events.size(), 2);
    QCOMPARE(run.events.at(0).value(QStringLiteral("result")).toString(), QStringLiteral("success"));
    QCOMPARE(run.events.at(1).value(QStringLiteral("result")).toString(), QStringLiteral("did not finish"));
    QVERIFY(run.events.at(1).value(QStringLiteral("ended")).isNull());
}

// The whole-file check at open reads every page of a file just under fullCheckPages; an
// open connection keeps few of them. A station opens one per slot and unit: were each to
// keep the file (up to SQLite's 2 MiB cache), its memory would grow with its history.
void TestHistory::openConnectionHoldsLittleOfTheFile()
{
    QVERIFY(fillHistory(file(), 11000));
    const qint64 bytes = QFileInfo(file()).size();
    const int pages = sqlite3(file(), QStringLiteral("PRAGMA page_count")).toInt();
    // A condition for the measurement to mean something: the file must be small enough for the
    // whole-file check and large enough for a kept copy to show. Should a change of schema or row
    // size move the page count out of this range, the 11000 rows have to be adapted.
    QVERIFY2(pages > HistoryStore::fullCheckPages / 2 && pages <= HistoryStore::fullCheckPages,
             qPrintable(QStringLiteral("%1 pages").arg(pages)));
    for (const HistoryStore::Access access : {HistoryStore::Access::Write, HistoryStore::Access::Read}) {
        // The count covers what libsqlite3 holds in the whole process, so it is taken just before
        // the open and the difference is the new connection's share. The store of the previous
        // turn is already closed at this point.
        const long long before = sqlite3_memory_used();
        QString warning;
        const std::unique_ptr<HistoryStore> store = HistoryStore::open(file(), &warning, access);
        QVERIFY2(store, qPrintable(warning));
        // Taken while the store is still open and idle, after the check at open has read its
        // pages. The bound of 1 MiB lies below the 2 MiB a full cache could hold.
        const long long held = sqlite3_memory_used() - before;
        QVERIFY2(held < 1024 * 1024,
                 qPrintable(QStringLiteral("an open connection holds %1 bytes of a file of %2").arg(held).arg(bytes)));
    }
}

// A writer's rows stay in the write-ahead log when it closes; they reach the file itself
// now and then, while images load, and the log stays short.
void TestHistory::writerKeepsTheLogShort()
{
    const QString wal = file() + QStringLiteral("-wal");
    {
        QString warning;
        auto store = HistoryStore::open(file(), &warning);
        QVERIFY2(store, qPrintable(warning));
        QVERIFY(record(*store, attempt(QStringLiteral("d"), QStringLiteral("FPGA"), QStringLiteral("F.bin"),
                                       QStringLiteral("aa")), QStringLiteral("success")) > 0);
    }
    // The size after one writer has closed is the mark to compare with: its row is still in the
    // log, as the next check shows by the log not being empty.
    const qint64 firstFile = QFileInfo(file()).size();
    QVERIFY(QFileInfo(wal).size() > 0);
    // Each turn opens and closes a store of its own, as separate runs do. SQLite's own automatic
    // checkpoint waits for 1000 pages in the log, which sixty runs do not reach, so growth of the
    // file shows copying done by the store.
    for (int run = 0; run < 60; ++run) {  // sixty one-image runs, about 500 pages written
        QString warning;
        auto store = HistoryStore::open(file(), &warning);
        QVERIFY2(store, qPrintable(warning));
        QVERIFY(record(*store, attempt(QStringLiteral("d"), QStringLiteral("FPGA"),
                                       QStringLiteral("F_%1.bin").arg(run), QStringLiteral("aa")),
                       QStringLiteral("success")) > 0);
        QCOMPARE(store->takeWarnings(), QStringList());
    }
    QVERIFY2(QFileInfo(file()).size() > firstFile, "the rows were copied into the file");
    // At 4096 bytes a page, some 500 pages would make a log of about 2 MB if it were never started
    // afresh, twice this bound.
    QVERIFY2(QFileInfo(wal).size() < 1000000, qPrintable(QString::number(QFileInfo(wal).size())));
    QCOMPARE(sqlite3(file(), QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    // The first row and the sixty of the loop, whether they are in the file or still in the log:
    // sqlite3 reads both.
    QCOMPARE(sqlite3(file(), QStringLiteral("SELECT count(*) FROM attempts WHERE result = 'success'")),
             QStringLiteral("61"));
    QCOMPARE(sqlite3(file(), QStringLiteral("PRAGMA user_version")), QStringLiteral("2"));
}

void TestHistory::unusableFilesAreLeftAsTheyAre_data()
{
    QTest::addColumn<QString>("kind");
    // `reason` is a piece of the expected warning, not the whole of it. The same piece must appear
    // in the warnings of both kinds of access and in the command's error output.
    QTest::addColumn<QString>("reason");
    QTest::newRow("folder") << "folder" << "is a folder";
    QTest::newRow("fifo") << "fifo" << "is a FIFO";
    QTest::newRow("text file") << "text" << "is not an SQLite database";
    QTest::newRow("damaged database") << "damaged" << "is damaged";
    QTest::newRow("truncated database") << "truncated" << "is damaged";
    QTest::newRow("newer schema") << "newer" << "newer Morvex (schema 3";
    QTest::newRow("another program's database") << "foreign" << "another program";
}

void TestHistory::unusableFilesAreLeftAsTheyAre()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString path = file();
    const QByteArray native = QFile::encodeName(path);
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("fifo")) {
        QVERIFY(::mkfifo(native.constData(), 0644) == 0);
    } else if (kind == QLatin1String("text")) {
        // 25 bytes repeated 300 times make 7500, well past SQLite's 100-byte header, so the file
        // is refused for what it contains and not for being too short to have a header.
        QVERIFY(clitest::writeFile(path, QByteArray("device,part\nttyUSB0,FPGA\n").repeated(300)));
    } else if (kind == QLatin1String("damaged") || kind == QLatin1String("truncated")) {
        {
            QString warning;
            auto store = HistoryStore::open(path, &warning);
            QVERIFY2(store, qPrintable(warning));
            // Enough rows to make the file longer than two pages of 4096 bytes, which the size
            // check before the damage confirms.
            for (int i = 0; i < 200; ++i)
                record(*store, attempt(QStringLiteral("d"), QStringLiteral("FPGA"), QStringLiteral("F.bin"),
                                       QStringLiteral("aa")), QStringLiteral("success"));
        }
        // The rows are copied from the write-ahead log into the file (and the log removed),
        // so that the damage below is in their only copy.
        QCOMPARE(sqlite3(path, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")), QStringLiteral("0|0|0"));
        // With the log gone from the folder too, the whole history is in this one file.
        QCOMPARE(folderListing(m_dir->path()), QStringList{QFileInfo(path).fileName()});
        QByteArray bytes = readAll(path);
        QVERIFY(bytes.size() > 8192);
        // At 300 bytes the header is still whole, so the file passes for SQLite by its first bytes
        // but has not even one complete page. The other damage keeps the length and leaves bytes 0
        // to 99 alone, so it too is recognised as SQLite and must be found damaged by its content.
        if (kind == QLatin1String("truncated"))
            bytes.truncate(300);
        else  // the first page's table of contents (after the 100-byte header), overwritten
            bytes.replace(100, 4000, QByteArray(4000, '\xa5'));
        QVERIFY(clitest::writeFile(path, bytes));
    } else if (kind == QLatin1String("newer")) {
        // 1297241688 = 0x4D525658, "MRVX": a Morvex history, of schema 3.
        QCOMPARE(sqlite3(path, QStringLiteral("PRAGMA application_id = 1297241688; PRAGMA user_version = 3;"
                                              " CREATE TABLE attempts (id INTEGER PRIMARY KEY, more TEXT);")),
                 QString());
    } else if (kind == QLatin1String("foreign")) {
        QCOMPARE(sqlite3(path, QStringLiteral("CREATE TABLE contacts (name TEXT); INSERT INTO contacts VALUES ('x');")),
                 QString());
    }
    // A folder has no bytes to read, and reading a FIFO that nobody writes to would block the test
    // itself. Both get an empty array, which skips the byte comparison at the end.
    const QByteArray before = kind == QLatin1String("folder") || kind == QLatin1String("fifo") ? QByteArray()
                                                                                              : readAll(path);
    const QStringList listing = folderListing(m_dir->path());

    QElapsedTimer clock;
    clock.start();
    // Starts with a text of its own, so an open that fails without setting a warning is caught by
    // the check for the path.
    QString warning = QStringLiteral("<none>");
    QVERIFY(!HistoryStore::open(path, &warning));
    QVERIFY2(warning.contains(path) && warning.contains(reason), qPrintable(warning));
    QVERIFY(!HistoryStore::open(path, &warning, HistoryStore::Access::Read));
    QVERIFY2(warning.contains(reason), qPrintable(warning));
    QVERIFY(clock.elapsed() < 10000);  // a FIFO without a writer would block an open for ever

    // The command must fail with status 1 for the same reason and print nothing on stdout, so that
    // a script reading it does not take the refusal for an empty history.
    const clitest::Run run = clitest::runCli({QStringLiteral("history"), QStringLiteral("--history"), path}, 30000);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(reason.toUtf8()), run.err.constData());
    QCOMPARE(run.out, QByteArray());

    QCOMPARE(folderListing(m_dir->path()), listing);  // no journal or log beside it
    if (!before.isEmpty())
        QVERIFY(readAll(path) == before);
    // Nothing may have been created inside the folder that stands where the history should be
    // either.
    if (kind == QLatin1String("folder"))
        QCOMPARE(folderListing(path), QStringList());
}

void TestHistory::readOnlyFileAndFolder()
{
    {
        QString warning;
        auto store = HistoryStore::open(file(), &warning);
        QVERIFY2(store, qPrintable(warning));
        record(*store, attempt(QStringLiteral("d"), QStringLiteral("FPGA"), QStringLiteral("F.bin"),
                               QStringLiteral("aa")), QStringLiteral("success"));
    }
    // The writer left its row in the write-ahead log: a reader that cannot write must read
    // the log too.
    QVERIFY(QFileInfo(file() + QStringLiteral("-wal")).size() > 0);
    // Done after the store is closed; the log beside the file keeps its mode. Listing and bytes
    // are noted afterwards as the state that both the refused writer and the reader must leave.
    QVERIFY(::chmod(QFile::encodeName(file()).constData(), 0444) == 0);
    const QByteArray before = readAll(file());
    const QStringList listing = folderListing(m_dir->path());

    // A file that cannot be written, in a folder that can (as root) or cannot (as nobody).
    QProcess writer;
    // The last argument asks for the unprivileged user, since root would write the file in spite
    // of mode 0444. Run by an ordinary user, the test keeps that user, who owns the file and is
    // held back by the mode.
    QStringList command = writerCommand({QStringLiteral("--writer"), file(), QStringLiteral("ro"),
                                         QStringLiteral("1")}, true);
    writer.start(command.first(), command.mid(1));
    QVERIFY(writer.waitForFinished(30000));
    // This is writerMain's status for a store that did not open, so the refusal comes at open and
    // not with the first row.
    QCOMPARE(writer.exitCode(), 1);
    QVERIFY2(writer.readAllStandardError().contains("cannot be written"), "the warning names the reason");
    QVERIFY(readAll(file()) == before);
    QCOMPARE(folderListing(m_dir->path()), listing);

    // Read back by whoever may read it, without writing the file or the folder.
    const clitest::Run run = clitest::runCli({QStringLiteral("history"), QStringLiteral("--json"),
                                              QStringLiteral("--history"), file()},
                                             60000, ::geteuid() == 0 ? clitest::asUser(QStringLiteral("nobody"))
                                                                     : QStringList());
    // The single row is still in the log alone, so finding it shows that the reader took the log
    // into account without being able to write.
    QVERIFY2(run.exitCode == 0 && run.events.size() == 1, run.err.constData());
    QCOMPARE(run.events.first().value(QStringLiteral("file")).toString(), QStringLiteral("F.bin"));
    QVERIFY(readAll(file()) == before);
    QCOMPARE(folderListing(m_dir->path()), listing);

    // A new file in a folder the writer cannot write to.
    if (::geteuid() == 0) {
        // Only tested as root: `nobody` cannot create files in this folder of mode 0755, while an
        // ordinary user running the test owns the folder and could.
        command = writerCommand({QStringLiteral("--writer"), file(QStringLiteral("new.sqlite")), QStringLiteral("ro"),
                                 QStringLiteral("1")}, true);
        writer.start(command.first(), command.mid(1));
        QVERIFY(writer.waitForFinished(30000));
        QCOMPARE(writer.exitCode(), 1);
        const QByteArray err = writer.readAllStandardError();
        QVERIFY2(err.contains(QFile::encodeName(file(QStringLiteral("new.sqlite")))), err.constData());
        // The failed creation must leave no empty file or log behind.
        QCOMPARE(folderListing(m_dir->path()), listing);
    }
}

void TestHistory::realSqliteWithSchemaFromVersionZero()
{
    // An empty database of schema 0, as made by hand.
    QCOMPARE(sqlite3(file(), QStringLiteral("VACUUM")), QString());
    // Makes sure the starting point is schema 0, so that the 2 read further down was set by the
    // store when it opened the file.
    QCOMPARE(sqlite3(file(), QStringLiteral("PRAGMA user_version")), QStringLiteral("0"));
    {
        QString warning;
        auto store = HistoryStore::open(file(), &warning);
        QVERIFY2(store, qPrintable(warning));
        QVERIFY(record(*store, attempt(QStringLiteral("d"), QStringLiteral("FPGA"), QStringLiteral("F.bin"),
                                       QStringLiteral("aa")), QStringLiteral("success")) > 0);
        QCOMPARE(store->takeWarnings(), QStringList());
    }
    // Opening brought the file from schema 0 to 2 and marked it with the application id, the same
    // number that lets the "newer schema" case be told from another program's database.
    QCOMPARE(sqlite3(file(), QStringLiteral("PRAGMA user_version")), QStringLiteral("2"));
    QCOMPARE(sqlite3(file(), QStringLiteral("PRAGMA application_id")), QStringLiteral("1297241688"));
    const QString schema = sqlite3(file(), QStringLiteral(".schema"));
    QVERIFY2(schema.contains(QLatin1String("CREATE TABLE attempts")), qPrintable(schema));
    for (const char *index : {"attempts_device_part", "attempts_device_part_result", "attempts_started",
                              "attempts_result"})
        QVERIFY2(schema.contains(QLatin1String(index)), index);
    // Read by sqlite3 and not by the store, so the row is checked as another program finds it.
    QCOMPARE(sqlite3(file(), QStringLiteral("SELECT device, part, file, result FROM attempts")),
             QStringLiteral("d|FPGA|F.bin|success"));
    // Every field of an attempt is a column of the same name.
    QCOMPARE(sqlite3(file(), QStringLiteral("SELECT group_concat(name, ' ') FROM pragma_table_info('attempts')")),
             QStringLiteral("id run_id started ended host user tool tool_version front_end device link frame_size "
                            "part file size sha256 release version_before version_after result cause_code cause "
                            "blocks_sent duration_ms recording unit unit_kind device_version"));
    // The query of history --device ... --limit uses its index.
    QVERIFY(sqlite3(file(), QStringLiteral("EXPLAIN QUERY PLAN SELECT * FROM attempts WHERE device = 'd'"
                                           " AND part = 'FPGA' ORDER BY id DESC LIMIT 50"))
                .contains(QLatin1String("attempts_device_part")));
}

void TestHistory::lastLoadedIs_data()
{
    // Attempts in the order they began: "result sha256" into ttyUSB0's FPGA, or
    // "result sha256 device part" elsewhere. Then the asked image and the answer.
    QTest::addColumn<QStringList>("attempts");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<bool>("expected");
    // The rule behind the rows: the answer is yes only if the newest attempt on this device and
    // part, leaving out skips, is a success with the hash asked for. An older success does not
    // count once something else was tried.
    QTest::newRow("nothing recorded") << QStringList{} << "a1" << false;
    QTest::newRow("loaded") << QStringList{"success a1"} << "a1" << true;
    QTest::newRow("loaded, asked in capitals") << QStringList{"success a1"} << "A1" << true;
    QTest::newRow("another image loaded") << QStringList{"success b2"} << "a1" << false;
    QTest::newRow("another image since") << QStringList{"success a1", "success b2"} << "a1" << false;
    QTest::newRow("back to the first") << QStringList{"success a1", "success b2", "success a1"} << "a1" << true;
    // A failed load of another image may have left the part half overwritten, so the earlier
    // success no longer tells what is in it.
    QTest::newRow("failed since") << QStringList{"success a1", "failure b2"} << "a1" << false;
    QTest::newRow("same image failed since") << QStringList{"success a1", "failure a1"} << "a1" << false;
    QTest::newRow("did not finish since") << QStringList{"success a1", "pending a1"} << "a1" << false;
    QTest::newRow("interrupted since") << QStringList{"success a1", "interrupted a1"} << "a1" << false;
    QTest::newRow("unconfirmed since") << QStringList{"success a1", "unconfirmed a1"} << "a1" << false;
    QTest::newRow("only a failure") << QStringList{"failure a1"} << "a1" << false;
    QTest::newRow("only unconfirmed") << QStringList{"unconfirmed a1"} << "a1" << false;
    // A skip loads nothing, so the search goes past both of them to "success a1", although the
    // newest one names b2.
    QTest::newRow("skips do not count") << QStringList{"success a1", "skipped a1", "skipped b2"} << "a1" << true;
    QTest::newRow("failed, then loaded again") << QStringList{"success a1", "failure a1", "success a1"} << "a1"
                                               << true;
    // The failure is on another part and the pending attempt on another device, so for ttyUSB0's
    // FPGA "success a1" is still the newest.
    QTest::newRow("other part and device do not count")
        << QStringList{"success a1", "failure b2 /dev/ttyUSB0 MCU_MAIN", "pending b2 /dev/ttyUSB1 FPGA"} << "a1"
        << true;
    QTest::newRow("loaded into another device only") << QStringList{"success a1 /dev/ttyUSB1 FPGA"} << "a1" << false;
    // An empty hash is never taken as loaded, so an image whose hash is not known gets loaded
    // instead of being skipped.
    QTest::newRow("no image asked") << QStringList{"success a1"} << "" << false;
}

void TestHistory::lastLoadedIs()
{
    QFETCH(QStringList, attempts);
    QFETCH(QString, asked);
    QFETCH(bool, expected);
    QString warning;
    auto store = HistoryStore::open(file(), &warning);
    QVERIFY2(store, qPrintable(warning));
    for (const QString &line : qAsConst(attempts)) {
        const QStringList f = line.split(QLatin1Char(' '));
        // Device and part are optional in a line: "success a1" has two words and falls back to
        // ttyUSB0 and FPGA, while "failure b2 /dev/ttyUSB0 MCU_MAIN" names both.
        Attempt a = attempt(f.value(2, QStringLiteral("/dev/ttyUSB0")), f.value(3, QStringLiteral("FPGA")),
                            QStringLiteral("FPGA_1.bin"), f.at(1));
        // A pending attempt is one that was begun and never completed, as a killed process leaves
        // it, so complete() must not be called for it.
        if (f.at(0) == QLatin1String("pending"))
            QVERIFY(store->begin(a) > 0);
        else
            record(*store, a, f.at(0));
    }
    QCOMPARE(store->lastLoadedIs(QStringLiteral("/dev/ttyUSB0"), QStringLiteral("FPGA"), asked), expected);
    QCOMPARE(store->takeWarnings(), QStringList());
}

void TestHistory::inventoryAndFilters()
{
    QString warning;
    auto store = HistoryStore::open(file(), &warning);
    QVERIFY2(store, qPrintable(warning));
    const QString usb0 = QStringLiteral("/dev/ttyUSB0");
    const QString net = QStringLiteral("192.0.2.10");
    // Five attempts with fixed start times a day apart, so the filters can be asked for exact
    // moments: V1 and V2 loaded, V3 pending, V3 skipped, and a failure on another device.
    Attempt a = attempt(usb0, QStringLiteral("FPGA"), QStringLiteral("FPGA_1_V1.bin"), QStringLiteral("a1"));
    a.started = QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC);
    record(*store, a, QStringLiteral("success"));
    a.file = QStringLiteral("FPGA_1_V2.bin");
    a.sha256 = QStringLiteral("b2");
    a.started = QDateTime(QDate(2026, 3, 2), QTime(8, 0), Qt::UTC);
    // A copy, so that version_after is set in this row alone; `a` goes on as the template of the
    // next ones.
    Attempt loaded = a;
    loaded.version_after = QStringLiteral("V2");
    record(*store, loaded, QStringLiteral("success"));
    a.file = QStringLiteral("FPGA_1_V3.bin");
    a.started = QDateTime(QDate(2026, 3, 3), QTime(8, 0), Qt::UTC);
    // Left without complete(), so it stays pending. Its id is kept to recognise it in the
    // inventory.
    const qint64 unfinished = store->begin(a);
    a.started = QDateTime(QDate(2026, 3, 4), QTime(8, 0), Qt::UTC);
    record(*store, a, QStringLiteral("skipped"));
    Attempt main = attempt(net, QStringLiteral("MCU_MAIN"), QStringLiteral("MCU_MAIN_V1.4.7.bin"),
                           QStringLiteral("c3"));
    main.started = QDateTime(QDate(2026, 3, 5), QTime(8, 0), Qt::UTC);
    const qint64 failed = record(*store, main, QStringLiteral("failure"));

    const QList<morvex::InventoryEntry> inventory = store->inventory();
    QCOMPARE(inventory.size(), 2);
    QCOMPARE(inventory.at(0).device, usb0);  // ordered by device
    QCOMPARE(inventory.at(0).part, QStringLiteral("FPGA"));
    QCOMPARE(inventory.at(0).lastSuccess.file, QStringLiteral("FPGA_1_V2.bin"));
    QCOMPARE(inventory.at(0).lastSuccess.version_after, QStringLiteral("V2"));
    // The newest attempt here is the skip of 4 March, yet the later fault is the pending one of 3
    // March: a skip is neither a success nor a fault.
    QCOMPARE(inventory.at(0).laterFault.id, unfinished);
    QCOMPARE(inventory.at(0).laterFault.result, QStringLiteral("pending"));
    QCOMPARE(inventory.at(1).device, net);
    // The id -1 marks "never loaded". The entry is there all the same, because of its failure.
    QCOMPARE(inventory.at(1).lastSuccess.id, qint64(-1));
    QCOMPARE(inventory.at(1).laterFault.id, failed);

    // Shortens each row to the file's name up to its first dot and the result, so
    // MCU_MAIN_V1.4.7.bin with a failure becomes "MCU_MAIN_V1:failure". The joined text checks the
    // order along with the content.
    const auto files = [&](const HistoryFilter &f) {
        QStringList names;
        for (const Attempt &r : store->rows(f))
            names << r.file.left(r.file.indexOf(QLatin1Char('.'))) + QLatin1Char(':') + r.result;
        return names.join(QLatin1Char(' '));
    };
    QCOMPARE(files({}), QStringLiteral("MCU_MAIN_V1:failure FPGA_1_V3:skipped FPGA_1_V3:pending FPGA_1_V2:success "
                                       "FPGA_1_V1:success"));
    // The filter is filled by position: device, part, earliest start, result, limit. The limit of
    // 2 keeps the newest two of usb0's four rows; a limit of 0, in the calls below, sets none.
    QCOMPARE(files({usb0, QString(), {}, QString(), 2, QString(), {}}), QStringLiteral("FPGA_1_V3:skipped FPGA_1_V3:pending"));
    QCOMPARE(files({QString(), QStringLiteral("MCU_MAIN"), {}, QString(), 0, QString(), {}}), QStringLiteral("MCU_MAIN_V1:failure"));
    QCOMPARE(files({QString(), QString(), {}, QStringLiteral("success"), 0, QString(), {}}),
             QStringLiteral("FPGA_1_V2:success FPGA_1_V1:success"));
    // The earliest start is inclusive: the pending V3 began at exactly this time and is listed,
    // while V2 of the day before is not.
    QCOMPARE(files({QString(), QString(), QDateTime(QDate(2026, 3, 3), QTime(8, 0), Qt::UTC), QString(), 0, QString(), {}}),
             QStringLiteral("MCU_MAIN_V1:failure FPGA_1_V3:skipped FPGA_1_V3:pending"));
    // All conditions hold together. V2 began at 8:00 that day, an hour before the time asked for,
    // and the skipped V3 falls to the result.
    QCOMPARE(files({usb0, QStringLiteral("FPGA"), QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC),
                    QStringLiteral("pending"), 5, QString(), {}}),
             QStringLiteral("FPGA_1_V3:pending"));
    QCOMPARE(store->takeWarnings(), QStringList());
}

void TestHistory::defaultPath()
{
    // The three variables are saved first because the test changes this process's own environment,
    // which later tests and the programs they start would inherit.
    const QByteArray history = qgetenv("MORVEX_HISTORY");
    const QByteArray data = qgetenv("XDG_DATA_HOME");
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", "/home/someone");
    qputenv("MORVEX_HISTORY", "/srv/line/history.sqlite");
    qputenv("XDG_DATA_HOME", "/data");
    // The order of preference: MORVEX_HISTORY names the file itself, then XDG_DATA_HOME and last
    // HOME name a folder under which the path is built. All three are set here, so the first wins.
    QCOMPARE(HistoryStore::defaultPath(), QStringLiteral("/srv/line/history.sqlite"));
    qunsetenv("MORVEX_HISTORY");
    QCOMPARE(HistoryStore::defaultPath(), QStringLiteral("/data/morvex/history.sqlite"));
    qputenv("XDG_DATA_HOME", "relative/data");  // ignored, as the base directory rules say
    QCOMPARE(HistoryStore::defaultPath(), QStringLiteral("/home/someone/.local/share/morvex/history.sqlite"));
    qunsetenv("XDG_DATA_HOME");
    QCOMPARE(HistoryStore::defaultPath(), QStringLiteral("/home/someone/.local/share/morvex/history.sqlite"));
    // A variable that was not set comes back from qgetenv() as a null array, one that was set to
    // nothing as an empty one. Only the null one is unset again, so both states are restored as
    // they were.
    const auto restore = [](const char *name, const QByteArray &value) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    restore("MORVEX_HISTORY", history);
    restore("XDG_DATA_HOME", data);
    restore("HOME", home);
}

void TestHistory::commandRoundTripsAwkwardNames()
{
    QList<Attempt> written;
    {
        QString warning;
        auto store = HistoryStore::open(file(), &warning);
        QVERIFY2(store, qPrintable(warning));
        // Quotes, commas, a line break and characters outside ASCII in the fields most likely to
        // break JSON or CSV output.
        Attempt a = attempt(QStringLiteral("/dev/serial/by-id/usb-\"Müller\",Ω_adapter-if00"), QStringLiteral("FPGA"),
                            QStringLiteral("FPGA_1 \"new\", fixed\nline 2 — 中文.bin"),
                            QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"));
        a.cause = QStringLiteral("the device refused block 5 of 64, \"no space\"");
        a.cause_code = QStringLiteral("refused");
        a.release = QStringLiteral("2026.03 ,\"rc\"");
        a.recording = QStringLiteral("/tmp/rec,1.jsonl");
        a.started = QDateTime(QDate(2026, 3, 1), QTime(8, 0, 1, 250), Qt::UTC);
        a.result = QStringLiteral("failure");
        // 08:00:01.250 plus 1234 ms is 08:00:02.484, the end the JSON must show below,
        // milliseconds included.
        a.ended = a.started.addMSecs(1234);
        a.version_before = QStringLiteral("V1.04.06");
        a.blocks_sent = 5;
        a.duration_ms = 1234;
        // The id goes into the copy as well, so that the rows read back can be compared with
        // `written` by id.
        a.id = store->begin(a);
        QVERIFY(store->complete(a.id, a));
        written << a;
        Attempt b = attempt(QStringLiteral("192.0.2.10"), QStringLiteral("MCU_MAIN"), QStringLiteral("MCU_MAIN_V1.4.7.bin"),
                            QStringLiteral("c3"));
        b.started = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
        // -1 stands for "no frame size"; the JSON must show it as null and not as a number.
        b.frame_size = -1;
        b.link = QStringLiteral("network");
        b.id = store->begin(b);
        // Set after begin(), so only the copy kept for comparison has this text. The row itself
        // stays pending, and the command must turn that into the same words.
        b.result = QStringLiteral("did not finish");
        written.prepend(b);  // newest first
    }
    const QString historyFile = QStringLiteral("--history=") + file();

    const clitest::Run json = clitest::runCli({QStringLiteral("history"), QStringLiteral("--json"), historyFile});
    QCOMPARE(json.exitCode, 0);
    QCOMPARE(json.events.size(), 2);
    const QStringList columns = morvex::attemptColumns();
    for (int i = 0; i < 2; ++i) {
        const QJsonObject o = json.events.at(i);
        const Attempt &a = written.at(i);
        // The same number of keys as columns, and each column found among them: together this
        // rules out extra fields as well as missing ones.
        QCOMPARE(QStringList(o.keys()).size(), columns.size());
        for (const QString &c : columns)
            QVERIFY2(o.contains(c), qPrintable(c));
        // JSON numbers are doubles in Qt; ids as small as these come through exactly.
        QCOMPARE(qint64(o.value(QStringLiteral("id")).toDouble()), a.id);
        QCOMPARE(o.value(QStringLiteral("device")).toString(), a.device);
        QCOMPARE(o.value(QStringLiteral("file")).toString(), a.file);
        QCOMPARE(o.value(QStringLiteral("result")).toString(), a.result);
        QCOMPARE(o.value(QStringLiteral("sha256")).toString(), a.sha256);
        QCOMPARE(o.value(QStringLiteral("started")).toString(), a.started.toString(Qt::ISODateWithMs));
    }
    const QJsonObject failed = json.events.at(1);
    QCOMPARE(failed.value(QStringLiteral("started")).toString(), QStringLiteral("2026-03-01T08:00:01.250Z"));
    QCOMPARE(failed.value(QStringLiteral("ended")).toString(), QStringLiteral("2026-03-01T08:00:02.484Z"));
    QCOMPARE(failed.value(QStringLiteral("cause")).toString(), written.at(1).cause);
    QCOMPARE(failed.value(QStringLiteral("release")).toString(), written.at(1).release);
    QCOMPARE(failed.value(QStringLiteral("recording")).toString(), written.at(1).recording);
    QCOMPARE(failed.value(QStringLiteral("version_before")).toString(), QStringLiteral("V1.04.06"));
    QCOMPARE(failed.value(QStringLiteral("blocks_sent")).toInt(), 5);
    QCOMPARE(failed.value(QStringLiteral("frame_size")).toInt(), 18);
    QVERIFY(json.events.at(0).value(QStringLiteral("frame_size")).isNull());
    QVERIFY(json.events.at(0).value(QStringLiteral("version_after")).isNull());

    // CSV, read back by Python's csv module.
    const clitest::Run csv = clitest::runCli({QStringLiteral("history"), QStringLiteral("--csv"), historyFile});
    QCOMPARE(csv.exitCode, 0);
    QProcess python;
    // Another implementation reads the CSV, so an error shared by a writer and reader of our own
    // could not hide. strict=True makes bad quoting an error, and newline='' leaves the line break
    // inside the file name to the csv module instead of translating it.
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import csv, io, json, sys\n"
                                 "rows = list(csv.reader(io.TextIOWrapper(sys.stdin.buffer, encoding='utf-8', newline=''),"
                                 " strict=True))\n"
                                 "sys.stdout.write(json.dumps(rows))\n")});
    QVERIFY(python.waitForStarted());
    python.write(csv.out);
    // The script reads its input to the end, so it would wait for ever without this.
    python.closeWriteChannel();
    QVERIFY(python.waitForFinished(30000));
    QCOMPARE(python.exitCode(), 0);
    const QJsonArray table = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    // A header and two rows. The line break inside the quoted file name must not make a fourth.
    QCOMPARE(table.size(), 3);
    QStringList header;
    for (const QJsonValue &v : table.at(0).toArray())
        header << v.toString();
    QCOMPARE(header, columns);
    for (int i = 0; i < 2; ++i) {
        const QJsonArray row = table.at(i + 1).toArray();
        QCOMPARE(row.size(), columns.size());
        for (int c = 0; c < columns.size(); ++c) {
            const QJsonValue expected = json.events.at(i).value(columns.at(c));
            // The CSV's form of a JSON value: null is an empty field, a number is written as a
            // whole number, and a text stands as it is.
            const QString shown = expected.isNull()     ? QString()
                                  : expected.isDouble() ? QString::number(qint64(expected.toDouble()))
                                                        : expected.toString();
            QCOMPARE(row.at(c).toString(), shown);
        }
    }

    const clitest::Run inventory = clitest::runCli({QStringLiteral("inventory"), QStringLiteral("--json"),
                                                    historyFile});
    QCOMPARE(inventory.exitCode, 0);
    QCOMPARE(inventory.events.size(), 2);
    const QJsonObject awkward = inventory.events.at(0);  // ordered by device: "/dev..." before "192..."
    QCOMPARE(awkward.value(QStringLiteral("device")).toString(), written.at(1).device);
    // This device has only a failure, so the fields of the loaded image are null and the attempt
    // appears in the later_ fields alone.
    QVERIFY(awkward.value(QStringLiteral("file")).isNull());
    QCOMPARE(awkward.value(QStringLiteral("later_result")).toString(), QStringLiteral("failure"));
    QCOMPARE(awkward.value(QStringLiteral("later_file")).toString(), written.at(1).file);
    QCOMPARE(inventory.events.at(1).value(QStringLiteral("later_result")).toString(), QStringLiteral("did not finish"));
}

void TestHistory::commandTableAndUsage()
{
    {
        QString warning;
        auto store = HistoryStore::open(file(), &warning);
        QVERIFY2(store, qPrintable(warning));
        // Three rows: a success, a failure with a letter outside ASCII in its file name, and an
        // attempt that is only begun. The last is the newest and so comes first in the table.
        record(*store, attempt(QStringLiteral("/dev/ttyUSB0"), QStringLiteral("FPGA"), QStringLiteral("FPGA_1.bin"),
                               QStringLiteral("a1")), QStringLiteral("success"));
        record(*store, attempt(QStringLiteral("/dev/ttyUSB10"), QStringLiteral("EDID"), QStringLiteral("EDID_é.bin"),
                               QStringLiteral("b2")), QStringLiteral("failure"));
        store->begin(attempt(QStringLiteral("/dev/ttyUSB0"), QStringLiteral("MCU_MAIN"),
                             QStringLiteral("MCU_MAIN_V1.4.7.bin"), QStringLiteral("c3")));
    }
    const QString historyFile = QStringLiteral("--history=") + file();
    clitest::Run run = clitest::runCli({QStringLiteral("history"), historyFile});
    QCOMPARE(run.exitCode, 0);
    // Decoded before it is measured: "é" is two bytes in UTF-8 but one column, and counting bytes
    // would shift what follows it.
    const QStringList lines = QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines.at(0).startsWith(QLatin1String("ID")));
    QVERIFY(lines.at(1).contains(QLatin1String("did not finish")));
    QVERIFY(lines.at(3).contains(QLatin1String("FPGA_1.bin")));
    // Aligned: every column starts where its heading does.
    for (const char *heading : {"DEVICE", "PART", "FILE", "RESULT"}) {
        // The character before a heading's position must be a space in each row and the one at it
        // must not. That catches a cell running into the next column as well as one that starts
        // late.
        const int at = lines.at(0).indexOf(QLatin1String(heading));
        for (int i = 1; i < lines.size(); ++i)
            QVERIFY2(lines.at(i).at(at - 1) == QLatin1Char(' ') && lines.at(i).at(at) != QLatin1Char(' '),
                     qPrintable(lines.at(i)));
    }
    // The filter takes the words the table shows, although the database has "pending" for this
    // row.
    run = clitest::runCli({QStringLiteral("history"), historyFile, QStringLiteral("--result"),
                           QStringLiteral("did not finish"), QStringLiteral("--json")});
    QCOMPARE(run.events.size(), 1);
    QCOMPARE(run.events.at(0).value(QStringLiteral("file")).toString(), QStringLiteral("MCU_MAIN_V1.4.7.bin"));
    // All three rows are later than 2000, so the limit alone picks the one row, and it must be the
    // newest.
    run = clitest::runCli({QStringLiteral("history"), historyFile, QStringLiteral("--limit=1"),
                           QStringLiteral("--since"), QStringLiteral("2000-01-01"), QStringLiteral("--json")});
    QCOMPARE(run.events.size(), 1);
    QCOMPARE(run.events.at(0).value(QStringLiteral("part")).toString(), QStringLiteral("MCU_MAIN"));

    run = clitest::runCli({QStringLiteral("inventory"), historyFile});
    QCOMPARE(run.exitCode, 0);
    // "(none)" stands where a part has no success yet; the unfinished attempt is shown with its
    // file.
    QVERIFY2(run.out.contains("(none)") && run.out.contains("did not finish: MCU_MAIN_V1.4.7.bin"), run.out.constData());

    // Usage errors: status 2, nothing read.
    for (const QStringList &args :
         {QStringList{"history", "--json", "--csv"}, QStringList{"history", "--limit", "0"},
          QStringList{"history", "--since", "yesterday"}, QStringList{"history", "--result", "pending?"},
          QStringList{"inventory", "--device", "x"}, QStringList{"history", "--history", ""}}) {
        // The real history is added to each call, so status 2 cannot come from a missing file.
        run = clitest::runCli(args + QStringList{historyFile});
        QVERIFY2(run.exitCode == 2, qPrintable(args.join(' ')));
    }
    // No history yet: nothing to show, and said so.
    run = clitest::runCli({QStringLiteral("history"), QStringLiteral("--history"), file(QStringLiteral("none.sqlite"))});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QByteArray());
    QVERIFY(run.err.contains("nothing was recorded yet"));
    // Looking at a history that does not exist must not create it.
    QVERIFY(!QFile::exists(file(QStringLiteral("none.sqlite"))));
}

// history --device by the end of a path and through links, history --unit across devices,
// inventory by unit and by device, as JSON and CSV.
void TestHistory::commandFindsUnitsAndDeviceNames()
{
    // A device node and an adapter's stable link to it, as /dev/serial/by-id has them.
    const QString node = file(QStringLiteral("ttyACM7"));
    // An ordinary empty file is enough as the node: what is tested is how names and links are
    // matched, and no device is opened.
    QVERIFY(clitest::writeFile(node, QByteArray()));
    QVERIFY(QDir().mkpath(file(QStringLiteral("by-id"))));
    const QString byId = file(QStringLiteral("by-id/usb-Maker_Adapter_42-if00"));
    QVERIFY(QFile::link(node, byId));
    const QString pts = QStringLiteral("/dev/pts/27");
    const QString usb = QStringLiteral("/dev/ttyUSB0");
    const QString address = QStringLiteral("127.0.0.5");
    {
        QString warning;
        auto store = HistoryStore::open(file(), &warning);
        QVERIFY2(store, qPrintable(warning));
        // An attempt without a unit id carries its device's name as the unit, with the kind
        // "port". The kind is what later keeps it out of --unit and leaves its unit null in the
        // inventory.
        const auto add = [&](const QString &device, const QString &unit, const QString &part, const QString &result) {
            Attempt a = attempt(device, part, part + QStringLiteral("_1.bin"), QStringLiteral("a1"));
            a.unit = unit.isEmpty() ? device : unit;
            a.unit_kind = unit.isEmpty() ? QStringLiteral("port") : QStringLiteral("unit_id");
            record(*store, a, result);
        };
        add(pts, QStringLiteral("SN-1"), QStringLiteral("FPGA"), QStringLiteral("success"));  // 1
        add(usb, QStringLiteral("SN-1"), QStringLiteral("FPGA"), QStringLiteral("failure"));  // 2: the unit moved
        add(usb, QString(), QStringLiteral("EDID"), QStringLiteral("success"));               // 3: no unit id
        add(byId, QString(), QStringLiteral("FPGA"), QStringLiteral("success"));              // 4
        add(node, QStringLiteral("SN-2"), QStringLiteral("EDID"), QStringLiteral("success")); // 5
        add(address, QString(), QStringLiteral("MCU_MAIN"), QStringLiteral("success"));       // 6
    }
    const QString historyFile = QStringLiteral("--history=") + file();
    // Puts the status and the ids found, newest first, into one text: "0:3 2" is success with rows
    // 3 and 2, and "0:" is success with nothing found.
    const auto ids = [&](const QStringList &args) {
        const clitest::Run r = clitest::runCli(QStringList{QStringLiteral("history"), QStringLiteral("--json"),
                                                           historyFile} + args);
        QStringList found;
        for (const QJsonObject &row : r.events)
            found << QString::number(row.value(QStringLiteral("id")).toInt());
        return QStringLiteral("%1:%2").arg(r.exitCode).arg(found.join(QLatin1Char(' ')));
    };
    // A name matches as a whole or as the end of a path starting after a slash, so "pts/27" finds
    // /dev/pts/27 and "ts/27" does not. A full path is also followed through links, which is why
    // the node finds row 4, stored under its link, beside its own row 5.
    const struct {
        QString given;
        const char *rows;
    } byDevice[] = {
        {pts, "0:1"},
        {QStringLiteral("pts/27"), "0:1"},
        {QStringLiteral("ttyUSB0"), "0:3 2"},
        {QStringLiteral("USB0"), "0:"},      // the end of a name, not of a path
        {QStringLiteral("ts/27"), "0:"},
        {node, "0:5 4"},                     // the node finds the rows under its link
        {byId, "0:5 4"},                     // and back
        {QStringLiteral("usb-Maker_Adapter_42-if00"), "0:4"},
        {address, "0:6"},
        {QStringLiteral("0.0.5"), "0:"},     // an address is matched whole
    };
    for (const auto &c : byDevice)
        QVERIFY2(ids({QStringLiteral("--device"), c.given}) == QLatin1String(c.rows),
                 qPrintable(c.given + QLatin1String(" -> ") + ids({QStringLiteral("--device"), c.given})));
    QCOMPARE(ids({QStringLiteral("--unit"), QStringLiteral("SN-1")}), QStringLiteral("0:2 1"));
    // Unit and device are combined: SN-1 has rows 1 and 2, but only row 1 was on pts/27.
    QCOMPARE(ids({QStringLiteral("--unit"), QStringLiteral("SN-1"), QStringLiteral("--device"), QStringLiteral("pts/27")}),
             QStringLiteral("0:1"));
    QCOMPARE(ids({QStringLiteral("--unit"), QStringLiteral("SN-3")}), QStringLiteral("0:"));
    QCOMPARE(ids({QStringLiteral("--unit"), pts}), QStringLiteral("0:"));  // a port is not a unit id

    // Nothing matches: said, with the devices the history knows.
    const clitest::Run none = clitest::runCli({QStringLiteral("history"), historyFile, QStringLiteral("--device"),
                                               QStringLiteral("pts/99")});
    // Finding nothing is not an error: status 0 and an empty stdout. The hint goes to stderr,
    // where it does not disturb a reader of the output.
    QCOMPARE(none.exitCode, 0);
    QCOMPARE(none.out, QByteArray());
    QVERIFY2(none.err.contains("no attempt on pts/99") && none.err.contains(pts.toUtf8())
                 && none.err.contains(address.toUtf8()) && none.err.contains(byId.toUtf8()),
             none.err.constData());

    // One line per entry: unit, device, part, whether something is loaded, and the later fault's
    // result. toString() with a default gives "null" or "-" where the JSON has null, so missing
    // values can be compared as text too.
    const auto inventory = [&](const QStringList &args) {
        const clitest::Run r = clitest::runCli(QStringList{QStringLiteral("inventory"), historyFile} + args);
        QStringList found;
        for (const QJsonObject &e : r.events)
            found << QStringLiteral("%1|%2|%3|%4|%5")
                         .arg(e.value(QStringLiteral("unit")).toString(QStringLiteral("null")),
                              e.value(QStringLiteral("device")).toString(), e.value(QStringLiteral("part")).toString(),
                              e.value(QStringLiteral("loaded")).isNull() ? QStringLiteral("-") : QStringLiteral("loaded"),
                              e.value(QStringLiteral("later_result")).toString(QStringLiteral("-")));
        return found;
    };
    // By unit: SN-1's FPGA loaded on one port and failed on another is one entry, shown
    // on the device it was last seen on; attempts without a unit id stay by device.
    QCOMPARE(inventory({QStringLiteral("--by"), QStringLiteral("unit"), QStringLiteral("--json")}),
             (QStringList{"SN-1|" + usb + "|FPGA|loaded|failure", "SN-2|" + node + "|EDID|loaded|-",
                          "null|" + usb + "|EDID|loaded|-", "null|" + byId + "|FPGA|loaded|-",
                          "null|" + address + "|MCU_MAIN|loaded|-"}));
    // The same six attempts by device: SN-1's success and failure are now apart. ttyUSB0's FPGA
    // has only the failure and shows no unit, although that attempt, row 2, carried SN-1.
    const QStringList perDevice{"SN-1|" + pts + "|FPGA|loaded|-", "null|" + usb + "|EDID|loaded|-",
                                "null|" + usb + "|FPGA|-|failure", "null|" + address + "|MCU_MAIN|loaded|-",
                                "null|" + byId + "|FPGA|loaded|-", "SN-2|" + node + "|EDID|loaded|-"};
    QStringList sorted = perDevice;  // by device, then part
    // The expected order cannot be written down in advance, since two of the devices lie in the
    // temporary folder, whose name differs from run to run. Fields 1 and 2 of a line are the
    // device and the part.
    std::sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) {
        return a.section(QLatin1Char('|'), 1, 2) < b.section(QLatin1Char('|'), 1, 2);
    });
    QCOMPARE(inventory({QStringLiteral("--json")}), sorted);
    // Grouping by device is the default, so asking for it must change nothing.
    QCOMPARE(inventory({QStringLiteral("--by=device"), QStringLiteral("--json")}), sorted);

    // CSV: a header of the JSON's fields, then the same rows.
    const clitest::Run csv = clitest::runCli({QStringLiteral("inventory"), historyFile, QStringLiteral("--by"),
                                              QStringLiteral("unit"), QStringLiteral("--csv")});
    QCOMPARE(csv.exitCode, 0);
    const QList<QByteArray> lines = csv.out.split('\n');
    // Splitting at the line feed leaves the carriage return on each line: the CSV ends its lines
    // with both characters.
    QCOMPARE(lines.value(0), QByteArray("device,part,file,sha256,version,loaded,later_result,later_file,"
                                        "later_started,unit\r"));
    QCOMPARE(lines.size(), 7);  // a header, five entries, and the end of the last line
    // The two commas after the hash enclose the empty version. SN-1 closes the line because the
    // unit is the last column.
    QVERIFY2(lines.at(1).startsWith(usb.toUtf8() + ",FPGA,FPGA_1.bin,a1,,") && lines.at(1).endsWith(",SN-1\r"),
             lines.at(1).constData());

    const clitest::Run table = clitest::runCli({QStringLiteral("inventory"), historyFile, QStringLiteral("--by"),
                                                QStringLiteral("unit")});
    QCOMPARE(table.exitCode, 0);
    QVERIFY2(table.out.startsWith("UNIT ") && table.out.contains("\nSN-1 "), table.out.constData());
    // A grouping that does not exist, options given to the command that does not take them, and an
    // empty unit are all usage errors.
    for (const QStringList &args : {QStringList{"inventory", "--by", "serial"}, QStringList{"history", "--by", "unit"},
                                    QStringList{"history", "--unit", ""}, QStringList{"inventory", "--unit", "SN-1"}})
        QVERIFY2(clitest::runCli(args + QStringList{historyFile}).exitCode == 2, qPrintable(args.join(' ')));
}

// Chooses between the test itself and its helper processes, which are this same program started
// with an option.
static int runTest(int argc, char **argv)
{
    // Comes before the application object below, because threadsMain makes one each round and
    // there may be only one at a time. The count of 5 is the program, the option, the folder, the
    // threads and the rounds.
    if (argc == 5 && qstrcmp(argv[1], "--threads") == 0)
        return threadsMain(argc, argv);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // mid(2) drops the program and the option, so writerMain finds the file at index 0.
    if (args.value(1) == QLatin1String("--writer") || args.value(1) == QLatin1String("--begin-and-wait"))
        return writerMain(args.mid(2));
    TestHistory test;
    return QTest::qExec(&test, argc, argv);
}

MORVEX_TEST_MAIN(test_history, runTest)

// morvex-cli itself, 16 at once, each upgrading its own simulated device into one history.
void TestHistory::upgradesAtOnceLoseNoRow()
{
    const int count = 16;
    const QString image = fpgaImage(m_dir->path());
    // Declared before the runs and so destroyed after them: a device is there as long as a command
    // may still be talking to it, also when a check fails and the function returns early.
    std::vector<std::unique_ptr<devsim::Device>> devices;
    std::vector<std::unique_ptr<QProcess>> runs;
    QSet<QString> ports;
    for (int i = 0; i < count; ++i) {
        devices.push_back(std::make_unique<devsim::Device>());
        const QString port = devices.back()->startSerial();
        QVERIFY(!port.isEmpty());
        ports << port;
        runs.push_back(std::make_unique<QProcess>());
        // start() returns without waiting, so all 16 commands are under way before the first is
        // waited for, and they race to create the history.
        runs.back()->start(QStringLiteral(MORVEX_CLI_PATH), {QStringLiteral("upgrade"), image, QStringLiteral("--port"),
                                                             port, QStringLiteral("--history"), file()});
    }
    for (auto &run : runs) {
        const clitest::Run r = clitest::finish(*run, 120000);
        QVERIFY2(r.exitCode == 0, r.err.constData());
        QVERIFY2(!r.err.contains("warning"), r.err.constData());  // nobody waited too long for the file
    }
    const QList<QJsonObject> rows = historyRows(file());
    QCOMPARE(rows.size(), count);
    QSet<QString> seen, runIds;
    for (const QJsonObject &row : rows) {
        QCOMPARE(row.value(QStringLiteral("result")).toString(), QStringLiteral("success"));
        QCOMPARE(row.value(QStringLiteral("file")).toString(), QStringLiteral("FPGA_1_V7.bin"));
        QCOMPARE(row.value(QStringLiteral("part")).toString(), QStringLiteral("FPGA"));
        QCOMPARE(row.value(QStringLiteral("front_end")).toString(), QStringLiteral("cli"));
        QCOMPARE(row.value(QStringLiteral("size")).toInt(), 5000);
        QCOMPARE(row.value(QStringLiteral("blocks_sent")).toInt(), 5);
        // Worked out anew from the same pattern that fpgaImage writes, so the recorded hash is
        // checked against the image's content and not against another row.
        QCOMPARE(row.value(QStringLiteral("sha256")).toString(),
                 QString::fromLatin1(QCryptographicHash::hash(clitest::pattern(5000, 3), QCryptographicHash::Sha256).toHex()));
        seen << row.value(QStringLiteral("device")).toString();
        runIds << row.value(QStringLiteral("run_id")).toString();
    }
    // As many rows as ports and the same set of ports: each device has one row of its own.
    QCOMPARE(seen, ports);
    QCOMPARE(runIds.size(), count);  // one run per command
    // A real SQLite database, which sqlite3 itself opens.
    const QString schema = sqlite3(file(), QStringLiteral(".schema"));
    QVERIFY2(schema.contains(QLatin1String("CREATE TABLE attempts")), qPrintable(schema));
    QCOMPARE(sqlite3(file(), QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
}

// SIGKILL in the middle of the blocks: the attempt stays "did not finish", and the next
// upgrade of the same device works and is written beside it.
void TestHistory::killedUpgradeDidNotFinish()
{
    devsim::Device device;
    const QString port = device.startSerial();
    devsim::Fault stall;
    // The fault lets two block replies pass and holds back the third, once. This gives the test a
    // time when the upgrade is surely in the middle of its blocks, so the kill does not depend on
    // the machine's speed.
    stall.target = devsim::Target::Block;
    stall.kind = devsim::FaultKind::Stall;
    stall.value = 3000;
    stall.skip = 2;
    stall.count = 1;
    device.addFault(stall);
    const QString image = fpgaImage(m_dir->path());
    QProcess cli;
    cli.start(QStringLiteral(MORVEX_CLI_PATH),
              {QStringLiteral("upgrade"), image, QStringLiteral("--port"), port, QStringLiteral("--history"), file()});
    QVERIFY(device.waitForFrames(4, 20000));  // the preparation and three blocks, the last held
    ::kill(pid_t(cli.processId()), SIGKILL);
    QVERIFY(cli.waitForFinished(10000));
    // The row was there before the blocks were sent, so it survives the kill; with no one to
    // complete it, the command reports it as not finished.
    QList<QJsonObject> rows = historyRows(file());
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().value(QStringLiteral("result")).toString(), QStringLiteral("did not finish"));
    QCOMPARE(rows.first().value(QStringLiteral("device")).toString(), port);

    // The held reply goes out into the line nobody reads (the device notes each reply once
    // it is written); the next run finds it there.
    QTRY_VERIFY2_WITH_TIMEOUT(device.lineTimings().size() >= 4, "the held reply to the third block never went out",
                              20000);
    device.clearFaults();
    const clitest::Run again = clitest::runCli({QStringLiteral("upgrade"), image, QStringLiteral("--port"), port,
                                                QStringLiteral("--history"), file()});
    // An empty stderr shows that neither the unfinished row nor the late reply waiting in the line
    // led to a warning.
    QVERIFY2(again.exitCode == 0 && again.err.isEmpty(), again.err.constData());
    rows = historyRows(file());
    QCOMPARE(rows.size(), 2);
    QCOMPARE(rows.at(0).value(QStringLiteral("result")).toString(), QStringLiteral("success"));
    QCOMPARE(rows.at(1).value(QStringLiteral("result")).toString(), QStringLiteral("did not finish"));
    QCOMPARE(sqlite3(file(), QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
}

void TestHistory::unusableHistoryLeavesTheUpgrade_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("read-only") << "read-only" << "cannot be written";
    QTest::newRow("corrupt") << "corrupt" << "is not an SQLite database";
}

// A history that cannot be written: a warning that names it and why, the upgrade goes on
// to its end (status 0), and the file is as it was.
void TestHistory::unusableHistoryLeavesTheUpgrade()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    devsim::Device device;
    const QString port = device.startSerial();
    const QString image = fpgaImage(m_dir->path());
    QStringList as;
    // The first upgrade makes a sound history with one row, and only then is it made read-only.
    // The refusal is thus about the permission and not the content.
    if (kind == QLatin1String("read-only")) {
        const clitest::Run first = clitest::runCli({QStringLiteral("upgrade"), image, QStringLiteral("--port"), port,
                                                    QStringLiteral("--history"), file()});
        QCOMPARE(first.exitCode, 0);
        QVERIFY(::chmod(QFile::encodeName(file()).constData(), 0444) == 0);
        if (::geteuid() == 0) {  // root writes read-only files: the upgrade runs as nobody
            as = clitest::asUser(QStringLiteral("nobody"));
            // The simulated port belongs to root here, so `nobody` could not open it without this,
            // and the upgrade would fail for a reason that has nothing to do with the history.
            QVERIFY(::chmod(QFile::encodeName(port).constData(), 0666) == 0);
        }
    } else {
        QVERIFY(clitest::writeFile(file(), clitest::pattern(8192, 5)));
    }
    const QByteArray before = readAll(file());
    const QStringList listing = folderListing(m_dir->path());
    device.clearFrames();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The home folder is moved into the test's own folder, which keeps the run away from the real
    // one. A file it dropped there would also show in the listing at the end.
    env.insert(QStringLiteral("HOME"), m_dir->path());
    const clitest::Run r = clitest::runCli({QStringLiteral("upgrade"), image, QStringLiteral("--port"), port,
                                            QStringLiteral("--history"), file()},
                                           60000, as, env);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY2(r.err.startsWith("warning: ") && r.err.contains(QFile::encodeName(file()))
                 && r.err.contains(reason.toUtf8()),
             r.err.constData());
    // The device must have received the whole image, so the run did not just end well but did its
    // work without a history.
    QVERIFY(device.imageMatches(clitest::pattern(5000, 3)));
    QVERIFY(readAll(file()) == before);
    QCOMPARE(folderListing(m_dir->path()), listing);
}

void TestHistory::damagedFileIsLeftByteForByte_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("tree");  // the table or index whose last leaf is garbled; empty: the file's last page
    // The two large cases are beyond the size at which the whole file is checked, so the damage
    // must be found by the check of the newest parts, once in the table and once in an index.
    QTest::newRow("small file, its last page") << 192 << QString();
    QTest::newRow("large file, the table's last leaf") << 20000 << "attempts";
    QTest::newRow("large file, an index's last leaf") << 20000 << "attempts_started";
}

// Bytes 8-800 of a page garbled: the upgrade of two devices goes on, says once that the
// history is damaged, and leaves the file byte for byte as it was; `history` says what is
// wrong and how to copy out what can be read.
void TestHistory::damagedFileIsLeftByteForByte()
{
    QFETCH(int, rows);
    QFETCH(QString, tree);
    QVERIFY(fillHistory(file(), rows));
    const int pageSize = sqlite3(file(), QStringLiteral("PRAGMA page_size")).toInt();
    const int pages = sqlite3(file(), QStringLiteral("PRAGMA page_count")).toInt();
    // Should a change of row size or of fullCheckPages make 20000 rows too few, this fails instead
    // of quietly testing the small file's case again.
    if (rows > 1000)  // large enough to be checked in its newest parts only
        QVERIFY2(pages > HistoryStore::fullCheckPages, qPrintable(QString::number(pages)));
    // dbstat lists the pages of each tree with their path from the root, and the greatest path
    // among the leaves is the rightmost one. In the table that leaf holds the newest rows, in this
    // index the latest start times.
    const int page = tree.isEmpty()
        ? pages
        : sqlite3(file(), QStringLiteral("SELECT pageno FROM dbstat WHERE name = '%1' AND pagetype = 'leaf'"
                                         " ORDER BY path DESC LIMIT 1").arg(tree)).toInt();
    // Page 1 holds the file's header and schema, whose damage is a case of
    // unusableFilesAreLeftAsTheyAre. A failed query also ends here, because its text turns into 0.
    QVERIFY(page > 1);
    QByteArray bytes = readAll(file());
    // Pages count from 1: with 4096-byte pages, page 3 begins at 2 * 4096 = 8192 and the damage at
    // 8200. A leaf's header is 8 bytes and stays intact, so the page still looks like a leaf while
    // the cell pointers after it are garbled. 792 bytes replace 792, so the length is kept.
    bytes.replace((page - 1) * pageSize + 8, 792, clitest::pattern(792, 9));
    QVERIFY(clitest::writeFile(file(), bytes));
    const QString image = fpgaImage(m_dir->path());
    // Taken after the image is written, so only files added by the runs can make a difference.
    const QStringList listing = folderListing(m_dir->path());

    devsim::Device first, second;
    const clitest::Run r = clitest::runCli({QStringLiteral("upgrade"), image, QStringLiteral("--port"), first.startSerial(),
                                            QStringLiteral("--port"), second.startSerial(), QStringLiteral("--history"),
                                            file()});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    // Two devices in one run, and still a single line about the damage: the warning belongs to the
    // run and not to each device.
    QVERIFY2(linesWith(r.err, "is damaged") == 1 && r.err.contains(".recover"), r.err.constData());
    QVERIFY(first.imageMatches(clitest::pattern(5000, 3)) && second.imageMatches(clitest::pattern(5000, 3)));
    QVERIFY(readAll(file()) == bytes);
    QCOMPARE(folderListing(m_dir->path()), listing);

    const clitest::Run shown = clitest::runCli({QStringLiteral("history"), QStringLiteral("--history"), file()});
    QCOMPARE(shown.exitCode, 1);
    // The advice must have the file's name in quotes, ready to be pasted into a shell.
    QVERIFY2(shown.err.contains("is damaged") && shown.err.contains("sqlite3 '" + QFile::encodeName(file()) + "' .recover"),
             shown.err.constData());
    QVERIFY(readAll(file()) == bytes);
}

// Device threads refusing a damaged file at once: the last connection to close removes
// the log and shared memory files that opening made, however the closes fall. Two closes
// at the same moment each saw the other's lock and both left them (seen under load).
void TestHistory::damagedFileRefusedByThreadsAtOnce()
{
    QVERIFY(fillHistory(file(), 192));
    const int pageSize = sqlite3(file(), QStringLiteral("PRAGMA page_size")).toInt();
    const int pages = sqlite3(file(), QStringLiteral("PRAGMA page_count")).toInt();
    QByteArray bytes = readAll(file());
    // The same damage as in the small case above: the last page, with its 8-byte header left
    // alone.
    bytes.replace((pages - 1) * pageSize + 8, 792, clitest::pattern(792, 9));
    QVERIFY(clitest::writeFile(file(), bytes));
    const QStringList listing = folderListing(m_dir->path());
    const int threads = 4;
    // The closes have to meet at a certain moment, which one round would seldom hit; hence a
    // hundred rounds on the same file, which each must leave as it was.
    for (int round = 0; round < 100; ++round) {
        std::atomic<int> ready{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> opening;
        for (int t = 0; t < threads; ++t)
            opening.emplace_back([&] {
                // A barrier that counts upwards: the threads go on together once the last has
                // arrived.
                ++ready;
                while (ready < threads)
                    std::this_thread::yield();
                QString why;
                // Counts only an open that failed and gave damage as its reason. A thread that got
                // in, or was turned away for another reason such as a lock, leaves the count below
                // 4.
                if (!HistoryStore::open(file(), &why, HistoryStore::Access::Write) && why.contains(QLatin1String("damaged")))
                    ++refused;
            });
        for (std::thread &t : opening)
            t.join();
        QCOMPARE(refused.load(), threads);
        // Compared after each round, so the message can name the round and the files left over,
        // and a leftover is not cleared away by the next round's opens before it is seen.
        QVERIFY2(folderListing(m_dir->path()) == listing,
                 qPrintable(QStringLiteral("round %1: %2").arg(round).arg(folderListing(m_dir->path()).join(QLatin1Char(' ')))));
    }
    QVERIFY(readAll(file()) == bytes);
}

void TestHistory::lockedFileCostsTheRunOneBound_data()
{
    QTest::addColumn<bool>("rollbackJournal");
    QTest::newRow("write-ahead log") << false;
    QTest::newRow("rollback journal") << true;
}

// Another program holds the file in an exclusive transaction for the whole run: a run of
// three images waits for it once, at most HistoryStore::busyTimeoutMs in all (not per
// image or statement), says once that it is locked by another program, and records
// nothing it says it did not record.
void TestHistory::lockedFileCostsTheRunOneBound()
{
    QFETCH(bool, rollbackJournal);
    // Pins the bound at 2 s, because the time limit at the end only means something if the wait
    // stays well below what waiting once per statement would cost.
    QCOMPARE(HistoryStore::busyTimeoutMs, 2000);
    devsim::Device device;
    const QString port = device.startSerial();
    QStringList args{QStringLiteral("upgrade")};
    for (int i = 1; i <= 3; ++i) {
        const QString path = m_dir->filePath(QStringLiteral("FPGA_%1_V7.bin").arg(i));
        QVERIFY(clitest::writeFile(path, clitest::pattern(5000, 3)));
        args << path;
    }
    args << QStringLiteral("--port") << port << QStringLiteral("--history") << file();
    QElapsedTimer clock;
    clock.start();
    // The same command with the file free: it creates the history that is then locked, and its
    // time is taken off the held run's, so the speed of the machine and the simulated line cancels
    // out.
    const clitest::Run free = clitest::runCli(args);
    const qint64 freeMs = clock.elapsed();
    QVERIFY2(free.exitCode == 0 && free.err.isEmpty(), free.err.constData());
    {
        // The holder lives in this block only. Its destructor frees the file before the rows are
        // read back below.
        LockHolder holder;
        QVERIFY(holder.hold(file(), rollbackJournal));
        clock.restart();
        const clitest::Run held = clitest::runCli(args);
        const qint64 heldMs = clock.elapsed();
        QVERIFY2(held.exitCode == 0, held.err.constData());
        QVERIFY2(linesWith(held.err, "locked by another program") == 1, held.err.constData());
        // A locked file must not be mistaken for a damaged one, which would send the user off to
        // recover a sound history.
        QVERIFY2(!held.err.contains("damaged"), held.err.constData());
        qInfo("three images: %lld ms with the file free, %lld ms with it held elsewhere", freeMs, heldMs);
        // Waiting per statement took 2 s at each of six or more; the margin is the machine's.
        QVERIFY2(heldMs - freeMs < HistoryStore::busyTimeoutMs + 3000,
                 qPrintable(QStringLiteral("%1 ms against %2 ms").arg(heldMs).arg(freeMs)));
    }
    // Three rows and not six: the held run said that it recorded nothing, and that must be true
    // also once the lock is gone.
    QCOMPARE(historyRows(file()).size(), 3);  // the first run's only
}

// A file system with no space left (a small tmpfs of the test's own; root only): a new
// history is not left behind empty, and in a full history every row is either recorded
// or reported as not recorded, and the file stays sound.
void TestHistory::fullFileSystem()
{
    if (::geteuid() != 0)
        QSKIP("mounting a small file system needs root");
    const QString mount = m_dir->filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(mount));
    if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                    QStringLiteral("size=256k"), QStringLiteral("tmpfs"), mount}) != 0)
        QSKIP("cannot mount a tmpfs here");
    // Unmounts however the function is left, also after a failed check. Otherwise the mounted file
    // system would stand in the way when the next init() removes the folder.
    const auto unmount = qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {mount}); });
    const QString history = mount + QStringLiteral("/history.sqlite");
    {
        QString warning;
        auto store = HistoryStore::open(history, &warning);
        QVERIFY2(store, qPrintable(warning));
        // One row while there is still room, so the history is sound before the space runs out;
        // `recorded` below starts at 1 for it.
        record(*store, attempt(QStringLiteral("d"), QStringLiteral("FPGA"), QStringLiteral("F.bin"), QStringLiteral("aa")),
               QStringLiteral("success"));
    }
    // Everything else filled.
    {
        QFile filler(mount + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        // flush() is part of the condition because QFile buffers: a write into the buffer would
        // succeed although nothing more fits on the file system.
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    QStringList listing = folderListing(mount);
    QString warning;
    QVERIFY(!HistoryStore::open(mount + QStringLiteral("/new.sqlite"), &warning));
    QVERIFY2(warning.contains(QLatin1String("no space left")), qPrintable(warning));
    QCOMPARE(folderListing(mount), listing);  // no empty history left behind

    int recorded = 1;
    QStringList warnings;
    {
        auto store = HistoryStore::open(history, &warning);
        QVERIFY2(store, qPrintable(warning));
        // Stops at the first warning, for what follows is the same refusal again. 200 is an upper
        // bound, so a store that never reports the lack of space ends the loop and fails the check
        // after it.
        for (int i = 0; i < 200 && warnings.isEmpty(); ++i) {
            // Counts an attempt whose begin() worked even if completing it failed, since its row
            // is in the table. The count(*) at the end takes rows of any result, so the two agree.
            if (record(*store, attempt(QStringLiteral("d"), QStringLiteral("FPGA"), QStringLiteral("F.bin"),
                                       QString(64, QLatin1Char('b'))), QStringLiteral("success")) >= 0)
                ++recorded;
            warnings = store->takeWarnings();
        }
    }
    QVERIFY2(warnings.join(QLatin1Char('\n')).contains(QLatin1String("no space left")), qPrintable(warnings.join(QLatin1Char('\n'))));
    // Room is made first, because sqlite3 may itself need space beside the file to open and check
    // it.
    QVERIFY(QFile::remove(mount + QStringLiteral("/filler")));
    QCOMPARE(sqlite3(history, QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    // Neither a row counted but missing nor one present but reported as lost is accepted.
    QCOMPARE(sqlite3(history, QStringLiteral("SELECT count(*) FROM attempts")).toInt(), recorded);
}

// Sixteen devices and one image of 128 MiB, SIGTERM at 0.3 s, while the history's SHA-256
// of the image is being read: the run ends within a fraction of a second. The bound of
// 10 s catches a hang; the figure is printed.
void TestHistory::largeImageStopsPromptly()
{
    std::vector<std::unique_ptr<devsim::Device>> devices;
    QStringList args{QStringLiteral("upgrade")};
    const QString image = m_dir->filePath(QStringLiteral("SIL_H_1_V7.bin"));
    {
        QFile f(image);
        // resize() sets the length without writing 128 MiB of data, so the image is made at once
        // while reading it still takes its full time.
        QVERIFY(f.open(QIODevice::WriteOnly) && f.resize(qint64(128) * 1024 * 1024));
    }
    args << image;
    for (int i = 0; i < 16; ++i) {
        devices.push_back(std::make_unique<devsim::Device>());
        const QString port = devices.back()->startSerial();
        QVERIFY(!port.isEmpty());
        args << QStringLiteral("--port") << port;
    }
    args << QStringLiteral("--history") << file();
    QProcess cli;
    cli.start(QStringLiteral(MORVEX_CLI_PATH), args);
    QVERIFY(cli.waitForStarted(10000));
    // Gives the command time to get into reading the image. The clock starts afterwards, so the
    // figure is the time from the signal to the end.
    QTest::qWait(300);
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(cli.processId()), SIGTERM);
    QVERIFY2(cli.waitForFinished(10000), "the run did not end within 10 s of SIGTERM");
    qInfo("16 devices, 128 MiB: the run ended %lld ms after SIGTERM", clock.elapsed());
}

#include "test_history.moc"

// A history written by the release before unit ids (schema 1: a success, a skip and a
// failure by morvex-cli) is brought up in place: every row kept as it was, the new columns
// empty, and the unit's rows found by the new query.
void TestHistory::schemaOneFileUpgradedInPlace()
{
    QVERIFY(QFile::copy(QStringLiteral(MORVEX_SOURCE_DIR "/tests/history/fixtures/schema1-history.sqlite"), file()));
    // QFile::copy() takes over the mode of the fixture, which may be read-only in a source tree,
    // and the upgrade in place has to write the copy.
    QFile::setPermissions(file(), QFile::ReadOwner | QFile::WriteOwner);
    // Only columns that schema 1 already has, so the same query runs before and after the upgrade
    // and the two texts can be compared.
    const QString columns = QStringLiteral("id, run_id, started, ended, device, part, file, sha256, result, cause_code");
    const QString before = sqlite3(file(), QStringLiteral("SELECT %1 FROM attempts ORDER BY id").arg(columns));
    QCOMPARE(sqlite3(file(), QStringLiteral("PRAGMA user_version")), QStringLiteral("1"));
    QCOMPARE(before.count(QLatin1Char('\n')), 2);  // three rows
    {
        QString warning;
        auto store = HistoryStore::open(file(), &warning);
        QVERIFY2(store, qPrintable(warning));
        Attempt a = attempt(QStringLiteral("/dev/ttyUSB0"), QStringLiteral("FPGA"), QStringLiteral("F.bin"),
                            QStringLiteral("ab"));
        a.unit = QStringLiteral("SN-7");
        a.unit_kind = QStringLiteral("unit_id");
        a.device_version = QStringLiteral("V1.02.03");
        // Greater than 3: the new row gets an id after the three old ones, which keep theirs.
        QVERIFY(record(*store, a, QStringLiteral("success")) > 3);
        QCOMPARE(store->takeWarnings(), QStringList());
        HistoryFilter byUnit;
        byUnit.unit = QStringLiteral("SN-7");
        const QList<Attempt> rows = store->rows(byUnit);
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.first().device_version, QStringLiteral("V1.02.03"));
        // The unit has the part's image if unit, part and hash fit and the device reports the
        // version recorded with that load.
        QVERIFY(store->unitHas(QStringLiteral("SN-7"), QStringLiteral("FPGA"), QStringLiteral("ab"),
                               QStringLiteral("V1.02.03")));
        QString why;
        // Same unit and same image, but the device now reports V1.04.07 where V1.02.03 was
        // recorded. Something else must have been loaded since, so the answer is no, and the
        // reason names both versions.
        QVERIFY(!store->unitHas(QStringLiteral("SN-7"), QStringLiteral("FPGA"), QStringLiteral("ab"),
                                QStringLiteral("V1.04.07"), &why));
        QVERIFY2(why.contains(QLatin1String("reporting V1.02.03; this one reports V1.04.07")), qPrintable(why));
    }
    QCOMPARE(sqlite3(file(), QStringLiteral("PRAGMA user_version")), QStringLiteral("2"));
    // Ids up to 3 leave out the row added above; what remains must be the same text as before the
    // upgrade.
    QCOMPARE(sqlite3(file(), QStringLiteral("SELECT %1 FROM attempts WHERE id <= 3 ORDER BY id").arg(columns)), before);
    // The old rows get NULL and not their device's name as the unit: what was not recorded then is
    // not made up afterwards.
    QCOMPARE(sqlite3(file(), QStringLiteral("SELECT count(*) FROM attempts WHERE id <= 3 AND unit IS NULL")),
             QStringLiteral("3"));
    QCOMPARE(sqlite3(file(), QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
}

