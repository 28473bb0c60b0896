// The raw-socket designs measured side by side with bare_echo (their datagram ceiling), each
// with nothing but what a trusted verdict needs on a raw socket: every reply's checksum, type,
// identifier, sequence and payload compared, and its kernel stamp (SO_TIMESTAMPNS) no earlier
// than the request's send. Threads ("lanes") each keep `inflight` requests out, sendmmsg for
// those due, as bare_echo does. How replies come back is the design:
//   lanes   a raw socket per lane that sends and receives, its type mask and an identifier
//           filter on it: the kernel clones every ICMP packet to every lane's socket before the
//           identifier filter drops it (raw_v4_input clones, raw_rcv filters).
//   shared  send-only raw sockets per lane (a type mask blocking every type: raw_v4_input looks
//           at it before it clones) and RECEIVERS raw sockets, each reading for its share of
//           the lanes (its identifier filter passes theirs) on a thread of its own and handing
//           each reply to its lane.
//   packet  the same send-only sockets; replies read on AF_PACKET sockets, one per lane, in a
//           fanout group whose classic BPF program picks the lane by identifier.
//   watch   datagram sockets per lane, as bare_echo's, their replies with kernel stamps and
//           checked as here, and beside them one raw socket (platform/RawReceiver) whose filter
//           passes only the lanes' replies whose checksum fails, which the datagram sockets'
//           kernel drops: what a raw path sees beyond a datagram one, at one clone per reply.
//   clone   the same with a raw socket whose program passes nothing: the clone's cost alone.
//
// Usage: bare_raw MODE ADDRESS LANES INFLIGHT SIZE COUNT [RECEIVERS]
// Prints "verified N in S s, mean rtt U us" and exits 0 when every reply came back intact.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/RawReceiver.h"

namespace {

int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
    timespec ts;
    clock_gettime(clock, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

constexpr int64_t kLimitNs = 120LL * 1000000000;  // no run of ours takes this long
constexpr unsigned kBatch = 64;
constexpr unsigned kSlack = 128;  // IP header and options beyond the ICMP message

uint16_t Checksum(const uint8_t* p, size_t n) {
    uint64_t sum = 0;
    for (; n >= 2; p += 2, n -= 2) {
        uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
    }
    if (n == 1) {
        uint16_t w = 0;
        std::memcpy(&w, p, 1);
        sum += w;
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

enum class Mode { Lanes, Shared, Packet, Watch, Clone };

struct Config {
    Mode mode = Mode::Lanes;
    sockaddr_in to{};
    unsigned lanes = 1, inflight = 1, size = 56, receivers = 1;
    uint64_t count = 0;
};

// A reply as it was read: the bytes from the IP header on, and its kernel stamp.
struct Message {
    uint32_t length = 0;
    int64_t stampNs = 0;  // CLOCK_REALTIME; 0: none
    uint8_t bytes[64 + kSlack];
};

// What a receiver hands a lane.
struct Inbox {
    std::mutex lock;
    std::condition_variable ready;
    std::vector<Message> messages;
    bool waiting = false;
};

struct Lane {
    uint16_t id = 0;
    int sendFd = -1;
    int receiveFd = -1;  // lanes and packet modes
    Inbox inbox;         // shared mode
    uint64_t share = 0, verified = 0, rttNsSum = 0;
    bool ok = true;
};

int64_t StampOf(msghdr& h) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
        }
    }
    return 0;
}

// Echo replies with one of `ids` (and nothing else); `ipHeader`: the program sees the IP
// header first (raw and cooked packet sockets alike here).
std::vector<sock_filter> IdentifierFilter(const std::vector<uint16_t>& ids) {
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),  // protocol
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMP, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),  // type
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHOREPLY, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),  // identifier
    };
    for (size_t i = 0; i < ids.size(); ++i) {
        const auto toAccept = static_cast<uint8_t>(ids.size() - i);
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ids[i], toAccept, 0));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));
    return code;
}

