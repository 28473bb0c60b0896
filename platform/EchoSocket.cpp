#include "platform/EchoSocket.h"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <linux/sock_diag.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/EchoClassify.h"
#include "platform/EchoClassify6.h"
#include "platform/SendRetry.h"

namespace platform {
namespace {

int64_t ClockNs(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// An echo request's header, its checksum left 0 (ours to fill on a raw socket, the kernel's on
// a datagram one).
void FillEchoHeader(uint8_t* h, bool v6, uint16_t id, uint16_t sequence) {
    h[0] = v6 ? kIcmp6EchoRequest : kIcmpEchoRequest;
    h[1] = 0;
    h[2] = h[3] = 0;
    const uint16_t idn = htons(id);
    const uint16_t seqn = htons(sequence);
    std::memcpy(h + 4, &idn, 2);
    std::memcpy(h + 6, &seqn, 2);
}

// The address the kernel would send from to `to`: a connected datagram socket that sends
// nothing says.
bool SourceFor(const IpAddress& to, in6_addr* source) {
    const int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (probe < 0) {
        return false;
    }
    sockaddr_storage dest;
    const socklen_t length = to.ToSockaddr(&dest);
    reinterpret_cast<sockaddr_in6*>(&dest)->sin6_port = htons(9);
    sockaddr_in6 local{};
    socklen_t localLength = sizeof local;
    const bool ok = connect(probe, reinterpret_cast<sockaddr*>(&dest), length) == 0 &&
                    getsockname(probe, reinterpret_cast<sockaddr*>(&local), &localLength) == 0;
    const int err = errno;
    close(probe);
    errno = err;
    if (ok) {
        *source = local.sin6_addr;
    }
    return ok;
}

constexpr size_t kControlSize = 256;
constexpr size_t kMessageSize = 65536;  // the largest IPv4 packet, with its header
constexpr unsigned kSlots = EchoChannel::kReadAhead;
constexpr int kSendAttempts = 16;

}  // namespace

int EchoChannel::ReceiveBufferBytes() const {
    int bytes = 0;
    socklen_t len = sizeof bytes;
    return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &len) == 0 ? bytes : 0;
}

uint32_t EchoChannel::Drops() const {
    // The kernel's own count (the socket's sk_drops, what SO_RXQ_OVFL reports on a raw socket
    // and /proc/net/icmp lists), which a datagram ICMP socket gives no ancillary data for.
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t len = sizeof info;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
        len <= SK_MEMINFO_DROPS * sizeof info[0]) {
        return 0;
    }
    return info[SK_MEMINFO_DROPS];
}

void EchoChannel::GrowReceiveBuffer(int bytes) {
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
}

// Left uninitialised: only what the kernel writes is ever read, and untouched pages cost no
// memory.
struct EchoChannel::Buffers {
    std::unique_ptr<uint8_t[]> request{new uint8_t[kIcmpHeaderSize + 65535]};
    std::unique_ptr<uint8_t[]> data{new uint8_t[kSlots * kMessageSize]};
    std::unique_ptr<uint8_t[]> control{new uint8_t[kSlots * kControlSize]};
    std::unique_ptr<uint8_t[]> errorData{new uint8_t[kMessageSize]};
    uint8_t errorControl[kControlSize];
    mmsghdr messages[kSlots];
    iovec iov[kSlots];
    sockaddr_in6 from[kSlots];  // room for both families
    unsigned count = 0;         // read ahead by the last recvmmsg
    unsigned next = 0;          // the next of them to hand out
    unsigned dirty = 0;         // slots whose headers the kernel changed since they were set up
    bool first = false;         // the next read is the first since a send
    const EchoChannel* owner = nullptr;  // whose messages were read ahead
    // The clocks when the last batch was read: its messages' stamps are converted with these.
    int64_t readSteadyNs = 0;
    int64_t readOffsetNs = 0;
    // A batch of requests: their headers, and each request's header and payload.
    uint8_t headers[EchoChannel::kSendBatch][kIcmpHeaderSize];
    iovec sendIov[2 * EchoChannel::kSendBatch];
    mmsghdr sendMessages[EchoChannel::kSendBatch];
    // ICMPv6 on the raw socket: our source address towards the last destination, for the
    // checksum we make.
    IpAddress sourceFor;
    in6_addr source{};
};

