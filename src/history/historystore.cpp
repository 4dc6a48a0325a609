#include "historystore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QThread>
#include <QUrl>
#include <QVariant>

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvex {

namespace {

// Every column of the table, in its order; the first is the row's id.
const char *const columnNames[] = {
    "id", "run_id", "started", "ended", "host", "user", "tool", "tool_version", "front_end", "device", "link",
    "frame_size", "part", "file", "size", "sha256", "release", "version_before", "version_after", "result",
    "cause_code", "cause", "blocks_sent", "duration_ms", "recording", "unit", "unit_kind", "device_version"};
constexpr int columnCount = int(sizeof(columnNames) / sizeof(columnNames[0]));

// Each schema step, from the version before it. Step 1 is the first schema; a later
// change is a new step appended here (ALTER TABLE ... ADD COLUMN, a new index), never
// an edit of an old one: files of every earlier version are brought up step by step.
const char *const schemaV1[] = {
    "CREATE TABLE attempts ("
    " id INTEGER PRIMARY KEY,"
    " run_id TEXT NOT NULL,"
    " started TEXT NOT NULL,"
    " ended TEXT,"
    " host TEXT, \"user\" TEXT, tool TEXT, tool_version TEXT, front_end TEXT,"
    " device TEXT NOT NULL, link TEXT, frame_size INTEGER,"
    " part TEXT NOT NULL, file TEXT, size INTEGER, sha256 TEXT, \"release\" TEXT,"
    " version_before TEXT, version_after TEXT,"
    " result TEXT NOT NULL,"
    " cause_code TEXT, cause TEXT, blocks_sent INTEGER, duration_ms INTEGER, recording TEXT)",
    // history --device/--part and lastLoadedIs: one device's part in the order of its
    // attempts (every index entry ends with the row's id).
    "CREATE INDEX attempts_device_part ON attempts(device, part)",
    // inventory: each part's last success and last fault, read from the index alone.
    "CREATE INDEX attempts_device_part_result ON attempts(device, part, result)",
    "CREATE INDEX attempts_started ON attempts(started)",
    "CREATE INDEX attempts_result ON attempts(result)",
    nullptr};
// Version 2: which unit each attempt was about, and the firmware it reported first.
const char *const schemaV2[] = {
    "ALTER TABLE attempts ADD COLUMN unit TEXT",
    "ALTER TABLE attempts ADD COLUMN unit_kind TEXT",
    "ALTER TABLE attempts ADD COLUMN device_version TEXT",
    // unitHas and history --unit: one unit's part in the order of its attempts.
    "CREATE INDEX attempts_unit_part ON attempts(unit, part)",
    nullptr};
const char *const *const schemaSteps[] = {schemaV1, schemaV2};
static_assert(sizeof(schemaSteps) / sizeof(schemaSteps[0]) == HistoryStore::schemaVersion,
              "one step per schema version");

// The write-ahead log is synced at its checkpoints, not at every commit: a program that
// is killed loses nothing it committed, and a power cut of this machine keeps the file
// consistent but may lose the rows of the last moments. An fsync at every commit (FULL)
// costs about 4 ms each on an ordinary disk, 8 ms an image: more than a history may add.
const char synchronousMode[] = "NORMAL";

// A writer that closes the file leaves its rows in the write-ahead log rather than copying
// them into the file on its way out (SQLite's checkpoint on close: two syncs, and the log
// deleted and made again by the next writer, with two more; 3-30 ms of every one-image
// run). Every SQLite reader reads the log with the file, a read-only one too (through
// the shared memory file left beside it). What a power cut may lose is what it could
// already: rows not yet on the disk, which the kernel writes within seconds.
//
// The log is copied into the file (and synced) once it holds this many pages, about 11
// images, by a thread of the writer's own that starts right after a "pending" row is
// committed, while the image goes to the device, instead of in a commit (as SQLite's
// automatic checkpoint would). The log stays short, so the next writer's first read of
// it (SQLite reads the whole log when it is the first to open the file) stays short too.
const int checkpointPages = 100;

// The writer's connection counts the pages in the log after each of its commits.
int logCommitted(void *pages, sqlite3 *, const char *, int inLog)
{
    *static_cast<int *>(pages) = inLog;
    return SQLITE_OK;
}

// Copies the log into the file through a connection of its own, waiting for nobody (a
// writer or checkpoint busy elsewhere: the next image tries again). When every page
// was copied, one small write starts the log afresh here, with the sync of its new
// header, which the next commit of the device's thread would otherwise pay.
void checkpointLog(const QByteArray &path, const char *synchronous)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_exec(db, QByteArray("PRAGMA synchronous=").append(synchronous).constData(), nullptr, nullptr, nullptr);
        int inLog = 0;
        int copied = 0;
        if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &inLog, &copied) == SQLITE_OK
            && inLog > 0 && copied == inLog && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
            // The schema version, written again as it stands under the write lock.
            sqlite3_stmt *read = nullptr;
            int version = -1;
            if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &read, nullptr) == SQLITE_OK
                && sqlite3_step(read) == SQLITE_ROW)
                version = sqlite3_column_int(read, 0);
            sqlite3_finalize(read);
            const bool written = version >= 0
                && sqlite3_exec(db, QByteArray("PRAGMA user_version = ").append(QByteArray::number(version)).constData(),
                                nullptr, nullptr, nullptr) == SQLITE_OK;
            sqlite3_exec(db, written ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_close(db);
}

