#pragma once
// Every time-out and sleep of the device protocol, in milliseconds, named after what it
// waits for. These are fixed: the device needs them. Tests may run them scaled down
// through setTimeScaleForTests(); no user setting or option reaches the scale.

namespace morvex::times {

// Serial exchange (every frame)
constexpr int writeMs = 3000;               // waitForBytesWritten after each frame
// Version query
constexpr int versionReplyMs = 300;         // connect button, each request
constexpr int connectMs = 30000;            // TCP connect to port 8000
constexpr int versionAfterRestartMs = 5000; // read-back after a main upgrade, 0x01 0x13
constexpr int versionLastTryMs = 2000;      // read-back, 0x01 0x03
// Preparation replies
constexpr int mainPrepareStep0Ms = 5000;    // main and secondary, step 0
constexpr int mainPrepareStep1Ms = 20000;   // main and secondary, step 1
constexpr int fpgaPrepareMs = 500;
constexpr int edidPrepareMs = 1000;
constexpr int chipPrepareMs = 2000;         // SIL_L and SIL_H
// Block replies
constexpr int firstBlockMs = 5000;          // block 0 of data and large blocks
constexpr int laterBlockMs = 3000;          // every later block
constexpr int silLFirstBlockMs = 60000;     // block 0 of the SIL_L chip
constexpr int edidFrameMs = 1000;
// Sleeps
constexpr int restartReopenMs = 1000;       // port closed this long when the device asks to restart
constexpr int stepPauseMs = 2000;           // between the two preparation steps
constexpr int deviceRestartMs = 10000;      // after a main upgrade, before the version read-back
// Network load
constexpr int loadProgressMs = 50000;       // silence that ends a network load
// The main microcontroller's read-back over the network (the device queue's, not the single
// window's): the restart after "ok!", then a connection and a version request every
// netVersionEveryMs until one answers, for at most netVersionWithinMs.
constexpr int netRestartMs = 10000;
constexpr int netVersionEveryMs = 2000;
constexpr int netVersionWithinMs = 60000;
constexpr int progressRestMs = 3;           // the rest of a progress text cut by TCP
constexpr int moduleWriteMs = 30000;        // network module: load command written
constexpr int moduleDisconnectMs = 100;
constexpr int moduleStepMs = 220;           // one step of the network module's estimate
constexpr int moduleReconnectMs = 20;       // each reconnection attempt
// Share helper (one process per logon). Ours, not the device's: every wait on the helper,
// a session or the share has a limit, after which the session (or the helper) is ended and
// the device's run fails; a share on a working network does each step in well under a
// second. The limits from shareHelperAnswerMs on, and the logoff, are waited through
// shareMs(): they guard against a process that stopped, and the device's test scale does
// not shorten them.
constexpr int shareHelperStopMs = 2000;     // a copy asked to stop, before its process is ended
constexpr int shareHelperExitMs = 1000;     // the logoff, or the helper at the program's end
constexpr int shareHelperAnswerMs = 5000;   // the helper's answer to a session passed to it (its start, the fork)
constexpr int shareLogonMs = 15000;         // the logon: connection, authentication, the share's folder
constexpr int shareOpenMs = 15000;          // a copy's start: leftovers swept, the temporary file opened
constexpr int shareCopyPieceMs = 30000;     // each 1 MiB piece of a copy: a rate floor of 1 MiB in 30 s (35 kB/s)
constexpr int shareCloseMs = 15000;         // a copy's end: the file closed and renamed onto its fixed name

// The value to wait for a named time-out: the table's value times the test scale.
int ms(int tableValue);
void setTimeScaleForTests(double scale);
double timeScale();
// The value to wait for one of the share side's limits: the table's value times a scale
// of its own, for tests that wait for such a limit to pass.
int shareMs(int tableValue);
void setShareScaleForTests(double scale);

}  // namespace morvex::times
