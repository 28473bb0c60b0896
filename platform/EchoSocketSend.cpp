// Sending echo requests: one alone (a raw socket's, with the checksum of our making), or a
// datagram socket's batch in one system call; and when a failed send is worth another attempt.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/EchoClassify.h"
#include "platform/EchoClassify6.h"
#include "platform/EchoSocket.h"
#include "platform/SendRetry.h"

namespace platform {
namespace {

constexpr int kSendAttempts = 16;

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

bool Sendable(const uint8_t* payload, uint32_t size) {
    return size <= 65535 - kIcmpHeaderSize && (size == 0 || payload != nullptr);
}

}  // namespace

bool EchoChannel::Send(const IpAddress& to, uint16_t sequence, const uint8_t* payload,
                       uint32_t size, int64_t* sentUs, int64_t retryUntilUs) {
    sendStatus = IP_GENERAL_FAILURE;
    if (fd < 0 || !Sendable(payload, size)) {
        return false;
    }
    if (to.Family() != family) {
        sendStatus = IP_BAD_DESTINATION;
        return false;
    }
    uint8_t* p = buffers->send.request.get();
    FillEchoHeader(p, family == AF_INET6, id, sequence);
    if (size > 0) {
        std::memcpy(p + kIcmpHeaderSize, payload, size);
    }
    const size_t length = kIcmpHeaderSize + size;
    sockaddr_storage dest;
    const socklen_t destLength = to.ToSockaddr(&dest);
    if (family == AF_INET6 && flowLabel != 0) {
        reinterpret_cast<sockaddr_in6*>(&dest)->sin6_flowinfo = htonl(flowLabel);
    }
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    iovec iov{p, length};
    msghdr message{};
    message.msg_name = &dest;
    message.msg_namelen = destLength;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    // A datagram socket writes its own checksum (and identifier).
    if (kind == EchoSocketKind::Raw && !FillChecksum(to, p, length, &message, control)) {
        return false;
    }
    return SendRetrying(message, sentUs, retryUntilUs);
}

bool EchoChannel::FillChecksum(const IpAddress& to, uint8_t* request, size_t length,
                               msghdr* message, uint8_t* control) {
    if (family == AF_INET) {
        const uint16_t sum = InternetChecksum(request, length);
        std::memcpy(request + 2, &sum, 2);
        return true;
    }
    // Over IPv6 the checksum covers the addresses too: the request leaves from the source it
    // was made for.
    SendScratch& b = buffers->send;
    if (!(b.sourceFor == to)) {
        if (!SourceFor(to, &b.source)) {
            sendStatus = StatusFromErrno(errno);
            b.sourceFor = IpAddress();
            return false;
        }
        b.sourceFor = to;
    }
    const uint16_t sum = Icmp6Checksum(b.source, to.ToV6(), request, length);
    std::memcpy(request + 2, &sum, 2);
    message->msg_control = control;
    message->msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
    cmsghdr* c = CMSG_FIRSTHDR(message);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_addr = b.source;
    info.ipi6_ifindex = to.Scope();
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return true;
}

bool EchoChannel::SendRetrying(const msghdr& message, int64_t* sentUs, int64_t retryUntilUs) {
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
        *sentUs = stamps.BeforeSend();
        if (sendmsg(fd, &message, 0) >= 0) {
            sendStatus = IP_SUCCESS;
            buffers->readAhead.NoteSend();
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

unsigned EchoChannel::FillBatch(const EchoRequest* requests, unsigned n, sockaddr_storage* dest,
                                socklen_t destLength) {
    SendScratch& b = buffers->send;
    unsigned m = 0;
    // The kernel fills in the identifier and checksum of a datagram socket's requests.
    for (; m < std::min(n, kSendBatch); ++m) {
        const EchoRequest& r = requests[m];
        if (!Sendable(r.payload, r.size)) {
            break;
        }
        uint8_t* h = b.headers[m];
        FillEchoHeader(h, family == AF_INET6, id, r.sequence);
        b.iov[2 * m] = {h, kIcmpHeaderSize};
        b.iov[2 * m + 1] = {const_cast<uint8_t*>(r.payload), r.size};
        msghdr& message = b.messages[m].msg_hdr;
        message = msghdr{};
        message.msg_name = dest;
        message.msg_namelen = destLength;
        message.msg_iov = &b.iov[2 * m];
        message.msg_iovlen = r.size > 0 ? 2 : 1;
    }
    return m;
}

void EchoChannel::SendBatch(const IpAddress& to, const EchoRequest* requests, unsigned n,
                            int64_t* sentUs, bool* sent, uint32_t* status, int64_t retryUntilUs) {
    // A raw socket's requests carry checksums (over IPv6 also source addresses) of our making:
    // those go one at a time.
    const bool batch = fd >= 0 && kind == EchoSocketKind::Datagram && to.Family() == family;
    sockaddr_storage dest;
    const socklen_t destLength = batch ? to.ToSockaddr(&dest) : 0;
    if (batch && family == AF_INET6 && flowLabel != 0) {
        reinterpret_cast<sockaddr_in6*>(&dest)->sin6_flowinfo = htonl(flowLabel);
    }
    unsigned k = 0;
    while (k < n) {
        const unsigned m = batch ? FillBatch(requests + k, n - k, &dest, destLength) : 0;
        int done = 0;
        int batchError = 0;
        int64_t now = 0;
        if (m > 0) {
            SettlePendingError();
            now = stamps.BeforeSend();
            done = sendmmsg(fd, buffers->send.messages, m, 0);
            batchError = done < 0 ? errno : 0;
            for (int i = 0; i < done; ++i) {
                sentUs[k + i] = now;
                sent[k + i] = true;
                status[k + i] = IP_SUCCESS;
            }
        }
        if (done > 0) {
            k += static_cast<unsigned>(done);
            buffers->readAhead.NoteSend();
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

void EchoChannel::SettlePendingError() {
    // The kernel queues an ICMP error before it sets the socket's error, so an error read off
    // the queue in between leaves the socket's error set with the queue empty. A batch would
    // stop on it, and with nothing queued RefusedInBatch would take the stop for our host's
    // refusal of a request that never left.
    if (errorDequeued) {
        errorDequeued = false;
        ClearPendingError();
    }
}

bool EchoChannel::RefusedInBatch() const {
    // sendmmsg loses the error of the message it stopped at. An earlier request's ICMP error
    // leaves its copy queued, a full send buffer leaves the socket unwritable; else it was a
    // refusal of our own host.
    pollfd pfd{fd, POLLOUT, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLERR | POLLOUT)) == POLLOUT;
}

}  // namespace platform