QString selectList(const QString &table = QString())
{
    QStringList names;
    for (const char *c : columnNames)
        names << (table.isEmpty() ? QString() : table + QLatin1Char('.')) + QLatin1Char('"') + QLatin1String(c)
                     + QLatin1Char('"');
    return names.join(QLatin1String(", "));
}

QString isoUtc(const QDateTime &t)
{
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QVariant text(const QString &s)
{
    return s.isEmpty() ? QVariant(QVariant::String) : QVariant(s);
}

QVariant number(qint64 n)
{
    return n < 0 ? QVariant(QVariant::LongLong) : QVariant(n);
}

Attempt readAttempt(const QSqlQuery &q, int first)
{
    Attempt a;
    const auto s = [&](int i) { return q.value(first + i).toString(); };
    const auto n = [&](int i) { return q.value(first + i).isNull() ? qint64(-1) : q.value(first + i).toLongLong(); };
    const auto t = [&](int i) {
        const QString v = s(i);
        return v.isEmpty() ? QDateTime() : QDateTime::fromString(v, Qt::ISODateWithMs).toUTC();
    };
    a.id = n(0);
    a.run_id = s(1);
    a.started = t(2);
    a.ended = t(3);
    a.host = s(4);
    a.user = s(5);
    a.tool = s(6);
    a.tool_version = s(7);
    a.front_end = s(8);
    a.device = s(9);
    a.link = s(10);
    a.frame_size = int(n(11));
    a.part = s(12);
    a.file = s(13);
    a.size = n(14);
    a.sha256 = s(15);
    a.release = s(16);
    a.version_before = s(17);
    a.version_after = s(18);
    a.result = s(19);
    a.cause_code = s(20);
    a.cause = s(21);
    a.blocks_sent = n(22);
    a.duration_ms = n(23);
    a.recording = s(24);
    a.unit = s(25);
    a.unit_kind = s(26);
    a.device_version = s(27);
    return a;
}

// What the file at `path` is, looked at without opening it as a database (SQLite would
// block on a FIFO and rewrite a file it does not know). Empty when it may be opened;
// *exists tells a missing file from one that is there.
QString fileProblem(const QString &path, HistoryStore::Access access, bool *exists, bool *writable)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    *exists = ::stat(native.constData(), &st) == 0;
    *writable = false;
    if (!*exists) {
        if (errno == ENOENT)
            return QString();
        return QStringLiteral("cannot be looked at: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("is a folder, not a history file");
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("is a FIFO, not a history file");
    if (S_ISSOCK(st.st_mode))
        return QStringLiteral("is a socket, not a history file");
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return QStringLiteral("is a device, not a history file");
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("is not a regular file");
    *writable = ::access(native.constData(), W_OK) == 0;
    if (access == HistoryStore::Access::Write && !*writable)
        return QStringLiteral("cannot be written (read-only: %1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (st.st_size == 0)
        return QString();  // a new database: SQLite writes its header
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("cannot be read (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    static const char magic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
    char header[16] = {};
    const ssize_t got = ::read(fd, header, sizeof header);
    ::close(fd);
    if (got != ssize_t(sizeof header) || std::memcmp(header, magic, sizeof magic) != 0)
        return QStringLiteral("is not an SQLite database");
    if (st.st_size < 512)
        return QStringLiteral("is damaged (an SQLite database of %1 bytes)").arg(st.st_size);
    return QString();
}

std::atomic<quint64> connectionCounter{0};

// Qt's SQL module registers its clean-up for the application's end at its first connection
// (and again at the first after such a clean-up) without a lock of its own. Two device
// threads making their first connections at once could register it twice; the
// application's end then re-registered it for ever and never returned, every image loaded.
// Connections are therefore made one at a time.
QMutex addingConnection;

// The last connection to close removes the log and shared memory files it made, when it
// can have the file to itself for a moment; every open connection keeps a shared lock.
// Two device threads closing at once each saw the other's lock and both left the files
// (beside a damaged history that is to be left as it was found). Connections therefore
// close one at a time: the last one always finds the others gone.
QMutex closingConnection;

// Whether closing the last connection to the file copies the log's rows into the file
// (SQLite's default) or leaves them in the log. Qt's driver hands out the connection's
// handle, of the same system libsqlite3 as this library; without it a close copies the
// rows, as SQLite does by default: slower, not wrong.
sqlite3 *handleOf(const QString &connection)
{
    const QVariant handle = QSqlDatabase::database(connection, false).driver()->handle();
    return handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0
        ? *static_cast<sqlite3 *const *>(handle.constData())
        : nullptr;
}

void setCheckpointOnClose(const QString &connection, bool on)
{
    if (sqlite3 *db = handleOf(connection))
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr);
}

// What a failed statement means, in the words of the warnings: SQLite's own text alone
// ("database is locked", "database or disk is full") does not say whose lock or which disk.
QString named(const QSqlError &error)
{
    const char *what = nullptr;
    switch (error.nativeErrorCode().toInt() & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: what = "locked by another program"; break;
    case SQLITE_FULL: what = "no space left"; break;
    case SQLITE_READONLY: what = "read-only"; break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: what = "damaged"; break;
    case SQLITE_IOERR: what = "cannot be read or written"; break;
    default: break;
    }
    const QString text = error.text().trimmed();
    return what ? QStringLiteral("%1 (%2)").arg(QLatin1String(what), text) : text;
}

bool isDamage(const QSqlError &error)
{
    const int code = error.nativeErrorCode().toInt() & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// A file name as the shell reads it back whole.
QString shellQuoted(const QString &s)
{
    QString quoted = s;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString damaged(const QString &path, const QString &what)
{
    return QStringLiteral("is damaged (%1), left as it is; what can still be read is copied out with: "
                          "sqlite3 %2 .recover | sqlite3 recovered.sqlite")
        .arg(what, shellQuoted(path));
}

// The busy handler of every connection: the run's time for waiting, shared.
int waitForLock(void *wait, int count)
{
    return static_cast<HistoryLockWait *>(wait)->waitAMoment(count) ? 1 : 0;
}

}  // namespace

HistoryLockWait::HistoryLockWait(int budgetMs) : budgetMs(budgetMs) {}

bool HistoryLockWait::waitAMoment(int count)
{
    // Each wait is timed on its own thread: other programs of ours (sixteen command lines
    // at once) hold the file for moments, and many short waits are no reason to stop
    // recording. One wait that lasts the whole allowance is: the file is held elsewhere.
    thread_local QElapsedTimer waiting;
    if (count == 0 || !waiting.isValid())
        waiting.start();
    if (spent.load())
        return false;
    if (waiting.elapsed() >= budgetMs) {
        spent = true;
        return false;
    }
    QThread::msleep(5);
    return true;
}

bool Attempt::operator==(const Attempt &o) const
{
    return id == o.id && run_id == o.run_id && started == o.started && ended == o.ended && host == o.host
        && user == o.user && tool == o.tool && tool_version == o.tool_version && front_end == o.front_end
        && device == o.device && link == o.link && frame_size == o.frame_size && part == o.part && file == o.file
        && size == o.size && sha256 == o.sha256 && release == o.release && version_before == o.version_before
        && version_after == o.version_after && result == o.result && cause_code == o.cause_code
        && cause == o.cause && blocks_sent == o.blocks_sent && duration_ms == o.duration_ms
        && recording == o.recording && unit == o.unit && unit_kind == o.unit_kind
        && device_version == o.device_version;
}

QStringList attemptColumns()
{
    QStringList names;
    for (const char *c : columnNames)
        names << QLatin1String(c);
    return names;
}

QString shownResult(const QString &result)
{
    return result == QLatin1String("pending") ? QStringLiteral("did not finish") : result;
}

Attempt attemptHere()
{
    Attempt a;
    a.started = QDateTime::currentDateTimeUtc();
    a.host = QSysInfo::machineHostName();
    if (const passwd *pw = ::getpwuid(::geteuid()))
        a.user = QString::fromLocal8Bit(pw->pw_name);
    else
        a.user = QString::number(::geteuid());
    return a;
}

QString HistoryStore::defaultPath()
{
    const QString chosen = qEnvironmentVariable("MORVEX_HISTORY");
    if (!chosen.isEmpty())
        return chosen;
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // The base directory specification: a relative value is to be ignored.
    if (data.isEmpty() || QDir::isRelativePath(data))
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return data + QStringLiteral("/morvex/history.sqlite");
}

std::unique_ptr<HistoryStore> HistoryStore::open(const QString &path, QString *warning, Access access,
                                                 std::shared_ptr<HistoryLockWait> wait)
{
    if (!wait)
        wait = std::make_shared<HistoryLockWait>(busyTimeoutMs);
    const auto refuse = [&](const QString &reason) {
        if (warning)
            *warning = QStringLiteral("history %1: %2").arg(path, reason);
        return std::unique_ptr<HistoryStore>();
    };
    if (path.isEmpty())
        return refuse(QStringLiteral("no file named"));
    bool exists = false;
    bool writable = false;
    const QString problem = fileProblem(path, access, &exists, &writable);
    if (!problem.isEmpty())
        return refuse(problem);
    if (!exists) {
        if (access == Access::Read)
            return refuse(QStringLiteral("no such file: nothing was recorded yet"));
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder))
            return refuse(QStringLiteral("cannot create the folder %1").arg(folder));
        writable = true;
    }

    // immutable: the file as it stands, without the write-ahead log's shared memory.
    const auto connect = [&](bool immutable, QString *reason) -> std::unique_ptr<HistoryStore> {
        std::unique_ptr<HistoryStore> store(new HistoryStore);
        store->m_path = path;
        store->m_wait = wait;
        store->m_connection = QStringLiteral("morvex-history-%1").arg(connectionCounter.fetch_add(1));
        const bool logHadRows = QFileInfo(path + QStringLiteral("-wal")).size() > 0;
        {
            QMutexLocker adding(&addingConnection);
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), store->m_connection);
            adding.unlock();
            if (!db.isValid()) {
                *reason = QStringLiteral("Qt's SQLite driver is missing (Debian package libqt5sql5-sqlite)");
                return nullptr;
            }
            QString options = QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs);
            if (!writable)
                options += QStringLiteral(";QSQLITE_OPEN_READONLY");
            if (immutable) {
                options += QStringLiteral(";QSQLITE_OPEN_URI");
                db.setDatabaseName(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded)
                                   + QStringLiteral("?immutable=1"));
            } else {
                db.setDatabaseName(path);
            }
            db.setConnectOptions(options);
            if (!db.open()) {
                *reason = QStringLiteral("cannot be opened: %1").arg(named(db.lastError()));
                return nullptr;
            }
        }
        // Waits for other programs' locks come out of the run's one allowance (the driver's
        // busy timeout, per statement, stays where the handle cannot be had).
        if (sqlite3 *db = handleOf(store->m_connection))
            sqlite3_busy_handler(db, &waitForLock, store->m_wait.get());
        // A writer leaves its rows in the log when it closes (checkpointPages). So does a
        // connection that found rows in the log, whatever it does: a reader never copies
        // them into the file, nor does a writer into a file that it refuses as damaged. One
        // that found the log empty or missing closes as SQLite does by default, removing
        // the log and shared memory files it made: the folder is left as it was found.
        setCheckpointOnClose(store->m_connection, false);
        const bool prepared = store->prepare(access, writable, reason);
        if ((!prepared || access == Access::Read) && !logHadRows)
            setCheckpointOnClose(store->m_connection, true);
        if (!prepared)
            return nullptr;
        // Its commits leave the log to the checkpoints that begin starts (the hook replaces
        // SQLite's automatic checkpoint).
        if (access == Access::Write)
            if (sqlite3 *db = handleOf(store->m_connection))
                sqlite3_wal_hook(db, &logCommitted, &store->m_logPages);
        return store;
    };
    QString reason;
    auto store = connect(false, &reason);
    // A reader who may write neither the file nor its folder cannot make the shared
    // memory file that reading a write-ahead log needs: it reads the file alone. Writers
    // leave that file beside the log, so this happens when there is no log (the file
    // holds every row), or when the shared memory file was removed and a log left alone.
    if (!store && access == Access::Read && !writable) {
        QString second;
        store = connect(true, &second);
        if (store && QFileInfo(path + QStringLiteral("-wal")).size() > 0)
            store->warn(QStringLiteral("read without its write-ahead log"),
                        QStringLiteral("the newest attempts may be missing (no write access to the file or its folder)"));
    }
    if (!store) {
        // A file this call made and could not make a history (a full or read-only file
        // system) is not left behind empty: the next run would take it for a history.
        if (!exists && access == Access::Write) {
            const QByteArray native = QFile::encodeName(path);
            struct stat st {};
            const bool couldNotWrite = reason.contains(QLatin1String("no space left"))
                || reason.contains(QLatin1String("read-only")) || reason.contains(QLatin1String("cannot be read or written"));
            if (couldNotWrite && ::stat(native.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
                for (const char *beside : {"-wal", "-shm", "-journal"})
                    ::unlink(QByteArray(native).append(beside).constData());
                ::unlink(native.constData());
            }
        }
        return refuse(reason);
    }
    return store;
}

