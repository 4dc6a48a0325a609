#pragma once
// A simulated device on a pseudo-terminal and one upgrade run of the real worker against
// it: the engine's events in the order they were sent, the debug lines, and the frames the
// device received.

#include "devsim.h"
#include "sendthread.h"
#include "timing.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <initializer_list>

namespace rig {

// An event in the words of the window's signal it becomes: "progress 1024", "error update
// failed", "ok ...", "info ..." (" (close)" when it closes the box), "version MCU: ...";
// the device's end is "sendOver". Empty for the events the window has no signal for.
QString signalLine(const morvex::RunEvent &e);

struct RunRecord {
    QStringList events;       // "progress 1024", "error update failed", "info ...", "version ...", "sendOver"
                              // (signalLine() of each event)
    QStringList debugLines;   // qDebug lines written during the run
    QList<devsim::Frame> frames;          // as the device read them, stamped when it did
    QList<timing::LinkEvent> linkEvents;  // the worker's own recording, stamped at its writes
    morvex::RunOutcome outcome = morvex::RunOutcome::Unconfirmed;
    morvex::Cause cause;      // why the image failed or stopped
    bool refused = false;     // refused before anything was sent
    QString stage;            // where an interrupted run stood
    QList<morvex::RunEvent> runEvents;  // the events themselves
    bool finished = false;

    // The events without the progress values, and the progress values alone.
    QStringList texts() const;
    QList<int> progress() const;
};

class SerialRig
{
public:
    SerialRig();
    devsim::Device device;
    QString pty;

    // An image file of `size` bytes (pseudo-random, never 0x00) in a temporary folder.
    QString writeImage(const QString &name, const QByteArray &content);
    QString folder() const { return dir.path(); }

    // One run through SendThread::run; `during` runs on the test's thread while the
    // worker works (after start, before the wait).
    RunRecord run(const QString &path, int frameMode, double timeScale,
                  const QString &portName = QString(), const std::function<void()> &during = {});

    void addFaults(std::initializer_list<devsim::Fault> faults);

    // A name for the line that is this rig's alone: a link in its folder to the pseudo-
    // terminal. A test that takes the line away for good opens it by this name and ends
    // it with unplug(): the freed terminal number may go to another test's device at
    // once (tests run side by side), but nothing reaches that one through this name.
    QString ownPath();
    // The device goes away for good: it stops, and its name from ownPath() goes with it.
    void unplug();

    // Called with the worker of every run, before it starts: for connections of a test's
    // own (a direct one reacts on the worker's thread, between two steps of the run).
    std::function<void(SendThread &)> onWorker;

private:
    QTemporaryDir dir;
};

QByteArray imageBytes(int size, int seed = 1);
// Descriptors of this process open on `path` (from /proc/self/fd): the worker's are ours.
int descriptorCount(const QString &path);
QByteArray fromHex(const char *spaced);  // "A5 5B 08 07 00*8 F1": "xx*N" repeats a byte

// Block frames among the recorded frames (FE EF and longer than a command frame).
bool isBlock(const QByteArray &frame);
int blockIndex(const QByteArray &frame);  // by the frame's length: 1029-byte data, or kind + index
bool isLastBlock(const QByteArray &frame);
QList<QByteArray> blocks(const QList<devsim::Frame> &frames);
QList<QByteArray> commands(const QList<devsim::Frame> &frames);
int countBlock(const QList<devsim::Frame> &frames, int index);
// The checksum rule, written here once more: 13 bytes and longer frames in frameMode 1
// sum to 0; 18 bytes and longer frames in frameMode 2 end in the sum of the others.
bool sealed(const QByteArray &frame, int frameMode);

devsim::Fault fault(devsim::Target target, devsim::FaultKind kind, int count = -1, int blockIndex = -1,
                    int value = 0);

}  // namespace rig
