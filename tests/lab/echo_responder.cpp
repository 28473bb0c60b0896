// A host that answers ICMP echo requests badly on purpose. It runs in a lab network namespace
// whose kernel does not answer echoes itself, reads the requests on a raw socket, and for each
// one writes a line to the log before it acts, so a test can hold the prober's counts against
// what really happened:
//
//     <sequence> <payload size> <ttl> <action> <ip flags> <bits changed> <delay ms> <identifier>
//     <checksum>
//
// <ip flags> is "DF" when the request carried Don't-Fragment, else "-"; <bits changed> counts
// the payload bits the reply differs in (flip, flip-at, stuck); <delay ms> is the random
// further delay (--delay-ms) the answer waits; <identifier> is the request's; <checksum> is
// "ok" when the answer's ICMP checksum holds as it leaves, else "bad". FILE.sent gets
// "<sequence> <ms after the request> <identifier>" for each answer once it has left.
//
// Usage: echo_responder --log FILE [--ready FILE] [--max-requests N] [--timeout-s S]
//                       [--mode M] [--every N] [--codes C,...] [--late-ms MS] [--slow-ms MS]
//                       [--fault-delay-ms MS] [--source2 ADDR] [--family 4|6]
//                       [fault options below]
//
// --family 6        ICMPv6 (every mode as for ICMP; unreachable codes are ICMPv6's); the log's
//                   <ttl> is then the hop limit and <ip flags> always "-"
//
// --mode M          what the fault is (the requests it hits: --every N, the k-th when k % N == 0):
//     echo, flip (one bit of the first, last or middle byte in turn), short, long, drop,
//     late (after --late-ms), wrong-id, wrong-seq, bad-checksum, duplicate, unreachable and
//     time-exceeded (codes from --codes in turn), wrong-source (from --source2), foreign-error,
//     flip-at        bit --bit B of payload byte --offset O (an echo when the payload is shorter)
//     stuck          bit --bit B stuck at 1 in every payload byte
//     forge-next     the correct reply, then a forged reply for the next sequence, other bytes
//     stale          the previous request's payload over the common length (the first: echo)
//     swap           held until the next request comes (logged "swapped"); the two replies then
//                    carry each other's payload
//     duplicate-damaged  the correct reply, then a copy with bit 0 of payload byte 0 flipped
//     hold-wrap      held until a request with the same identifier and sequence comes
//                    (logged "wrapped"), then sent in place of that one's reply
//     too-big        packet too big (IPv6) or fragmentation needed (IPv4) with MTU 1280 (--mtu)
//     seq-damage     the low bit of the reply's sequence set after its checksum was made (logged
//                    checksum "bad" where that changed it)
//     flood-wrong-id, flood-wrong-seq, flood-bad-checksum, flood-error
//                    the correct reply after --slow-ms inside a flood of --flood-ms (at most
//                    --flood-count packets, from --flood-threads senders) of echo replies with
//                    another identifier / our identifier and earlier sequences / the correct
//                    reply (its first 32 payload bytes) with a broken checksum and an
//                    earlier sequence or another identifier, in turn / unreachables
//                    quoting our request under earlier sequences
// --quote-stale     unreachable and time-exceeded quote another request under the same
//                    sequence: a longer one, or (time exceeded, non-empty) one with other bytes
// --quote-damaged   time-exceeded quotes the whole request with payload byte 0 (and the middle
//                    one) damaged, as a router behind a faulty hop does; <bits changed> counts them
// --mtu N           the MTU too-big reports (default 1280)
// --in-path         flip, flip-at, stuck, short and long do their damage after the reply's
//                    checksum was made, as a device in the path does: the checksum no longer
//                    fits (a datagram socket's kernel drops such a reply)
// --loss PERCENT --seed S   loses that share of all requests (logged as drop), whatever the
//                    mode; which ones follows from the seed (lab::Options::Lost)
// --delay-ms MIN-MAX every answer waits a further delay drawn from the seed in that range
//                    (lab::Options::DelayMs), so answers overtake each other
// --silent-at-ms A --silent-ms D   drops every request that comes in from A ms after the first
//                    request for D ms (logged as drop), whatever the mode: a link gone silent;
//                    FILE.times gets "<sequence> <us after the first request>" for each request
// --foreign-flood S  read by lab_fixture.sh: S seconds of another prober's echo traffic to a
//                    loopback address in the prober's namespace (foreign_prober)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LabOptions.h"
#include "LabSockets.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kIcmpHeader = 8;