bool Attach(int fd, int level, int option, std::vector<sock_filter> code) {
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    return setsockopt(fd, level, option, &program, sizeof program) == 0;
}

void Common(int fd) {
    const int on = 1, buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    timeval wait{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

int RawSocket() {
    return socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
}

// A raw socket that only sends: its type mask blocks every type below 32 before a clone, and a
// program that passes nothing takes care of the types above, which no mask blocks.
int SendOnlySocket() {
    const int fd = RawSocket();
    if (fd < 0) {
        return -1;
    }
    icmp_filter types{};
    types.data = ~0u;
    setsockopt(fd, SOL_RAW, ICMP_FILTER, &types, sizeof types);
    Attach(fd, SOL_SOCKET, SO_ATTACH_FILTER, {BPF_STMT(BPF_RET | BPF_K, 0)});
    return fd;
}

bool OpenLanes(const Config& c, std::vector<Lane>& lanes, std::vector<int>& receivers) {
    if (c.mode == Mode::Lanes) {
        for (Lane& l : lanes) {
            l.sendFd = l.receiveFd = RawSocket();
            if (l.sendFd < 0) {
                return false;
            }
            icmp_filter types{};
            types.data = ~(1u << ICMP_ECHOREPLY);
            setsockopt(l.sendFd, SOL_RAW, ICMP_FILTER, &types, sizeof types);
            if (!Attach(l.sendFd, SOL_SOCKET, SO_ATTACH_FILTER, IdentifierFilter({l.id}))) {
                return false;
            }
            Common(l.sendFd);
        }
        return true;
    }
    if (c.mode == Mode::Watch || c.mode == Mode::Clone) {
        for (Lane& l : lanes) {
            l.sendFd = l.receiveFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(l.id);
            if (l.sendFd < 0 ||
                bind(l.sendFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                return false;
            }
            Common(l.sendFd);
        }
        return true;
    }
    for (Lane& l : lanes) {
        if ((l.sendFd = SendOnlySocket()) < 0) {
            return false;
        }
    }
    if (c.mode == Mode::Shared) {
        for (unsigned r = 0; r < c.receivers; ++r) {
            const int fd = RawSocket();
            std::vector<uint16_t> ids;
            for (unsigned i = r; i < lanes.size(); i += c.receivers) {
                ids.push_back(lanes[i].id);
            }
            icmp_filter types{};
            types.data = ~(1u << ICMP_ECHOREPLY);
            if (fd < 0 || setsockopt(fd, SOL_RAW, ICMP_FILTER, &types, sizeof types) != 0 ||
                !Attach(fd, SOL_SOCKET, SO_ATTACH_FILTER, IdentifierFilter(ids))) {
                return false;
            }
            Common(fd);
            timeval wait{0, 10000};  // the run ends soon after its lanes do
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            receivers.push_back(fd);
        }
        return true;
    }
    // Packet: one socket per lane, bound to the loopback, in one fanout group whose program
    // returns the lane's place in the group (the order the sockets joined).
    std::vector<sock_filter> fanout = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),  // identifier, whatever the packet
    };
    for (size_t i = 0; i < lanes.size(); ++i) {
        fanout.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, lanes[i].id, 0, 1));
        fanout.push_back(BPF_STMT(BPF_RET | BPF_K, static_cast<uint32_t>(i)));
    }
    fanout.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    const int group = (getpid() & 0xFFFF) | (PACKET_FANOUT_CBPF << 16);
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_IP);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(lanes[0].sendFd, SIOCGIFINDEX, &lo) != 0) {
        return false;
    }
    where.sll_ifindex = lo.ifr_ifindex;
    for (Lane& l : lanes) {
        l.receiveFd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (l.receiveFd < 0) {
            return false;
        }
        // Only the incoming copy: a packet socket on the loopback sees each packet leave too.
        std::vector<sock_filter> f = IdentifierFilter({l.id});
        f.insert(
            f.begin(),
            {BPF_STMT(BPF_LD | BPF_B | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
             BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_HOST, 1, 0), BPF_STMT(BPF_RET | BPF_K, 0)});
        if (!Attach(l.receiveFd, SOL_SOCKET, SO_ATTACH_FILTER, f)) {
            return false;
        }
        Common(l.receiveFd);
        if (bind(l.receiveFd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            setsockopt(l.receiveFd, SOL_PACKET, PACKET_FANOUT, &group, sizeof group) != 0) {
            return false;
        }
    }
    return Attach(lanes[0].receiveFd, SOL_PACKET, PACKET_FANOUT_DATA, fanout);
}

