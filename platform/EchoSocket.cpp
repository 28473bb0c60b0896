// An echo socket's life and the settings it keeps: options, queue size, the kernel's drops.
// Opening it is EchoSocketOpen.cpp; sending, receiving and the stamps have files of their own.
#include "platform/EchoSocket.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

EchoChannel::EchoChannel()
    : ownBuffers(std::make_unique<EchoBuffers>()), buffers(ownBuffers.get()) {}

EchoChannel::EchoChannel(EchoBuffers& shared) : buffers(&shared) {}

EchoChannel::~EchoChannel() {
    Close();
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
    buffers->readAhead.Drop(this);
    ttl = -1;
    dontFragment = -1;
}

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

void EchoChannel::SetReadBatch(unsigned messages) {
    readBatch = std::clamp(messages, 1u, kReadAhead);
    buffers->readAhead.Touch(readBatch);
}

void EchoChannel::SetOptions(uint8_t newTtl, bool df) {
    if (fd < 0) {
        return;
    }
    const int t = newTtl;
    const int want = df ? 1 : 0;
    if (family == AF_INET6) {
        // IPv6 routers never fragment; without Don't-Fragment the host does, to the path's MTU.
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

bool EchoChannel::ErrorQueued() const {
    pollfd pfd{fd, 0, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLERR) != 0;
}

uint32_t RouteMtu(const IpAddress& to) {
    // A connected datagram socket that sends nothing says.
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

}  // namespace platform
