// What a station shows: JSON lines (the contract, docs/json.md), plain lines into a pipe,
// and on a terminal a board of one line per slot, redrawn in place, with the totals under
// it and the last line left for the scanner's typing.

#include "station.h"

#include "presenter.h"

#include "eventjson.h"
#include "records.h"
#include "station.h"

#include <QJsonArray>
#include <QMutex>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cli {

namespace st = morvex::station;

namespace {

// The words for a slot's state, shared by the board and the plain lines; JSON uses st::stateName
// instead. The capitals in PASS and FAIL matter, since redraw() looks for them to add colour.
QString stateText(const st::SlotView &v)
{
    switch (v.state) {
    case st::SlotState::Waiting: return QStringLiteral("waiting for a unit");
    case st::SlotState::Scan: return QStringLiteral("scan the unit");
    case st::SlotState::Loading:
        // Both numbers must be above zero: until the first image is known the text is a bare
        // "loading", not "loading 0/0".
        return v.imageCount > 0 && v.image > 0
                   ? QStringLiteral("loading %1/%2 %3 %4%").arg(v.image).arg(v.imageCount).arg(v.part).arg(v.percent)
                   : QStringLiteral("loading");
    case st::SlotState::Pass: return QStringLiteral("PASS");
    case st::SlotState::Fail: return QStringLiteral("FAIL: %1").arg(v.code);
    case st::SlotState::Remove: return QStringLiteral("remove the unit");
    case st::SlotState::Locked: return QStringLiteral("locked: check the fixture");
    }
    // Reached for a value outside the enumerators. With no default case in the switch, a compiler
    // can warn when a new state is not handled.
    return {};
}

// The yield is a fraction turned into a whole percentage: 0.987 shows as "99%". The last percent
// sign in the pattern has no digit after it, so arg() leaves it as text.
QString totalsText(const st::Station &station)
{
    const st::StationTotals t = station.totals();
    return QStringLiteral("units %1  passed %2  failed %3  %4 units/h  yield %5%")
        .arg(t.units)
        .arg(t.passed)
        .arg(t.failed)
        .arg(t.unitsPerHour(), 0, 'f', 1)
        .arg(t.firstPassYield() * 100, 0, 'f', 0);
}

// Cut to `width` characters, with an ellipsis where something was left out.
QString fitted(const QString &text, int width)
{
    // Sizes are counted in QString's UTF-16 units, not in terminal columns.
    if (text.size() <= width)
        return text;
    // The ellipsis takes one place of the width: 20 characters cut to 16 become 15 and the
    // ellipsis. At width 1 there is no room for both, so the first character stands alone.
    return width > 1 ? text.left(width - 1) + QChar(0x2026) : text.left(width);
}

// Writes one object per line and keeps two memories: the last state and unit of each slot, to drop
// repeated views, and the image results counted so far, for the summary. Slots count from 0 inside
// the program and from 1 in the output.
class JsonStation : public StationOutput
{
public:
    explicit JsonStation(FILE *out) : out(out) {}

    void started(const st::Station &station, const QStringList &files) override
    {
        QJsonArray slotList;
        for (const morvex::DeviceSpec &d : station.plan().slotList)
            slotList << d.name;
        write({{QStringLiteral("event"), QStringLiteral("start")},
               {QStringLiteral("schema"), morvex::jsonSchema},
               {QStringLiteral("tool"), QStringLiteral("morvex-cli")},
               {QStringLiteral("version"), QStringLiteral(MORVEX_VERSION)},
               {QStringLiteral("command"), QStringLiteral("station")},
               {QStringLiteral("devices"), slotList},
               {QStringLiteral("files"), QJsonArray::fromStringList(files)},
               {QStringLiteral("jobs"), 0}});
    }