void EchoChannel::SetReadBatch(unsigned messages) {
    readBatch = std::clamp(messages, 1u, kSlots);
    // The pages a batch of small replies lands in, taken now: a socket that opens late in a run
    // (one that replaces another) adds nothing to what the run holds.
    Buffers& b = *buffers;
    for (unsigned i = 0; i < readBatch; ++i) {
        b.data[i * kMessageSize] = 0;
    }
    std::memset(b.control.get(), 0, readBatch * kControlSize);
}

EchoChannel::EchoChannel(EchoChannel& other) : buffers(other.buffers) {}

EchoChannel::EchoChannel() : buffers(std::make_shared<Buffers>()) {
    Buffers& b = *buffers;
    for (unsigned i = 0; i < kSlots; ++i) {
        b.iov[i] = {b.data.get() + i * kMessageSize, kMessageSize};
        msghdr& h = b.messages[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &b.from[i];
        h.msg_namelen = sizeof b.from[i];
        h.msg_iov = &b.iov[i];
        h.msg_iovlen = 1;
        h.msg_control = b.control.get() + i * kControlSize;
        h.msg_controllen = kControlSize;
    }
}

EchoChannel::~EchoChannel() {
    Close();
}

int64_t EchoChannel::NowUs() {
    return ClockNs(CLOCK_MONOTONIC) / 1000;
}

uint32_t RouteMtu(const IpAddress& to) {
    // A connected datagram socket that sends nothing says, as SourceFor does.
    const int family = to.IsV6() ? AF_INET6 : AF_INET;
    const int probe = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (probe < 0) {
        return 0;
    }
    sockaddr_storage dest;
    const socklen_t length = to.ToSockaddr(&dest);
    reinterpret_cast<sockaddr_in*>(&dest)->sin_port = htons(9);  // at the same place in both
    int mtu = 0;
    socklen_t size = sizeof mtu;
    const bool ok = connect(probe, reinterpret_cast<sockaddr*>(&dest), length) == 0 &&
                    getsockopt(probe, to.IsV6() ? IPPROTO_IPV6 : IPPROTO_IP,
                               to.IsV6() ? IPV6_MTU : IP_MTU, &mtu, &size) == 0;
    close(probe);
    return ok && mtu > 0 ? static_cast<uint32_t>(mtu) : 0;
}

void EchoChannel::Close() {
    if (fd >= 0) {
        close(fd);
    }
    fd = -1;
    if (holdsId) {
        ReleaseDatagramIdentifier(family, id);
        holdsId = false;
    }
    if (buffers->owner == this) {
        buffers->count = buffers->next = 0;
    }
    ttl = -1;
    dontFragment = -1;
}

void EchoChannel::SetOptions(uint8_t newTtl, bool df) {
    if (fd < 0) {
        return;
    }
    const int t = newTtl;
    if (family == AF_INET6) {
        // IPv6 routers never fragment; without Don't-Fragment the host does, to the path's MTU.
        const int want = df ? 1 : 0;
        if (t != ttl && setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &t, sizeof t) == 0) {
            ttl = t;
        }
        if (want != dontFragment &&
            setsockopt(fd, IPPROTO_IPV6, IPV6_DONTFRAG, &want, sizeof want) == 0) {
            dontFragment = want;
        }
        return;
    }
    if (t != ttl && setsockopt(fd, IPPROTO_IP, IP_TTL, &t, sizeof t) == 0) {
        ttl = t;
    }
    // Without this Linux's path-MTU discovery sets Don't-Fragment on every request.
    const int want = df ? 1 : 0;
    const int mode = df ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    if (want != dontFragment &&
        setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) == 0) {
        dontFragment = want;
    }
}

bool EchoChannel::ClearPendingError() {
    int err = 0;
    socklen_t len = sizeof err;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0;
}

