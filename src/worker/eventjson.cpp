/*
 * Turns a RunEvent into a JSON object, and a JSON object into one line of text. eventJson() picks
 * a builder by the event's kind, the builder writes that kind's fields, and withIdentity() then
 * adds the device and file, except to the run's summary. QJsonObject keeps its keys sorted, so the
 * order in which the builders insert fields has no effect: the order in a printed line is made by
 * jsonLine() alone, from a table by event name.
 */
#include "eventjson.h"

#include "firmwareversion.h"

#include "devicequeue.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

namespace morvex {

namespace {
// Adds what the events of a device share, so that the builders need not. An empty name or file
// leaves its key out instead of writing an empty text.
QJsonObject withIdentity(const RunEvent &e, QJsonObject o)
{
    if (!e.deviceName.isEmpty())
        o.insert(QStringLiteral("device"), e.deviceName);
    // An image from a bundle is named as in the bundle, beside the bundle as given: the
    // staged copy's folder is private and gone after the run.
    if (!e.bundle.isEmpty() && !e.file.isEmpty()) {
        // A staged /tmp/a/main.bin is written as main.bin.
        o.insert(QStringLiteral("file"), QFileInfo(e.file).fileName());
        o.insert(QStringLiteral("bundle"), e.bundle);
    } else if (!e.file.isEmpty()) {
        o.insert(QStringLiteral("file"), e.file);
    }
    return o;
}

// The kind depends on the unit: without a unit neither key is written, while a unit with no kind
// still gets an empty unit_kind.
void insertUnit(QJsonObject &o, const RunEvent &e)
{
    if (e.unit.isEmpty())
        return;
    o.insert(QStringLiteral("unit"), e.unit);
    o.insert(QStringLiteral("unit_kind"), e.unitKind);
}

// Writes cause and code together or not at all. waiting() does not go through here and writes a
// code alone.
void insertCause(QJsonObject &o, const Cause &cause)
{
    if (!cause.isSet())
        return;
    o.insert(QStringLiteral("cause"), cause.text());
    o.insert(QStringLiteral("code"), QLatin1String(cause.code()));
}

QJsonObject imageStarted(const RunEvent &e)
{
    // The event's image counts from 0, the written index from 1: the first of three images has
    // e.image 0 and goes out as index 1, count 3.
    QJsonObject o{{QStringLiteral("event"), QStringLiteral("image")},
                  {QStringLiteral("index"), e.image + 1},
                  {QStringLiteral("count"), e.imageCount},
                  {QStringLiteral("size"), e.size},
                  {QStringLiteral("link"), QLatin1String(linkName(e.link))}};
    if (!e.part.isEmpty())
        o.insert(QStringLiteral("part"), e.part);
    if (!e.expectedVersion.isEmpty())
        o.insert(QStringLiteral("expected_version"), e.expectedVersion);
    insertUnit(o, e);
    return o;
}

QJsonObject progress(const RunEvent &e)
{
    // value and total come from barPosition(), which textsOf() uses as well, so a JSON reader and
    // a window row get the same bar; bytes and size are the event's own numbers.
    const BarPosition bar = barPosition(e);
    return {{QStringLiteral("event"), QStringLiteral("progress")},
            {QStringLiteral("value"), bar.value},
            {QStringLiteral("total"), bar.total},
            {QStringLiteral("bytes"), e.bytes},
            {QStringLiteral("size"), e.size}};
}

QJsonObject waiting(const RunEvent &e)
{
    QJsonObject o{{QStringLiteral("event"), QStringLiteral("waiting")},
                  {QStringLiteral("text"), waitingText(e)},
                  {QStringLiteral("attempt"), e.attempt},
                  {QStringLiteral("attempts"), e.attempts}};
    // Written without asking isSet(), so every line of this form has the key; the wording for
    // people is in text.
    o.insert(QStringLiteral("code"), QLatin1String(e.cause.code()));
    return o;
}

// Shares the event name "waiting" with the function above, but carries seconds_left where that one
// has attempt, attempts and code. A reader tells the two forms apart by these keys.
QJsonObject countdown(const RunEvent &e)
{
    return {{QStringLiteral("event"), QStringLiteral("waiting")},
            {QStringLiteral("text"), QStringLiteral("the device's restart")},
            {QStringLiteral("seconds_left"), e.secondsLeft}};
}

QJsonObject error(const RunEvent &e)
{
    QJsonObject o{{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("text"), e.text}};
    insertCause(o, e.cause);
    return o;
}

QJsonObject interrupted(const RunEvent &e)
{
    // e.text is the stage at which the run was interrupted; an empty one is written as "the
    // start", so the key always has a value.
    return {{QStringLiteral("event"), QStringLiteral("interrupted")},
            {QStringLiteral("stage"), e.text.isEmpty() ? QStringLiteral("the start") : e.text},
            {QStringLiteral("device_untouched"), e.deviceUntouched},
            {QStringLiteral("every_block_confirmed"), e.afterLoad}};
}

QJsonObject imageDone(const RunEvent &e)
{
    QJsonObject o{{QStringLiteral("event"), QStringLiteral("done")},
                  {QStringLiteral("result"), QLatin1String(resultName(e.result))}};
    if (e.reason != SkipReason::None)
        o.insert(QStringLiteral("reason"), QLatin1String(skipReasonName(e.reason)));
    // This test and the next together write a set cause for every result but Success: a cause
    // still held by a successful event is dropped.
    if (e.result != ImageResult::Success && e.result != ImageResult::Skipped)
        insertCause(o, e.cause);
    if (e.result == ImageResult::Skipped && e.cause.isSet())
        insertCause(o, e.cause);
    if (e.refused)
        o.insert(QStringLiteral("refused"), true);
    if (!e.part.isEmpty())
        o.insert(QStringLiteral("part"), e.part);
    if (!e.versionBefore.isEmpty())
        o.insert(QStringLiteral("version_before"), e.versionBefore);
    if (!e.versionAfter.isEmpty())
        o.insert(QStringLiteral("version_after"), e.versionAfter);
    if (!e.expectedVersion.isEmpty())
        o.insert(QStringLiteral("expected_version"), e.expectedVersion);
    // A skipped image gets no elapsed_ms at all, not a zero that would read as a measured time.
    if (e.result != ImageResult::Skipped)
        o.insert(QStringLiteral("elapsed_ms"), e.elapsedMs);
    if (!e.deviceVersion.isEmpty())
        o.insert(QStringLiteral("device_version"), e.deviceVersion);
    insertUnit(o, e);
    return o;
}
QJsonObject deviceDone(const RunEvent &e)
{
    QJsonObject o{{QStringLiteral("event"), QStringLiteral("device_done")},
                  {QStringLiteral("result"), QLatin1String(resultName(e.result))},
                  {QStringLiteral("elapsed_ms"), e.elapsedMs}};
    // The first image that did not succeed: its file, code and cause.
    insertCause(o, e.cause);
    if (e.refused)
        o.insert(QStringLiteral("refused"), true);
    if (!e.part.isEmpty())
        o.insert(QStringLiteral("part"), e.part);
    if (!e.versionAfter.isEmpty())
        o.insert(QStringLiteral("version"), e.versionAfter);
    insertUnit(o, e);
    return o;
}
}  // namespace

// The text is parsed without the "MCU: " prefix, which is added for display only. When parse()
// gives nothing, the event still goes out with its text and without numbers, so that key cannot be
// counted on.
QJsonObject versionJson(const QString &versionText)
{
    QJsonObject o{{QStringLiteral("event"), QStringLiteral("version")},
                  {QStringLiteral("text"), QStringLiteral("MCU: ") + versionText}};
    if (const auto v = FirmwareVersion::parse(versionText)) {
        QJsonArray numbers;
        for (int n : v->numbers)
            numbers.append(n);
        o.insert(QStringLiteral("numbers"), numbers);
    }
    return o;
}

// QJsonDocument would print the whole object with its keys sorted, so the line is put together by
// hand. Keys of `order` that the object lacks are passed over, and one listed twice keeps its
// first place: the order b, x, b with an object of a and b gives b, then a.
QByteArray jsonLine(const QJsonObject &o, const QStringList &order)
{
    QStringList keys;
    for (const QString &k : order)
        if (o.contains(k) && !keys.contains(k))
            keys << k;
    for (const QString &k : o.keys())  // alphabetical
        if (!keys.contains(k))
            keys << k;
    QByteArray line = "{";
    // For the key size with the value 12, the arrays ["size"] and [12] lose their first and last
    // characters and are joined as "size":12. An object without keys ends as {}.
    for (const QString &k : qAsConst(keys)) {
        if (line.size() > 1)
            line += ',';
        // A one-element array gives Qt's encoding of a lone key or value.
        line += QJsonDocument(QJsonArray{k}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + ':'
            + QJsonDocument(QJsonArray{o.value(k)}).toJson(QJsonDocument::Compact).mid(1).chopped(1);
    }
    return line + '}';
}

QByteArray jsonLine(const QJsonObject &o)
{
    // Built once, on the first call. A row may name keys that an event lacks, as the other
    // jsonLine() passes over them: the "waiting" row serves both waiting() and countdown().
    static const QHash<QString, QStringList> first{
        {QStringLiteral("progress"), {"value", "total", "bytes", "size"}},
        {QStringLiteral("error"), {"text", "cause"}},
        {QStringLiteral("waiting"), {"text", "seconds_left"}},
        {QStringLiteral("interrupted"), {"stage"}},
        {QStringLiteral("ok"), {"text"}},
        {QStringLiteral("status"), {"text", "show"}},
        {QStringLiteral("version"), {"text"}},
        {QStringLiteral("device"), {"address"}},
        {QStringLiteral("port"), {"name", "description", "by_id"}},
        {QStringLiteral("done"), {"result"}},
        {QStringLiteral("device_done"), {"result"}},
        {QStringLiteral("summary"), {"devices", "success", "failure", "unconfirmed", "interrupted", "skipped"}},
        {QStringLiteral("usage"), {"text"}},
        {QStringLiteral("log"), {"category", "text"}},
        {QStringLiteral("start"), {"schema", "tool", "version", "command"}},
        // morvex-cli station's own events
        {QStringLiteral("slot"), {"slot", "port", "state"}},
        {QStringLiteral("unit"), {"slot", "port", "unit", "result"}},
    };
    QStringList keys{QStringLiteral("event")};
    // An event name without a row gives an empty list, and its line goes on with device and file.
    keys += first.value(o.value(QStringLiteral("event")).toString());
    keys << QStringLiteral("device") << QStringLiteral("file");
    // t_ms is held back because a key keeps its first place: added here, it would stay among the
    // others. A done line may run event, result, device, file, elapsed_ms, version_after, t_ms.
    for (const QString &k : o.keys())
        if (!keys.contains(k) && k != QLatin1String("t_ms"))
            keys << k;
    keys << QStringLiteral("t_ms");
    return jsonLine(o, keys);
}

// The flat counts come from of(), those in device_results from devicesWith(), for the same six
// results. would_load and device_results are not in jsonLine()'s row for "summary", so they follow
// the listed counts in alphabetical order.
QJsonObject summaryJson(const QueueSummary &s)
{
    using R = ImageResult;
    return {{QStringLiteral("event"), QStringLiteral("summary")},
            {QStringLiteral("devices"), s.devices},
            {QStringLiteral("success"), s.of(R::Success)},
            {QStringLiteral("failure"), s.of(R::Failure)},
            {QStringLiteral("unconfirmed"), s.of(R::Unconfirmed)},
            {QStringLiteral("interrupted"), s.of(R::Interrupted)},
            {QStringLiteral("skipped"), s.of(R::Skipped)},
            {QStringLiteral("would_load"), s.of(R::WouldLoad)},
            {QStringLiteral("device_results"),
             QJsonObject{{QStringLiteral("success"), s.devicesWith(R::Success)},
                         {QStringLiteral("failure"), s.devicesWith(R::Failure)},
                         {QStringLiteral("unconfirmed"), s.devicesWith(R::Unconfirmed)},
                         {QStringLiteral("interrupted"), s.devicesWith(R::Interrupted)},
                         {QStringLiteral("skipped"), s.devicesWith(R::Skipped)},
                         {QStringLiteral("would_load"), s.devicesWith(R::WouldLoad)}}}};
}

QJsonObject eventJson(const RunEvent &e)
{
    using K = RunEvent::Kind;
    switch (e.kind) {
    case K::ImageStarted: return withIdentity(e, imageStarted(e));
    case K::Stage:
        return withIdentity(e, {{QStringLiteral("event"), QStringLiteral("stage")}, {QStringLiteral("text"), e.text}});
    case K::Progress: return withIdentity(e, progress(e));
    case K::Waiting: return withIdentity(e, waiting(e));
    case K::Countdown: return withIdentity(e, countdown(e));
    case K::Status:
        return withIdentity(e, {{QStringLiteral("event"), QStringLiteral("status")},
                                {QStringLiteral("text"), e.text},
                                {QStringLiteral("show"), e.show}});
    case K::Ok:
        return withIdentity(e, {{QStringLiteral("event"), QStringLiteral("ok")}, {QStringLiteral("text"), e.text}});
    case K::Error: return withIdentity(e, error(e));
    case K::Version: return withIdentity(e, versionJson(e.text));
    case K::Interrupted: return withIdentity(e, interrupted(e));
    case K::ImageDone: return withIdentity(e, imageDone(e));
    case K::Warning:
        return withIdentity(e, {{QStringLiteral("event"), QStringLiteral("warning")}, {QStringLiteral("text"), e.text}});
    case K::DeviceDone: return withIdentity(e, deviceDone(e));
    // The summary covers the whole run, so no device or file is added.
    case K::RunDone: return summaryJson(e.summary);
    }
    // Reached only by a kind without a case, which gives an empty object. With no default in the
    // switch, a compiler that warns about unhandled enum values can point at a newly added kind.
    return {};
}

}  // namespace morvex
