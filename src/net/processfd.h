#pragma once
// Process descriptors (pidfds): a descriptor that names one process for as long as it is
// held, so that a signal sent through it never reaches another process that took the
// same id later. Taken from a child before it is reaped, it names that child for sure.
// Called through syscall(): Debian 12's <sys/pidfd.h> cannot be included from C++.

#include <csignal>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace morvex {

// A close-on-exec pidfd of `pid`, or -1 with errno set.
inline int openProcessFd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Sends `signal` to the process `processFd` names; false when it has ended.
inline bool signalProcessFd(int processFd, int signal)
{
    return ::syscall(SYS_pidfd_send_signal, processFd, signal, nullptr, 0) == 0;
}

}  // namespace morvex