void EchoChannel::Discard(const IpAddress& expected,
                          const std::function<void(const EchoEvent&)>& seen) {
    if (fd < 0) {
        return;
    }
    // One look at both queues; on the usual empty socket that is all it costs.
    pollfd pfd{fd, POLLIN, 0};
    const bool readAhead = HoldsReadAhead();
    if (poll(&pfd, 1, 0) <= 0 && !readAhead) {
        return;
    }
    int dropped = 0;
    EchoEvent e;
    if ((pfd.revents & POLLIN) != 0 || readAhead) {
        for (Read r = Read::Skip; r != Read::Empty && dropped < kDiscardLimit; ++dropped) {
            r = ReadQueue(expected, &e);
            if (r == Read::Event && seen) {
                seen(e);
            }
        }
    }
    if ((pfd.revents & POLLERR) != 0) {
        for (Read r = Read::Skip; r != Read::Empty && dropped < kDiscardLimit; ++dropped) {
            r = ReadErrorQueue(expected, &e);
            if (r == Read::Event && seen) {
                seen(e);
            }
        }
        ClearPendingError();
    }
}

bool EchoChannel::Send(const IpAddress& to, uint16_t sequence, const uint8_t* payload,
                       uint32_t size, int64_t* sentUs, int64_t retryUntilUs) {
    sendStatus = IP_GENERAL_FAILURE;
    if (fd < 0 || size > 65535 - kIcmpHeaderSize || (size > 0 && payload == nullptr)) {
        return false;
    }
    const bool v6 = family == AF_INET6;
    if (to.Family() != family) {
        sendStatus = IP_BAD_DESTINATION;
        return false;
    }
    uint8_t* p = buffers->request.get();
    FillEchoHeader(p, v6, id, sequence);
    if (size > 0) {
        std::memcpy(p + kIcmpHeaderSize, payload, size);
    }
    const size_t length = kIcmpHeaderSize + size;
    sockaddr_storage dest;
    const socklen_t destLength = to.ToSockaddr(&dest);
    if (v6 && flowLabel != 0) {
        reinterpret_cast<sockaddr_in6*>(&dest)->sin6_flowinfo = htonl(flowLabel);
    }
    // A datagram socket writes its own checksum (and identifier). Over IPv6 the checksum covers
    // the addresses too: the request leaves from the source it was made for.
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    iovec iov{p, length};
    msghdr message{};
    message.msg_name = &dest;
    message.msg_namelen = destLength;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    if (kind == EchoSocketKind::Raw && v6) {
        Buffers& b = *buffers;
        if (!(b.sourceFor == to)) {
            if (!SourceFor(to, &b.source)) {
                sendStatus = StatusFromErrno(errno);
                b.sourceFor = IpAddress();
                return false;
            }
            b.sourceFor = to;
        }
        const uint16_t sum = Icmp6Checksum(b.source, to.ToV6(), p, length);
        std::memcpy(p + 2, &sum, 2);
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr = b.source;
        info.ipi6_ifindex = to.Scope();
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else if (kind == EchoSocketKind::Raw) {
        const uint16_t sum = InternetChecksum(p, length);
        std::memcpy(p + 2, &sum, 2);
    }
    const auto send = [&] {
        *sentUs = ClockForSend();
        return sendmsg(fd, &message, 0) >= 0;
    };
    // An ICMP error about an earlier request leaves an error pending on the socket, which
    // fails the next send (and is cleared by that failure). Only a failure that lasts belongs
    // to this request: a flood of such errors can set one between any two attempts, so once
    // they are seen arriving the send is tried again until retryUntilUs. A local failure (no
    // route) leaves nothing behind and ends sooner; one too big for Don't-Fragment queues an
    // error of its own, which does not count. Any other error is our host's own refusal (a
    // firewall's EPERM): tried again, a request it dropped would be hidden. A full send buffer
    // sent nothing and is tried again.
    bool flooded = false;
    for (int attempt = 0;; ++attempt) {
        if (send()) {
            sendStatus = IP_SUCCESS;
            buffers->first = true;
            shortRead = false;  // its reply may be queued by now
            return true;
        }
        const int err = errno;
        sendStatus = StatusFromErrno(err);
        if (!WorthRetry(err)) {
            return false;
        }
        flooded = ClearPendingError() || (err != EMSGSIZE && ErrorQueued()) || flooded;
        if (attempt + 1 >= kSendAttempts && (!flooded || *sentUs >= retryUntilUs)) {
            return false;
        }
    }
}

int64_t EchoChannel::ClockForSend() {
    // The offset that converts the replies' wall-clock stamps, read between two steady
    // readings. One read across a preemption is off by its length and, with many requests
    // out, would shift the stamps of all their replies: the previous offset stays then.
    const int64_t steadyNs = ClockNs(CLOCK_MONOTONIC);
    const int64_t realNs = ClockNs(CLOCK_REALTIME);
    const int64_t afterNs = ClockNs(CLOCK_MONOTONIC);
    constexpr int64_t kOffsetReadNs = 2000;
    if (!haveOffset || afterNs - steadyNs <= kOffsetReadNs) {
        realMinusSteadyNs = realNs - steadyNs - (afterNs - steadyNs) / 2;
        haveOffset = true;
    }
    return steadyNs / 1000;
}

void EchoChannel::SendBatch(const IpAddress& to, const EchoRequest* requests, unsigned n,
                            int64_t* sentUs, bool* sent, uint32_t* status, int64_t retryUntilUs) {
    Buffers& b = *buffers;
    // A raw socket's requests carry checksums (over IPv6 also source addresses) of our making:
    // those go one at a time.
    const bool batch = fd >= 0 && kind == EchoSocketKind::Datagram && to.Family() == family;
    sockaddr_storage dest;
    const socklen_t destLength = batch ? to.ToSockaddr(&dest) : 0;
    unsigned k = 0;
    while (k < n) {
        unsigned m = 0;
        if (batch) {
            // The kernel fills in the identifier and checksum of a datagram socket's requests.
            for (; m < std::min(n - k, kSendBatch); ++m) {
                const EchoRequest& r = requests[k + m];
                if (r.size > 65535 - kIcmpHeaderSize || (r.size > 0 && r.payload == nullptr)) {
                    break;
                }
                uint8_t* h = b.headers[m];
                FillEchoHeader(h, family == AF_INET6, id, r.sequence);
                b.sendIov[2 * m] = {h, kIcmpHeaderSize};
                b.sendIov[2 * m + 1] = {const_cast<uint8_t*>(r.payload), r.size};
                msghdr& message = b.sendMessages[m].msg_hdr;
                message = msghdr{};
                message.msg_name = &dest;
                message.msg_namelen = destLength;
                message.msg_iov = &b.sendIov[2 * m];
                message.msg_iovlen = r.size > 0 ? 2 : 1;
            }
        }
        int done = 0;
        int batchError = 0;
        int64_t now = 0;
        if (m > 0) {
            now = ClockForSend();
            done = sendmmsg(fd, b.sendMessages, m, 0);
            batchError = done < 0 ? errno : 0;
            for (int i = 0; i < done; ++i) {
                sentUs[k + i] = now;
                sent[k + i] = true;
                status[k + i] = IP_SUCCESS;
            }
        }
        if (done > 0) {
            k += static_cast<unsigned>(done);
            b.first = true;
            shortRead = false;
            if (static_cast<unsigned>(done) < m && RefusedInBatch()) {
                // Sent again, a request our host dropped would be hidden.
                sentUs[k] = now;
                sent[k] = false;
                status[k] = IP_GENERAL_FAILURE;
                ++k;
            }
            continue;
        }
        if (m > 0 && !WorthRetry(batchError)) {
            sentUs[k] = now;
            sent[k] = false;
            status[k] = StatusFromErrno(batchError);
            ++k;
            continue;
        }
        // Failed by an earlier request's error: the request's own attempt (with its retries)
        // decides.
        const EchoRequest& r = requests[k];
        sent[k] = Send(to, r.sequence, r.payload, r.size, &sentUs[k], retryUntilUs);
        status[k] = sendStatus;
        ++k;
    }
}

bool EchoChannel::WorthRetry(int err) const {
    // Asked of the queue only where the answer matters.
    return SendWorthRetry(err, family == AF_INET6, err == EACCES && ErrorQueued());
}

bool EchoChannel::RefusedInBatch() const {
    // sendmmsg loses the error of the message it stopped at. An earlier request's ICMP error
    // leaves its copy queued, a full send buffer leaves the socket unwritable; else it was a
    // refusal of our own host.
    pollfd pfd{fd, POLLOUT, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLERR | POLLOUT)) == POLLOUT;
}

