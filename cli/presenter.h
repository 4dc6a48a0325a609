#pragma once
// What the command line shows of a run: it reads the engine's events (runevent.h) and
// nothing else. Three presenters, one per output: JSON lines (jsonpresenter.cpp), plain
// lines into a pipe (plainpresenter.cpp) and a redrawn board on a terminal
// (terminalpresenter.cpp). Results and progress go to the output stream, errors to the
// error stream; in JSON everything goes to the output stream.

#include "cause.h"
#include "runevent.h"

#include <QString>
#include <QStringList>
#include <cstdio>
#include <memory>

namespace cli {

// The program's clock: started first thing in main, read by every JSON event.
void startProgramClock();
qint64 programMs();

enum class Style { Json, Terminal, Plain };
Style styleFor(bool json, FILE *out);

// The run as a whole, for the first line of a JSON run.
struct RunInfo {
    QString command;          // "upgrade", "version", "discover", "ports", ...
    QStringList devices;      // as given (ports, addresses)
    QStringList files;
    int jobs = 0;
};

class Presenter
{
public:
    virtual ~Presenter() = default;

    // The first thing of a command (JSON: the "start" line with the schema).
    virtual void begin(const RunInfo &) {}
    // One event of the engine.
    virtual void event(const morvex::RunEvent &e) = 0;
    // A device that answered the network search.
    virtual void foundDevice(const QString &address) = 0;
    // A serial port the system offers.
    virtual void port(const QString &name, const QString &description, const QStringList &byId) = 0;
    // An error that belongs to no image ("no device answered"); the cause where known.
    virtual void problem(const QString &text, const morvex::Cause &cause = {}) = 0;
    // A warning that changes nothing of the run's result.
    virtual void warning(const QString &text) = 0;
    // The end of a command that is not a queue of images (version, discover): its result.
    virtual void done(const char *result, const QString &device = {}) = 0;
    // The end of an upgrade of several devices or images (the engine's RunDone event): the
    // counts, and a table.
    virtual void summary(const morvex::RunEvent &runDone) = 0;
    // The command cannot be run as given; `code` says why for scripts: "image_problem"
    // for an image that names no part or is too large for it, "usage" otherwise.
    virtual void usage(const QString &text, const char *code = "usage") = 0;
    // The end of an upgrade refused before its first image began (a bundle refused, a
    // recording that cannot be written), after problem() said why. In JSON the stream ends
    // as any upgrade's does: the `done` of one image, or the `summary` of several, each
    // with the cause's code and text; the other outputs have said it all already.
    virtual void refusedRun(const morvex::Cause &, const QString & /*device*/, const QString & /*file*/,
                            int /*devices*/, bool /*several*/)
    {
    }
    // A diagnostic line (a logging category's message); safe from any thread.
    virtual void log(const char *category, const QString &text) = 0;

    // Many devices or images: lines name their device and image.
    void setFleet(bool many) { fleet = many; }
    // The serial settings, named in the advice for a device that does not answer.
    void setSerialSettings(int baud, int frameBytes)
    {
        baudRate = baud;
        frameSize = frameBytes;
    }

protected:
    // What the user can do about a cause, where there is something to say ("" otherwise).
    QString adviceFor(const morvex::Cause &cause, morvex::LinkKind link, const QString &device) const;
    // "cause: ..." with what to do about it on the same line, where there is something.
    QString causeLine(const morvex::Cause &cause, morvex::LinkKind link, const QString &device) const;
    // After the results table, one line for each device that did not succeed: the device,
    // its unit, the first image that did not, its code and cause, and what to do next.
    // Never shortened: this is what the operator acts on.
    QStringList failureLines(const morvex::RunEvent &runDone) const;
        // What an interruption at this point means for the device.
    static QString interruptionText(const morvex::RunEvent &e);

    bool fleet = false;
    int baudRate = 115200;
    int frameSize = 18;
};

std::unique_ptr<Presenter> makePresenter(Style style, FILE *out, FILE *err, int devices);

}  // namespace cli
