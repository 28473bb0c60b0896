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
// "<sequence> <ms after the request>" for each answer once it has left.
//
// Usage: echo_responder --log FILE [--ready FILE] [--max-requests N] [--timeout-s S]
//                       [--mode M] [--every N] [--codes C,...] [--late-ms MS] [--slow-ms MS]
//                       [--fault-delay-ms MS] [--source2 ADDR] [fault options below]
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
//     hold-wrap      held until a request with the same sequence number comes (from any
//                    identifier; logged "wrapped"), then sent in place of that one's reply
//     flood-wrong-id, flood-wrong-seq, flood-bad-checksum, flood-error
//                    the correct reply after --slow-ms inside a flood of --flood-ms (at most
//                    --flood-count packets, from --flood-threads senders) of echo replies with
//                    another identifier / our identifier and earlier sequences / the correct
//                    reply (its first 32 payload bytes) with a broken checksum and an
//                    earlier sequence or another identifier, in turn / unreachables
//                    quoting our request under earlier sequences
// --in-path         flip, flip-at, stuck, short and long do their damage after the reply's
//                    checksum was made, as a device in the path does: the checksum no longer
//                    fits (a datagram socket's kernel drops such a reply)
// --loss PERCENT --seed S   loses that share of all requests (logged as drop), whatever the
//                    mode; which ones follows from the seed (lab::Options::Lost)
// --delay-ms MIN-MAX every answer waits a further delay drawn from the seed in that range
//                    (lab::Options::DelayMs), so answers overtake each other
// --foreign-flood S  read by lab_fixture.sh: S seconds of another prober's echo traffic to a
//                    loopback address in the prober's namespace (foreign_prober)
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LabOptions.h"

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

void SetChecksum(std::vector<uint8_t>& icmp) {
    icmp[2] = icmp[3] = 0;
    const uint16_t sum = Checksum(icmp.data(), icmp.size());
    std::memcpy(&icmp[2], &sum, 2);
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
    sockaddr_in to;
    std::vector<uint8_t> bytes;
    Clock::time_point received;  // of the request
    unsigned sequence = 0;       // of the request
};

