// A host that answers ICMP echo requests badly on purpose. It runs in a lab network namespace
// whose kernel does not answer echoes itself, reads the requests on a raw socket, and for each
// one writes "<sequence> <payload size> <ttl> <action>" to the log before it acts, so a test
// can hold the prober's counts against what really happened.
//
// Usage: echo_responder --log FILE [--ready FILE] [--max-requests N] [--timeout-s S]
//                       [--mode M] [--every N] [--codes C,...] [--late-ms MS] [--slow-ms MS]
//                       [--fault-delay-ms MS] [--source2 ADDR]
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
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

void Send(const Pending& p) {
    if (sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.to),
               sizeof p.to) < 0) {
        std::fprintf(stderr, "echo_responder: sendto: %s\n", std::strerror(errno));
    }
}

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
    if (log < 0) {
        std::perror("echo_responder: log");
        return 1;
    }
    const int fd = OpenRaw(nullptr);
    if (fd < 0) {
        return 1;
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

    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            break;
        }
        std::sort(pending.begin(), pending.end(),
                  [](const Pending& a, const Pending& b) { return a.due < b.due; });
        while (!pending.empty() && pending.front().due <= now) {
            Send(pending.front());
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
        Pending send{Clock::now() + std::chrono::milliseconds(o.slowMs), fd, from, {}};
        send.to.sin_port = 0;

        lab::Fault fault = o.Hits(requests) ? o.mode : lab::Fault::Echo;
        // Nothing to flip or cut in an empty payload: that echo is correct.
        if (size == 0 && (fault == lab::Fault::Flip || fault == lab::Fault::Short)) {
            fault = lab::Fault::Echo;
        }
        std::string action = lab::Name(fault);
        if (Checksum(request, requestLength) != 0) {
            action = "bad-request";
            fault = lab::Fault::Drop;
        }

        switch (fault) {
            case lab::Fault::Flip: {
                // First, last and inner bytes in turn: a comparison that skips an end shows.
                const size_t at = faults % 3 == 0 ? 0 : faults % 3 == 1 ? size - 1 : size / 2;
                reply[kIcmpHeader + at] ^= 0x01;
                break;
            }
            case lab::Fault::Short:
                reply.pop_back();
                break;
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
        if (fault != lab::Fault::Echo) {
            ++faults;
            const int delayMs = fault == lab::Fault::Late ? o.lateMs : o.faultDelayMs;
            send.due = Clock::now() + std::chrono::milliseconds(delayMs);
        }
        SetChecksum(reply);
        if (fault == lab::Fault::BadChecksum) {
            reply[3] ^= 0x01;
        }

        const std::string line = std::to_string(sequence) + " " + std::to_string(size) + " " +
                                 std::to_string(ip.ttl) + " " + action + "\n";
        if (write(log, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            std::perror("echo_responder: log write");
        }
        if (fault == lab::Fault::Drop) {
            continue;
        }
        send.bytes = reply;
        pending.push_back(send);
        if (fault == lab::Fault::Duplicate) {
            pending.push_back(send);
        }
    }
    close(log);
    close(fd);
    if (fd2 >= 0) {
        close(fd2);
    }
    return 0;
}