// Our own copy, not the program's: the host under test must not share the code it checks.
uint16_t Checksum(const uint8_t* data, size_t length) {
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

// --family 6: ICMPv6, whose checksum also covers the two addresses (RFC 4443); set once, before
// any thread starts.
bool v6 = false;
uint8_t EchoRequestType() {
    return v6 ? 128 : ICMP_ECHO;
}
uint8_t EchoReplyType() {
    return v6 ? 129 : ICMP_ECHOREPLY;
}
uint8_t UnreachableType() {
    return v6 ? 1 : ICMP_DEST_UNREACH;
}
uint8_t TimeExceededType() {
    return v6 ? 3 : ICMP_TIME_EXCEEDED;
}
constexpr size_t kIp6Header = 40;

// Who a message goes from and to, for the ICMPv6 checksum.
struct Peers {
    in6_addr from{};
    in6_addr to{};
};

uint16_t Sum(const uint8_t* data, size_t length, const Peers& peers) {
    if (!v6) {
        return Checksum(data, length);
    }
    std::vector<uint8_t> all(peers.from.s6_addr, peers.from.s6_addr + 16);
    all.insert(all.end(), peers.to.s6_addr, peers.to.s6_addr + 16);
    const auto n = static_cast<uint32_t>(length);
    all.insert(all.end(),
               {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), 0, 0, 0, IPPROTO_ICMPV6});
    all.insert(all.end(), data, data + length);
    return Checksum(all.data(), all.size());
}

void SetChecksum(std::vector<uint8_t>& icmp, const Peers& peers) {
    icmp[2] = icmp[3] = 0;
    const uint16_t sum = Sum(icmp.data(), icmp.size(), peers);
    std::memcpy(&icmp[2], &sum, 2);
}

// The IPv6 header a request came with, which a raw socket does not hand on: what an error
// quotes.
std::vector<uint8_t> Ip6Header(size_t payloadLength, uint8_t hopLimit, const in6_addr& from,
                               const in6_addr& to) {
    std::vector<uint8_t> h(kIp6Header, 0);
    h[0] = 0x60;
    h[4] = static_cast<uint8_t>(payloadLength >> 8);
    h[5] = static_cast<uint8_t>(payloadLength);
    h[6] = IPPROTO_ICMPV6;
    h[7] = hopLimit;
    std::memcpy(&h[8], &from, 16);
    std::memcpy(&h[24], &to, 16);
    return h;
}

uint16_t Get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return ntohs(v);
}

void Put16(uint8_t* p, uint16_t host) {
    const uint16_t v = htons(host);
    std::memcpy(p, &v, 2);
}

struct Pending {
    Clock::time_point due;
    int fd;
    sockaddr_in6 to;  // room for both families
    std::vector<uint8_t> bytes;
    Clock::time_point received;  // of the request
    unsigned sequence = 0;       // of the request
    Peers peers;
    unsigned identifier = 0;  // of the request
    // When the request reached this host (the kernel's stamp): a host starved of the processor
    // reads it later than that.
    Clock::time_point arrived;
    bool forged = false;  // forge-next's guess at the next sequence
};

// The kernel's receive stamp of a message read with SO_TIMESTAMPNS on, on the steady clock; now
// when it has none. The wall clock is read first: a preemption between the two readings makes
// the arrival later than it was, and an answer's delay longer than asked, never shorter.
Clock::time_point ArrivalOf(msghdr& message) {
    const auto wall = std::chrono::system_clock::now();
    const auto now = Clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            const auto stamp = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
            const auto ago = wall - stamp;
            return ago > std::chrono::system_clock::duration::zero()
                       ? now - std::chrono::duration_cast<Clock::duration>(ago)
                       : now;
        }
    }
    return now;
}

