/*
 * Frames lists of byte strings for a stream socket and passes open descriptors between processes
 * alongside a single byte. send() writes what encode() builds, and Reader::next() takes the same
 * layout apart from bytes that may arrive in any split, so the two must change together.
 * sendDescriptor() and receiveDescriptor() work on one shared message layout, and the session
 * functions are thin layers over them.
 */
#include "sharechannel.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace morvex::sharechannel {

namespace {

void putLength(QByteArray &out, quint32 n)
{
    out.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
}

// The caller makes sure four bytes exist from `at`. They are read as unsigned, since a signed char
// of 0x80 or more would spread its sign over the higher bits.
quint32 lengthAt(const QByteArray &bytes, int at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
}

}  // namespace

QByteArray encode(const Message &message)
{
    // The whole length counts the field lengths but not itself: a message of the one field "ok"
    // has a body of 4 + 2 = 6, and 10 bytes go out.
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
    // Checked before any sum uses it: within this limit 4 + whole cannot wrap, and an oversized
    // length is refused without waiting for its bytes.
    if (whole > maxMessageBytes) {
        isBroken = true;
        return false;
    }
    if (quint32(pending.size()) < 4 + whole)
        return false;
    Message message;
    quint32 at = 4;
    while (at < 4 + whole) {
        // `at` never passes 4 + whole, so these unsigned differences cannot wrap. For "ok", whole
        // is 6: at 4 six bytes are left, the length 2 fits the two left at 8, and 10 ends the
        // loop.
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
    // Only a fully parsed message is taken off; bytes of the following one stay for the next call.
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
        // The socket may take only part of the bytes, so each round continues from `done`.
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            sent = false;
            break;
        }
        done += n;
    }
    // A failed send leaves the loop by break, not return, so the buffer is cleared then too.
    bytes.fill('\0');  // a logon carries the account
    return sent;
}

namespace {

// One byte, and room beside it for a few descriptors, as sendmsg and recvmsg take them: a
// peer that passes more than one must not have them installed beyond what is read here.
constexpr int descriptorRoom = 8;

// `data` and `header` point into the object itself; a copy would still point at the original,
// hence no copying.
struct DescriptorMessage {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(descriptorRoom * sizeof(int))] = {};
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

bool sendDescriptor(int fd, char byte, int descriptor, int flags)
{
    DescriptorMessage m;
    m.byte = byte;
    if (descriptor >= 0) {
        // The kernel reads control headers over this whole length, so the unused room must not be
        // counted.
        m.header.msg_controllen = CMSG_SPACE(sizeof(int));
        cmsghdr *rights = CMSG_FIRSTHDR(&m.header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(rights), &descriptor, sizeof(int));
    } else {
        m.header.msg_control = nullptr;
        m.header.msg_controllen = 0;
    }
    ssize_t n;
    do {
        n = ::sendmsg(fd, &m.header, MSG_NOSIGNAL | flags);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

Passed receiveDescriptor(int fd)
{
    DescriptorMessage m;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &m.header, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    Passed passed;
    if (n <= 0)
        return passed;
    passed.ended = false;
    passed.byte = m.byte;
    // Every descriptor that came is ours now: the one expected is kept, the rest closed.
    QList<int> received;
    // Set when the control data did not fit. Descriptors that did fit are still open here, so the
    // loop below collects them for closing.
    bool outOfForm = (m.header.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m.header); c; c = CMSG_NXTHDR(&m.header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            outOfForm = true;
            continue;
        }
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int d;
            std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            received << d;
        }
    }
    // With no descriptor at all the byte still reaches the caller, with `descriptor` left at -1.
    if (received.size() == 1 && !outOfForm) {
        passed.descriptor = received.first();
        return passed;
    }
    for (const int d : received)
        ::close(d);
    return passed;
}

// The receiver gets a duplicate; sessionFd stays open here and is still the caller's to close.
bool sendSession(int fd, int sessionFd, int flags)
{
    return sendDescriptor(fd, sessionByte, sessionFd, flags);
}

int receiveSession(int fd)
{
    for (;;) {
        const Passed passed = receiveDescriptor(fd);
        if (passed.ended)
            return -1;
        if (passed.descriptor >= 0)
            return passed.descriptor;
        // A byte without exactly one descriptor: nothing to serve.
    }
}

QByteArray partialPrefix(const QByteArray &shareFileName)
{
    return '.' + shareFileName + ".partial-";
}

}  // namespace morvex::sharechannel
