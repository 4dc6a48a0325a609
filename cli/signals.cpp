#include "signals.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace cli {

namespace {

int pipeFds[2] = {-1, -1};
volatile sig_atomic_t interrupts = 0;
volatile sig_atomic_t firstCaught = 0;

void onStopSignal(int number)
{
    const int savedErrno = errno;
    if (number == SIGINT && ++interrupts >= 2)
        _exit(128 + SIGINT);  // the user insists: no clean-up, at once
    if (firstCaught == 0)
        firstCaught = number;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a stop request: losing this byte changes nothing.
    [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

StopSignals::StopSignals() = default;

StopSignals::~StopSignals()
{
    if (notifier) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGINT, &dfl, nullptr);
        sigaction(SIGTERM, &dfl, nullptr);
    }
}

bool StopSignals::install()
{
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &StopSignals::readPipe);

    struct sigaction stop = {};
    stop.sa_handler = onStopSignal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);

    // A closed reader makes writes fail with EPIPE, which the output ignores; a closed
    // terminal is no reason either to leave the device with half an image.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    sigaction(SIGHUP, &ignore, nullptr);
    return true;
}

int StopSignals::caught()
{
    return firstCaught;
}

void StopSignals::readPipe()
{
    unsigned char bytes[16];
    ssize_t n;
    while ((n = ::read(pipeFds[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (first == 0)
                first = bytes[i];
            emit stopRequested(bytes[i]);
        }
    }
}

}  // namespace cli
