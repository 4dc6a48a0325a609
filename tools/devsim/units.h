#pragma once
// Units that come and go on one simulated line, as on a production fixture: a unit is in
// place for a while (answering), then gone (silent), then the next one comes, with a
// version of its own. How they behave is written as a short text on the command line
// (--units) and read here.

#include "faults.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <array>
#include <optional>

namespace devsim {

using VersionNumbers = std::array<int, 3>;  // major, minor, patch

// Reads A.B.C (or A.B, patch 0) with numbers from -128 to 255, as the version bytes carry them.
bool parseVersionText(const QString &text, VersionNumbers *version);
QString versionText(const VersionNumbers &version);

// What a unit does. Unset fields fall back to the plan's defaults, then to the device's.
struct UnitSettings {
    std::optional<int> presentMs;  // -1: until it has been loaded and asked its version
    std::optional<int> absentMs;
    std::optional<int> loads;      // complete loads before it leaves (until-loaded)
    std::optional<bool> blank;     // no version answer before a main-microcontroller load
    std::optional<VersionNumbers> version;
    std::optional<VersionNumbers> afterLoad;
    std::optional<LoadFault> loadFault;
    QList<Fault> faults;           // added to the unit's own, never replacing them

    void overlay(const UnitSettings &other);
};

struct UnitPlan {
    bool enabled = false;
    int count = 0;          // units on each line in all, then it stays empty; 0: no end
    UnitSettings every;     // every unit
    QMap<int, UnitSettings> one;  // unit K of every line (from 1)

    // Unit K's settings with the defaults filled in (present until loaded, absent 1 s,
    // one load, not blank); the versions stay unset where nothing gave them.
    UnitSettings settingsOf(int unit) const;
};

// One unit's state, as the simulator prints it when the unit comes, goes, or is still in
// place when the simulator stops.
struct UnitStatus {
    enum class State { Present, Removed, Stopped, Empty };  // Empty: no unit, none to come
    int slot = 1;
    int unit = 0;
    State state = State::Empty;
    int loads = 0;           // complete loads of any part
    bool blank = false;
    VersionNumbers version{0, 0, 0};  // what it reports now (a blank unit: after its load)
    qint64 atMs = 0;         // when it happened, on the device's clock

    QString id() const;      // S1U2: slot 1, unit 2
    // "unit S1U2 slot=1 unit=2 state=removed loaded=yes loads=1 version=2.3.0 blank=no"
    QString line() const;
};

// Reads a --units text into `plan` (which keeps what it held where the text says nothing).
// On a fault returns false with the error line, e.g.
//   bad --units "absent=4": absent=4: a duration needs its unit, e.g. 1s or 500ms
bool parseUnits(const QString &spec, UnitPlan *plan, QString *error);
QString unitsSpecHelp();

}  // namespace devsim
