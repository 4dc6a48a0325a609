#pragma once
// The lines a station reads for its units' ids (a file, or a barcode scanner typing into
// standard input): "SLOT ID", where SLOT is the slot's number or its port or address, a
// bare "ID" for the one slot that waits for an id, and "unlock N".

#include <QString>
#include <QStringList>

namespace morvex::station {

struct IdLine {
    enum class Kind { Empty, Id, Unlock, Bad };
    Kind kind = Kind::Empty;
    int slot = -1;      // from 0; -1: a bare id (or a slot name that matched nothing)
    QString id;
    QString problem;    // Bad: why
};

// `ports`: the slots' ports or addresses, in slot order. A first word that names a slot
// (by number from 1, or by port) makes the rest the id; otherwise the whole line is a bare
// id. The id must be one a unit may have (unitIdProblem).
IdLine parseIdLine(const QString &line, const QStringList &ports);

}  // namespace morvex::station