// Checks that the file is a Morvex history this build can read, before anything is
// written to it; then switches it to the write-ahead log and brings its schema up to
// date in one transaction.
bool HistoryStore::prepare(Access access, bool writable, QString *reason)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery q(db);
    QStringList tables;
    // The tables, the application id and the schema version are read in one transaction:
    // another program creating the file's schema right now is seen before or after, never
    // halfway (its version without its tables would look like another program's file).
    const auto endRead = [&] {
        q.finish();
        QSqlQuery(db).exec(QStringLiteral("COMMIT"));
    };
    if (!q.exec(QStringLiteral("BEGIN"))
        || !q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"))) {
        const QSqlError error = q.lastError();
        endRead();
        *reason = isDamage(error) ? damaged(m_path, error.text().trimmed())
                                  : QStringLiteral("cannot be read: %1, left as it is").arg(named(error));
        return false;
    }
    while (q.next())
        tables << q.value(0).toString();
    const auto pragma = [&](const char *name, qint64 *value) {
        if (!q.exec(QStringLiteral("PRAGMA %1").arg(QLatin1String(name))) || !q.next())
            return false;
        *value = q.value(0).toLongLong();
        return true;
    };
    qint64 appId = 0;
    qint64 version = 0;
    const bool read = pragma("application_id", &appId) && pragma("user_version", &version);
    const QSqlError readError = q.lastError();
    endRead();
    if (!read) {
        *reason = isDamage(readError) ? damaged(m_path, readError.text().trimmed())
                                      : QStringLiteral("cannot be read: %1, left as it is").arg(named(readError));
        return false;
    }
    const bool ours = appId == applicationId;
    if (!ours && (appId != 0 || version != 0 || !tables.isEmpty())) {
        *reason = QStringLiteral("is a database of another program (application id %1, tables: %2), left as it is")
                      .arg(appId)
                      .arg(tables.isEmpty() ? QStringLiteral("none") : tables.join(QLatin1String(", ")));
        return false;
    }
    if (version > schemaVersion) {
        *reason = QStringLiteral("was written by a newer Morvex (schema %1, this one knows up to %2), left as it is")
                      .arg(version)
                      .arg(schemaVersion);
        return false;
    }
    // Before anything is written: a damaged file is left exactly as it is. Writing into it
    // would take its damage further (a new row over an old one's id, rows lost from view).
    if (ours && tables.contains(QLatin1String("attempts"))) {
        const QString damage = checkForDamage();
        if (!damage.isEmpty()) {
            *reason = damage.startsWith(QLatin1String("cannot be read"))
                ? damage + QStringLiteral(", left as it is")
                : damaged(m_path, damage);
            return false;
        }
    }
    // A reader leaves a current file as it is; an older one is brought up to date when it
    // may be written, as the next writer would.
    if (access == Access::Read && version == schemaVersion)
        return true;
    if (!writable) {
        *reason = QStringLiteral("has schema %1, older than this Morvex reads (%2), and cannot be written to bring it up")
                      .arg(version)
                      .arg(schemaVersion);
        return false;
    }

    // A file already in write-ahead mode is left so. Setting the mode takes the file to
    // itself for a moment, and many programs starting at once (a new file, sixteen command
    // lines) find it taken: the change is tried again for as long as a write would wait.
    const auto inWal = [&] {
        return q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next()
            && q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
    };
    bool wal = inWal();
    int tries = 0;
    while (!wal) {
        wal = q.exec(QStringLiteral("PRAGMA journal_mode=WAL")) && q.next()
            && q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
        if (wal || !q.lastError().text().contains(QLatin1String("locked")) || !m_wait->waitAMoment(tries++))
            break;
    }
    if (!wal)
        warn(QStringLiteral("no write-ahead log"),
             q.lastError().isValid() ? named(q.lastError()) : QStringLiteral("the file system does not allow one"));
    q.exec(QStringLiteral("PRAGMA synchronous=%1").arg(QLatin1String(synchronousMode)));
    if (version == schemaVersion)
        return true;

    // Another program may be migrating the same file right now: the schema is read again
    // under the write lock, and only one of them does each step.
    if (!q.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        *reason = QStringLiteral("cannot be prepared for writing: %1").arg(named(q.lastError()));
        return false;
    }
    const auto rollback = [&](const QString &what) {
        *reason = QStringLiteral("%1: %2").arg(what, named(q.lastError()));
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        return false;
    };
    if (!pragma("user_version", &version))
        return rollback(QStringLiteral("cannot read the schema version"));
    for (int step = int(version); step < schemaVersion; ++step)
        for (const char *const *sql = schemaSteps[step]; *sql; ++sql)
            if (!q.exec(QString::fromLatin1(*sql)))
                return rollback(QStringLiteral("cannot bring the schema from version %1 to %2").arg(step).arg(step + 1));
    if (!q.exec(QStringLiteral("PRAGMA application_id = %1").arg(applicationId))
        || !q.exec(QStringLiteral("PRAGMA user_version = %1").arg(schemaVersion)))
        return rollback(QStringLiteral("cannot mark the schema"));
    if (!q.exec(QStringLiteral("COMMIT")))
        return rollback(QStringLiteral("cannot write the schema"));
    return true;
}

