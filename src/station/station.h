#pragma once
// A production station: slots, each an adapter (or an address) on which unit after unit is
// put, all loaded with the same release. Every slot runs on its own: it waits for a unit
// (its version answered, or its id scanned), takes the unit's id, refuses a unit that
// already passed this release, loads every image through a device queue of its own, gives
// a verdict, and waits for the unit to leave. A slot that fails several units in a row
// locks until it is unlocked. Everything leaves as signals on the station's thread; front
// ends present them.

#include "devicequeue.h"
#include "imagerun.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <memory>
#include <vector>

namespace morvex::station {

enum class SlotState { Waiting, Scan, Loading, Pass, Fail, Remove, Locked };
const char *stateName(SlotState state);  // "waiting", "scan", ... "locked"
constexpr int slotStates = 7;

struct StationPlan {
    QList<DeviceSpec> slotList;          // each slot's link; their unit is set per unit
    QList<QueueImage> images;         // the release, in loading order
    QHash<QString, QString> sha256s;  // by path
    QString bundle;                   // the bundle as given, when the release is one
    QString release;                  // the bundle's release name
    QString releaseSha256;            // the bundle's SHA-256, or one over the images' SHA-256s
    QString requiresMcu;
    bool shareAccountGiven = false;
    QByteArray shareUser;
    QByteArray sharePassword;
    bool idsGiven = false;            // ids come from the input; else they are made up
    bool startOnScan = false;         // a slot starts when its id arrives, not on an answer
    bool allowRepeat = false;
    int stopAfter = 0;                // verdicts in all; 0: no end
    int lockAfter = 3;                // failures in a row; 0: never lock
    QString historyPath;              // empty: no history (tests only)
    QString host;
    int pollMs = 500;                 // between version requests of a slot
    int connectMs = 1000;             // a network slot's connection limit
    QString tool = QStringLiteral("morvex-cli");  // who wrote the history's rows
    QString frontEnd = QStringLiteral("cli");
};

struct ImageVerdict {
    QString file;       // the image's name
    QString result;     // as the queue's results ("success", "failure", ...)
    QString version;    // read back after the load, where it was
    qint64 elapsedMs = 0;
};

struct UnitVerdict {
    int slot = 0;            // from 0
    QString port;
    QString unit;
    QString result;          // "pass", "fail" or "interrupted"
    Cause cause;             // a failure's, or where an interruption stood
    QString stage;           // interrupted: where
    QDateTime ended;         // UTC
    qint64 elapsedMs = 0;
    bool firstAttempt = true; // the unit's first verdict at this station
    QList<ImageVerdict> images;
};

// What a board shows of a slot.
struct SlotView {
    int slot = 0;
    QString port;
    SlotState state = SlotState::Waiting;
    QString unit;
    int image = 0;          // loading: from 1
    int imageCount = 0;
    QString part;
    int percent = 0;
    QString code;           // fail: the cause's code
};

struct StationTotals {
    int units = 0;          // verdicts
    int passed = 0;
    int failed = 0;
    int interrupted = 0;
    int seen = 0;           // distinct units
    int passedFirst = 0;    // units whose first verdict was a pass
    qint64 elapsedMs = 0;
    double unitsPerHour() const;
    double firstPassYield() const;  // passedFirst / seen; 0 before any
};

class Slot;
}  // namespace morvex::station

namespace morvex {
class HistoryStore;
}

namespace morvex::station {

class Station : public QObject
{
    Q_OBJECT

public:
    explicit Station(StationPlan plan, QObject *parent = nullptr);
    ~Station() override;

    const StationPlan &plan() const { return stationPlan; }
    void start();
    // A line of the ids input (an id, "SLOT ID", "unlock N"); refusals come as notices.
    void takeInput(const QString &line);
    // Ends the station: units being loaded are interrupted; finished() follows.
    void stop();
    bool isFinished() const { return over; }

    StationTotals totals() const;
    QList<SlotView> views() const;
    // A slot's verdicts: passed and failed.
    void slotTotals(int slot, int *passed, int *failed) const;

    // The id a station makes for a unit when none is given: host, slot, UTC date and time
    // and a counter, never one the history already holds.
    QString makeId(int slot);

signals:
    void slotChanged(const morvex::station::SlotView &view);
    void runEvent(int slot, const morvex::RunEvent &event);
    void unitDone(const morvex::station::UnitVerdict &verdict);
    void notice(const QString &text);
    void finished();

private:
    friend class Slot;
    // Whether the id passed this release before (history), or is on another slot now.
    bool isDuplicate(int slot, const QString &id, QString *why);
    bool mayBegin() const;
    void verdictGiven(const UnitVerdict &v);
    void slotIdle();
    // The history's reading connection, opened at its first use and kept: opening checks
    // the file, which costs more the more rows it holds. Null while there is no history yet.
    HistoryStore *historyReader();

    StationPlan stationPlan;
    std::unique_ptr<HistoryStore> reader;
    std::vector<std::unique_ptr<Slot>> slotList;
    // What the summary and the duplicate check need of the verdicts given, not the verdicts
    // themselves: a station runs for thousands of units.
    struct SlotCounts {
        int passed = 0;
        int failed = 0;
    };
    StationTotals counts;                 // its elapsedMs is taken when asked
    std::vector<SlotCounts> slotCounts;   // by slot
    QSet<QString> seenUnits;              // every unit given a verdict
    QSet<QString> passedUnits;            // those that passed here
    QDateTime startedAt;
    qint64 startedMs = 0;
    int counter = 0;
    bool stopping = false;
    bool over = false;
};

}  // namespace morvex::station

Q_DECLARE_METATYPE(morvex::station::SlotView)
Q_DECLARE_METATYPE(morvex::station::UnitVerdict)
