#include "sharechannel.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

namespace morvex::sharechannel {

namespace {

void putLength(QByteArray &out, quint32 n)
{
    out.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
}

quint32 lengthAt(const QByteArray &bytes, int at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

}  // namespace

QByteArray encode(const Message &message)
{
    QByteArray body;
    for (const QByteArray &field : message) {
        putLength(body, quint32(field.size()));
        body.append(field);
    }
    QByteArray out;
    putLength(out, quint32(body.size()));
    return out + body;
}

bool Reader::next(Message *out)
{
    if (isBroken || pending.size() < 4)
        return false;
    const quint32 whole = lengthAt(pending, 0);
    if (whole > maxMessageBytes) {
        isBroken = true;
        return false;
    }
    if (quint32(pending.size()) < 4 + whole)
        return false;
    Message message;
    quint32 at = 4;
    while (at < 4 + whole) {
        if (4 + whole - at < 4) {
            isBroken = true;
            return false;
        }
        const quint32 n = lengthAt(pending, int(at));
        at += 4;
        if (n > 4 + whole - at) {
            isBroken = true;
            return false;
        }
        message << pending.mid(int(at), int(n));
        at += n;
    }
    pending.remove(0, int(4 + whole));
    *out = message;
    return true;
}

bool send(int fd, const Message &message)
{
    QByteArray bytes = encode(message);
    bool sent = true;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            sent = false;
            break;
        }
        done += n;
    }
    bytes.fill('\0');  // a logon carries the account
    return sent;
}

namespace {

// One byte, and room beside it for one descriptor, as sendmsg and recvmsg take them.
struct DescriptorMessage {
    char byte = 's';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};

    DescriptorMessage()
    {
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage &) = delete;
    DescriptorMessage &operator=(const DescriptorMessage &) = delete;
};

}  // namespace

bool sendSession(int fd, int sessionFd)
{
    DescriptorMessage m;
    cmsghdr *rights = CMSG_FIRSTHDR(&m.header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &sessionFd, sizeof(int));
    ssize_t n;
    do {
        n = ::sendmsg(fd, &m.header, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

int receiveSession(int fd)
{
    for (;;) {
        DescriptorMessage m;
        const ssize_t n = ::recvmsg(fd, &m.header, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        const cmsghdr *rights = CMSG_FIRSTHDR(&m.header);
        if (rights && rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS
            && rights->cmsg_len == CMSG_LEN(sizeof(int))) {
            int session;
            std::memcpy(&session, CMSG_DATA(rights), sizeof(int));
            return session;
        }
        // A byte without a descriptor: nothing to serve.
    }
}

QByteArray partialPrefix(const QByteArray &shareFileName)
{
    return '.' + shareFileName + ".partial-";
}

}  // namespace morvex::sharechannel