// Empty when nothing is wrong; else what was found ("cannot be read: ..." when the file
// could not be read for another reason than damage). Bounded: a file of up to
// fullCheckPages pages is checked whole; in a larger one the parts that every new row
// goes through, where a torn or garbled last write shows.
QString HistoryStore::checkForDamage()
{
    // The check reads every page of a file up to fullCheckPages, and the connection would
    // keep them all in its page cache (up to 2 MiB) for as long as it is open. A station
    // opens a connection per slot and unit, so its memory would grow with the history.
    // The check runs with a small cache; the connection's own limit comes back after it,
    // and fills only with the pages its statements touch.
    QSqlQuery limit(QSqlDatabase::database(m_connection, false));
    const qint64 cacheSize = limit.exec(QStringLiteral("PRAGMA cache_size")) && limit.next()
        ? limit.value(0).toLongLong()
        : 0;
    limit.finish();
    if (cacheSize != 0)
        limit.exec(QStringLiteral("PRAGMA cache_size = -%1").arg(checkCacheKiB));
    const QString found = checkWithCache();
    if (cacheSize != 0)
        limit.exec(QStringLiteral("PRAGMA cache_size = %1").arg(cacheSize));
    return found;
}

QString HistoryStore::checkWithCache()
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    const auto failed = [&]() -> QString {
        const QSqlError error = q.lastError();
        return isDamage(error) ? error.text().trimmed() : QStringLiteral("cannot be read: %1").arg(named(error));
    };
    if (!q.exec(QStringLiteral("PRAGMA page_count")) || !q.next())
        return failed();
    if (q.value(0).toLongLong() <= fullCheckPages) {
        if (!q.exec(QStringLiteral("PRAGMA quick_check(5)")))
            return failed();
        QStringList found;
        while (q.next())
            found << q.value(0).toString().simplified();
        if (q.lastError().isValid())
            return failed();
        return found == QStringList{QStringLiteral("ok")} ? QString() : found.join(QLatin1String("; "));
    }
    // The newest rows, each column read, and the table's last id.
    const QString newest = QStringLiteral("SELECT %1 FROM attempts ORDER BY id DESC LIMIT %2")
                               .arg(selectList())
                               .arg(newestRowsChecked);
    if (!q.exec(newest))
        return failed();
    while (q.next())
        readAttempt(q, 0);
    if (q.lastError().isValid())
        return failed();
    // Each index holds the newest rows: looked up through it, each is found. A lookup the
    // index cannot serve is not damage and is passed over.
    QStringList indexes;
    if (!q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'attempts'"
                               " AND sql IS NOT NULL")))
        return failed();
    while (q.next())
        indexes << q.value(0).toString();
    for (const QString &index : qAsConst(indexes)) {
        QStringList columns;
        if (!q.exec(QStringLiteral("PRAGMA index_info(\"%1\")").arg(index)))
            return failed();
        while (q.next())
            columns << q.value(2).toString();
        if (columns.isEmpty() || columns.contains(QString()))
            continue;  // an index on an expression
        QStringList same;
        for (const QString &c : qAsConst(columns))
            same << QStringLiteral("a.\"%1\" IS t.\"%1\"").arg(c);
        const QString sql = QStringLiteral(
                                "SELECT count(*) FROM (SELECT * FROM attempts ORDER BY id DESC LIMIT %1) t"
                                " WHERE NOT EXISTS (SELECT 1 FROM attempts a INDEXED BY \"%2\" WHERE %3 AND a.id = t.id)")
                                .arg(newestRowsChecked)
                                .arg(index, same.join(QLatin1String(" AND ")));
        if (!q.exec(sql) || !q.next()) {
            if (isDamage(q.lastError()))
                return failed();
            continue;
        }
        if (q.value(0).toLongLong() > 0)
            return QStringLiteral("the index %1 lacks %2 of the newest rows").arg(index).arg(q.value(0).toLongLong());
    }
    return QString();
}

