#pragma once
// morvex-cli station: a production station on the command line (src/station), its
// arguments, and what it shows: JSON lines, plain lines into a pipe, or a board of one
// line per slot on a terminal.

#include <QStringList>

#include <cstdio>
#include <memory>

namespace morvex::station {
class Station;
struct SlotView;
struct UnitVerdict;
struct RecordContext;
}
namespace morvex {
struct RunEvent;
}

namespace cli {

// The arguments after "station"; the exit status: 0 every unit passed, 1 any failed, 130
// or 143 on a signal, 2 when the station could not start.
int runStation(const QStringList &arguments);

// What the station shows, one implementation per style.
class StationOutput
{
public:
    virtual ~StationOutput() = default;
    virtual void started(const morvex::station::Station &station, const QStringList &files) = 0;
    virtual void slotChanged(const morvex::station::Station &station, const morvex::station::SlotView &view) = 0;
    virtual void runEvent(int slot, const morvex::RunEvent &event) = 0;
    virtual void unitDone(const morvex::station::Station &station, const morvex::station::UnitVerdict &v,
                          const morvex::station::RecordContext &c) = 0;
    virtual void notice(const QString &text) = 0;
    virtual void summary(const morvex::station::Station &station) = 0;
    virtual void usage(const QString &text) = 0;
    // A line was typed on the terminal the board is drawn on: its echo moved the cursor.
    virtual void typed() {}
};

std::unique_ptr<StationOutput> makeStationOutput(bool json, FILE *out);
// The board's lines for a terminal `width` columns wide: one per slot, then the totals.
QStringList boardLines(const morvex::station::Station &station, int width);

}  // namespace cli
