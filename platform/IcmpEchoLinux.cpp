// The echo facility over Linux sockets: an unprivileged ICMP datagram ("ping") socket where the
// user's group may open one, else a raw ICMP socket (root or cap_net_raw).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "platform/IcmpApi.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kIcmpHeader = 8;
constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kDestUnreachable = 3;
constexpr uint8_t kSourceQuench = 4;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kTimeExceeded = 11;
constexpr uint8_t kParameterProblem = 12;

struct EchoSocket {
    int fd = -1;
    EchoSocketKind kind = EchoSocketKind::Raw;
    uint16_t id = 0;  // network byte order, as it stands in the header
    uint16_t sequence = 0;
    int ttl = -1;
    std::vector<uint8_t> packet;
    std::vector<uint8_t> receive;
};

std::atomic<EchoSocketKind> requestedKind{EchoSocketKind::Automatic};
std::atomic<EchoSocketKind> lastOpenedKind{EchoSocketKind::Automatic};

uint16_t ReadU16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t StatusFromIcmpError(uint8_t type, uint8_t code) {
    switch (type) {
        case kDestUnreachable:
            switch (code) {
                case ICMP_NET_UNREACH:
                case ICMP_NET_UNKNOWN:
                case ICMP_NET_ANO:
                case ICMP_NET_UNR_TOS:
                    return IP_DEST_NET_UNREACHABLE;
                case ICMP_PROT_UNREACH:
                case ICMP_PKT_FILTERED:
                    return IP_DEST_PROT_UNREACHABLE;
                case ICMP_PORT_UNREACH:
                    return IP_DEST_PORT_UNREACHABLE;
                case ICMP_FRAG_NEEDED:
                    return IP_PACKET_TOO_BIG;
                case ICMP_SR_FAILED:
                    return IP_BAD_ROUTE;
                default:
                    return IP_DEST_HOST_UNREACHABLE;
            }
        case kTimeExceeded:
            return code == ICMP_EXC_FRAGTIME ? IP_TTL_EXPIRED_REASSEM : IP_TTL_EXPIRED_TRANSIT;
        case kParameterProblem:
            return IP_PARAM_PROBLEM;
        case kSourceQuench:
            return IP_SOURCE_QUENCH;
        default:
            return IP_GENERAL_FAILURE;
    }
}

uint32_t StatusFromErrno(int err) {
    switch (err) {
        case ENETUNREACH:
        case ENETDOWN:
            return IP_DEST_NET_UNREACHABLE;
        case EHOSTUNREACH:
        case EHOSTDOWN:
            return IP_DEST_HOST_UNREACHABLE;
        case EMSGSIZE:
            return IP_PACKET_TOO_BIG;
        case ENOBUFS:
        case ENOMEM:
            return IP_NO_RESOURCES;
        default:
            return IP_GENERAL_FAILURE;
    }
}

std::string SocketFailureReason(int err) {
    return std::string(std::strerror(err)) +
           ". Allow ICMP echo for your group (sysctl net.ipv4.ping_group_range=\"0 2147483647\") "
           "or give the program the capability cap_net_raw (setcap cap_net_raw+ep on it).";
}

// Drops what earlier probes left behind: queued ICMP errors and the socket's pending error.
void ClearPendingErrors(EchoSocket& s) {
    uint8_t data[64];
    uint8_t control[512];
    for (int i = 0; i < 64; ++i) {
        iovec iov{data, sizeof data};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(s.fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            break;
        }
    }
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
}

class LinuxIcmpApi final : public IcmpApi {
  public:
    // The facility is compiled into the program: there is no library to load, no entry point
    // to resolve and no socket layer to start, so these steps cannot fail here.
    bool LoadLibrary() override { return true; }
    bool ResolveEntryPoints() override { return true; }
    void FreeLibrary() override {}
    int WSAStartup(uint16_t requested, uint16_t* granted) override {
        *granted = requested;
        return 0;
    }
    void WSACleanup() override {}

    IPAddr inet_addr(const char* text) override { return ::inet_addr(text); }