HistoryStore::~HistoryStore()
{
    if (m_checkpoint.joinable())
        m_checkpoint.join();
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        QMutexLocker closing(&closingConnection);
        if (db.isOpen())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

void HistoryStore::warn(const QString &what, const QString &reason)
{
    m_warnings << QStringLiteral("history %1: %2: %3").arg(m_path, what, reason);
}

void HistoryStore::limitCache(int kib)
{
    QSqlQuery(QSqlDatabase::database(m_connection, false)).exec(QStringLiteral("PRAGMA cache_size = -%1").arg(kib));
}

QStringList HistoryStore::takeWarnings()
{
    QStringList taken;
    taken.swap(m_warnings);
    return taken;
}

qint64 HistoryStore::begin(const Attempt &a)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    QStringList columns = attemptColumns().mid(1);
    QStringList quoted;
    for (const QString &c : qAsConst(columns))
        quoted << QLatin1Char('"') + c + QLatin1Char('"');
    q.prepare(QStringLiteral("INSERT INTO attempts (%1) VALUES (%2)")
                  .arg(quoted.join(QLatin1String(", ")), QString(QStringLiteral(", ?")).repeated(columns.size()).mid(2)));
    const QVariant values[] = {
        text(a.run_id), text(isoUtc(a.started)), QVariant(QVariant::String), text(a.host), text(a.user),
        text(a.tool), text(a.tool_version), text(a.front_end), text(a.device), text(a.link),
        number(a.frame_size), text(a.part), text(a.file), number(a.size), text(a.sha256.toLower()),
        text(a.release), text(a.version_before), text(a.version_after), QStringLiteral("pending"),
        text(a.cause_code), text(a.cause), number(a.blocks_sent), number(a.duration_ms), text(a.recording),
        text(a.unit), text(a.unit_kind), text(a.device_version)};
    static_assert(sizeof(values) / sizeof(values[0]) == columnCount - 1, "a value for every column but id");
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        warn(QStringLiteral("the attempt was not recorded"), named(q.lastError()));
        return -1;
    }
    const qint64 id = q.lastInsertId().toLongLong();
    if (m_logPages >= checkpointPages && !m_checkpointing) {
        if (m_checkpoint.joinable())
            m_checkpoint.join();
        m_checkpointing = true;
        m_checkpoint = std::thread([path = QFile::encodeName(m_path), done = &m_checkpointing] {
            checkpointLog(path, synchronousMode);
            *done = false;
        });
    }
    return id;
}