// Reads a batch into `out` (at most kBatch); the number read, 0 after a wait in vain.
unsigned ReadBatch(int fd, std::vector<Message>& out) {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    alignas(cmsghdr) uint8_t control[kBatch][64];
    out.resize(kBatch);
    for (unsigned k = 0; k < kBatch; ++k) {
        iov[k] = {out[k].bytes, sizeof out[k].bytes};
        msgs[k].msg_hdr = msghdr{};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
        msgs[k].msg_hdr.msg_control = control[k];
        msgs[k].msg_hdr.msg_controllen = sizeof control[k];
    }
    const int got = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (got <= 0) {
        return 0;
    }
    for (int k = 0; k < got; ++k) {
        out[k].length = msgs[k].msg_len;
        out[k].stampNs = StampOf(msgs[k].msg_hdr);
    }
    return static_cast<unsigned>(got);
}

void Receiver(int fd, std::vector<Lane>* lanes, const std::vector<int>* laneOf,
              const std::atomic<bool>* stop) {
    std::vector<Message> batch;
    std::vector<std::vector<Message>> forLane(lanes->size());
    while (!stop->load(std::memory_order_relaxed)) {
        const unsigned got = ReadBatch(fd, batch);
        for (unsigned k = 0; k < got; ++k) {
            const Message& m = batch[k];
            const unsigned ihl = (m.bytes[0] & 0x0F) * 4u;
            if (m.length < ihl + 8) {
                continue;
            }
            const int lane = (*laneOf)[uint16_t((m.bytes[ihl + 4] << 8) | m.bytes[ihl + 5])];
            if (lane >= 0) {
                forLane[static_cast<size_t>(lane)].push_back(m);
            }
        }
        for (size_t i = 0; i < forLane.size(); ++i) {
            if (forLane[i].empty()) {
                continue;
            }
            Inbox& in = (*lanes)[i].inbox;
            bool wake;
            {
                std::lock_guard<std::mutex> hold(in.lock);
                in.messages.insert(in.messages.end(), forLane[i].begin(), forLane[i].end());
                wake = in.waiting;
            }
            if (wake) {
                in.ready.notify_one();
            }
            forLane[i].clear();
        }
    }
}

// The damaged replies' watch: none come on a clean loopback, but every reply costs the kernel
// a clone and a run of the checksum program.
void Watcher(const std::vector<Lane>* lanes, uint32_t largest, bool clone,
             const std::atomic<bool>* stop, bool* ok) {
    platform::RawReceiver watch;
    std::string why;
    std::vector<std::pair<uint16_t, platform::RawReceiver::Sink>> sinks;
    uint64_t damaged = 0;
    for (const Lane& l : *lanes) {
        if (!clone) {
            sinks.emplace_back(l.id, [&](const platform::RawMessage&) { ++damaged; });
        }
    }
    if (!watch.Open(AF_INET, platform::RawPass::DamagedOnly, &why, largest) ||
        !watch.Assign(std::move(sinks))) {
        std::fprintf(stderr, "bare_raw: the watch: %s\n", why.c_str());
        *ok = false;
        return;
    }
    while (!stop->load(std::memory_order_relaxed)) {
        watch.Drain(20);
    }
    *ok = damaged == 0;
}