bool EchoChannel::ErrorQueued() const {
    pollfd pfd{fd, 0, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLERR) != 0;
}

int64_t EchoChannel::StampToSteady(bool haveStamp, int64_t stampNs, int64_t steadyNs,
                                   int64_t offsetNowNs, bool* trusted) const {
    *trusted = false;
    if (!haveStamp) {
        return steadyNs / 1000;
    }
    // The stamp is wall-clock time; the offset taken at the send converts it, unless the wall
    // clock was set since (then the stamp says nothing reliable).
    const int64_t drift = offsetNowNs - realMinusSteadyNs;
    if (drift > 1000000 || drift < -1000000) {
        return steadyNs / 1000;
    }
    const int64_t at = stampNs - realMinusSteadyNs;
    if (at > steadyNs) {
        return steadyNs / 1000;
    }
    *trusted = true;
    return at / 1000;
}

EchoChannel::Read EchoChannel::ReadQueue(const IpAddress& expected, EchoEvent* event) {
    Buffers& b = *buffers;
    if (b.next < b.count && b.owner != this) {
        return Read::Empty;  // another socket's messages are being handed out
    }
    if (b.next >= b.count) {
        b.owner = this;
        // One system call for up to kSlots messages: under a flood the program must read
        // faster than anyone can send, or the queue overflows and drops our reply.
        // The kernel changed only these fields of the slots it filled last time.
        for (unsigned i = 0; i < b.dirty; ++i) {
            msghdr& h = b.messages[i].msg_hdr;
            h.msg_namelen = sizeof b.from[i];
            h.msg_controllen = kControlSize;
            h.msg_flags = 0;
        }
        // The first read after a send takes one message: usually the reply, and asking for
        // more would cost a further look at an empty queue.
        const unsigned want = b.first ? 1 : readBatch;
        b.first = false;
        const int got = recvmmsg(fd, b.messages, want, MSG_DONTWAIT, nullptr);
        b.next = 0;
        b.count = b.dirty = got > 0 ? static_cast<unsigned>(got) : 0;
        shortRead = got < static_cast<int>(want);
        if (got > 0) {
            // One reading of the clocks for the batch: every message in it was queued by now.
            b.readSteadyNs = ClockNs(CLOCK_MONOTONIC);
            b.readOffsetNs = ClockNs(CLOCK_REALTIME) - b.readSteadyNs;
        }
        if (got <= 0) {
            // recvmmsg reports a pending socket error (an ICMP error about some request) before
            // it reads anything, and clears it: under a flood of errors the replies behind it
            // must still be read.
            const int err = errno;
            const bool gone = got == 0 || err == EAGAIN || err == EWOULDBLOCK || err == EBADF ||
                              err == EINVAL || err == EFAULT || err == ENOTSOCK;
            // A pending socket error failed the read before it took anything: read again then,
            // and read the error queue.
            shortRead = gone;
            errorSeen = errorSeen || !gone;
            return gone ? Read::Empty : Read::Skip;
        }
    }
    const unsigned slot = b.next++;
    const msghdr& msg = b.messages[slot].msg_hdr;
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        return Read::Skip;
    }
    const uint8_t* data = static_cast<const uint8_t*>(msg.msg_iov->iov_base);
    const uint8_t* control = static_cast<const uint8_t*>(msg.msg_control);
    const size_t length = b.messages[slot].msg_len;
    const IpAddress source =
        IpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&b.from[slot]), msg.msg_namelen);
    const bool raw = kind == EchoSocketKind::Raw;
    IcmpMessage m;
    uint32_t mtu = 0;
    if (family == AF_INET6) {
        // The raw socket's checksum is ours to check, over the addresses the packet carried.
        in6_addr to{};
        uint8_t hopLimit = 0;
        if (raw && !ReceiveInfo6(control, msg.msg_controllen, &to, &hopLimit)) {
            return Read::Skip;
        }
        const Icmp6Message m6 = ClassifyIcmp6(data, length, raw ? &source.ToV6() : nullptr,
                                              raw ? &to : nullptr, damagedErrors);
        if (!IsOurs(m6, source, expected, id)) {
            return Read::Skip;
        }
        m = m6.m;
        m.ttl = hopLimit;
        mtu = m6.mtu;
    } else {
        m = raw ? ClassifyIpPacket(data, length, damagedErrors) : ClassifyIcmp(data, length);
        if (!IsOurs(m, source.ToV4(), expected.ToV4(), id)) {
            return Read::Skip;
        }
        mtu = m.mtu;
    }
    // A datagram socket reports errors through its error queue only.
    if (m.kind == IcmpKind::Error && !raw) {
        return Read::Skip;
    }
    // A datagram socket's kernel hands on "fragmentation needed" only for a request sent with
    // Don't-Fragment; for one sent without, no such error can be about it: both kinds agree.
    if (family == AF_INET && m.kind == IcmpKind::Error && m.type == kIcmpDestUnreachable &&
        m.code == ICMP_FRAG_NEEDED && dontFragment != 1) {
        return Read::Skip;
    }
    int64_t stampNs = 0;
    const bool haveStamp = ReceiveStampNs(control, msg.msg_controllen, &stampNs);
    EchoEvent e;
    e.sequence = m.sequence;
    e.from = source;
    e.receivedUs =
        StampToSteady(haveStamp, stampNs, b.readSteadyNs, b.readOffsetNs, &e.kernelStamp);
    if (m.kind == IcmpKind::EchoReply) {
        e.type = EchoEvent::Type::Reply;
        e.payload = m.payload;
        e.payloadSize = m.payloadSize;
        e.ttl = m.ttl;
        e.checksumOk = m.checksumOk;
        e.checksumResidue = m.checksumResidue;
    } else {
        e.type = EchoEvent::Type::Error;
        e.status = m.status;
        e.mtu = mtu;
        e.payload = m.payload;
        e.payloadSize = m.payloadSize;
        e.quotedSize = m.quotedSize;
        e.checksumOk = m.checksumOk;
    }
    *event = e;
    return Read::Event;
}