bool HistoryStore::complete(qint64 id, const Attempt &a)
{
    if (id < 0)
        return false;
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    // What may already be known at the start is kept when the end does not say.
    q.prepare(QStringLiteral(
        "UPDATE attempts SET ended = ?, result = ?, version_before = coalesce(?, version_before),"
        " version_after = ?, cause_code = ?, cause = ?, blocks_sent = ?, duration_ms = ?,"
        " recording = coalesce(?, recording), device_version = coalesce(?, device_version) WHERE id = ?"));
    const QDateTime ended = a.ended.isValid() ? a.ended : QDateTime::currentDateTimeUtc();
    for (const QVariant &v : {text(isoUtc(ended)), text(a.result), text(a.version_before), text(a.version_after),
                              text(a.cause_code), text(a.cause), number(a.blocks_sent), number(a.duration_ms),
                              text(a.recording), text(a.device_version), QVariant(id)})
        q.addBindValue(v);
    if (!q.exec()) {
        warn(QStringLiteral("the end of attempt %1 was not recorded").arg(id), named(q.lastError()));
        return false;
    }
    if (q.numRowsAffected() != 1) {
        warn(QStringLiteral("the end of attempt %1 was not recorded").arg(id), QStringLiteral("no such row"));
        return false;
    }
    return true;
}

