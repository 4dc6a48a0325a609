/*
 * Parses and runs the bundle command: create makes a bundle, while show and verify open one and
 * report on it. parseBundleArgs fills a BundleArgs or returns the reason it cannot, and runBundle
 * then hands it to runCreate or runCheck. Both report through one Out object, which chooses
 * between plain text and JSON lines and also yields the exit status. Each path through them ends
 * in Out::done, directly or by way of Out::refused, so a JSON run closes with a "done" event.
 */
#include "bundlecmd.h"

#include "presenter.h"  // programMs

#include "bundle.h"
#include "eventjson.h"
#include "filenames.h"
#include "firmwareversion.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <cstdio>

namespace cli {

namespace bundle = morvex::bundle;

namespace {

// ExitRefused is the usual status for a rejected key or bundle. ExitFailed is kept for a create
// that fails with the input/output error code.
enum Exit { ExitDone = 0, ExitFailed = 1, ExitRefused = 2 };

// The parser uses this to decide whether to consume a further argument. A new option with a value
// has to be added here, in allowedFor and in the parser's chain of branches.
bool takesValue(const QString &option)
{
    static const QStringList withValue = {QStringLiteral("-o"), QStringLiteral("--output"), QStringLiteral("--release"),
                                          QStringLiteral("--description"), QStringLiteral("--requires-mcu"),
                                          QStringLiteral("--sign"), QStringLiteral("--trust-key")};
    return withValue.contains(option);
}

// The create branch returns by itself, so create never accepts --trust-key. Show and verify both
// reach the last line, but only verify takes --allow-unsigned; "bundle show --allow-unsigned" is
// therefore reported as an unknown option.
bool allowedFor(const QString &action, const QString &option)
{
    if (option == QLatin1String("--json"))
        return true;
    if (action == QLatin1String("create"))
        return option == QLatin1String("-o") || option == QLatin1String("--output") || option == QLatin1String("--release")
            || option == QLatin1String("--description") || option == QLatin1String("--requires-mcu")
            || option == QLatin1String("--sign");
    if (action == QLatin1String("verify") && option == QLatin1String("--allow-unsigned"))
        return true;
    return option == QLatin1String("--trust-key");
}

// Output: plain lines (results on standard output, warnings and errors on standard error),
// or one JSON object a line on standard output.
class Out
{
public:
    explicit Out(bool json) : json(json) {}

    // Takes the object by value to add the time stamp to its own copy. The flush after each line
    // lets a program reading from a pipe see an event when it happens, not when the buffer fills.
    void object(QJsonObject o) const
    {
        o.insert(QStringLiteral("t_ms"), double(programMs()));
        const QByteArray line = morvex::jsonLine(o) + '\n';
        std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
        std::fflush(stdout);
    }
    // Does not look at json itself. Callers use it only in plain mode, as loose text would break
    // the one-object-a-line output.
    void line(const QString &text) const
    {
        std::fprintf(stdout, "%s\n", text.toUtf8().constData());
    }
    void warning(const QString &text) const
    {
        if (json)
            object({{QStringLiteral("event"), QStringLiteral("warning")}, {QStringLiteral("text"), text}});
        else
            std::fprintf(stderr, "warning: %s\n", text.toUtf8().constData());
    }
    // The refusal with its cause; the status to exit with.
    int refused(const QString &text, const bundle::Error &e, int status = ExitRefused) const
    {
        if (json) {
            QJsonObject o{{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("text"), text},
                          {QStringLiteral("code"), e.code}, {QStringLiteral("rule"), e.rule},
                          {QStringLiteral("cause"), e.text}};
            // The member key is present only when the error names one, so readers of the JSON must
            // treat it as optional.
            if (!e.member.isEmpty())
                o.insert(QStringLiteral("member"), e.member);
            object(o);
        } else {
            // Standard output is flushed first, so that when both streams go to the same place the
            // lines printed earlier come before the error.
            std::fflush(stdout);
            std::fprintf(stderr, "error: %s (%s, rule %s)\ncause: %s\n", text.toUtf8().constData(),
                         e.code.toUtf8().constData(), e.rule.toUtf8().constData(), e.text.toUtf8().constData());
        }
        // In JSON mode a refusal thus gives two lines, the "error" event and then "done" with the
        // result "failure".
        return done(status);
    }
    // Hands the status back unchanged, so callers can return the call directly. Plain mode prints
    // nothing here.
    int done(int status) const
    {
        if (json)
            object({{QStringLiteral("event"), QStringLiteral("done")},
                    {QStringLiteral("result"), status == ExitDone ? QStringLiteral("success") : QStringLiteral("failure")}});
        return status;
    }