    // Compares the view with the last one written for this slot and stays silent if state and unit
    // are both the same. A change in another field, such as the percentage, writes nothing.
    void slotChanged(const st::Station &, const st::SlotView &v) override
    {
        // A progress step is not a change of state: the image events carry it.
        if (v.state == last.value(v.slot, st::SlotState(-1)) && v.unit == lastUnit.value(v.slot))
            return;
        // The default, -1, is meant to match no state, so a slot's first view is written even when
        // it is the enumeration's first value.
        last[v.slot] = v.state;
        lastUnit[v.slot] = v.unit;
        QJsonObject o{{QStringLiteral("event"), QStringLiteral("slot")},
                      {QStringLiteral("slot"), v.slot + 1},
                      {QStringLiteral("port"), v.port},
                      {QStringLiteral("state"), QLatin1String(st::stateName(v.state))}};
        if (!v.unit.isEmpty())
            o.insert(QStringLiteral("unit"), v.unit);
        // The code goes out with a failed state alone; readers must treat "code", like "unit", as
        // optional.
        if (v.state == st::SlotState::Fail)
            o.insert(QStringLiteral("code"), v.code);
        write(o);
    }

    void runEvent(int slot, const morvex::RunEvent &e) override
    {
        // The unit event is the unit's end; the queue's device end would say it twice.
        if (e.kind == morvex::RunEvent::Kind::DeviceDone)
            return;
        QJsonObject o = morvex::eventJson(e);
        // Added after eventJson, so this number replaces any "slot" the event object might already
        // have.
        o.insert(QStringLiteral("slot"), slot + 1);
        write(o);
    }

    void unitDone(const st::Station &, const st::UnitVerdict &v, const st::RecordContext &c) override
    {
        write(st::unitJson(v, c));
    }

    void notice(const QString &text) override
    {
        write({{QStringLiteral("event"), QStringLiteral("warning")}, {QStringLiteral("text"), text}});
    }

    void summary(const st::Station &station) override
    {
        // The unit figures come from the station, while the image results come from this object's
        // own counts. Rates are rounded by scaling: 37.26 units an hour becomes 373, then 37.3; a
        // yield of 0.98768 becomes 9877, then 0.9877.
        const st::StationTotals t = station.totals();
        QJsonObject o{{QStringLiteral("event"), QStringLiteral("summary")},
                      {QStringLiteral("devices"), int(station.plan().slotList.size())},
                      {QStringLiteral("units"), t.units},
                      {QStringLiteral("passed"), t.passed},
                      {QStringLiteral("failed"), t.failed},
                      {QStringLiteral("units_per_hour"), qRound(t.unitsPerHour() * 10) / 10.0},
                      {QStringLiteral("first_pass_yield"), qRound(t.firstPassYield() * 10000) / 10000.0}};
        // Each of these keys is written even when nothing was counted under it, as 0. A result
        // with a name outside this list is counted but not shown, so a new one has to be added
        // here.
        for (const char *r : {"success", "failure", "unconfirmed", "interrupted", "skipped", "would_load"})
            o.insert(QLatin1String(r), imageCounts.value(QLatin1String(r)));
        QJsonArray slotList;
        for (const st::SlotView &v : station.views()) {
            int passed = 0;
            int failed = 0;
            // Passed and failed units of this one slot, filled in through the two pointers.
            station.slotTotals(v.slot, &passed, &failed);
            slotList << QJsonObject{{QStringLiteral("slot"), v.slot + 1},
                                 {QStringLiteral("port"), v.port},
                                 {QStringLiteral("state"), QLatin1String(st::stateName(v.state))},
                                 {QStringLiteral("passed"), passed},
                                 {QStringLiteral("failed"), failed}};
        }
        o.insert(QStringLiteral("slots"), slotList);
        write(o);
    }

    void usage(const QString &text) override
    {
        write({{QStringLiteral("event"), QStringLiteral("usage")},
               {QStringLiteral("text"), text},
               {QStringLiteral("code"), QStringLiteral("usage")}});
    }