socklen_t AddressLength() {
    return v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A raw socket of the lab's family; over IPv6 the kernel makes no checksum (we make every one,
// broken ones too) and says where each request was sent to.
int OpenRaw(const char* bindAddress) {
    const int fd = v6 ? socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6)
                      : socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        std::perror("echo_responder: socket");
        return -1;
    }
    const int off = -1;
    const int on = 1;
    if (v6 && (setsockopt(fd, SOL_RAW, IPV6_CHECKSUM, &off, sizeof off) < 0 ||
               setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) < 0 ||
               setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof on) < 0)) {
        std::perror("echo_responder: ICMPv6 socket options");
        close(fd);
        return -1;
    }
    if (bindAddress != nullptr) {
        sockaddr_in6 local{};  // room for both families
        auto* local4 = reinterpret_cast<sockaddr_in*>(&local);
        local.sin6_family = v6 ? AF_INET6 : AF_INET;
        const int parsed = v6 ? inet_pton(AF_INET6, bindAddress, &local.sin6_addr)
                              : inet_pton(AF_INET, bindAddress, &local4->sin_addr);
        if (parsed != 1 || bind(fd, reinterpret_cast<sockaddr*>(&local), AddressLength()) < 0) {
            std::fprintf(stderr, "echo_responder: cannot bind to %s: %s\n", bindAddress,
                         std::strerror(errno));
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Over IPv6 from the address the checksum was made for: the kernel would pick any of ours.
ssize_t SendFrom(int fd, const uint8_t* data, size_t length, int flags, const sockaddr_in6& to,
                 const in6_addr& from) {
    iovec iov{const_cast<uint8_t*>(data), length};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in6*>(&to);
    message.msg_namelen = AddressLength();
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    if (v6) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info{};
        info.ipi6_addr = from;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    return sendmsg(fd, &message, flags);
}

// Lines kept until the responder is about to answer or to wait: one write() for a burst of
// requests, whole lines only, and a request's line in the file before its answer leaves.
class LogFile {
  public:
    LogFile(const std::string& path, const char* what)
        : fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644)),
          what(what) {}
    ~LogFile() {
        Flush();
        if (fd >= 0) {
            close(fd);
        }
    }
    bool IsOpen() const { return fd >= 0; }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void Add(const std::string& line) {
        text += line;
        if (text.size() >= (size_t{1} << 16)) {
            Flush();
        }
    }
    void Flush() {
        if (!text.empty() &&
            write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::fprintf(stderr, "echo_responder: %s write: %s\n", what, std::strerror(errno));
        }
        text.clear();
    }

  private:
    int fd;
    const char* what;
    std::string text;
};

// Records when each answer really left, in the sent log: a responder starved of the CPU by its
// own flood may send long after it planned, and only then is a timeout the right verdict.
// A forged reply's wall-clock departure goes to the forged log: one that a starved responder
// sent only after the prober's next request left is no guess, but an answer in time.
void Send(const Pending& p, LogFile& sentLog, LogFile& forgedLog) {
    if (SendFrom(p.fd, p.bytes.data(), p.bytes.size(), 0, p.to, p.peers.from) < 0) {
        std::fprintf(stderr, "echo_responder: sendto: %s\n", std::strerror(errno));
        return;
    }
    if (p.forged) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        forgedLog.Add(std::to_string((p.sequence + 1) & 0xFFFFu) + " " +
                      std::to_string(now.tv_sec * 1000000000LL + now.tv_nsec) + "\n");
        return;
    }
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p.arrived);
    sentLog.Add(std::to_string(p.sequence) + " " + std::to_string(after.count()) + " " +
                std::to_string(p.identifier) + "\n");
}

// Senders of a flood about one request, on threads of their own so that the responder goes on
// answering. Each flood is bounded by floodMs and floodCount; all of it by the responder's
// own deadline.
class Flooder {
  public:
    explicit Flooder(const lab::Options& o) : o(o) {}
    ~Flooder() { Stop(); }

    bool Start() {
        for (unsigned i = 0; i < o.floodThreads; ++i) {
            const int fd = OpenRaw(nullptr);
            if (fd < 0) {
                return false;
            }
            lab::BlockReceives(fd, v6);
            fds.push_back(fd);
        }
        for (unsigned i = 0; i < o.floodThreads; ++i) {
            workers.emplace_back([this, i] { Work(i); });
        }
        return true;
    }

    // A flood about this request (its IP header and ICMP message) to `to`, from now on.
    void Trigger(const sockaddr_in6& to, const Peers& fromTo, const uint8_t* ip, size_t ihl,
                 const uint8_t* icmp, size_t icmpLength) {
        std::lock_guard<std::mutex> lock(mutex);
        target = to;
        peers = fromTo;
        header.assign(ip, ip + ihl);
        request.assign(icmp, icmp + icmpLength);
        end = Clock::now() + std::chrono::milliseconds(o.floodMs);
        left = o.floodCount;
        ++generation;
        wake.notify_all();
    }

