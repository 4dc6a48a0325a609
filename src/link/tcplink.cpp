#include "tcplink.h"

#include "stoprequest.h"
#include "timetable.h"

#include <QElapsedTimer>
#include <QHostAddress>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace morvex {

namespace {

// A non-blocking connect watched in slices, so that a stop request ends the wait at once
// (a socket's own blocking connect cannot be looked into while it waits). Returns the
// connected descriptor, or -1 with `*error` set (ECANCELED: stopped; ETIMEDOUT).
int connectWithin(quint32 ipv4, int ms, const StopRequest *stop, int *error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(devicePort);
    peer.sin_addr.s_addr = htonl(ipv4);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) == 0)
        return fd;
    if (errno != EINPROGRESS) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (stop && stop->requested()) {
            *error = ECANCELED;
            break;
        }
        const qint64 left = ms - clock.elapsed();
        if (left <= 0) {
            *error = ETIMEDOUT;
            break;
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, int(std::min<qint64>(left, StopRequest::sliceMs)));
        if (n < 0 && errno != EINTR) {
            *error = errno;
            break;
        }
        if (n > 0) {
            int soError = 0;
            socklen_t length = sizeof soError;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
            if (soError == 0)
                return fd;
            *error = soError;
            break;
        }
    }
    ::close(fd);
    return -1;
}

}  // namespace

TcpLink::TcpLink(const QString &a, int ms)
    : address(a), connectMs(ms)
{
}

TcpLink::~TcpLink()
{
    close();
}

bool TcpLink::openDevice(Cause *cause)
{
    socket.abort();  // every attempt starts afresh, whatever the last one left
    // Only an address is ever connected to: a text that is not one is never looked up
    // as a host name.
    const QHostAddress host(address);
    if (host.isNull() || host.protocol() != QAbstractSocket::IPv4Protocol) {
        if (cause)
            *cause = Cause::of(Cause::Why::NotFound, address, QStringLiteral("not an IPv4 address"));
        return false;
    }
    const QString where = QStringLiteral("%1:%2").arg(address).arg(devicePort);
    int error = 0;
    const int fd = connectWithin(host.toIPv4Address(), times::ms(connectMs), stopRequest(), &error);
    if (fd >= 0 && socket.setSocketDescriptor(fd))
        return true;
    if (fd >= 0)
        ::close(fd);
    if (cause) {
        if (error == ECANCELED)
            *cause = Cause::of(Cause::Why::Stopped, QStringLiteral("the connection to ") + where);
        else if (error == ETIMEDOUT)
            *cause = Cause::of(Cause::Why::NoReply, QStringLiteral("the connection to ") + where);
        else
            *cause = Cause::of(error == ECONNREFUSED ? Cause::Why::NotFound : Cause::Why::OpenFailed,
                               QStringLiteral("the connection to ") + where, QString::fromLocal8Bit(std::strerror(error)));
        if (error == ETIMEDOUT) {
            cause->attempts = 1;
            cause->timeoutMs = connectMs;
        }
    }
    return false;
}

void TcpLink::closeDevice()
{
    socket.abort();
}

void TcpLink::disconnect(int ms)
{
    socket.disconnectFromHost();
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.waitForDisconnected(ms);
    close();
}

bool TcpLink::lineLost() const
{
    return socket.state() != QAbstractSocket::ConnectedState;
}

}  // namespace morvex