void TakeInbox(Lane& l, std::vector<Message>& out) {
    out.clear();
    std::unique_lock<std::mutex> hold(l.inbox.lock);
    if (l.inbox.messages.empty()) {
        l.inbox.waiting = true;
        l.inbox.ready.wait_for(hold, std::chrono::milliseconds(200),
                               [&] { return !l.inbox.messages.empty(); });
        l.inbox.waiting = false;
    }
    out.swap(l.inbox.messages);
}

void Worker(const Config& c, Lane* l, uint64_t seed) {
    const size_t length = 8 + c.size;
    std::vector<uint8_t> sent(size_t{c.inflight} * length);
    std::vector<int64_t> sentNs(c.inflight), sentRealNs(c.inflight);
    std::vector<mmsghdr> sendMsgs(c.inflight);
    std::vector<iovec> sendIov(c.inflight);
    std::vector<Message> replies;
    uint64_t state = seed;
    const auto fill = [&](unsigned slot, uint16_t sequence) {
        uint8_t* p = &sent[size_t{slot} * length];
        icmphdr h{};
        h.type = ICMP_ECHO;
        h.un.echo.id = htons(l->id);
        h.un.echo.sequence = htons(sequence);
        std::memcpy(p, &h, sizeof h);
        for (unsigned i = 0; i < c.size; i += 8) {
            state += 0x9E3779B97F4A7C15ull;
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            std::memcpy(p + sizeof h + i, &z, std::min(8u, c.size - i));
        }
        const uint16_t sum = Checksum(p, length);
        std::memcpy(p + 2, &sum, 2);
    };
    uint64_t sentCount = 0, done = 0;
    uint16_t round = 0;
    std::vector<uint16_t> due;
    for (unsigned s = 0; s < c.inflight; ++s) {
        due.push_back(static_cast<uint16_t>(s));
    }
    const int64_t start = NowNs();
    while (done < l->share) {
        unsigned n = 0;
        const int64_t now = NowNs(), nowReal = NowNs(CLOCK_REALTIME);
        if (now - start > kLimitNs) {
            l->ok = false;
            break;
        }
        while (!due.empty() && sentCount + n < l->share) {
            const unsigned slot = due.back();
            due.pop_back();
            fill(slot, static_cast<uint16_t>(slot + c.inflight * (round++ % 64)));
            sendIov[n] = {&sent[size_t{slot} * length], length};
            sendMsgs[n].msg_hdr = msghdr{};
            sendMsgs[n].msg_hdr.msg_name = const_cast<sockaddr_in*>(&c.to);
            sendMsgs[n].msg_hdr.msg_namelen = sizeof c.to;
            sendMsgs[n].msg_hdr.msg_iov = &sendIov[n];
            sendMsgs[n].msg_hdr.msg_iovlen = 1;
            sentNs[slot] = now;
            sentRealNs[slot] = nowReal;
            ++n;
        }
        for (unsigned k = 0; k < n;) {
            const int m = sendmmsg(l->sendFd, &sendMsgs[k], n - k, 0);
            if (m <= 0) {
                std::perror("bare_raw: sendmmsg");
                l->ok = false;
                return;
            }
            k += static_cast<unsigned>(m);
        }
        sentCount += n;
        if (c.mode == Mode::Shared) {
            TakeInbox(*l, replies);
        } else {
            replies.resize(ReadBatch(l->receiveFd, replies));
        }
        const int64_t at = NowNs();
        for (const Message& m : replies) {
            const unsigned ihl =
                c.mode == Mode::Watch || c.mode == Mode::Clone ? 0 : (m.bytes[0] & 0x0F) * 4u;
            if (m.length != ihl + length) {
                continue;
            }
            const uint8_t* r = m.bytes + ihl;
            const unsigned slot = ((r[6] << 8) | r[7]) % c.inflight;
            const uint8_t* s = &sent[size_t{slot} * length];
            // The type, checksum, identifier, sequence and payload of the request's echo, read
            // no earlier than the request left.
            if (r[0] != ICMP_ECHOREPLY || Checksum(r, length) != 0 ||
                std::memcmp(r + 4, s + 4, length - 4) != 0 || m.stampNs < sentRealNs[slot]) {
                continue;
            }
            l->rttNsSum += static_cast<uint64_t>(at - sentNs[slot]);
            ++l->verified;
            ++done;
            due.push_back(static_cast<uint16_t>(slot));
        }
    }
}

