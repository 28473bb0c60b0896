// The ceiling the in-flight run is measured against: nothing but what verified echoes need.
// One ICMP datagram socket per thread, `inflight` requests out on each, sendmmsg for the
// requests that are due and recvmmsg (MSG_WAITFORONE) for the replies, a fresh random payload
// per request and a memcmp of every reply against it. No statistics, no order, no deadlines
// beyond the run's own bound: a reply that never comes ends the run as failed.
//
// Usage: bare_echo ADDRESS SOCKETS INFLIGHT SIZE COUNT
// Prints "verified N in S s, mean rtt U us" and exits 0 when every reply came back intact.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Result {
    uint64_t verified = 0;
    uint64_t rttNsSum = 0;
    bool ok = true;
};

constexpr int64_t kLimitNs = 120LL * 1000000000;  // no run of ours takes this long

void Worker(const sockaddr_in& to, unsigned inflight, unsigned size, uint64_t count, uint64_t seed,
            Result* result) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        std::perror("bare_echo: socket");
        result->ok = false;
        return;
    }
    const int buffer = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    const size_t length = sizeof(icmphdr) + size;
    // One slot per sequence in flight: the request sent under it, kept to compare the reply.
    std::vector<uint8_t> sent(size_t{inflight} * length);
    std::vector<int64_t> sentNs(inflight);
    std::vector<uint8_t> out(size_t{inflight} * length), in(size_t{inflight} * (length + 64));
    std::vector<mmsghdr> sendMsgs(inflight), recvMsgs(inflight);
    std::vector<iovec> sendIov(inflight), recvIov(inflight);
    uint64_t state = seed;
    const auto fill = [&](unsigned slot, uint16_t sequence) {
        uint8_t* p = &sent[size_t{slot} * length];
        icmphdr h{};
        h.type = ICMP_ECHO;
        h.un.echo.sequence = htons(sequence);
        std::memcpy(p, &h, sizeof h);
        for (unsigned i = 0; i < size; i += 8) {
            state += 0x9E3779B97F4A7C15ull;
            uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            std::memcpy(p + sizeof h + i, &z, std::min(8u, size - i));
        }
    };
    uint64_t sentCount = 0, done = 0;
    uint16_t nextSequence = 0;
    std::vector<uint16_t> due;  // slots free to send
    for (unsigned s = 0; s < inflight; ++s) {
        due.push_back(static_cast<uint16_t>(s));
    }
    const int64_t start = NowNs();
    while (done < count) {
        // Every free slot gets a fresh request, all in one system call.
        unsigned n = 0;
        const int64_t now = NowNs();
        if (now - start > kLimitNs) {
            result->ok = false;
            break;
        }
        while (!due.empty() && sentCount + n < count) {
            const unsigned slot = due.back();
            due.pop_back();
            // The sequence names the slot: slot + inflight * k.
            const auto sequence = static_cast<uint16_t>(slot + inflight * (nextSequence++ % 64));
            fill(slot, sequence);
            sendIov[n] = {&sent[size_t{slot} * length], length};
            sendMsgs[n].msg_hdr = msghdr{};
            sendMsgs[n].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
            sendMsgs[n].msg_hdr.msg_namelen = sizeof to;
            sendMsgs[n].msg_hdr.msg_iov = &sendIov[n];
            sendMsgs[n].msg_hdr.msg_iovlen = 1;
            sentNs[slot] = now;
            ++n;
        }
        for (unsigned k = 0; k < n;) {
            const int m = sendmmsg(fd, &sendMsgs[k], n - k, 0);
            if (m <= 0) {
                std::perror("bare_echo: sendmmsg");
                result->ok = false;
                close(fd);
                return;
            }
            k += static_cast<unsigned>(m);
        }
        sentCount += n;
        for (unsigned k = 0; k < inflight; ++k) {
            recvIov[k] = {&in[size_t{k} * (length + 64)], length + 64};
            recvMsgs[k].msg_hdr = msghdr{};
            recvMsgs[k].msg_hdr.msg_iov = &recvIov[k];
            recvMsgs[k].msg_hdr.msg_iovlen = 1;
        }
        timespec wait{1, 0};
        const int got = recvmmsg(fd, recvMsgs.data(), inflight, MSG_WAITFORONE, &wait);
        if (got <= 0) {
            continue;  // the run's bound above ends a run that lost a reply
        }
        const int64_t at = NowNs();
        for (int k = 0; k < got; ++k) {
            const uint8_t* r = &in[static_cast<size_t>(k) * (length + 64)];
            icmphdr h;
            std::memcpy(&h, r, sizeof h);
            const unsigned slot = ntohs(h.un.echo.sequence) % inflight;
            const uint8_t* s = &sent[size_t{slot} * length];
            icmphdr sh;
            std::memcpy(&sh, s, sizeof sh);
            if (recvMsgs[k].msg_len != length || h.type != ICMP_ECHOREPLY ||
                h.un.echo.sequence != sh.un.echo.sequence ||
                std::memcmp(r + sizeof h, s + sizeof h, size) != 0) {
                continue;  // not the reply this slot waits for
            }
            result->rttNsSum += static_cast<uint64_t>(at - sentNs[slot]);
            ++result->verified;
            ++done;
            due.push_back(static_cast<uint16_t>(slot));
        }
    }
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: bare_echo ADDRESS SOCKETS INFLIGHT SIZE COUNT\n");
        return 2;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
        std::fprintf(stderr, "bare_echo: bad address %s\n", argv[1]);
        return 2;
    }
    const unsigned sockets = static_cast<unsigned>(std::atoi(argv[2]));
    const unsigned inflight = static_cast<unsigned>(std::atoi(argv[3]));
    const unsigned size = static_cast<unsigned>(std::atoi(argv[4]));
    const uint64_t count = std::strtoull(argv[5], nullptr, 10);
    if (sockets == 0 || inflight == 0 || inflight > 1024 || size > 65507 || count == 0) {
        std::fprintf(stderr, "bare_echo: bad numbers\n");
        return 2;
    }
    std::vector<Result> results(sockets);
    std::vector<std::thread> threads;
    const int64_t start = NowNs();
    for (unsigned i = 0; i < sockets; ++i) {
        const uint64_t share = count / sockets + (i < count % sockets ? 1 : 0);
        threads.emplace_back(Worker, to, inflight, size, share, 0x5EED0000ull + i, &results[i]);
    }
    for (auto& t : threads) {
        t.join();
    }
    const double seconds = static_cast<double>(NowNs() - start) / 1e9;
    uint64_t verified = 0, rttNs = 0;
    bool ok = true;
    for (const Result& r : results) {
        verified += r.verified;
        rttNs += r.rttNsSum;
        ok = ok && r.ok;
    }
    std::printf(
        "verified %llu in %.6f s, mean rtt %.1f us\n", static_cast<unsigned long long>(verified),
        seconds,
        verified != 0 ? static_cast<double>(rttNs) / static_cast<double>(verified) / 1000 : 0.0);
    return ok && verified == count ? 0 : 1;
}