QList<Attempt> HistoryStore::rows(const HistoryFilter &f)
{
    QList<Attempt> found;
    forEachRow(f, [&](const Attempt &a) {
        found << a;
        return true;
    });
    return found;
}

bool HistoryStore::beginReading()
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    if (!q.exec(QStringLiteral("BEGIN"))) {
        warn(QStringLiteral("cannot be read"), named(q.lastError()));
        return false;
    }
    return true;
}

void HistoryStore::endReading()
{
    QSqlQuery(QSqlDatabase::database(m_connection, false)).exec(QStringLiteral("COMMIT"));
}

void HistoryStore::forEachRow(const HistoryFilter &f, const std::function<bool(const Attempt &)> &each)
{
    QStringList where;
    QVariantList values;
    const auto condition = [&](const char *sql, const QVariant &value) {
        where << QLatin1String(sql);
        values << value;
    };
    if (!f.device.isEmpty())
        condition("device = ?", f.device);
    if (!f.part.isEmpty())
        condition("part = ?", f.part);
    if (f.since.isValid())
        condition("started >= ?", isoUtc(f.since));
    if (!f.result.isEmpty())
        condition("result = ?", f.result);
    if (!f.unit.isEmpty())
        condition("unit = ? AND unit_kind = 'unit_id'", f.unit);
    if (!f.devices.isEmpty()) {
        QStringList marks;
        for (const QString &d : f.devices) {
            marks << QStringLiteral("?");
            values << d;
        }
        where << QStringLiteral("device IN (%1)").arg(marks.join(QLatin1Char(',')));
    }
    QString sql = QStringLiteral("SELECT %1 FROM attempts").arg(selectList());
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where.join(QLatin1String(" AND "));
    sql += QStringLiteral(" ORDER BY id DESC");
    if (f.limit > 0)
        sql += QStringLiteral(" LIMIT %1").arg(f.limit);
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    q.prepare(sql);
    for (const QVariant &v : qAsConst(values))
        q.addBindValue(v);
    if (!q.exec()) {
        warn(QStringLiteral("cannot be read"), named(q.lastError()));
        return;
    }
    while (q.next())
        if (!each(readAttempt(q, 0)))
            return;
    if (q.lastError().isValid())
        warn(QStringLiteral("cannot be read to the end"), named(q.lastError()));
}