    // Adds one verdict's image results to the totals that summary() prints. Call it once per
    // verdict, since a second call would count the same images again.
    void count(const st::UnitVerdict &v)
    {
        for (const st::ImageVerdict &i : v.images)
            imageCounts[i.result] = imageCounts.value(i.result) + 1;
    }

private:
    // The one way out for JSON objects. It takes a copy, so that the time stamp does not alter the
    // caller's object, and flushes each line so that a reader on a pipe sees the event at once.
    void write(QJsonObject o)
    {
        o.insert(QStringLiteral("t_ms"), programMs());
        const QByteArray line = morvex::jsonLine(o) + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), out);
        std::fflush(out);
    }

    FILE *out;
    QHash<int, st::SlotState> last;
    QHash<int, QString> lastUnit;
    QHash<QString, int> imageCounts;
};

// Plain lines, one per change of a slot's state and one per verdict; into a pipe.
class PlainStation : public StationOutput
{
public:
    // The two modes share the wording but not the path: into a pipe text goes out through line()
    // as it happens, on a terminal it is stored and appears through redraw().
    explicit PlainStation(FILE *out, bool terminal) : out(out), terminal(terminal) {}

    void started(const st::Station &station, const QStringList &files) override
    {
        // The terminal prints nothing here; its board first appears with a slot change or a
        // verdict.
        if (!terminal)
            line(QStringLiteral("station: %1 slots, %2").arg(station.plan().slotList.size()).arg(files.join(QLatin1Char(' '))));
    }

    void slotChanged(const st::Station &station, const st::SlotView &v) override
    {
        // Each view redraws the whole board, progress included, because boardLines() reads all
        // slots afresh from the station.
        if (terminal) {
            redraw(station);
            return;
        }
        // The view with image still 0 passes, so a pipe gets "loading" without the steps that
        // follow.
        if (v.state == st::SlotState::Loading && v.image > 0)
            return;  // progress: the board's, not a pipe's
        // The last three texts go into one arg() call, which replaces them together: a percent
        // sign and digit inside a port or unit name is not taken for a place marker.
        line(QStringLiteral("slot %1 (%2): %3%4")
                 .arg(v.slot + 1)
                 .arg(v.port, stateText(v), v.unit.isEmpty() ? QString() : QStringLiteral("  unit %1").arg(v.unit)));
    }

    void runEvent(int, const morvex::RunEvent &) override {}

    void unitDone(const st::Station &station, const st::UnitVerdict &v, const st::RecordContext &) override
    {
        // A result that is neither "pass" nor "fail" is shown as INTERRUPTED. The time has one
        // decimal: 83460 ms reads "83.5 s".
        QString text = QStringLiteral("slot %1: unit %2 %3 in %4 s")
                           .arg(v.slot + 1)
                           .arg(v.unit, v.result == QLatin1String("pass") ? QStringLiteral("PASS")
                                        : v.result == QLatin1String("fail") ? QStringLiteral("FAIL")
                                                                             : QStringLiteral("INTERRUPTED"))
                           .arg(v.elapsedMs / 1000.0, 0, 'f', 1);
        if (v.cause.isSet())
            text += QStringLiteral(" (%1: %2)").arg(QLatin1String(v.cause.code()), v.cause.text());
        if (terminal) {
            lastVerdict = text;
            redraw(station);
        } else {
            line(text);
        }
    }

    void notice(const QString &text) override
    {
        // There is no station at hand to draw from, so on a terminal the text waits for the next
        // redraw; a later notice before then replaces it.
        if (terminal)
            lastNotice = text;
        else
            line(text);
    }

    void summary(const st::Station &station) override
    {
        if (terminal) {
            // A last redraw shows the final states and any notice still waiting. The newline then
            // leaves the prompt line, so the totals go below the board.
            redraw(station);
            std::fputs("\n", out);
        }
        line(totalsText(station));
    }

    // Goes to the error stream, unlike the JSON form, which uses the output stream.
    void usage(const QString &text) override { std::fprintf(stderr, "morvex-cli station: %s\n", qPrintable(text)); }

