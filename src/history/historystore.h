#pragma once
// The history of every load attempt: one row per image per device per attempt, in an
// SQLite database (Qt's QSQLITE driver) that many programs on one machine write at once.
//
// A row is written with the result "pending" before the first byte goes to the device
// (begin) and filled in at the end (complete). A program that is killed in between
// leaves its row "pending"; readers show such a row as "did not finish".
//
// The history never stands in the way of a load: every failure to open, read or write
// it becomes a warning (takeWarnings) naming the file and the reason, nothing throws,
// and a run waits for a lock on the file at most busyTimeoutMs at a time; a wait that lasts
// that long means another program holds the file, and the run then gives it up at once,
// however many devices and images it has (HistoryLockWait). A row is either recorded or reported as not recorded; the reasons name what
// happened ("locked by another program", "no space left", "read-only", "damaged").
//
// A file that is a folder, a FIFO or another special file, not an SQLite database, a
// database of another program, a damaged database or one written by a newer Morvex is
// never changed: open() gives no store and says why. Damage is looked for at every open,
// within a bound (see checkForDamage in historystore.cpp); a file found damaged is left
// byte for byte as it is, and the reason says how to copy out what can still be read.
//
// One HistoryStore is one connection, used by one thread (the thread that opened it). A
// writer's connection leaves its rows in SQLite's write-ahead log when it closes; the log
// is copied into the file now and then by a thread the store starts after a begin, and
// joins when it closes.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace morvex {

// One load attempt. The field names are the database's column names and the JSON field
// names of `morvex-cli history --json`. Text left empty and numbers left at -1 are not
// known, and stored as NULL.
struct Attempt {
    qint64 id = -1;             // the row's number: the order in which attempts began on this machine
    QString run_id;             // one per command line run or window upgrade
    QDateTime started;          // UTC
    QDateTime ended;            // UTC; invalid while pending
    QString host;
    QString user;
    QString tool;               // "morvex-cli" or "morvex"
    QString tool_version;
    QString front_end;          // "cli" or "window"
    QString device;             // the port's /dev/serial/by-id name, its path, or the address
    QString link;               // "serial" or "network"
    int frame_size = -1;        // 13 or 18 (serial)
    QString part;               // the part the image is for, as the file name says
    QString file;               // the image's file name
    qint64 size = -1;           // bytes
    QString sha256;             // lowercase hex
    QString release;            // the bundle's release, when the image came from a bundle
    QString version_before;
    QString version_after;
    QString result;             // "pending", "success", "failure", "unconfirmed", "interrupted", "skipped"
    QString cause_code;
    QString cause;
    qint64 blocks_sent = -1;
    qint64 duration_ms = -1;
    QString recording;          // the session recording's file, when one was written
    QString unit;               // the unit's id: the operator's, else the link's identity
    QString unit_kind;          // "unit_id", "adapter", "port" or "address"
    QString device_version;     // the main microcontroller's version the device reported
                                // right before this image (any part)

    bool operator==(const Attempt &o) const;
};

// The column names, in the table's order (and the order of CSV columns).
QStringList attemptColumns();

// What `history` asks for: every condition left empty (or limit 0) is not applied.
struct HistoryFilter {
    QString device;
    QString part;
    QDateTime since;      // attempts that started at or after it
    QString result;       // a stored result; "pending" for attempts that did not finish
    int limit = 0;
    QString unit;         // an operator's unit id
    QStringList devices;  // any of these devices (history --device, after matching names)
};

// What inventory() groups the attempts by.
enum class InventoryKey {
    Device,  // the device (the link) each attempt went through
    Unit,    // the operator's unit id; attempts made without one, by device
};

// Per device and part: the last image loaded successfully, and the latest attempt after
// it that did not succeed (did not finish, failed, was unconfirmed or interrupted).
struct InventoryEntry {
    QString device;       // by unit: the device of the latest attempt shown
    QString unit;         // the operator's unit id; empty by device, and for attempts without one
    QString part;
    Attempt lastSuccess;  // id -1 when no attempt into this part ever succeeded
    Attempt laterFault;   // id -1 when nothing but skips came after the last success
};

// How long one run waits, in all, for other programs holding the history: the time every
// connection of the run spent waiting for a lock is added up (connections waiting side by
// side count twice, so the run's own delay stays under the bound). Shared by the
// connections of one run; thread-safe.
class HistoryLockWait {
public:
    explicit HistoryLockWait(int budgetMs);
    // Waits a moment for a lock, the `count`-th time for this lock (0: a new wait); false,
    // at once, when this wait has lasted the whole allowance or an earlier one did.
    bool waitAMoment(int count);

private:
    const qint64 budgetMs;
    std::atomic<bool> spent{false};
};