QList<InventoryEntry> HistoryStore::inventory(InventoryKey by)
{
    // Per device (or unit) and part, skips aside: its last success, and its last attempt
    // that did not succeed, which matters only when it came after that success. By unit,
    // an attempt made without the operator's id is kept under its device: the link alone
    // cannot say which unit it was.
    const QString unitKey = by == InventoryKey::Unit ? QStringLiteral("CASE WHEN unit_kind = 'unit_id' THEN unit END")
                                                     : QStringLiteral("NULL");
    const QString deviceKey = by == InventoryKey::Unit
        ? QStringLiteral("CASE WHEN unit_kind = 'unit_id' THEN NULL ELSE device END")
        : QStringLiteral("device");
    const QString sql = QStringLiteral(
        "WITH marks AS (SELECT %3 AS unit_key, %4 AS device_key, part,"
        "                 max(CASE WHEN result = 'success' THEN id END) AS ok_id,"
        "                 max(CASE WHEN result NOT IN ('success', 'skipped') THEN id END) AS fault_id"
        "               FROM attempts GROUP BY unit_key, device_key, part)"
        " SELECT marks.unit_key, coalesce(f.device, s.device), marks.part, %1, %2 FROM marks"
        " LEFT JOIN attempts s ON s.id = marks.ok_id"
        " LEFT JOIN attempts f ON f.id = marks.fault_id AND marks.fault_id > coalesce(marks.ok_id, -1)"
        " WHERE marks.ok_id IS NOT NULL OR marks.fault_id IS NOT NULL"
        " ORDER BY marks.unit_key IS NULL, marks.unit_key, marks.device_key, marks.part")
                            .arg(selectList(QStringLiteral("s")), selectList(QStringLiteral("f")), unitKey, deviceKey);
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    QList<InventoryEntry> found;
    if (!q.exec(sql)) {
        warn(QStringLiteral("cannot be read"), q.lastError().text());
        return found;
    }
    while (q.next()) {
        InventoryEntry e;
        e.unit = q.value(0).toString();
        e.device = q.value(1).toString();
        e.part = q.value(2).toString();
        e.lastSuccess = readAttempt(q, 3);
        e.laterFault = readAttempt(q, 3 + columnCount);
        found << e;
    }
    return found;
}

QStringList HistoryStore::devices()
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    QStringList found;
    if (!q.exec(QStringLiteral("SELECT DISTINCT device FROM attempts ORDER BY device"))) {
        warn(QStringLiteral("cannot be read"), q.lastError().text());
        return found;
    }
    while (q.next())
        found << q.value(0).toString();
    return found;
}

bool HistoryStore::lastLoadedIs(const QString &device, const QString &part, const QString &sha256)
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("SELECT result, sha256 FROM attempts WHERE device = ? AND part = ?"
                             " AND result <> 'skipped' ORDER BY id DESC LIMIT 1"));
    q.addBindValue(device);
    q.addBindValue(part);
    if (!q.exec()) {
        warn(QStringLiteral("cannot be read"), q.lastError().text());
        return false;
    }
    if (!q.next())
        return false;
    return q.value(0).toString() == QLatin1String("success") && !sha256.isEmpty()
        && q.value(1).toString().compare(sha256, Qt::CaseInsensitive) == 0;
}

bool HistoryStore::unitHas(const QString &unit, const QString &part, const QString &sha256,
                           const QString &deviceVersion, QString *why)
{
    const auto no = [&](const QString &reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (unit.isEmpty() || deviceVersion.isEmpty())
        return no(QStringLiteral("the unit's id or version is not known"));
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.prepare(QStringLiteral("SELECT result, sha256, device_version FROM attempts WHERE unit = ?"
                             " AND unit_kind = 'unit_id' AND part = ? AND result <> 'skipped' ORDER BY id DESC LIMIT 1"));
    q.addBindValue(unit);
    q.addBindValue(part);
    if (!q.exec()) {
        warn(QStringLiteral("cannot be read"), q.lastError().text());
        return no(QStringLiteral("this machine's history cannot be read"));
    }
    if (!q.next())
        return no(QStringLiteral("this machine's history has no load of %1 into unit %2").arg(part, unit));
    if (q.value(0).toString() != QLatin1String("success"))
        return no(QStringLiteral("the last attempt into unit %1's %2 did not succeed").arg(unit, part));
    if (sha256.isEmpty() || q.value(1).toString().compare(sha256, Qt::CaseInsensitive) != 0)
        return no(QStringLiteral("unit %1's %2 was last loaded with another image").arg(unit, part));
    const QString then = q.value(2).toString();
    if (then != deviceVersion)
        return no(QStringLiteral("the history's load was made on a unit reporting %1; this one reports %2")
                      .arg(then.isEmpty() ? QStringLiteral("no version") : then, deviceVersion));
    return true;
}

}  // namespace morvex
