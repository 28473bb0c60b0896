// Receiving what an echo socket is sent: replies read ahead in batches, the error queue of a
// datagram socket, each message judged from its bytes (EchoClassify) before it is handed on.
#include <linux/icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <limits>

#include "platform/EchoClassify.h"
#include "platform/EchoClassify6.h"
#include "platform/EchoSocket.h"

namespace platform {
namespace {

static_assert(EchoChannel::kReadAhead == ReadAhead::kSlots);
constexpr size_t kControlSize = ReadAhead::kControlSize;
constexpr size_t kMessageSize = ReadAhead::kMessageSize;

// A message of the socket's own queue that passed every check, its stamp still to be set.
EchoEvent EventOf(const IcmpMessage& m, uint32_t mtu, const IpAddress& source) {
    EchoEvent e;
    e.sequence = m.sequence;
    e.from = source;
    e.payload = m.payload;
    e.payloadSize = m.payloadSize;
    e.checksumOk = m.checksumOk;
    if (m.kind == IcmpKind::EchoReply) {
        e.type = EchoEvent::Type::Reply;
        e.ttl = m.ttl;
        e.checksumResidue = m.checksumResidue;
    } else {
        e.type = EchoEvent::Type::Error;
        e.status = m.status;
        e.mtu = mtu;
        e.quotedSize = m.quotedSize;
    }
    return e;
}

// Whether recvmmsg's failure means the queue was empty (or the socket is gone) rather than a
// pending socket error, which the kernel reports before it reads anything, and clears.
bool QueueGone(int got, int err) {
    return got == 0 || err == EAGAIN || err == EWOULDBLOCK || err == EBADF || err == EINVAL ||
           err == EFAULT || err == ENOTSOCK;
}

}  // namespace

EchoChannel::Read EchoChannel::ReadQueue(const IpAddress& expected, EchoEvent* event) {
    ReadAhead& b = buffers->readAhead;
    if (b.HeldByOther(this)) {
        return Read::Empty;  // another socket's messages are being handed out
    }
    if (b.Empty()) {
        const Read r = Refill();
        if (r != Read::Event) {
            return r;
        }
    }
    return Decode(b.Next(), expected, event);
}

EchoChannel::Read EchoChannel::Refill() {
    // One system call for up to kReadAhead messages: under a flood the program must read
    // faster than anyone can send, or the queue overflows and drops our reply.
    ReadAhead& b = buffers->readAhead;
    const unsigned want = b.TakeFirstSinceSend() ? 1 : readBatch;
    int err = 0;
    const int got = b.Fill(fd, want, this, &err);
    shortRead = got < static_cast<int>(want);
    if (got > 0) {
        return Read::Event;
    }
    // Under a flood of errors the replies behind a pending one must still be read: read again
    // then, and read the error queue.
    const bool gone = QueueGone(got, err);
    shortRead = gone;
    errorSeen = errorSeen || !gone;
    return gone ? Read::Empty : Read::Skip;
}

bool EchoChannel::Classify(const ReadAhead::Message& msg, const IpAddress& expected, IcmpMessage* m,
                           uint32_t* mtu) const {
    const IpAddress source = IpAddress::FromSockaddr(msg.from, msg.fromLength);
    const bool raw = kind == EchoSocketKind::Raw;
    if (family == AF_INET6) {
        // The raw socket's checksum is ours to check, over the addresses the packet carried.
        in6_addr to{};
        uint8_t hopLimit = 0;
        if (raw && !ReceiveInfo6(msg.control, msg.controlLength, &to, &hopLimit)) {
            return false;
        }
        const Icmp6Message m6 = ClassifyIcmp6(msg.data, msg.length, raw ? &source.ToV6() : nullptr,
                                              raw ? &to : nullptr, damagedErrors);
        if (!IsOurs(m6, source, expected, id)) {
            return false;
        }
        *m = m6.m;
        m->ttl = hopLimit;
        *mtu = m6.mtu;
        return true;
    }
    *m = raw ? ClassifyIpPacket(msg.data, msg.length, damagedErrors)
             : ClassifyIcmp(msg.data, msg.length);
    *mtu = m->mtu;
    return IsOurs(*m, source.ToV4(), expected.ToV4(), id);
}

EchoChannel::Read EchoChannel::Decode(const ReadAhead::Message& msg, const IpAddress& expected,
                                      EchoEvent* event) {
    IcmpMessage m;
    uint32_t mtu = 0;
    if (msg.truncated || !Classify(msg, expected, &m, &mtu)) {
        return Read::Skip;
    }
    // A datagram socket reports errors through its error queue only.
    if (m.kind == IcmpKind::Error && kind != EchoSocketKind::Raw) {
        return Read::Skip;
    }
    // A datagram socket's kernel hands on "fragmentation needed" only for a request sent with
    // Don't-Fragment; for one sent without, no such error can be about it: both kinds agree.
    if (family == AF_INET && m.kind == IcmpKind::Error && m.type == kIcmpDestUnreachable &&
        m.code == ICMP_FRAG_NEEDED && dontFragment != 1) {
        return Read::Skip;
    }
    int64_t stampNs = 0;
    const bool haveStamp = ReceiveStampNs(msg.control, msg.controlLength, &stampNs);
    const ReadAhead& b = buffers->readAhead;
    *event = EventOf(m, mtu, IpAddress::FromSockaddr(msg.from, msg.fromLength));
    event->receivedUs =
        StampToSteady(haveStamp, stampNs, b.ReadSteadyNs(), b.ReadOffsetNs(), &event->kernelStamp);
    return Read::Event;
}

EchoChannel::Read EchoChannel::ReadErrorQueue(const IpAddress& expected, EchoEvent* event) {
    ReadAhead& b = buffers->readAhead;
    uint8_t* control = b.ErrorControl();
    sockaddr_in6 original{};  // room for both families
    iovec iov{b.ErrorData(), kMessageSize};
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
    errorDequeued = true;
    const IpAddress destination =
        IpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&original), msg.msg_namelen);
    const uint8_t* data = b.ErrorData();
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
    // A whole batch, even right after a send: poll said something is there.
    buffers->readAhead.TakeFirstSinceSend();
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
    return buffers->readAhead.HeldBy(this);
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

EchoChannel::Read EchoChannel::WaitForQueue(const IpAddress& expected, int64_t nowUs,
                                            int64_t deadlineUs, EchoEvent* event) {
    const int64_t left = deadlineUs - nowUs;
    timespec ts{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ppoll(&pfd, 1, &ts, nullptr);
    if (ready < 0 && errno != EINTR) {
        return Read::Skip;
    }
    if (ready > 0 && (pfd.revents & POLLERR) != 0) {
        return ReadErrorBatch(expected, deadlineUs, true, event);
    }
    return Read::Empty;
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
        const Read q = WaitForQueue(expected, now, deadlineUs, &e);
        if (q != Read::Empty) {
            return q == Read::Event ? e : EchoEvent{};
        }
    }
}

}  // namespace platform