EchoChannel::Read EchoChannel::ReadErrorQueue(const IpAddress& expected, EchoEvent* event) {
    uint8_t* control = buffers->errorControl;
    sockaddr_in6 original{};  // room for both families
    iovec iov{buffers->errorData.get(), kMessageSize};
    msghdr msg{};
    msg.msg_name = &original;
    msg.msg_namelen = sizeof original;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = kControlSize;
    const ssize_t n = recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
        return Read::Empty;
    }
    const IpAddress destination =
        IpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&original), msg.msg_namelen);
    const uint8_t* data = buffers->errorData.get();
    const auto length = static_cast<size_t>(n);
    EchoEvent e;
    e.type = EchoEvent::Type::Error;
    QueuedError q;
    if (family == AF_INET6) {
        const Queued6Error q6 =
            ClassifyErrorQueue6(data, length, control, msg.msg_controllen, destination);
        if (!IsOurs(q6, expected, id)) {
            return Read::Skip;
        }
        q = q6.q;
        e.from = q6.offender;
        e.mtu = q6.mtu;
    } else {
        q = ClassifyErrorQueue(data, length, control, msg.msg_controllen, destination.ToV4());
        if (!IsOurs(q, expected.ToV4(), id)) {
            return Read::Skip;
        }
        e.from = IpAddress::V4(q.offender);
        e.mtu = q.mtu;
    }
    e.sequence = q.sequence;
    e.status = q.status;
    e.local = !q.icmp;
    e.payload = q.quoted;
    e.payloadSize = q.quotedBytes;
    e.receivedUs = StampToSteady(false, 0, ClockNs(CLOCK_MONOTONIC), 0, &e.kernelStamp);
    *event = e;
    return Read::Event;
}

