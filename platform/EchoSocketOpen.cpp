// Opening an echo socket, or taking one opened earlier, and setting it up: in one place, so
// that a socket opened before the capability was dropped gets what a fresh one gets.
#include <linux/filter.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "platform/EchoClassify.h"
#include "platform/EchoClassify6.h"
#include "platform/EchoSocket.h"
#include "platform/Privilege.h"
#include "platform/Random.h"

namespace platform {
namespace {

// The advice on allowing ICMP echo only where permission was what lacked: out of descriptors,
// say, it would send the user the wrong way.
std::string SocketFailureReason(int err) {
    std::string reason = std::strerror(err);
    if (err == EACCES || err == EPERM) {
        reason +=
            ". Allow ICMP echo for your group (sysctl net.ipv4.ping_group_range=\"0 2147483647\") "
            "or give the program the capability cap_net_raw (setcap cap_net_raw+ep on it).";
    }
    return reason;
}

uint16_t RandomIdentifier() {
    uint16_t v = 0;
    while (v == 0) {
        v = static_cast<uint16_t>(SystemRandom32());
    }
    return v;
}

// Passes echo replies carrying `id` and the ICMP errors we read; the raw socket sees the IP
// header first.
bool AttachFilter(int fd, uint16_t id) {
    sock_filter code[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),                     // X = IP header length
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),                      // A = ICMP type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kIcmpEchoReply, 0, 4),  // reply? else errors
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),                      // A = identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 1),              //
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),                     // ours
        BPF_STMT(BPF_RET | BPF_K, 0),                               // someone else's
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kIcmpDestUnreachable, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kIcmpSourceQuench, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kIcmpTimeExceeded, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kIcmpParameterProblem, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// The same for ICMPv6, whose raw socket starts at the ICMPv6 header.
bool AttachFilter6(int fd, uint16_t id) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),                       // A = ICMPv6 type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kIcmp6EchoReply, 0, 4),  // reply? else errors
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 4),                       // A = identifier
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, id, 0, 1),               //
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),                      // ours
        BPF_STMT(BPF_RET | BPF_K, 0),                                // someone else's
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kIcmp6ParameterProblem, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kIcmp6DestUnreachable, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// The identifiers this process's datagram sockets hold, by family. The kernel may let a second
// ping socket bind an identifier another one holds, and then gives one of them every reply
// for both: with many targets in one process, a few would see nothing but timeouts.
std::mutex heldMutex;
std::set<std::pair<int, uint16_t>> held;

bool Hold(int family, uint16_t id) {
    const std::lock_guard<std::mutex> lock(heldMutex);
    return held.emplace(family, id).second;
}

// The datagram socket's identifier is its port: a random one that no socket of this process
// holds, else the kernel's choice.
bool BindDatagram(int fd, int family, uint16_t* id) {
    sockaddr_storage local{};
    local.ss_family = static_cast<sa_family_t>(family);
    // Both families keep the port at the same place.
    auto* port = &reinterpret_cast<sockaddr_in*>(&local)->sin_port;
    static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port));
    const socklen_t size = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    bool bound = false;
    for (int attempt = 0; attempt < 8 && !bound; ++attempt) {
        const uint16_t chosen = RandomIdentifier();
        if (!Hold(family, chosen)) {
            continue;
        }
        *port = htons(chosen);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&local), size) == 0;
        if (!bound) {
            ReleaseDatagramIdentifier(family, chosen);
        }
    }
    if (!bound) {
        *port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), size) < 0) {
            return false;
        }
    }
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) {
        if (bound) {
            ReleaseDatagramIdentifier(family, ntohs(*port));
        }
        return false;
    }
    *id = ntohs(*port);
    if (!bound) {
        Hold(family, *id);  // the kernel's own choice is free of every socket
    }
    return true;
}

