#pragma once
// How the command line meets the signals a user or a shell sends during an upgrade.
// SIGINT and SIGTERM ask every running upgrade to stop (a second SIGINT ends the program
// at once); SIGPIPE and SIGHUP never end an upgrade: the device is mid-way through its
// image, and losing the reader of our output is no reason to leave it half loaded.
//
// The handler only writes the signal's number into a pipe; the event loop reads it
// through a QSocketNotifier and does the rest, so no Qt call ever runs in the handler.

#include <QObject>

class QSocketNotifier;

namespace cli {

class StopSignals : public QObject
{
    Q_OBJECT

public:
    StopSignals();
    ~StopSignals() override;

    // Installs the handlers; false (with nothing installed) when the pipe cannot be made.
    bool install();
    // The first stop signal received (SIGINT or SIGTERM), 0 for none yet.
    int received() const { return first; }
    // The exit status for an interruption by that signal: 128 + its number.
    int exitStatus() const { return 128 + first; }
    // The first stop signal the handler caught, 0 for none: safe to ask where no event
    // loop runs (waiting for a password before the run begins).
    static int caught();

signals:
    void stopRequested(int signalNumber);

private:
    void readPipe();
    QSocketNotifier *notifier = nullptr;
    int first = 0;
};

}  // namespace cli
