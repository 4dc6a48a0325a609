#pragma once
// The program's share helper (morvex-share, see helper/main.cpp): started at the first
// logon, it forks a process for each session and is started again should it have ended
// or stopped answering.

#include "cause.h"

#include <QString>

namespace morvex {

// A new session's socket, served by a process of its own, with a pidfd of that process in
// `process` (-1 where the kernel gives none); -1 with `why` set when there is no helper to
// serve it. A helper that does not answer within shareHelperAnswerMs is ended, and a new
// one serves the next session.
int openShareSession(Cause *why, int *process);

// The helper program: beside the running program's folder, in
// ../libexec/morvex/morvex-share (so /usr/bin and /usr/libexec, and the build tree).
QString shareHelperPath();
// Tests only: where the helper is, for test programs that run outside the build's
// folders of programs.
void setShareHelperForTests(const QString &path);

}  // namespace morvex