    const bool json;
};

// The installed keys and those given with --trust-key; false (after saying why) when a
// given one is not a key.
bool loadTrust(const BundleArgs &args, const Out &out, bundle::TrustStore *trust, int *status)
{
    // Problems with the installed keys are only warnings and the run goes on. A key named with
    // --trust-key is held to more: the first one that cannot be added ends the run.
    QStringList warnings;
    *trust = bundle::TrustStore::installed(&warnings);
    for (const QString &w : qAsConst(warnings))
        out.warning(w);
    for (const QString &file : args.trustKeys) {
        QString why;
        // refused() gets no status here, so a bad key file exits with 2 even though the error
        // carries the input/output code.
        if (!trust->addKeyFile(file, &why)) {
            *status = out.refused(QStringLiteral("the trusted key cannot be used"),
                                  bundle::Error{QString::fromLatin1(bundle::ioCode), QString(), QStringLiteral("key"), why});
            return false;
        }
    }
    return true;
}

// Gives an empty string when no part matches the file on this link. The callers turn that into a
// JSON null or the words "no part".
QString partText(const QString &file, int link)
{
    const morvex::Part *part = morvex::partFor(file, morvex::linkKindOf(link));
    return part ? QLatin1String(part->name) : QString();
}

QJsonObject bundleObject(const QString &path, const bundle::Bundle &b)
{
    const bundle::Manifest &m = b.manifest();
    QJsonArray images;
    for (const bundle::ImageEntry &e : m.images) {
        QJsonObject parts;
        // Link 1 is reported as serial and link 2 as network. Both keys are always written, with
        // null for a link that has no part, so a reader can tell "no part" from a missing field.
        for (const int link : {1, 2}) {
            const QString part = partText(e.file, link);
            parts.insert(link == 1 ? QStringLiteral("serial") : QStringLiteral("network"),
                         part.isEmpty() ? QJsonValue() : QJsonValue(part));
        }
        // Sizes are stored as doubles, which hold whole numbers exactly up to 2^53.
        QJsonObject image{{QStringLiteral("file"), e.file}, {QStringLiteral("size"), double(e.size)},
                          {QStringLiteral("sha256"), QString::fromLatin1(e.sha256)}, {QStringLiteral("parts"), parts}};
        if (!e.versionText.isEmpty())
            image.insert(QStringLiteral("version"), e.versionText);
        images.append(image);
    }
    const bundle::Signature &s = b.signature();
    QJsonObject signature{{QStringLiteral("state"), QString::fromLatin1(bundle::Signature::stateName(s.state))},
                          {QStringLiteral("text"), s.text}};
    // The fingerprint and the key source go together: both are left out when the signature has no
    // fingerprint.
    if (!s.fingerprint.isEmpty()) {
        signature.insert(QStringLiteral("fingerprint"), s.fingerprint);
        signature.insert(QStringLiteral("key"), s.keySource);
    }
    QJsonObject o{{QStringLiteral("event"), QStringLiteral("bundle")},
                  {QStringLiteral("file"), path},
                  {QStringLiteral("release"), m.release},
                  {QStringLiteral("description"), m.description},
                  {QStringLiteral("created"), m.created},
                  {QStringLiteral("images"), images},
                  {QStringLiteral("total_bytes"), double(m.totalBytes())},
                  {QStringLiteral("signature"), signature}};
    // Without a version requirement the "requires" key is absent, whereas printBundle writes
    // "nothing" in its place.
    if (m.mcuVersion)
        o.insert(QStringLiteral("requires"), QJsonObject{{QStringLiteral("mcu_version"), m.mcuVersion->text()}});
    return o;
}

void printBundle(const Out &out, const QString &path, const bundle::Bundle &b)
{
    const bundle::Manifest &m = b.manifest();
    out.line(QStringLiteral("bundle:      %1").arg(path));
    out.line(QStringLiteral("release:     %1").arg(m.release));
    if (!m.description.isEmpty())
        out.line(QStringLiteral("description: %1").arg(m.description));
    out.line(QStringLiteral("created:     %1").arg(m.created));
    out.line(QStringLiteral("requires:    %1").arg(m.mcuVersion ? QStringLiteral("main microcontroller version %1").arg(m.mcuVersion->text())
                                                                : QStringLiteral("nothing")));
    out.line(QStringLiteral("signature:   %1").arg(b.signature().text));
    out.line(QStringLiteral("images, in loading order (%1 bytes in all):").arg(m.totalBytes()));
    // The numbering starts at 1 and follows the manifest's order, which is the loading order
    // announced in the line above.
    for (int i = 0; i < m.images.size(); ++i) {
        const bundle::ImageEntry &e = m.images.at(i);
        QStringList parts;
        for (const int link : {1, 2}) {
            const QString part = partText(e.file, link);
            parts << QStringLiteral("%1 over %2").arg(part.isEmpty() ? QStringLiteral("no part") : part,
                                                      link == 1 ? QStringLiteral("serial") : QStringLiteral("network"));
        }
        out.line(QStringLiteral("  %1. %2, %3 bytes%4").arg(i + 1).arg(e.file).arg(e.size)
                     .arg(e.versionText.isEmpty() ? QString() : QStringLiteral(", version ") + e.versionText));
        out.line(QStringLiteral("     part:   %1").arg(parts.join(QStringLiteral(", "))));
        out.line(QStringLiteral("     sha256: %1").arg(QString::fromLatin1(e.sha256)));
    }
}

// Without a link chosen: an image must fit some link; one that does not fit the other is
// said in a warning.
bundle::Error checkLinks(const bundle::Manifest &m, const Out &out)
{
    // Each image is checked in a manifest of its own, so an error or a warning concerns that image
    // alone. One that fits serial but not network gives the network error as a warning and the
    // loop goes on; one that fits neither ends the check at once.
    for (const bundle::ImageEntry &e : m.images) {
        bundle::Manifest one;
        one.images << e;
        const bundle::Error serial = bundle::checkForLink(one, morvex::LinkKind::Serial);
        const bundle::Error network = bundle::checkForLink(one, morvex::LinkKind::Network);
        // With both links failing, one error has to be chosen: the network one if the file has no
        // serial procedure at all, otherwise the serial one.
        if (serial.isSet() && network.isSet())
            return morvex::procedureFor(e.file, morvex::LinkKind::Serial) == morvex::Procedure::None ? network : serial;
        if (serial.isSet() || network.isSet())
            out.warning(serial.isSet() ? serial.text : network.text);
    }
    // An unset error is what runCheck takes as a pass, even if warnings were given.
    return {};
}

int runCreate(const BundleArgs &args, const Out &out)
{
    bundle::Error error;
    QStringList warnings;
    const bool made = bundle::createBundle(args.file, args.release, args.description, args.requiresMcu, args.signKey,
                                           args.images, &error, &warnings);
    // Warnings are passed on before the result is looked at, so they also appear when the bundle
    // was not made.
    for (const QString &w : qAsConst(warnings))
        out.warning(w);
    // An input/output error exits with 1 and every other cause with 2, which lets a script tell a
    // failed file operation from rejected input.
    if (!made)
        return out.refused(QStringLiteral("the bundle was not made"), error,
                           error.code == QLatin1String(bundle::ioCode) ? ExitFailed : ExitRefused);
    if (out.json)
        out.object({{QStringLiteral("event"), QStringLiteral("created")}, {QStringLiteral("file"), args.file},
                    {QStringLiteral("release"), args.release}, {QStringLiteral("images"), args.images.size()},
                    {QStringLiteral("signed"), !args.signKey.isEmpty()}});
    else
        out.line(QStringLiteral("created %1: release %2, %3 images, %4").arg(args.file, args.release).arg(args.images.size())
                     .arg(args.signKey.isEmpty() ? QStringLiteral("unsigned") : QStringLiteral("signed")));
    return out.done(ExitDone);
}

// Serves both show and verify. They differ in trust enforcement, in the link check and in the
// plain output.
int runCheck(const BundleArgs &args, const Out &out)
{
    bundle::TrustStore trust;
    int status = ExitDone;
    if (!loadTrust(args, out, &trust, &status))
        return status;
    bundle::OpenOptions options;
    options.stageImages = false;  // checked as they stream by; nothing is kept
    options.allowUnsigned = args.allowUnsigned;
    const bool show = args.action == QLatin1String("show");
    // Show does not ask for trust to be enforced; it reports the signature's state as part of its
    // output. Verify does ask for it, with --allow-unsigned passed along in the options.
    options.enforceTrust = !show;
    bundle::Error error;
    const std::unique_ptr<bundle::Bundle> b = bundle::Bundle::open(args.file, trust, options, &error);
    if (!b)
        return out.refused(QStringLiteral("the bundle is refused"), error);
    for (const QString &w : b->warnings())
        out.warning(w);
    // Only verify checks the links, so show can print a bundle with an image that fits neither.
    if (!show) {
        const bundle::Error links = checkLinks(b->manifest(), out);
        if (links.isSet())
            return out.refused(QStringLiteral("the bundle is refused"), links);
    }
    // In JSON mode show and verify print the same "bundle" object; for verify it appears only
    // after the link check has passed.
    if (out.json)
        out.object(bundleObject(args.file, *b));
    else if (show)
        printBundle(out, args.file, *b);
    else
        out.line(QStringLiteral("bundle verified: release %1, %2 images, %3 bytes; %4")
                     .arg(b->manifest().release).arg(b->manifest().images.size()).arg(b->manifest().totalBytes())
                     .arg(b->signature().text));
    return out.done(ExitDone);
}

}  // namespace

// An empty return value means success; otherwise it is the message for the user, and out may
// already be partly filled. The first argument is the action, and options and file names may
// follow in any order.
QString parseBundleArgs(const QStringList &args, BundleArgs *out)
{
    BundleArgs &b = *out;
    if (args.isEmpty())
        return QStringLiteral("bundle takes create, show or verify");
    b.action = args.first();
    if (b.action != QLatin1String("create") && b.action != QLatin1String("show") && b.action != QLatin1String("verify"))
        return QStringLiteral("bundle takes create, show or verify: %1").arg(b.action);
    bool outputGiven = false;
    bool releaseGiven = false;
    QStringList positional;
    for (int i = 1; i < args.size(); ++i) {
        QString a = args.at(i);
        QString value;
        bool hasInlineValue = false;
        if (a.startsWith(QLatin1String("--"))) {
            const int eq = a.indexOf(QLatin1Char('='));
            // Only a long option with a name is split: "--release=1.2" has its sign at 9 and
            // becomes "--release" and "1.2". "--=x" has it at 2, stays whole and is then rejected
            // as unknown, as is "-o=x", which is not looked at here.
            if (eq > 2) {
                value = a.mid(eq + 1);
                hasInlineValue = true;
                a.truncate(eq);
            }
        }
        // A lone "-" counts as a file name. Other arguments with a leading dash are options, so a
        // file named that way has to be given as "./-name".
        if (!a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            positional << a;
            continue;
        }
        if (!allowedFor(b.action, a))
            return QStringLiteral("unknown option for bundle %1: %2").arg(b.action, a);
        if (takesValue(a)) {
            if (!hasInlineValue) {
                if (i + 1 >= args.size())
                    return QStringLiteral("%1 needs a value").arg(a);
                // The next argument is taken whatever it looks like: "--release -o" sets the
                // release to "-o". The increment keeps the loop from reading it again as an
                // option.
                value = args.at(++i);
            }
        } else if (hasInlineValue) {
            return QStringLiteral("%1 takes no value").arg(a);
        }
        if (a == QLatin1String("-o") || a == QLatin1String("--output")) {
            if (value.isEmpty())
                return QStringLiteral("%1 needs a file").arg(a);
            // For create, file is the bundle to write; show and verify store the bundle to read in
            // the same field.
            b.file = value;
            outputGiven = true;
        } else if (a == QLatin1String("--release")) {
            b.release = value;
            releaseGiven = true;
        } else if (a == QLatin1String("--description")) {
            b.description = value;
        } else if (a == QLatin1String("--requires-mcu")) {
            QString why;
            // The range is parsed only to reject a bad one early; the text itself is kept and
            // passed to createBundle.
            if (!morvex::VersionRange::parse(value, &why))
                return QStringLiteral("--requires-mcu takes a version range such as \">=1.2.0 <3\": %1%2")
                    .arg(value, why.isEmpty() ? QString() : QStringLiteral(" (") + why + QLatin1Char(')'));
            b.requiresMcu = value;
        } else if (a == QLatin1String("--sign")) {
            b.signKey = value;
        } else if (a == QLatin1String("--trust-key")) {
            // Trust keys add up over repeated options. For the other options with a value, the
            // last one given wins.
            b.trustKeys << value;
        } else if (a == QLatin1String("--allow-unsigned")) {
            b.allowUnsigned = true;
        } else if (a == QLatin1String("--json")) {
            b.json = true;
        }
    }
    // Required arguments can be checked only after the loop, as they may come anywhere on the
    // command line.
    if (b.action == QLatin1String("create")) {
        if (!outputGiven)
            return QStringLiteral("bundle create needs -o FILE");
        // "--release=" sets releaseGiven but leaves the text empty, so both are tested.
        if (!releaseGiven || b.release.isEmpty())
            return QStringLiteral("bundle create needs --release VERSION");
        if (b.release.size() > 64)
            return QStringLiteral("--release takes at most 64 characters");
        // Line breaks and tabs fall below 0x20 and are refused, which keeps the release on one
        // line when it is printed. A space, 0x20 itself, passes.
        for (const QChar c : qAsConst(b.release))
            if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                return QStringLiteral("--release takes no control characters");
        if (positional.isEmpty())
            return QStringLiteral("bundle create needs the images, in loading order");
        b.images = positional;
        return {};
    }
    // No file and two files are refused alike, since one run handles a single bundle.
    if (positional.size() != 1)
        return QStringLiteral("bundle %1 takes one bundle file").arg(b.action);
    b.file = positional.first();
    return {};
}

// Any action other than create goes to runCheck, which treats all but "show" as verify. The
// arguments must therefore have passed parseBundleArgs, where unknown actions are turned away.
int runBundle(const BundleArgs &args)
{
    const Out out(args.json);
    if (args.action == QLatin1String("create"))
        return runCreate(args, out);
    return runCheck(args, out);
}

}  // namespace cli
