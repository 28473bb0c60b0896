// The MTU search's channel on a real ICMP echo socket.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ping/MtuSearch.h"
#include "platform/EchoSocket.h"

namespace ping {
namespace {

// A UDP socket connected to `target` (no packet leaves): what routes there, for the kernel's
// answers. -1 when none.
int RouteSocket(const platform::IpAddress& target) {
    sockaddr_storage to{};
    const socklen_t length = target.ToSockaddr(&to);
    if (target.IsV6()) {
        reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = htons(9);
    } else {
        reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(9);
    }
    const int fd = socket(target.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The path MTU the kernel holds for the route: the interface's, or what a Packet Too Big told
// it (Linux keeps at least net.ipv4.route.min_pmtu, 552 by default).
uint32_t RouteMtu(int fd, int family) {
    int mtu = 0;
    socklen_t len = sizeof mtu;
    const bool v6 = family == AF_INET6;
    if (getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &len) != 0) {
        return 0;
    }
    return mtu > 0 ? static_cast<uint32_t>(mtu) : 0;
}

// The interface that holds `local`'s MTU, 0 when none does.
uint32_t MtuOfInterfaceWith(const platform::IpAddress& local) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return 0;
    }
    uint32_t mtu = 0;
    for (const ifaddrs* i = list; i != nullptr && mtu == 0; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != local.Family()) {
            continue;
        }
        const socklen_t size =
            local.IsV6() ? sizeof(sockaddr_in6) : static_cast<socklen_t>(sizeof(sockaddr_in));
        const auto a = platform::IpAddress::FromSockaddr(i->ifa_addr, size);
        const bool same = local.IsV6()
                              ? std::memcmp(a.ToV6().s6_addr, local.ToV6().s6_addr, 16) == 0
                              : a.ToV4() == local.ToV4();
        if (!same) {
            continue;
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, i->ifa_name, IFNAMSIZ - 1);
        if (fd >= 0 && ioctl(fd, SIOCGIFMTU, &request) == 0 && request.ifr_mtu > 0) {
            mtu = static_cast<uint32_t>(request.ifr_mtu);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    freeifaddrs(list);
    return mtu;
}

class SocketChannel : public MtuChannel {
  public:
    SocketChannel() = default;
    // On a socket another owns: its sequences and options are the owner's again at the end.
    SocketChannel(platform::EchoChannel& borrowed, const platform::IpAddress& to,
                  uint16_t* lastSequence)
        : target(to), channel(&borrowed), last(lastSequence) {}
    ~SocketChannel() override {
        if (last != nullptr) {
            // Probe mode went over the options' cache: both set again, Don't-Fragment off last
            // (the owner's next request sets its own TTL).
            channel->SetOptions(1, true);
            channel->SetOptions(64, false);
            if (Family() == AF_INET6) {
                const int mode = IPV6_PMTUDISC_WANT;  // the kernel's own, which the owner keeps
                setsockopt(channel->Fd(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof mode);
            }
        }
    }
    SocketChannel(const SocketChannel&) = delete;
    SocketChannel& operator=(const SocketChannel&) = delete;

    bool Open(const platform::IpAddress& to, platform::EchoSocketKind kind, std::string* reason) {
        target = to;
        return channel->Open(kind, to.Family(), reason);
    }
    uint16_t LastSequence() const override { return last != nullptr ? *last : 0; }
    void Used(uint16_t lastUsed) override {
        if (last != nullptr) {
            *last = lastUsed;
        }
    }
    int Family() const override { return target.Family(); }

    bool Send(uint16_t sequence, const uint8_t* payload, uint32_t size, uint8_t ttl,
              bool fragment) override {
        channel->SetOptions(ttl, !fragment);
        // SetOptions asks for DO (or DONT); probe mode goes over it each time, as cheap.
        if (!fragment) {
            SetPmtuProbe(channel->Fd(), Family());
        } else if (Family() == AF_INET6) {
            const int mode = IPV6_PMTUDISC_WANT;  // fragment to the path's MTU
            setsockopt(channel->Fd(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof mode);
        }
        int64_t sentUs = 0;
        return channel->Send(target, sequence, payload, size, &sentUs);
    }

    MtuEvent Receive(int64_t deadlineUs) override {
        const platform::EchoEvent e = channel->Receive(target, deadlineUs);
        MtuEvent m;
        m.sequence = e.sequence;
        m.from = e.from;
        m.payload = e.payload;
        m.payloadSize = e.payloadSize;
        m.checksumOk = e.checksumOk;
        m.quotedSize = e.quotedSize;
        if (e.type == platform::EchoEvent::Type::Reply) {
            m.type = MtuEvent::Type::Reply;
        } else if (e.type == platform::EchoEvent::Type::Error) {
            m.type = Classify(e, &m.mtu);
        }
        return m;
    }

    int64_t NowUs() override { return platform::EchoChannel::NowUs(); }

  private:
    MtuEvent::Type Classify(const platform::EchoEvent& e, uint32_t* mtu) {
        if (e.local) {
            return MtuEvent::Type::Unreachable;  // our own stack's, not the path's word
        }
        if (e.status == platform::IP_TTL_EXPIRED_TRANSIT) {
            return MtuEvent::Type::TimeExceeded;
        }
        if (e.status != platform::IP_PACKET_TOO_BIG) {
            return MtuEvent::Type::Unreachable;
        }
        *mtu = e.mtu;
        // The socket layer hands on IPv4's named MTU nowhere yet; the kernel took it into the
        // route's cache when the error came.
        if (*mtu == 0 && Family() == AF_INET) {
            const int fd = RouteSocket(target);
            if (fd >= 0) {
                *mtu = RouteMtu(fd, AF_INET);
                close(fd);
            }
        }
        return MtuEvent::Type::TooBig;
    }

    platform::IpAddress target;
    platform::EchoChannel own;
    platform::EchoChannel* const channel = &own;
    uint16_t* const last = nullptr;  // a borrowed socket's owner's last sequence
};

}  // namespace

bool SetPmtuProbe(int fd, int family) {
    if (family == AF_INET6) {
        const int mode = IPV6_PMTUDISC_PROBE;
        return setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof mode) == 0;
    }
    const int mode = IP_PMTUDISC_PROBE;
    return setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) == 0;
}

uint32_t InterfaceMtu(const platform::IpAddress& target) {
    const int fd = RouteSocket(target);
    if (fd < 0) {
        return 0;
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    uint32_t mtu = 0;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        mtu = MtuOfInterfaceWith(
            platform::IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&local), length));
    }
    if (mtu == 0) {
        mtu = RouteMtu(fd, target.Family());
    }
    close(fd);
    return mtu;
}

bool OpenMtuChannel(const platform::IpAddress& target, platform::EchoSocketKind kind,
                    std::unique_ptr<MtuChannel>* channel, std::string* reason) {
    auto socket = std::make_unique<SocketChannel>();
    if (!socket->Open(target, kind, reason)) {
        return false;
    }
    *channel = std::move(socket);
    return true;
}

std::unique_ptr<MtuChannel> BorrowMtuChannel(platform::EchoChannel& socket,
                                             const platform::IpAddress& target,
                                             uint16_t* lastSequence) {
    return std::make_unique<SocketChannel>(socket, target, lastSequence);
}

}  // namespace ping