bool EchoChannel::DueForClock() {
    if (++readsSinceClock < kBatch) {
        return false;
    }
    readsSinceClock = 0;
    return true;
}

EchoChannel::Read EchoChannel::ReadErrorBatch(const IpAddress& expected, int64_t deadlineUs,
                                              bool clearWhenEmpty, EchoEvent* event) {
    for (int i = 0; i < kBatch; ++i) {
        if (DueForClock() && NowUs() >= deadlineUs) {
            return Read::Skip;
        }
        const Read q = ReadErrorQueue(expected, event);
        if (q == Read::Event) {
            return q;
        }
        if (q == Read::Empty) {
            if (clearWhenEmpty) {
                // A pending error with nothing queued: clear it, or poll never waits.
                ClearPendingError();
            }
            break;
        }
    }
    return Read::Empty;
}

EchoEvent EchoChannel::ReadQueued(const IpAddress& expected, bool readable, bool errors) {
    if (fd < 0) {
        return {};
    }
    Buffers& b = *buffers;
    // A whole batch, even right after a send: poll said something is there.
    b.first = false;
    EchoEvent e;
    // Bounded, so that a flood of messages that are not ours cannot hold the caller.
    for (int i = 0; i < kBatch; ++i) {
        if (!HoldsReadAhead()) {
            // A short batch found the queue empty: only news from poll makes another read worth
            // a system call.
            if (!readable && shortRead) {
                break;
            }
            readable = false;
        }
        const Read r = ReadQueue(expected, &e);
        if (r == Read::Event) {
            return e;
        }
        if (r == Read::Empty) {
            break;
        }
    }
    errors = errors || errorSeen;
    if (errors && kind == EchoSocketKind::Datagram) {
        const Read q = ReadErrorBatch(expected, std::numeric_limits<int64_t>::max(), true, &e);
        // Until the error queue is found empty, the next call reads on in it.
        errorSeen = q == Read::Event;
        if (q == Read::Event) {
            return e;
        }
    } else if (errors) {
        errorSeen = false;
        ClearPendingError();
    }
    return {};
}