// A raw ICMP socket of `family`, or -1 with errno. The capability, where it is only permitted,
// is raised for this call alone.
int OpenRawSocket(int family) {
    if (family != AF_INET && family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    const int protocol = family == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    const RawSocketCapability capability;
    return socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

bool IsRawIcmpSocket(int fd, int family) {
    int type = 0, domain = 0, protocol = 0;
    socklen_t len = sizeof type;
    const int want = family == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
           (len = sizeof domain, getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0) &&
           (len = sizeof protocol, getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0) &&
           type == SOCK_RAW && domain == family && protocol == want;
}

std::atomic<EchoSocketKind> lastOpenedKind{EchoSocketKind::Automatic};

// Room for bursts; the kernel caps it at net.core.rmem_max.
constexpr int kReceiveBuffer = 1 << 20;

}  // namespace

void ReleaseDatagramIdentifier(int family, uint16_t id) {
    const std::lock_guard<std::mutex> lock(heldMutex);
    held.erase({family, id});
}

bool EchoChannel::Open(EchoSocketKind wanted, int wantedFamily, std::string* reason) {
    Close();
    if (wantedFamily != AF_INET && wantedFamily != AF_INET6) {
        if (reason != nullptr) {
            *reason = std::strerror(EAFNOSUPPORT);
        }
        return false;
    }
    // Only a raw socket sees an echo damaged in the path (a datagram socket's kernel drops it
    // for its checksum): where the process may open one (root, cap_net_raw), Automatic does.
    if (wanted != EchoSocketKind::Datagram) {
        const int raw = OpenRawSocket(wantedFamily);
        const int err = errno;
        if (raw >= 0) {
            return Adopt(raw, wantedFamily, reason);
        }
        if (wanted == EchoSocketKind::Raw) {
            if (reason != nullptr) {
                *reason = SocketFailureReason(err);
            }
            return false;
        }
    }
    family = wantedFamily;
    const int protocol = family == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        if (reason != nullptr) {
            *reason = SocketFailureReason(errno);
        }
        return false;
    }
    kind = EchoSocketKind::Datagram;
    const int on = 1;
    if (family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    } else {
        setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    }
    holdsId = BindDatagram(fd, family, &id);
    if (!holdsId) {
        const std::string why = SocketFailureReason(errno);
        Close();
        if (reason != nullptr) {
            *reason = why;
        }
        return false;
    }
    SetUpCommon();
    return true;
}

bool EchoChannel::Adopt(int rawFd, int rawFamily, std::string* reason) {
    Close();
    if (!IsRawIcmpSocket(rawFd, rawFamily)) {
        if (rawFd >= 0) {
            close(rawFd);
        }
        if (reason != nullptr) {
            *reason = "not a raw ICMP socket of that family";
        }
        return false;
    }
    fd = rawFd;
    family = rawFamily;
    kind = EchoSocketKind::Raw;
    id = RandomIdentifier();
    if (!(family == AF_INET6 ? SetUpRaw6(reason) : SetUpRaw4(reason))) {
        return false;
    }
    SetUpCommon();
    return true;
}

bool EchoChannel::SetUpRaw4(std::string* reason) {
    // The kernel's type filter first, so that not even our own requests on a loopback reach the
    // program; then the identifier.
    icmp_filter types{};
    types.data =
        ~((1u << kIcmpEchoReply) | (1u << kIcmpDestUnreachable) | (1u << kIcmpSourceQuench) |
          (1u << kIcmpTimeExceeded) | (1u << kIcmpParameterProblem));
    setsockopt(fd, SOL_RAW, ICMP_FILTER, &types, sizeof types);
    if (AttachFilter(fd, id)) {
        return true;
    }
    const int err = errno;
    Close();
    if (reason != nullptr) {
        *reason = std::string("Cannot filter the ICMP socket: ") + std::strerror(err);
    }
    return false;
}

void EchoChannel::SetUpCommon() {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    const int tos = 0;
    if (family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    } else {
        setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    }
    SetOptions(128, false);
    lastOpenedKind = kind;
}

int OpenRawEchoSocketAhead(int family) {
    const int fd = OpenRawSocket(family);
    // Nothing queues on it until a channel sets it up: its filter passes nothing.
    sock_filter none[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    const sock_fprog program{1, none};
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

EchoSocketKind LastOpenedEchoSocketKind() {
    return lastOpenedKind.load();
}

bool EchoChannel::SetUpRaw6(std::string* reason) {
    // The kernel's type filter first, so that not even our own requests on a loopback reach
    // the program; then the identifier.
    icmp6_filter types;
    ICMP6_FILTER_SETBLOCKALL(&types);
    for (const uint8_t type : {kIcmp6EchoReply, kIcmp6DestUnreachable, kIcmp6PacketTooBig,
                               kIcmp6TimeExceeded, kIcmp6ParameterProblem}) {
        ICMP6_FILTER_SETPASS(type, &types);
    }
    // The kernel's checksum check off (only SOL_RAW takes it for ICMPv6): a reply damaged on
    // its way is ours to see and judge, so we check and make the checksum ourselves.
    const int off = -1;
    const int on = 1;
    const char* step = nullptr;
    if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &types, sizeof types) < 0) {
        step = "Cannot filter the ICMPv6 socket: ";
    } else if (setsockopt(fd, SOL_RAW, IPV6_CHECKSUM, &off, sizeof off) < 0) {
        step = "Cannot switch off the ICMPv6 socket's checksum: ";
    } else if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) < 0 ||
               setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) < 0) {
        step = "Cannot read the ICMPv6 socket's packet addresses: ";
    } else if (!AttachFilter6(fd, id)) {
        step = "Cannot filter the ICMPv6 socket: ";
    }
    if (step == nullptr) {
        return true;
    }
    const int err = errno;
    Close();
    if (reason != nullptr) {
        *reason = std::string(step) + std::strerror(err);
    }
    return false;
}

}  // namespace platform
