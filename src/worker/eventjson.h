#pragma once
// The JSON form of a RunEvent: one object per event, the contract that scripts, the
// Ansible collection and saved reports read (docs/json.md lists every field). Built with
// QJsonObject, one function per kind; the command line adds "t_ms".

#include "runevent.h"

#include <QJsonObject>
#include <QStringList>

namespace morvex {

// The contract's version: "schema" in the first line of a run. Fields are only ever
// added; a change of meaning would be a new schema.
constexpr int jsonSchema = 1;

QJsonObject eventJson(const RunEvent &e);

struct QueueSummary;
// The counts that end a run of several devices or images.
QJsonObject summaryJson(const QueueSummary &s);

// One object as one line of the contract (no line break): "event" first, the event's own
// first fields in the order lines have always had, "device" and "file", the fields added
// since in alphabetical order, "t_ms" last. Readers need no order, but lines read with grep
// and sed by scripts stay as they were. Each key and value is encoded by QJsonDocument.
QByteArray jsonLine(const QJsonObject &o);

// The one writer of every JSON line the command line prints: the keys of `order` first, in
// that order, then the others in alphabetical order (a history row: its columns' order).
QByteArray jsonLine(const QJsonObject &o, const QStringList &order);

// The device's version as the window shows it ("MCU: V1.04.07") and its numbers.
QJsonObject versionJson(const QString &versionText);

}  // namespace morvex
