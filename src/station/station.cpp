#include "station.h"

#include "historystore.h"
#include "idinput.h"
#include "slot.h"

#include <QDateTime>
#include <QElapsedTimer>

namespace morvex::station {

const char *stateName(SlotState state)
{
    switch (state) {
    case SlotState::Waiting: return "waiting";
    case SlotState::Scan: return "scan";
    case SlotState::Loading: return "loading";
    case SlotState::Pass: return "pass";
    case SlotState::Fail: return "fail";
    case SlotState::Remove: return "remove";
    case SlotState::Locked: return "locked";
    }
    return "waiting";
}

double StationTotals::unitsPerHour() const
{
    return elapsedMs > 0 ? units * 3600000.0 / double(elapsedMs) : 0.0;
}

double StationTotals::firstPassYield() const
{
    return seen > 0 ? double(passedFirst) / seen : 0.0;
}

Station::Station(StationPlan plan, QObject *parent) : QObject(parent), stationPlan(std::move(plan))
{
    qRegisterMetaType<SlotView>();
    qRegisterMetaType<UnitVerdict>();
    for (int i = 0; i < stationPlan.slotList.size(); ++i)
        slotList.push_back(std::make_unique<Slot>(*this, i, stationPlan.slotList.at(i)));
}

Station::~Station()
{
    stopping = true;
    slotList.clear();
}

void Station::start()
{
    startedAt = QDateTime::currentDateTimeUtc();
    startedMs = QDateTime::currentMSecsSinceEpoch();
    for (auto &slot : slotList)
        slot->start();
}

void Station::takeInput(const QString &text)
{
    QStringList ports;
    for (const DeviceSpec &d : stationPlan.slotList)
        ports << d.name;
    const IdLine line = parseIdLine(text, ports);
    switch (line.kind) {
    case IdLine::Kind::Empty:
        return;
    case IdLine::Kind::Bad:
        emit notice(QStringLiteral("refused: %1").arg(line.problem));
        return;
    case IdLine::Kind::Unlock:
        if (!slotList.at(size_t(line.slot))->unlock())
            emit notice(QStringLiteral("slot %1 is not locked").arg(line.slot + 1));
        return;
    case IdLine::Kind::Id:
        break;
    }
    if (line.slot >= 0) {
        slotList.at(size_t(line.slot))->giveId(line.id);
        return;
    }
    QList<int> waiting;
    for (size_t i = 0; i < slotList.size(); ++i)
        if (slotList[i]->waitsForId())
            waiting << int(i);
    if (waiting.size() == 1) {
        slotList.at(size_t(waiting.first()))->giveId(line.id);
        return;
    }
    QStringList names;
    for (int i : waiting)
        names << QString::number(i + 1);
    emit notice(waiting.isEmpty()
                    ? QStringLiteral("refused: \"%1\": no slot waits for an id; give SLOT ID").arg(line.id)
                    : QStringLiteral("refused: \"%1\": slots %2 wait for an id; give SLOT ID")
                          .arg(line.id, names.join(QStringLiteral(", "))));
}

void Station::stop()
{
    if (stopping)
        return;
    stopping = true;
    for (auto &slot : slotList)
        slot->stop();
}

void Station::slotIdle()
{
    if (over)
        return;
    for (auto &slot : slotList)
        if (!slot->isIdle())
            return;
    over = true;
    emit finished();
}

bool Station::mayBegin() const
{
    if (stopping)
        return false;
    if (stationPlan.stopAfter <= 0)
        return true;
    int loading = 0;
    for (const auto &slot : slotList)
        loading += slot->isLoading() ? 1 : 0;
    return verdicts.size() + loading < stationPlan.stopAfter;
}

bool Station::isDuplicate(int slot, const QString &id, QString *why)
{
    if (stationPlan.allowRepeat)
        return false;
    for (size_t i = 0; i < slotList.size(); ++i) {
        if (int(i) != slot && slotList[i]->unit() == id) {
            *why = QStringLiteral("the unit %1 is on slot %2 now").arg(id).arg(i + 1);
            return true;
        }
    }
    const auto passedHere = [&] {
        for (const UnitVerdict &v : verdicts)
            if (v.unit == id && v.result == QLatin1String("pass"))
                return true;
        return false;
    };
    bool passed = passedHere();
    if (!passed && !stationPlan.historyPath.isEmpty()) {
        // Passed this release: every image of the release loaded into this unit, and
        // confirmed, on this machine.
        if (HistoryStore *store = historyReader()) {
            HistoryFilter filter;
            filter.unit = id;
            filter.result = QStringLiteral("success");
            QSet<QString> loaded;
            for (const Attempt &a : store->rows(filter))
                loaded.insert(a.sha256);
            passed = true;
            for (const QueueImage &image : stationPlan.images)
                passed = passed && loaded.contains(stationPlan.sha256s.value(image.path));
        }
    }
    if (passed)
        *why = QStringLiteral("the unit %1 already passed release %2").arg(id, stationPlan.release.isEmpty()
                                                                                    ? stationPlan.releaseSha256.left(12)
                                                                                    : stationPlan.release);
    return passed;
}

HistoryStore *Station::historyReader()
{
    if (!reader && !stationPlan.historyPath.isEmpty()) {
        QString warning;
        reader = HistoryStore::open(stationPlan.historyPath, &warning, HistoryStore::Access::Read);
    }
    return reader.get();
}

QString Station::makeId(int slot)
{
    QString host = stationPlan.host;
    host.replace(QLatin1Char(' '), QLatin1Char('-'));
    HistoryStore *store = historyReader();
    for (;;) {
        ++counter;
        const QString id = QStringLiteral("%1-s%2-%3-%4")
                               .arg(host.left(24))
                               .arg(slot + 1)
                               .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmssZ")))
                               .arg(counter);
        bool known = false;
        for (const UnitVerdict &v : verdicts)
            known = known || v.unit == id;
        if (store && !known) {
            HistoryFilter filter;
            filter.unit = id;
            filter.limit = 1;
            known = !store->rows(filter).isEmpty();
        }
        if (!known)
            return id;
    }
}

void Station::verdictGiven(const UnitVerdict &given)
{
    UnitVerdict v = given;
    v.firstAttempt = !seenUnits.contains(v.unit);
    seenUnits.insert(v.unit);
    verdicts << v;
    emit unitDone(v);
    if (stationPlan.stopAfter > 0 && verdicts.size() >= stationPlan.stopAfter)
        stop();
}

StationTotals Station::totals() const
{
    StationTotals t;
    for (const UnitVerdict &v : verdicts) {
        ++t.units;
        if (v.result == QLatin1String("pass"))
            ++t.passed;
        else if (v.result == QLatin1String("fail"))
            ++t.failed;
        else
            ++t.interrupted;
        if (v.firstAttempt) {
            ++t.seen;
            t.passedFirst += v.result == QLatin1String("pass") ? 1 : 0;
        }
    }
    t.elapsedMs = startedMs > 0 ? QDateTime::currentMSecsSinceEpoch() - startedMs : 0;
    return t;
}

QList<SlotView> Station::views() const
{
    QList<SlotView> all;
    for (const auto &slot : slotList)
        all << slot->slotView();
    return all;
}

void Station::slotTotals(int slot, int *passed, int *failed) const
{
    *passed = 0;
    *failed = 0;
    for (const UnitVerdict &v : verdicts) {
        if (v.slot != slot)
            continue;
        *passed += v.result == QLatin1String("pass") ? 1 : 0;
        *failed += v.result == QLatin1String("fail") ? 1 : 0;
    }
}

}  // namespace morvex::station