    IcmpHandle IcmpCreateFile(std::string* reason) override {
        const EchoSocketKind wanted = requestedKind.load();
        auto s = std::make_unique<EchoSocket>();
        if (wanted != EchoSocketKind::Raw) {
            s->fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
            if (s->fd >= 0) {
                if (!SetUpDatagram(*s, reason)) {
                    close(s->fd);
                    return INVALID_HANDLE_VALUE;
                }
            } else {
                const int err = errno;
                const bool mayFallBack =
                    err == EACCES || err == EPERM || err == EAFNOSUPPORT || err == EPROTONOSUPPORT;
                if (wanted == EchoSocketKind::Datagram || !mayFallBack) {
                    *reason = SocketFailureReason(err);
                    return INVALID_HANDLE_VALUE;
                }
            }
        }
        if (s->fd < 0) {
            s->fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
            if (s->fd < 0) {
                *reason = SocketFailureReason(errno);
                return INVALID_HANDLE_VALUE;
            }
            s->kind = EchoSocketKind::Raw;
            // The raw socket sees all ICMP on the host; let through only what can answer us.
            icmp_filter filter{};
            filter.data = ~((1u << kEchoReply) | (1u << kDestUnreachable) | (1u << kSourceQuench) |
                            (1u << kTimeExceeded) | (1u << kParameterProblem));
            setsockopt(s->fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
            std::random_device rd;
            s->id = static_cast<uint16_t>(rd());
        }
        s->packet.resize(kIcmpHeader + 65535);
        s->receive.resize(65536);
        lastOpenedKind = s->kind;
        return reinterpret_cast<IcmpHandle>(s.release());
    }

    void IcmpCloseHandle(IcmpHandle handle) override {
        if (handle == 0 || handle == INVALID_HANDLE_VALUE) {
            return;
        }
        auto* s = reinterpret_cast<EchoSocket*>(handle);
        close(s->fd);
        delete s;
    }

    uint32_t IcmpSendEcho(IcmpHandle handle, IPAddr destination, const void* requestData,
                          uint16_t requestSize, const IP_OPTION_INFORMATION* options,
                          void* replyBuffer, uint32_t replySize, uint32_t timeoutMs) override {
        if (replyBuffer == nullptr || replySize < sizeof(ICMP_ECHO_REPLY)) {
            return 0;
        }
        auto* record = static_cast<ICMP_ECHO_REPLY*>(replyBuffer);
        std::memset(record, 0, sizeof *record);
        record->Status = IP_GENERAL_FAILURE;
        if (handle == 0 || handle == INVALID_HANDLE_VALUE) {
            return 0;
        }
        EchoSocket& s = *reinterpret_cast<EchoSocket*>(handle);

        const int ttl = options != nullptr ? options->Ttl : 128;
        if (ttl != s.ttl && setsockopt(s.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0) {
            s.ttl = ttl;
        }

        const uint16_t sequence = htons(++s.sequence);
        uint8_t* pkt = s.packet.data();
        pkt[0] = kEchoRequest;
        pkt[1] = 0;
        pkt[2] = pkt[3] = 0;
        std::memcpy(pkt + 4, &s.id, 2);
        std::memcpy(pkt + 6, &sequence, 2);
        if (requestSize > 0) {
            std::memcpy(pkt + kIcmpHeader, requestData, requestSize);
        }
        const size_t length = kIcmpHeader + requestSize;
        const uint16_t sum = InternetChecksum(pkt, length);
        std::memcpy(pkt + 2, &sum, 2);

        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = destination;
        const auto start = Clock::now();
        const auto send = [&] {
            return sendto(s.fd, pkt, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
        };
        // A late ICMP error of an earlier probe stays pending on the socket and fails the next
        // send; only a failure that survives clearing it belongs to this probe.
        if (!send()) {
            ClearPendingErrors(s);
            if (!send()) {
                record->Status = StatusFromErrno(errno);
                return 0;
            }
        }

        const auto deadline = start + std::chrono::milliseconds(timeoutMs);
        Match match{destination, sequence, record, replyBuffer, replySize, start};
        for (;;) {
            const auto now = Clock::now();
            if (now >= deadline) {
                record->Status = IP_REQ_TIMED_OUT;
                return 0;
            }
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
            timespec ts{static_cast<time_t>(left.count() / 1000000000),
                        static_cast<long>(left.count() % 1000000000)};
            pollfd pfd{s.fd, POLLIN, 0};
            const int ready = ppoll(&pfd, 1, &ts, nullptr);
            if (ready < 0 && errno != EINTR) {
                record->Status = IP_GENERAL_FAILURE;
                return 0;
            }
            if (ready <= 0) {
                continue;
            }
            if ((pfd.revents & POLLERR) != 0) {
                if (const int verdict = ReadErrorQueue(s, match); verdict >= 0) {
                    return static_cast<uint32_t>(verdict);
                }
            }
            if ((pfd.revents & POLLIN) != 0) {
                if (const int verdict = ReadReplies(s, match); verdict >= 0) {
                    return static_cast<uint32_t>(verdict);
                }
            }
        }
    }

  private:
    struct Match {
        IPAddr destination;
        uint16_t sequence;  // network byte order
        ICMP_ECHO_REPLY* record;
        void* replyBuffer;
        uint32_t replySize;
        Clock::time_point start;
    };

    static bool SetUpDatagram(EchoSocket& s, std::string* reason) {
        s.kind = EchoSocketKind::Datagram;
        const int on = 1;
        setsockopt(s.fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
        // The kernel puts the socket's port in the identifier field; bind now to learn it.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        socklen_t len = sizeof local;
        if (bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
            getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) {
            *reason = SocketFailureReason(errno);
            return false;
        }
        s.id = local.sin_port;
        return true;
    }

    static void StoreReply(const Match& m, IPAddr from, const uint8_t* payload, size_t size,
                           uint8_t ttl) {
        auto* area = static_cast<uint8_t*>(m.replyBuffer) + sizeof(ICMP_ECHO_REPLY);
        const size_t capacity = m.replySize - sizeof(ICMP_ECHO_REPLY);
        // A payload longer than the area is kept cut; its size still differs from the request.
        const size_t kept = std::min({size, capacity, size_t{0xFFFF}});
        if (kept > 0) {
            std::memcpy(area, payload, kept);
        }
        m.record->Address = from;
        m.record->Status = IP_SUCCESS;
        m.record->RoundTripTime = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m.start).count());
        m.record->DataSize = static_cast<uint16_t>(kept);
        m.record->Data = area;
        m.record->Options.Ttl = ttl;
    }

    // An echo request of ours, quoted by an error message: 8 bytes of its ICMP header at least.
    static bool QuotesOurRequest(const EchoSocket& s, const Match& m, const uint8_t* icmp,
                                 size_t length) {
        return length >= kIcmpHeader && icmp[0] == kEchoRequest && ReadU16(icmp + 4) == s.id &&
               ReadU16(icmp + 6) == m.sequence;
    }

    // 1 reply stored, 0 our request failed (status set), -1 nothing for this probe.
    static int Examine(const EchoSocket& s, const Match& m, IPAddr from, const uint8_t* icmp,
                       size_t length, uint8_t ttl) {
        if (length < kIcmpHeader || InternetChecksum(icmp, length) != 0) {
            return -1;
        }
        const uint8_t type = icmp[0];
        if (type == kEchoReply) {
            if (icmp[1] != 0 || ReadU16(icmp + 4) != s.id || ReadU16(icmp + 6) != m.sequence ||
                from != m.destination) {
                return -1;
            }
            StoreReply(m, from, icmp + kIcmpHeader, length - kIcmpHeader, ttl);
            return 1;
        }
        if (s.kind != EchoSocketKind::Raw || (type != kDestUnreachable && type != kTimeExceeded &&
                                              type != kParameterProblem && type != kSourceQuench)) {
            return -1;
        }
        // The error quotes the IP header of our request and the start of its ICMP message.
        const uint8_t* quoted = icmp + kIcmpHeader;
        const size_t quotedLength = length - kIcmpHeader;
        if (quotedLength < sizeof(iphdr)) {
            return -1;
        }
        iphdr ip;
        std::memcpy(&ip, quoted, sizeof ip);
        const size_t ihl = static_cast<size_t>(ip.ihl) * 4;
        if (ip.version != 4 || ihl < sizeof(iphdr) || ihl > quotedLength ||
            ip.protocol != IPPROTO_ICMP || ip.daddr != m.destination ||
            !QuotesOurRequest(s, m, quoted + ihl, quotedLength - ihl)) {
            return -1;
        }
        m.record->Address = from;
        m.record->Status = StatusFromIcmpError(type, icmp[1]);
        return 0;
    }

    static int ReadReplies(EchoSocket& s, const Match& m) {
        for (;;) {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t n = recvfrom(s.fd, s.receive.data(), s.receive.size(), MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                // EAGAIN ends the batch; any other error (an ICMP error of an earlier probe
                // reported through the socket) says nothing about this probe.
                return -1;
            }
            const uint8_t* data = s.receive.data();
            size_t length = static_cast<size_t>(n);
            uint8_t ttl = 0;
            if (s.kind == EchoSocketKind::Raw) {
                if (length < sizeof(iphdr)) {
                    continue;
                }
                iphdr ip;
                std::memcpy(&ip, data, sizeof ip);
                const size_t ihl = static_cast<size_t>(ip.ihl) * 4;
                const size_t total = ntohs(ip.tot_len);
                if (ip.version != 4 || ip.protocol != IPPROTO_ICMP || ihl < sizeof(iphdr) ||
                    total < ihl || total > length) {
                    continue;
                }
                ttl = ip.ttl;
                data += ihl;
                length = total - ihl;
            }
            const int verdict = Examine(s, m, from.sin_addr.s_addr, data, length, ttl);
            if (verdict >= 0) {
                return verdict;
            }
        }
    }

    static int ReadErrorQueue(EchoSocket& s, const Match& m) {
        for (;;) {
            uint8_t control[512];
            sockaddr_in original{};
            iovec iov{s.receive.data(), s.receive.size()};
            msghdr msg{};
            msg.msg_name = &original;
            msg.msg_namelen = sizeof original;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(s.fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
            if (n < 0) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                return -1;
            }
            const sock_extended_err* ee = nullptr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
                    ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
                }
            }
            // The queued copy starts at the ICMP header of the request the error is about.
            if (ee == nullptr || original.sin_addr.s_addr != m.destination ||
                !QuotesOurRequest(s, m, s.receive.data(), static_cast<size_t>(n))) {
                continue;
            }
            if (ee->ee_origin == SO_EE_ORIGIN_ICMP) {
                m.record->Status = StatusFromIcmpError(ee->ee_type, ee->ee_code);
                const auto* offender = reinterpret_cast<const sockaddr_in*>(SO_EE_OFFENDER(ee));
                if (offender->sin_family == AF_INET) {
                    m.record->Address = offender->sin_addr.s_addr;
                }
            } else {
                m.record->Status = StatusFromErrno(static_cast<int>(ee->ee_errno));
            }
            return 0;
        }
    }
};

LinuxIcmpApi& RealApi() {
    static LinuxIcmpApi api;
    return api;
}

std::atomic<IcmpApi*> installed{nullptr};

}  // namespace

uint16_t InternetChecksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) {
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    }
    if (length % 2 != 0) {
        sum += static_cast<uint32_t>(data[length - 1] << 8);
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return htons(static_cast<uint16_t>(~sum & 0xFFFF));
}

IcmpApi& GetIcmpApi() {
    IcmpApi* api = installed.load();
    return api != nullptr ? *api : RealApi();
}

void SetIcmpApi(IcmpApi* api) {
    installed = api;
}
void SetEchoSocketKind(EchoSocketKind kind) {
    requestedKind = kind;
}
EchoSocketKind LastOpenedEchoSocketKind() {
    return lastOpenedKind.load();
}

}  // namespace platform