bool Parse(int argc, char** argv, Config* c) {
    if (argc != 7 && argc != 8) {
        return false;
    }
    const std::string mode = argv[1];
    c->mode = mode == "lanes"    ? Mode::Lanes
              : mode == "shared" ? Mode::Shared
              : mode == "watch"  ? Mode::Watch
              : mode == "clone"  ? Mode::Clone
                                 : Mode::Packet;
    c->to.sin_family = AF_INET;
    c->lanes = static_cast<unsigned>(std::atoi(argv[3]));
    c->inflight = static_cast<unsigned>(std::atoi(argv[4]));
    c->size = static_cast<unsigned>(std::atoi(argv[5]));
    c->count = std::strtoull(argv[6], nullptr, 10);
    c->receivers = argc == 8 ? static_cast<unsigned>(std::atoi(argv[7])) : 1;
    return (mode == "lanes" || mode == "shared" || mode == "packet" || mode == "watch" ||
            mode == "clone") &&
           inet_pton(AF_INET, argv[2], &c->to.sin_addr) == 1 && c->lanes > 0 && c->lanes < 1000 &&
           c->inflight > 0 && c->inflight <= 1024 && c->size <= 64 && c->count > 0 &&
           c->receivers > 0 && c->receivers <= c->lanes;
}

}  // namespace

int main(int argc, char** argv) {
    Config c;
    if (!Parse(argc, argv, &c)) {
        std::fprintf(
            stderr,
            "usage: bare_raw lanes|shared|packet|watch|clone ADDRESS LANES INFLIGHT SIZE(<=64) "
            "COUNT [RECEIVERS]\n");
        return 2;
    }
    std::vector<Lane> lanes(c.lanes);
    std::vector<int> laneOf(65536, -1);
    for (unsigned i = 0; i < c.lanes; ++i) {
        // Distinct identifiers, none shared with another program that runs as this does.
        uint16_t id;
        do {
            id = static_cast<uint16_t>((getpid() * 2654435761u + i * 40503u) >> 7);
            id = static_cast<uint16_t>(id + i);
        } while (id == 0 || laneOf[id] >= 0);
        lanes[i].id = id;
        laneOf[id] = static_cast<int>(i);
        lanes[i].share = c.count / c.lanes + (i < c.count % c.lanes ? 1 : 0);
    }
    std::vector<int> receiverFds;
    if (!OpenLanes(c, lanes, receiverFds)) {
        std::perror("bare_raw: opening the sockets");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> receivers, workers;
    const int64_t start = NowNs();
    for (const int fd : receiverFds) {
        receivers.emplace_back(Receiver, fd, &lanes, &laneOf, &stop);
    }
    bool watchOk = true;
    if (c.mode == Mode::Watch || c.mode == Mode::Clone) {
        receivers.emplace_back(Watcher, &lanes, 8 + c.size, c.mode == Mode::Clone, &stop, &watchOk);
    }
    for (unsigned i = 0; i < c.lanes; ++i) {
        workers.emplace_back(Worker, std::cref(c), &lanes[i], 0x5EED0000ull + i);
    }
    for (auto& t : workers) {
        t.join();
    }
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;
    stop = true;
    for (auto& t : receivers) {
        t.join();
    }
    uint64_t verified = 0, rttNs = 0;
    bool ok = watchOk;
    for (const Lane& l : lanes) {
        verified += l.verified;
        rttNs += l.rttNsSum;
        ok = ok && l.ok;
    }
    std::printf(
        "verified %llu in %.6f s, mean rtt %.1f us\n", static_cast<unsigned long long>(verified),
        seconds,
        verified != 0 ? static_cast<double>(rttNs) / static_cast<double>(verified) / 1000 : 0.0);
    return ok && verified == c.count ? 0 : 1;
}