    void Stop() {
        stopping = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
            wake.notify_all();
        }
        for (auto& t : workers) {
            t.join();
        }
        workers.clear();
        for (int fd : fds) {
            close(fd);
        }
        fds.clear();
    }

    uint64_t Sent() const { return sent.load(); }
    // Packets a second while the senders were at it.
    double Rate() const {
        const double us = static_cast<double>(busyUs.load()) / static_cast<double>(o.floodThreads);
        return us > 0 ? static_cast<double>(sent.load()) * 1e6 / us : 0;
    }

  private:
    // The k-th packet of a flood about `req` (an echo request, from its ICMP header).
    std::vector<uint8_t> Packet(uint64_t k, const std::vector<uint8_t>& ip,
                                const std::vector<uint8_t>& req, const Peers& fromTo) const {
        const uint16_t id = Get16(&req[4]);
        const uint16_t seq = Get16(&req[6]);
        const auto earlier = static_cast<uint16_t>(seq - 1 - k % 1000);
        std::vector<uint8_t> p;
        switch (o.mode) {
            case lab::Fault::FloodWrongId:
            case lab::Fault::FloodWrongSeq:
                // Short payloads: the flood is about numbers, and more of them fit a second.
                p.assign(req.begin(), req.begin() + static_cast<long>(std::min<size_t>(
                                                        req.size(), kIcmpHeader + 32)));
                p[0] = EchoReplyType();
                if (o.mode == lab::Fault::FloodWrongId) {
                    Put16(&p[4], static_cast<uint16_t>(id + 1 + k % 30000));
                } else {
                    Put16(&p[6], earlier);
                }
                SetChecksum(p, fromTo);
                break;
            case lab::Fault::FloodBadChecksum:
                // Not ours by its numbers: a damaged reply under our identifier and sequence
                // would be our echo, damaged.
                p.assign(req.begin(), req.begin() + static_cast<long>(std::min<size_t>(
                                                        req.size(), kIcmpHeader + 32)));
                p[0] = EchoReplyType();
                if (k % 2 == 0) {
                    Put16(&p[6], earlier);
                } else {
                    Put16(&p[4], static_cast<uint16_t>(id + 1 + k % 30000));
                }
                SetChecksum(p, fromTo);
                p[2] ^= static_cast<uint8_t>(1u << (k % 8));
                break;
            default: {
                p.assign(kIcmpHeader, 0);
                p[0] = UnreachableType();
                p[1] = v6 ? 3 : ICMP_HOST_UNREACH;
                p.insert(p.end(), ip.begin(), ip.end());
                p.insert(p.end(), req.begin(), req.begin() + kIcmpHeader);
                Put16(&p[kIcmpHeader + ip.size() + 6], earlier);
                SetChecksum(p, fromTo);
                break;
            }
        }
        return p;
    }

    void Work(unsigned index) {
        uint64_t seen = 0;
        for (;;) {
            sockaddr_in6 to{};
            Peers fromTo;
            std::vector<uint8_t> ip, req;
            Clock::time_point until;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [&] { return quit || generation != seen; });
                if (quit) {
                    return;
                }
                seen = generation;
                to = target;
                fromTo = peers;
                ip = header;
                req = request;
                until = end;
            }
            const auto start = Clock::now();
            std::vector<std::vector<uint8_t>> packets;
            for (uint64_t k = 0; k < 1000; ++k) {
                packets.push_back(Packet(k * o.floodThreads + index, ip, req, fromTo));
            }
            for (uint64_t k = 0;; ++k) {
                if ((k & 63) == 0 &&
                    (Clock::now() >= until || generation.load() != seen || stopping.load())) {
                    break;
                }
                if (left.fetch_sub(1) <= 0) {
                    break;
                }
                const auto& p = packets[k % packets.size()];
                if (SendFrom(fds[index], p.data(), p.size(), MSG_DONTWAIT, to, fromTo.from) >= 0) {
                    sent.fetch_add(1, std::memory_order_relaxed);
                }
            }
            busyUs +=
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        }
    }

    const lab::Options& o;
    std::vector<int> fds;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable wake;
    bool quit = false;
    std::atomic<bool> stopping{false};  // ends a flood under way
    std::atomic<uint64_t> generation{0};
    sockaddr_in6 target{};
    Peers peers;
    std::vector<uint8_t> header, request;
    Clock::time_point end;
    std::atomic<int64_t> left{0};
    std::atomic<uint64_t> sent{0};
    std::atomic<int64_t> busyUs{0};
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    lab::Options o;
    std::vector<std::string> rest;
    if (const std::string error = lab::ParseOptions(words, &o, &rest); !error.empty()) {
        std::fprintf(stderr, "echo_responder: %s\n", error.c_str());
        return 2;
    }
    std::string logPath, readyPath;
    unsigned maxRequests = 1000;
    int timeoutS = 120;
    for (size_t i = 0; i + 1 < rest.size(); i += 2) {
        if (rest[i] == "--log") {
            logPath = rest[i + 1];
        } else if (rest[i] == "--ready") {
            readyPath = rest[i + 1];
        } else if (rest[i] == "--max-requests") {
            maxRequests = static_cast<unsigned>(std::atoi(rest[i + 1].c_str()));
        } else if (rest[i] == "--timeout-s") {
            timeoutS = std::atoi(rest[i + 1].c_str());
        } else if (rest[i] == "--family") {
            v6 = rest[i + 1] == "6";
        } else {
            std::fprintf(stderr, "echo_responder: unknown option %s\n", rest[i].c_str());
            return 2;
        }
    }
    if (rest.size() % 2 != 0 || logPath.empty()) {
        std::fprintf(stderr, "echo_responder: --log FILE is required\n");
        return 2;
    }
    if (o.mode == lab::Fault::WrongSource && o.source2.empty()) {
        std::fprintf(stderr, "echo_responder: wrong-source needs --source2\n");
        return 2;
    }

    // Written in whole lines only, so a reader never sees half a line.
    LogFile log(logPath, "log");
    LogFile sentLog(logPath + ".sent", "sent log");
    LogFile timesLog(logPath + ".times", "times");
    LogFile forgedLog(logPath + ".forged", "forged log");
    if (!log.IsOpen() || !sentLog.IsOpen() || !timesLog.IsOpen() || !forgedLog.IsOpen()) {
        std::perror("echo_responder: log");
        return 1;
    }
    const int fd = OpenRaw(nullptr);
    if (fd < 0) {
        return 1;
    }
    // Room for a whole window of the largest requests: a host that drops them proves nothing.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const int queueBytes = 64 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queueBytes, sizeof queueBytes) < 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queueBytes, sizeof queueBytes);
    }
    if (v6) {
        icmp6_filter filter;
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(EchoRequestType(), &filter);
        setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
    } else {
        icmp_filter filter{};
        filter.data = ~(1u << ICMP_ECHO);
        setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    }
    in6_addr second{};
    if (v6 && !o.source2.empty()) {
        inet_pton(AF_INET6, o.source2.c_str(), &second);
    }
    int fd2 = -1;
    if (!o.source2.empty()) {
        fd2 = OpenRaw(o.source2.c_str());
        if (fd2 < 0) {
            return 1;
        }
        // Only sends; keep its receive queue from filling with copies of the requests.
        lab::BlockReceives(fd2, v6);
    }
    // Never more senders than a third of the machine: the prober must keep a core.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    o.floodThreads = std::clamp(o.floodThreads, 1u, std::max(1u, cores / 3));
    Flooder flooder(o);
    if (lab::IsFlood(o.mode) && !flooder.Start()) {
        return 1;
    }
    if (!readyPath.empty()) {
        const int ready = open(readyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (ready >= 0) {
            close(ready);
        }
    }

    const auto deadline = Clock::now() + std::chrono::seconds(timeoutS);
    // By when each answer is due; answers due at once leave in the order they were queued, so
    // a forged reply queued behind the real one leaves after it.
    std::multimap<Clock::time_point, Pending> pending;
    unsigned requests = 0;
    Clock::time_point firstRequest;
    unsigned faults = 0;
    std::vector<uint8_t> buffer(65536 + kIp6Header);
    std::vector<uint8_t> previousPayload;  // stale
    bool havePrevious = false;
    std::vector<Pending> swapHeld;  // swap: at most one, waiting for its partner
    std::map<uint32_t, std::vector<Pending>> wrapHeld;  // hold-wrap, by identifier and sequence

    // The kernel's default 50 us of timer slack would be a tenth of the delay asked for.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // The queue is read until it is empty before the responder waits again, and every answer
    // leaves when due (not rounded to a millisecond): a host that answers 1 ms late, however
    // many requests come at once. The logs are written before an answer to a request read
    // since the last write leaves, before the responder waits, and at least every 2 ms.
    bool drained = true;
    auto lastFlush = Clock::now();
    const auto flushAll = [&](Clock::time_point now) {
        log.Flush();
        timesLog.Flush();
        sentLog.Flush();
        forgedLog.Flush();
        lastFlush = now;
    };
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            break;
        }
        while (!pending.empty() && pending.begin()->first <= now) {
            if (pending.begin()->second.received >= lastFlush) {
                flushAll(now);
            }
            Send(pending.begin()->second, sentLog, forgedLog);
            pending.erase(pending.begin());
        }
        if (now - lastFlush >= std::chrono::milliseconds(2)) {
            flushAll(now);
        }
        if (requests >= maxRequests && pending.empty()) {
            break;
        }
        // Past the last request only the pending replies are waited for.
        const bool reading = requests < maxRequests;
        if (drained || !reading) {
            flushAll(now);
            auto wake = deadline;
            if (!pending.empty()) {
                wake = std::min(wake, pending.begin()->first);
            }
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now);
            const timespec timeout{static_cast<time_t>(wait.count() / 1000000000),
                                   static_cast<long>(wait.count() % 1000000000)};
            pollfd pfd{fd, POLLIN, 0};
            if (ppoll(&pfd, reading ? 1 : 0, &timeout, nullptr) <= 0) {
                continue;
            }
        }

        sockaddr_in6 from{};  // room for both families
        alignas(cmsghdr) uint8_t control[256];
        // Over IPv6 the request is read behind room for the header it came with.
        uint8_t* const into = buffer.data() + (v6 ? kIp6Header : 0);
        iovec iov{into, 65536};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
        drained = n < 0;
        const auto arrived = ArrivalOf(message);
        size_t ihl = 0;
        size_t total = 0;
        unsigned ttl = 0;
        bool df = false;
        Peers peers;  // of the answer: from us to the prober
        if (v6) {
            if (n < static_cast<ssize_t>(kIcmpHeader)) {
                continue;
            }
            bool haveTo = false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                    in6_pktinfo info;
                    std::memcpy(&info, CMSG_DATA(c), sizeof info);
                    peers.from = info.ipi6_addr;
                    haveTo = true;
                } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) {
                    int hops = 0;
                    std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
                    ttl = static_cast<unsigned>(hops);
                }
            }
            if (!haveTo) {
                continue;
            }
            peers.to = from.sin6_addr;
            const auto header =
                Ip6Header(static_cast<size_t>(n), static_cast<uint8_t>(ttl), peers.to, peers.from);
            std::copy(header.begin(), header.end(), buffer.begin());
            ihl = kIp6Header;
            total = kIp6Header + static_cast<size_t>(n);
        } else {
            if (n < static_cast<ssize_t>(sizeof(iphdr))) {
                continue;
            }
            iphdr ip;
            std::memcpy(&ip, buffer.data(), sizeof ip);
            ihl = static_cast<size_t>(ip.ihl) * 4;
            total = std::min<size_t>(ntohs(ip.tot_len), static_cast<size_t>(n));
            if (ihl < sizeof ip || total < ihl + kIcmpHeader) {
                continue;
            }
            ttl = ip.ttl;
            df = (ntohs(ip.frag_off) & IP_DF) != 0;
        }
        const uint8_t* request = buffer.data() + ihl;
        const size_t requestLength = total - ihl;
        if (request[0] != EchoRequestType() || request[1] != 0) {
            continue;
        }
        ++requests;
        const unsigned sequence = Get16(request + 6);
        const size_t size = requestLength - kIcmpHeader;

        std::vector<uint8_t> reply(request, request + requestLength);
        reply[0] = EchoReplyType();
        const auto received = Clock::now();
        if (requests == 1) {
            firstRequest = received;
        }
        const auto sinceFirstUs =
            std::chrono::duration_cast<std::chrono::microseconds>(received - firstRequest).count();
        const std::string timeLine =
            std::to_string(sequence) + " " + std::to_string(sinceFirstUs) + "\n";
        timesLog.Add(timeLine);
        // Delays count from when the request reached this host, not from when it was read.
        Pending send{arrived + std::chrono::milliseconds(o.slowMs),
                     fd,
                     from,
                     {},
                     received,
                     sequence,
                     peers,
                     Get16(request + 4),
                     arrived};
        send.to.sin6_port = 0;  // sin_port too: at the same place

        lab::Fault fault = o.Lost(requests) || o.Silent(sinceFirstUs / 1000) ? lab::Fault::Drop
                           : o.Hits(requests)                                ? o.mode
                                                                             : lab::Fault::Echo;
        // Nothing to flip or cut in an empty payload: that echo is correct.
        if ((size == 0 && (fault == lab::Fault::Flip || fault == lab::Fault::Short)) ||
            (fault == lab::Fault::FlipAt && size <= o.offset)) {
            fault = lab::Fault::Echo;
        }
        std::string action = lab::Name(fault);
        unsigned bits = 0;
        const int delayMs = o.DelayMs(requests);
        if (Sum(request, requestLength, Peers{peers.to, peers.from}) != 0) {
            action = "bad-request";
            fault = lab::Fault::Drop;
        }
        const std::vector<uint8_t> ownPayload(request + kIcmpHeader, request + requestLength);
        const uint32_t requestKey = uint32_t{Get16(request + 4)} << 16 | sequence;
        if (const auto held = wrapHeld.find(requestKey); held != wrapHeld.end()) {
            // The pair came round again: the held reply goes out in place of this one's.
            for (Pending& p : held->second) {
                p.due = received;
                pending.emplace(p.due, p);
            }
            wrapHeld.erase(held);
            action = "wrapped";
            fault = lab::Fault::Drop;
        }
        const bool swapPartner = !swapHeld.empty() && fault != lab::Fault::Drop;
        if (swapPartner) {
            action = "swapped";
            fault = lab::Fault::Echo;
        }
        if ((fault == lab::Fault::Stale && !havePrevious) ||
            (fault == lab::Fault::DuplicateDamaged && size == 0)) {
            fault = lab::Fault::Echo;
            action = lab::Name(fault);
        }

        // Damage in the path comes after the sender made the checksum.
        const bool afterChecksum =
            fault == lab::Fault::SeqDamage ||
            (o.inPath && (fault == lab::Fault::Flip || fault == lab::Fault::FlipAt ||
                          fault == lab::Fault::Stuck || fault == lab::Fault::Short ||
                          fault == lab::Fault::Long));
        if (afterChecksum) {
            SetChecksum(reply, send.peers);
        }
        switch (fault) {
            case lab::Fault::Flip: {
                // First, last and inner bytes in turn: a comparison that skips an end shows.
                const size_t at = faults % 3 == 0 ? 0 : faults % 3 == 1 ? size - 1 : size / 2;
                reply[kIcmpHeader + at] ^= 0x01;
                bits = 1;
                break;
            }
            case lab::Fault::FlipAt:
                reply[kIcmpHeader + o.offset] ^= static_cast<uint8_t>(1u << o.bit);
                bits = 1;
                break;
            case lab::Fault::Stuck:
                for (size_t i = kIcmpHeader; i < reply.size(); ++i) {
                    const auto stuck = static_cast<uint8_t>(reply[i] | (1u << o.bit));
                    bits += stuck != reply[i] ? 1 : 0;
                    reply[i] = stuck;
                }
                break;
            case lab::Fault::Short:
                reply.pop_back();
                break;
            case lab::Fault::Stale: {
                const size_t common = std::min(size, previousPayload.size());
                std::copy(previousPayload.begin(),
                          previousPayload.begin() + static_cast<long>(common),
                          reply.begin() + kIcmpHeader);
                for (size_t i = 0; i < common; ++i) {
                    bits += static_cast<unsigned>(
                        __builtin_popcount(previousPayload[i] ^ request[kIcmpHeader + i]));
                }
                break;
            }
            case lab::Fault::Long:
                reply.push_back(static_cast<uint8_t>(0xA5 ^ sequence));
                break;
            case lab::Fault::WrongId:
                Put16(&reply[4], static_cast<uint16_t>(Get16(&reply[4]) + 1));
                break;
            case lab::Fault::WrongSeq:
                Put16(&reply[6], static_cast<uint16_t>(sequence + 1));
                break;
            case lab::Fault::SeqDamage:
                reply[7] |= 0x01;
                break;
            case lab::Fault::WrongSource:
                send.fd = fd2;
                send.peers.from = second;
                break;
            case lab::Fault::Unreachable:
            case lab::Fault::ForeignError:
            case lab::Fault::TimeExceeded: {
                const bool unreachable = fault != lab::Fault::TimeExceeded;
                const int code = o.Code(faults);
                action += '/';
                action += std::to_string(code);
                // An unreachable quotes the least a router must (IP header and 8 bytes), a time
                // exceeded the whole request, as newer routers do.
                const size_t quoted = unreachable ? ihl + kIcmpHeader : total;
                reply.assign(kIcmpHeader, 0);
                reply[0] = unreachable ? UnreachableType() : TimeExceededType();
                reply[1] = static_cast<uint8_t>(code);
                reply.insert(reply.end(), buffer.data(), buffer.data() + quoted);
                if (fault == lab::Fault::ForeignError && v6) {
                    // About a request of ours to another host: not this probe's business.
                    std::memcpy(&reply[kIcmpHeader + 24], &second, 16);
                } else if (fault == lab::Fault::ForeignError) {
                    in_addr other{};
                    inet_pton(AF_INET, o.source2.c_str(), &other);
                    uint8_t* inner = &reply[kIcmpHeader];
                    std::memcpy(inner + offsetof(iphdr, daddr), &other, 4);
                    inner[offsetof(iphdr, check)] = inner[offsetof(iphdr, check) + 1] = 0;
                    const uint16_t sum = Checksum(inner, ihl);
                    std::memcpy(inner + offsetof(iphdr, check), &sum, 2);
                }
                if (o.quoteStale && !v6) {
                    // About another request under this sequence: a longer one (the whole request
                    // and 4 bytes more), or one with other bytes.
                    if (unreachable || size == 0) {
                        reply.resize(kIcmpHeader);
                        reply.insert(reply.end(), buffer.data(), buffer.data() + total);
                        reply.insert(reply.end(), 4, 0x5A);
                        uint8_t* inner = &reply[kIcmpHeader];
                        Put16(inner + offsetof(iphdr, tot_len), static_cast<uint16_t>(total + 4));
                        inner[offsetof(iphdr, check)] = inner[offsetof(iphdr, check) + 1] = 0;
                        const uint16_t sum = Checksum(inner, ihl);
                        std::memcpy(inner + offsetof(iphdr, check), &sum, 2);
                    } else {
                        reply[kIcmpHeader + ihl + kIcmpHeader] ^= 0xFF;
                    }
                }
                if (o.quoteDamaged && !unreachable && size > 0) {
                    uint8_t* quotedPayload = &reply[kIcmpHeader + ihl + kIcmpHeader];
                    quotedPayload[0] ^= 0x04;
                    bits = 1;
                    if (size > 2) {
                        quotedPayload[size / 2] ^= 0x81;
                        bits += 2;
                    }
                }
                break;
            }
            case lab::Fault::TooBig: {
                // As much of the request as fits the least MTU, as RFC 4443 asks, behind the
                // MTU: 32 bits over IPv6, the low 16 of them over IPv4.
                const size_t quoted = v6 ? std::min<size_t>(total, 1280 - kIp6Header - kIcmpHeader)
                                         : ihl + kIcmpHeader;
                reply.assign(kIcmpHeader, 0);
                reply[0] = v6 ? 2 : ICMP_DEST_UNREACH;
                reply[1] = v6 ? 0 : ICMP_FRAG_NEEDED;
                const uint32_t mtu = htonl(o.tooBigMtu);
                std::memcpy(&reply[4], &mtu, 4);
                reply.insert(reply.end(), buffer.data(), buffer.data() + quoted);
                break;
            }
            default:
                break;
        }
        // A forged or flooded exchange still gets its correct reply, on the correct reply's time.
        const bool correctReply = fault == lab::Fault::ForgeNext || lab::IsFlood(fault);
        if (fault != lab::Fault::Echo) {
            ++faults;
            if (!correctReply) {
                send.due = arrived + std::chrono::milliseconds(
                                         fault == lab::Fault::Late ? o.lateMs : o.faultDelayMs);
            }
        }
        send.due += std::chrono::milliseconds(delayMs);
        if (!afterChecksum) {
            SetChecksum(reply, send.peers);
        }
        if (fault == lab::Fault::BadChecksum) {
            reply[3] ^= 0x01;
        }
        const bool checksumOk = Sum(reply.data(), reply.size(), send.peers) == 0;

        // IPv6 has no Don't-Fragment bit to see: "-".
        const std::string line = std::to_string(sequence) + " " + std::to_string(size) + " " +
                                 std::to_string(ttl) + " " + action + " " + (df ? "DF" : "-") +
                                 " " + std::to_string(bits) + " " + std::to_string(delayMs) + " " +
                                 std::to_string(Get16(request + 4)) + " " +
                                 (checksumOk ? "ok" : "bad") + "\n";
        log.Add(line);
        previousPayload = ownPayload;
        havePrevious = true;
        if (fault == lab::Fault::Drop) {
            continue;
        }
        send.bytes = reply;
        if (fault == lab::Fault::HoldWrap) {
            wrapHeld[requestKey].push_back(send);
            continue;
        }
        if (fault == lab::Fault::Swap) {
            swapHeld.push_back(send);
            continue;
        }
        if (swapPartner) {
            // Each reply keeps its header and takes the other's payload.
            Pending first = swapHeld.front();
            swapHeld.clear();
            std::vector<uint8_t> firstPayload(first.bytes.begin() + kIcmpHeader, first.bytes.end());
            first.bytes.resize(kIcmpHeader);
            first.bytes.insert(first.bytes.end(), ownPayload.begin(), ownPayload.end());
            SetChecksum(first.bytes, first.peers);
            send.bytes.resize(kIcmpHeader);
            send.bytes.insert(send.bytes.end(), firstPayload.begin(), firstPayload.end());
            SetChecksum(send.bytes, send.peers);
            first.due = send.due;
            pending.emplace(first.due, first);
        }
        pending.emplace(send.due, send);
        if (fault == lab::Fault::Duplicate) {
            pending.emplace(send.due, send);
        }
        if (fault == lab::Fault::DuplicateDamaged) {
            Pending damaged = send;
            damaged.bytes[kIcmpHeader] ^= 0x01;
            SetChecksum(damaged.bytes, damaged.peers);
            pending.emplace(damaged.due, damaged);
        }
        if (fault == lab::Fault::ForgeNext) {
            // What a host that guessed the next sequence would send: its own bytes.
            Pending forged = send;
            forged.forged = true;
            Put16(&forged.bytes[6], static_cast<uint16_t>(sequence + 1));
            for (size_t i = kIcmpHeader; i < forged.bytes.size(); ++i) {
                forged.bytes[i] = static_cast<uint8_t>(~forged.bytes[i]);
            }
            SetChecksum(forged.bytes, forged.peers);
            pending.emplace(forged.due, forged);
        }
        if (lab::IsFlood(fault)) {
            flooder.Trigger(send.to, send.peers, buffer.data(), ihl, request, requestLength);
        }
    }
    if (lab::IsFlood(o.mode)) {
        flooder.Stop();
        std::fprintf(stderr, "echo_responder: flooded %llu packets, %.0f a second while flooding\n",
                     static_cast<unsigned long long>(flooder.Sent()), flooder.Rate());
    }
    close(fd);
    if (fd2 >= 0) {
        close(fd2);
    }
    return 0;
}