int OpenRaw(const char* bindAddress) {
    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        std::perror("echo_responder: socket");
        return -1;
    }
    if (bindAddress != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, bindAddress, &local.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
            std::fprintf(stderr, "echo_responder: cannot bind to %s: %s\n", bindAddress,
                         std::strerror(errno));
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Records when each answer really left, in the sent log: a responder starved of the CPU by its
// own flood may send long after it planned, and only then is a timeout the right verdict.
void Send(const Pending& p, int sentLog) {
    if (sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.to),
               sizeof p.to) < 0) {
        std::fprintf(stderr, "echo_responder: sendto: %s\n", std::strerror(errno));
        return;
    }
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - p.received);
    const std::string line =
        std::to_string(p.sequence) + " " + std::to_string(after.count()) + "\n";
    if (write(sentLog, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::perror("echo_responder: sent log write");
    }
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
            icmp_filter none{};
            none.data = ~0u;
            setsockopt(fd, SOL_RAW, ICMP_FILTER, &none, sizeof none);
            fds.push_back(fd);
        }
        for (unsigned i = 0; i < o.floodThreads; ++i) {
            workers.emplace_back([this, i] { Work(i); });
        }
        return true;
    }

    // A flood about this request (its IP header and ICMP message) to `to`, from now on.
    void Trigger(const sockaddr_in& to, const uint8_t* ip, size_t ihl, const uint8_t* icmp,
                 size_t icmpLength) {
        std::lock_guard<std::mutex> lock(mutex);
        target = to;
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
                                const std::vector<uint8_t>& req) const {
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
                p[0] = ICMP_ECHOREPLY;
                if (o.mode == lab::Fault::FloodWrongId) {
                    Put16(&p[4], static_cast<uint16_t>(id + 1 + k % 30000));
                } else {
                    Put16(&p[6], earlier);
                }
                SetChecksum(p);
                break;
            case lab::Fault::FloodBadChecksum:
                // Not ours by its numbers: a damaged reply under our identifier and sequence
                // would be our echo, damaged.
                p.assign(req.begin(), req.begin() + static_cast<long>(std::min<size_t>(
                                                        req.size(), kIcmpHeader + 32)));
                p[0] = ICMP_ECHOREPLY;
                if (k % 2 == 0) {
                    Put16(&p[6], earlier);
                } else {
                    Put16(&p[4], static_cast<uint16_t>(id + 1 + k % 30000));
                }
                SetChecksum(p);
                p[2] ^= static_cast<uint8_t>(1u << (k % 8));
                break;
            default: {
                p.assign(kIcmpHeader, 0);
                p[0] = ICMP_DEST_UNREACH;
                p[1] = ICMP_HOST_UNREACH;
                p.insert(p.end(), ip.begin(), ip.end());
                p.insert(p.end(), req.begin(), req.begin() + kIcmpHeader);
                Put16(&p[kIcmpHeader + ip.size() + 6], earlier);
                SetChecksum(p);
                break;
            }
        }
        return p;
    }

    void Work(unsigned index) {
        uint64_t seen = 0;
        for (;;) {
            sockaddr_in to{};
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
                ip = header;
                req = request;
                until = end;
            }
            const auto start = Clock::now();
            std::vector<std::vector<uint8_t>> packets;
            for (uint64_t k = 0; k < 1000; ++k) {
                packets.push_back(Packet(k * o.floodThreads + index, ip, req));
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
                if (sendto(fds[index], p.data(), p.size(), MSG_DONTWAIT,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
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
    sockaddr_in target{};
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

    // Written with one write() per line, so a reader never sees half a line.
    const int log =
        open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    const int sentLog = open((logPath + ".sent").c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0 || sentLog < 0) {
        std::perror("echo_responder: log");
        return 1;
    }
    const int fd = OpenRaw(nullptr);
    if (fd < 0) {
        return 1;
    }
    // Room for a whole window of the largest requests: a host that drops them proves nothing.
    const int queueBytes = 64 << 20;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &queueBytes, sizeof queueBytes) < 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queueBytes, sizeof queueBytes);
    }
    icmp_filter filter{};
    filter.data = ~(1u << ICMP_ECHO);
    setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    int fd2 = -1;
    if (!o.source2.empty()) {
        fd2 = OpenRaw(o.source2.c_str());
        if (fd2 < 0) {
            return 1;
        }
        // Only sends; keep its receive queue from filling with copies of the requests.
        icmp_filter none{};
        none.data = ~0u;
        setsockopt(fd2, SOL_RAW, ICMP_FILTER, &none, sizeof none);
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
    std::vector<Pending> pending;
    unsigned requests = 0;
    unsigned faults = 0;
    std::vector<uint8_t> buffer(65536);
    std::vector<uint8_t> previousPayload;  // stale
    bool havePrevious = false;
    std::vector<Pending> swapHeld;  // swap: at most one, waiting for its partner
    std::vector<std::vector<Pending>> wrapHeld(65536);  // hold-wrap, by sequence

    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            break;
        }
        // Stable: a forged reply queued behind the real one at the same time leaves after it.
        std::stable_sort(pending.begin(), pending.end(),
                         [](const Pending& a, const Pending& b) { return a.due < b.due; });
        while (!pending.empty() && pending.front().due <= now) {
            Send(pending.front(), sentLog);
            pending.erase(pending.begin());
        }
        if (requests >= maxRequests && pending.empty()) {
            break;
        }
        auto wake = deadline;
        if (!pending.empty()) {
            wake = std::min(wake, pending.front().due);
        }
        const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now);
        // Past the last request only the pending replies are waited for.
        pollfd pfd{fd, POLLIN, 0};
        const nfds_t watched = requests < maxRequests ? 1 : 0;
        if (poll(&pfd, watched, static_cast<int>(waitMs.count()) + 1) <= 0) {
            continue;
        }

        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < static_cast<ssize_t>(sizeof(iphdr))) {
            continue;
        }
        iphdr ip;
        std::memcpy(&ip, buffer.data(), sizeof ip);
        const size_t ihl = static_cast<size_t>(ip.ihl) * 4;
        const size_t total = std::min<size_t>(ntohs(ip.tot_len), static_cast<size_t>(n));
        if (ihl < sizeof ip || total < ihl + kIcmpHeader) {
            continue;
        }
        const uint8_t* request = buffer.data() + ihl;
        const size_t requestLength = total - ihl;
        if (request[0] != ICMP_ECHO || request[1] != 0) {
            continue;
        }
        ++requests;
        const unsigned sequence = Get16(request + 6);
        const size_t size = requestLength - kIcmpHeader;

        std::vector<uint8_t> reply(request, request + requestLength);
        reply[0] = ICMP_ECHOREPLY;
        const auto received = Clock::now();
        Pending send{
            received + std::chrono::milliseconds(o.slowMs), fd, from, {}, received, sequence};
        send.to.sin_port = 0;

        lab::Fault fault = o.Lost(requests)   ? lab::Fault::Drop
                           : o.Hits(requests) ? o.mode
                                              : lab::Fault::Echo;
        // Nothing to flip or cut in an empty payload: that echo is correct.
        if ((size == 0 && (fault == lab::Fault::Flip || fault == lab::Fault::Short)) ||
            (fault == lab::Fault::FlipAt && size <= o.offset)) {
            fault = lab::Fault::Echo;
        }
        std::string action = lab::Name(fault);
        unsigned bits = 0;
        const int delayMs = o.DelayMs(requests);
        if (Checksum(request, requestLength) != 0) {
            action = "bad-request";
            fault = lab::Fault::Drop;
        }
        const std::vector<uint8_t> ownPayload(request + kIcmpHeader, request + requestLength);
        if (o.mode == lab::Fault::HoldWrap && !wrapHeld[sequence].empty()) {
            // The sequence came round again: the held reply goes out in place of this one's.
            for (Pending& held : wrapHeld[sequence]) {
                held.due = received;
                pending.push_back(held);
            }
            wrapHeld[sequence].clear();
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
            o.inPath &&
            (fault == lab::Fault::Flip || fault == lab::Fault::FlipAt ||
             fault == lab::Fault::Stuck || fault == lab::Fault::Short || fault == lab::Fault::Long);
        if (afterChecksum) {
            SetChecksum(reply);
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
            case lab::Fault::WrongSource:
                send.fd = fd2;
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
                reply[0] = unreachable ? ICMP_DEST_UNREACH : ICMP_TIME_EXCEEDED;
                reply[1] = static_cast<uint8_t>(code);
                reply.insert(reply.end(), buffer.data(), buffer.data() + quoted);
                if (fault == lab::Fault::ForeignError) {
                    // About a request of ours to another host: not this probe's business.
                    in_addr other{};
                    inet_pton(AF_INET, o.source2.c_str(), &other);
                    uint8_t* inner = &reply[kIcmpHeader];
                    std::memcpy(inner + offsetof(iphdr, daddr), &other, 4);
                    inner[offsetof(iphdr, check)] = inner[offsetof(iphdr, check) + 1] = 0;
                    const uint16_t sum = Checksum(inner, ihl);
                    std::memcpy(inner + offsetof(iphdr, check), &sum, 2);
                }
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
                send.due = Clock::now() + std::chrono::milliseconds(fault == lab::Fault::Late
                                                                        ? o.lateMs
                                                                        : o.faultDelayMs);
            }
        }
        send.due += std::chrono::milliseconds(delayMs);
        if (!afterChecksum) {
            SetChecksum(reply);
        }
        if (fault == lab::Fault::BadChecksum) {
            reply[3] ^= 0x01;
        }
        const bool checksumOk = Checksum(reply.data(), reply.size()) == 0;

        const bool df = (ntohs(ip.frag_off) & IP_DF) != 0;
        const std::string line = std::to_string(sequence) + " " + std::to_string(size) + " " +
                                 std::to_string(ip.ttl) + " " + action + " " + (df ? "DF" : "-") +
                                 " " + std::to_string(bits) + " " + std::to_string(delayMs) + " " +
                                 std::to_string(Get16(request + 4)) + " " +
                                 (checksumOk ? "ok" : "bad") + "\n";
        if (write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::perror("echo_responder: log write");
        }
        previousPayload = ownPayload;
        havePrevious = true;
        if (fault == lab::Fault::Drop) {
            continue;
        }
        send.bytes = reply;
        if (fault == lab::Fault::HoldWrap) {
            wrapHeld[sequence].push_back(send);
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
            SetChecksum(first.bytes);
            send.bytes.resize(kIcmpHeader);
            send.bytes.insert(send.bytes.end(), firstPayload.begin(), firstPayload.end());
            SetChecksum(send.bytes);
            first.due = send.due;
            pending.push_back(first);
        }
        pending.push_back(send);
        if (fault == lab::Fault::Duplicate) {
            pending.push_back(send);
        }
        if (fault == lab::Fault::DuplicateDamaged) {
            Pending damaged = send;
            damaged.bytes[kIcmpHeader] ^= 0x01;
            SetChecksum(damaged.bytes);
            pending.push_back(damaged);
        }
        if (fault == lab::Fault::ForgeNext) {
            // What a host that guessed the next sequence would send: its own bytes.
            Pending forged = send;
            Put16(&forged.bytes[6], static_cast<uint16_t>(sequence + 1));
            for (size_t i = kIcmpHeader; i < forged.bytes.size(); ++i) {
                forged.bytes[i] = static_cast<uint8_t>(~forged.bytes[i]);
            }
            SetChecksum(forged.bytes);
            pending.push_back(forged);
        }
        if (lab::IsFlood(fault)) {
            flooder.Trigger(send.to, buffer.data(), ihl, request, requestLength);
        }
    }
    if (lab::IsFlood(o.mode)) {
        flooder.Stop();
        std::fprintf(stderr, "echo_responder: flooded %llu packets, %.0f a second while flooding\n",
                     static_cast<unsigned long long>(flooder.Sent()), flooder.Rate());
    }
    close(log);
    close(sentLog);
    close(fd);
    if (fd2 >= 0) {
        close(fd2);
    }
    return 0;
}
