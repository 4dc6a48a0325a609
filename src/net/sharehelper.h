#pragma once
// The program's share helper (morvex-share, see helper/main.cpp): started at the first
// logon, it forks a process for each session and is started again should it have ended.

#include "cause.h"

#include <QString>

namespace morvex {

// A new session's socket, served by a process of its own; -1 with `why` set when there
// is no helper to serve it.
int openShareSession(Cause *why);
// True, with the helper ready to be started again, when it has ended.
bool restartShareHelperIfEnded();

// The helper program: beside the running program's folder, in
// ../libexec/morvex/morvex-share (so /usr/bin and /usr/libexec, and the build tree).
QString shareHelperPath();
// Tests only: where the helper is, for test programs that run outside the build's
// folders of programs.
void setShareHelperForTests(const QString &path);

}  // namespace morvex
