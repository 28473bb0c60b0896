// Another program's echo traffic on the prober's host: echo requests to a loopback address of
// the prober's namespace, whose kernel answers them, so every raw ICMP socket there sees the
// replies. Bounded in count, rate and time.
//
// Usage: foreign_prober --to ADDR --seconds S [--count N] [--rate PER_SECOND]
#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "LabSockets.h"

int main(int argc, char** argv) {
    std::string to;
    double seconds = 0;
    long long count = 10000000;
    double rate = 100000;  // about what a flood ping manages on a loopback
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--to") {
            to = argv[i + 1];
        } else if (a == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (a == "--count") {
            count = std::atoll(argv[i + 1]);
        } else if (a == "--rate") {
            rate = std::atof(argv[i + 1]);
        } else {
            std::fprintf(stderr, "foreign_prober: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    // Loopback only: 127.x.y.z, or ::1 for ICMPv6 (whose checksum the kernel makes).
    const bool v6 = to == "::1";
    sockaddr_in dest{};
    sockaddr_in6 dest6{};
    dest.sin_family = AF_INET;
    dest6.sin6_family = AF_INET6;
    dest6.sin6_addr = in6addr_loopback;
    if (to.empty() || seconds <= 0 || rate <= 0 ||
        (!v6 && (inet_pton(AF_INET, to.c_str(), &dest.sin_addr) != 1 ||
                 (ntohl(dest.sin_addr.s_addr) >> 24) != 127))) {
        std::fprintf(stderr, "usage: foreign_prober --to 127.x.y.z|::1 --seconds S [--count N]\n");
        return 2;
    }
    const int fd = v6 ? socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6)
                      : socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        std::perror("foreign_prober: socket");
        return 1;
    }
    // It never reads: keep its own queue empty.
    lab::BlockReceives(fd, v6);
    const auto* target =
        v6 ? reinterpret_cast<const sockaddr*>(&dest6) : reinterpret_cast<const sockaddr*>(&dest);
    const socklen_t targetLength = v6 ? sizeof dest6 : sizeof dest;

    uint8_t packet[8 + 56];
    std::memset(packet, 0x42, sizeof packet);
    packet[0] = v6 ? 128 : ICMP_ECHO;
    packet[1] = 0;
    const auto id = static_cast<uint16_t>(getpid());
    std::memcpy(packet + 4, &id, 2);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    long long sent = 0;
    while (sent < count) {
        const auto now = Clock::now();
        if (now >= end) {
            break;
        }
        // Paced in bursts of 100.
        const auto due = start + std::chrono::duration<double>(static_cast<double>(sent) / rate);
        if (due > now) {
            std::this_thread::sleep_for(due - now);
        }
        for (int b = 0; b < 100 && sent < count; ++b, ++sent) {
            const uint16_t seq = htons(static_cast<uint16_t>(sent));
            std::memcpy(packet + 6, &seq, 2);
            packet[2] = packet[3] = 0;
            uint32_t sum = 0;
            for (size_t i = 0; i < sizeof packet; i += 2) {
                sum += static_cast<uint32_t>(packet[i] << 8 | packet[i + 1]);
            }
            while (sum >> 16 != 0) {
                sum = (sum & 0xFFFF) + (sum >> 16);
            }
            const uint16_t check = htons(static_cast<uint16_t>(~sum & 0xFFFF));
            std::memcpy(packet + 2, &check, 2);
            sendto(fd, packet, sizeof packet, MSG_DONTWAIT, target, targetLength);
        }
    }
    std::fprintf(stderr, "foreign_prober: %lld echo requests to %s in %.1f s\n", sent, to.c_str(),
                 std::chrono::duration<double>(Clock::now() - start).count());
    close(fd);
    return 0;
}