    // The terminal echoed the line and its Enter under the prompt: the board now starts a
    // line further up, and is redrawn from there.
    void typed() override
    {
        // With 7 lines drawn the cursor stood 7 below the first; after Enter it stands 8 below.
        // When nothing is drawn there is no board to go back to.
        if (terminal && drawn > 0)
            ++drawn;
    }

private:
    void line(const QString &text)
    {
        std::fprintf(out, "%s\n", text.toUtf8().constData());
        std::fflush(out);
    }

    int width() const
    {
        // Asked anew on each call, so a resized window counts from the next redraw. If the size
        // cannot be had, or is 0, 80 columns are assumed.
        struct winsize ws {};
        if (::ioctl(fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
            return ws.ws_col;
        return 80;
    }

    // Builds the whole picture in one buffer and writes it at once. The way back relies on `drawn`
    // being the number of terminal lines above the prompt, so no line may wrap.
    void redraw(const st::Station &station)
    {
        const QStringList lines = boardLines(station, width());
        QByteArray text;
        // Back to the board's first line, each line cleared and written again; the
        // cursor ends on the last line, the scanner's.
        if (drawn > 0)
            text += "\r\x1b[" + QByteArray::number(drawn) + "A";
        const int w = width();
        QStringList all = lines;
        // Added even when empty, which keeps the board's height constant: 4 slots, the totals and
        // these two make 7 lines.
        all << fitted(lastVerdict, w - 1) << fitted(lastNotice, w - 1);
        for (const QString &l : all) {
            // Colour is added after the lines were cut to width, so the escape sequences neither
            // use up columns nor get cut in half.
            QByteArray bytes = l.toUtf8();
            // PASS green, FAIL red, as words and colour.
            bytes.replace(" PASS", " \x1b[1;32mPASS\x1b[0m");
            bytes.replace(" FAIL", " \x1b[1;31mFAIL\x1b[0m");
            text += "\r\x1b[2K" + bytes + "\n";
        }
        // The prompt has no newline, so the cursor stays on its line; it is not part of `drawn`.
        text += "\r\x1b[2K> ";
        drawn = int(all.size());
        std::fwrite(text.constData(), 1, size_t(text.size()), out);
        std::fflush(out);
    }

    FILE *out;
    const bool terminal;
    int drawn = 0;
    QString lastVerdict;
    QString lastNotice;
};

// The JSON output counts image results for its summary as verdicts pass.
class CountingJson : public JsonStation
{
public:
    using JsonStation::JsonStation;
    void unitDone(const st::Station &s, const st::UnitVerdict &v, const st::RecordContext &c) override
    {
        // Counted as the verdict arrives, so that the summary, written at the end, includes it.
        count(v);
        JsonStation::unitDone(s, v, c);
    }
};

}  // namespace

// Lists the slots in the order of station.views(), then the totals. The text is plain, without
// colour, and each line is cut to fit.
QStringList boardLines(const st::Station &station, int width)
{
    QStringList lines;
    const int w = std::max(20, width) - 1;  // the last column left alone: no wrap on any terminal
    for (const st::SlotView &v : station.views()) {
        // The number is padded to 2 places on the left and the port to 16 on the right, so the
        // states start in the same column; longer port names are cut to 16.
        const QString head = QStringLiteral("%1 %2 ").arg(v.slot + 1, 2).arg(fitted(v.port, 16), -16);
        QString text = head + stateText(v);
        if (!v.unit.isEmpty())
            text += QStringLiteral("  ") + v.unit;
        lines << fitted(text, w);
    }
    lines << fitted(totalsText(station), w);
    return lines;
}

std::unique_ptr<StationOutput> makeStationOutput(bool json, FILE *out)
{
    // JSON is chosen before the terminal is looked at, so it never draws a board. For the rest,
    // isatty on the output decides once for the whole run.
    if (json)
        return std::make_unique<CountingJson>(out);
    return std::make_unique<PlainStation>(out, ::isatty(fileno(out)) == 1);
}

}  // namespace cli