bool EchoChannel::MayHaveMore() const {
    return fd >= 0 && (HoldsReadAhead() || !shortRead);
}

bool EchoChannel::HoldsReadAhead() const {
    return buffers->owner == this && buffers->next < buffers->count;
}

EchoEvent EchoChannel::Receive(const IpAddress& expected, int64_t deadlineUs) {
    if (fd < 0) {
        return {};
    }
    EchoEvent e;
    for (;;) {
        // What is queued first: on a loopback the reply is often there before we would wait.
        // The clock is looked at every kBatch messages, also across calls that return events,
        // so a caller that loops over a flood of them still meets its deadline.
        Read r = Read::Skip;
        for (int i = 0; i < kBatch && r != Read::Empty; ++i) {
            if (DueForClock() && NowUs() >= deadlineUs) {
                return {};
            }
            r = ReadQueue(expected, &e);
            if (r == Read::Event) {
                return e;
            }
        }
        const bool more = r != Read::Empty;
        if (more && kind == EchoSocketKind::Datagram) {
            // Under a flood of replies the error queue must not wait for the other to empty.
            const Read q = ReadErrorBatch(expected, deadlineUs, false, &e);
            if (q != Read::Empty) {
                return q == Read::Event ? e : EchoEvent{};
            }
        }
        const int64_t now = NowUs();
        if (now >= deadlineUs) {
            return {};
        }
        if (more) {
            continue;
        }
        const int64_t left = deadlineUs - now;
        timespec ts{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ppoll(&pfd, 1, &ts, nullptr);
        if (ready < 0 && errno != EINTR) {
            return {};
        }
        if (ready > 0 && (pfd.revents & POLLERR) != 0) {
            const Read q = ReadErrorBatch(expected, deadlineUs, true, &e);
            if (q != Read::Empty) {
                return q == Read::Event ? e : EchoEvent{};
            }
        }
    }
}

}  // namespace platform