class HistoryStore {
public:
    // How long a run waits for a lock at one time before it gives the file up with a
    // warning (a run of many images and devices then waits no longer than one).
    static constexpr int busyTimeoutMs = 2000;
    // A file of up to this many pages (4 MiB at SQLite's default page size, some 9 000
    // attempts) is checked whole at open with PRAGMA quick_check (about 5 ms); a larger one
    // in the parts that every new row goes through (the table's and each index's last
    // entries, and the newest rows looked up through each index): quick_check costs about
    // 1.5 s on 100 000 rows (docs/history.md).
    static constexpr int fullCheckPages = 1024;
    static constexpr int newestRowsChecked = 64;
    // The page cache the check runs with, in KiB (a connection's own is 2 MiB).
    static constexpr int checkCacheKiB = 256;
    // The schema this build writes (PRAGMA user_version). Older files are migrated.
    static constexpr int schemaVersion = 2;
    // PRAGMA application_id of a Morvex history: "MRVX".
    static constexpr qint32 applicationId = 0x4D525658;

    enum class Access {
        Write,  // creates the folder and file when missing, migrates older schemas
        Read,   // never creates; read-only when the file cannot be written
    };

    // MORVEX_HISTORY when set, else $XDG_DATA_HOME/morvex/history.sqlite
    // (~/.local/share/morvex/history.sqlite when XDG_DATA_HOME is unset).
    static QString defaultPath();

    // Null, with the reason in *warning (naming the file), when the file cannot be used.
    // A reader who may write neither the file nor its folder reads the file as it stands
    // (SQLite's immutable mode), without rows still in a write-ahead log: a warning says
    // so when such a log is there.
    //
    // `wait` is shared by the connections of one run (null: this connection's own). No
    // empty file is left behind when a new one cannot be made a history (a full or
    // read-only file system).
    static std::unique_ptr<HistoryStore> open(const QString &path, QString *warning, Access access = Access::Write,
                                              std::shared_ptr<HistoryLockWait> wait = nullptr);

    ~HistoryStore();
    HistoryStore(const HistoryStore &) = delete;
    HistoryStore &operator=(const HistoryStore &) = delete;

    QString path() const { return m_path; }

    // Writes the attempt as "pending" (its result and id are ignored); its id, or -1
    // after a warning.
    qint64 begin(const Attempt &attempt);
    // Fills in the end of attempt `id`: ended, result, versions, cause, blocks sent,
    // duration and recording. Nothing happens for id -1.
    bool complete(qint64 id, const Attempt &attempt);

    // Newest first (highest id first).
    QList<Attempt> rows(const HistoryFilter &filter);
    // The same rows, one at a time, without holding them: `each` returns false to stop.
    // Every call between beginReading and endReading sees the same rows, whatever other
    // programs write meanwhile.
    void forEachRow(const HistoryFilter &filter, const std::function<bool(const Attempt &)> &each);
    bool beginReading();
    void endReading();
    // Ordered by device, then part (by unit: units first, by id, then devices without one).
    QList<InventoryEntry> inventory(InventoryKey by = InventoryKey::Device);
    // Every device the history has a row of, sorted.
    QStringList devices();

    // Whether `sha256` is what was last loaded into `part` of `device`: the latest
    // attempt into that part, skips aside, loaded this image and succeeded.
    //
    // "Nothing was loaded into that part since" is read strictly: every later attempt
    // counts except a skip, whatever its result. A failure, an interruption, an
    // unconfirmed end or a row still pending may have erased or half-written the part
    // (a preparation command alone can), and the history cannot tell an attempt that
    // never reached the device from one that did; so any of them makes the answer false
    // and the image is loaded again. Attempts are ordered by id (the order in which they
    // began here), not by their clocks. A history that cannot be read answers false.
    bool lastLoadedIs(const QString &device, const QString &part, const QString &sha256);

    // The same question about a unit named by the operator's id, on whatever link it is
    // now: the latest attempt into its part, skips aside, loaded this image, succeeded, and
    // was made while the unit reported `deviceVersion` (the firmware it runs decides what
    // the other parts hold). False with *why saying so when not; false for an empty id or
    // version.
    bool unitHas(const QString &unit, const QString &part, const QString &sha256, const QString &deviceVersion,
                 QString *why = nullptr);

    // The warnings gathered since the last call, oldest first.
    QStringList takeWarnings();

    // The most this connection keeps of the file's pages, in KiB (SQLite's default is
    // 2 MiB). A connection kept open for long, reading a row here and there of a growing
    // file, would otherwise fill it with pages it will not read again.
    void limitCache(int kib);

private:
    HistoryStore() = default;
    bool prepare(Access access, bool writable, QString *reason);
    void warn(const QString &what, const QString &reason);
    QString checkForDamage();
    QString checkWithCache();  // checkForDamage's reads, within the cache it set

    QString m_path;
    QString m_connection;
    QStringList m_warnings;
    std::shared_ptr<HistoryLockWait> m_wait;
    int m_logPages = 0;                    // pages in the log after this connection's last commit
    std::thread m_checkpoint;              // copying the log into the file, started by begin
    std::atomic<bool> m_checkpointing{false};
};

// A new attempt stamped with this machine, its user and the time now.
Attempt attemptHere();

// How readers show a stored result: "pending" is "did not finish".
QString shownResult(const QString &result);

}  // namespace morvex
