// The share channel's readers, fed what a peer that breaks the form could send. The
// message reader: the same messages (and the same breakage) whether the bytes come whole
// or cut where the fuzzer likes, each message exactly the bytes it was read from, never
// one over the size limit. The descriptor reader: a message passing no, one or several
// descriptors keeps exactly one or none, and every other descriptor is closed.
//
// Input: one byte choosing how many descriptors go with a passed byte (its low two bits)
// and the cut size (the rest), then the stream.

#include "sharechannel.h"

#include <QDir>
#include <sys/socket.h>
#include <unistd.h>

namespace ch = morvex::sharechannel;

namespace {

struct Outcome {
    QList<ch::Message> messages;
    bool broken = false;
};

Outcome readAll(const QByteArray &stream, int piece)
{
    ch::Reader reader;
    Outcome out;
    for (int at = 0; at < stream.size(); at += piece) {
        reader.add(stream.constData() + at, qMin(piece, int(stream.size()) - at));
        ch::Message m;
        while (reader.next(&m))
            out.messages << m;
    }
    out.broken = reader.broken();
    return out;
}

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int descriptors = data[0] & 3;
    const int piece = 1 + (data[0] >> 2);
    const QByteArray stream(reinterpret_cast<const char *>(data + 1), int(size - 1));

    const Outcome whole = readAll(stream, qMax(1, int(stream.size())));
    const Outcome cut = readAll(stream, piece);
    if (whole.messages != cut.messages || whole.broken != cut.broken)
        __builtin_trap();
    // Each message is the bytes it came from, in order.
    QByteArray again;
    for (const ch::Message &m : whole.messages) {
        const QByteArray bytes = ch::encode(m);
        if (quint32(bytes.size() - 4) > ch::maxMessageBytes)
            __builtin_trap();
        again += bytes;
    }
    if (!stream.startsWith(again))
        __builtin_trap();

    // A byte with 0 to 3 descriptors (copies of /dev/null's) over a real socket pair.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return 0;
    const int before = openDescriptors();
    int passing[3];
    for (int i = 0; i < descriptors; ++i)
        passing[i] = ::dup(0);
    char byte = stream.isEmpty() ? 's' : stream.at(0);
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    if (descriptors > 0) {
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(descriptors * sizeof(int));
        cmsghdr *rights = CMSG_FIRSTHDR(&header);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(descriptors * sizeof(int));
        memcpy(CMSG_DATA(rights), passing, descriptors * sizeof(int));
    }
    if (::sendmsg(pair[0], &header, 0) != 1)
        __builtin_trap();
    for (int i = 0; i < descriptors; ++i)
        ::close(passing[i]);
    const ch::Passed passed = ch::receiveDescriptor(pair[1]);
    if (passed.ended || passed.byte != byte || (passed.descriptor >= 0) != (descriptors == 1))
        __builtin_trap();
    if (passed.descriptor >= 0)
        ::close(passed.descriptor);
    if (openDescriptors() != before)
        __builtin_trap();
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
}
