// A router's Time Exceeded as the oldest routers send it, quoting only the expired packet's
// IP header and its first 8 bytes (RFC 792's minimum; over IPv6 the same 48 bytes). It runs in
// a chain router's namespace whose nftables prerouting chain drops every packet that would
// expire there (so its kernel answers none), sees those packets on a packet socket before
// that chain does, and answers each itself. Plain sockets, nothing of the program.
//
// Usage: short_quoter --if NAME --ready FILE [--timeout-s S]
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kQuote6 = 48;  // over IPv4 the header (with its options) and 8 bytes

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

// Whether a packet is for this host (or its link), not one to forward: its destination is an
// address a socket may bind to.
bool ForUs(const uint8_t* packet, bool v6) {
    if (v6 && (packet[24] == 0xFF || (packet[24] == 0xFE && (packet[25] & 0xC0) == 0x80))) {
        return true;  // multicast and link-local: never forwarded
    }
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    a6.sin6_family = AF_INET6;
    a4.sin_family = AF_INET;
    std::memcpy(&a6.sin6_addr, packet + 24, 16);
    std::memcpy(&a4.sin_addr, packet + 16, 4);
    const bool local = v6 ? bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0
                          : bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4) == 0;
    close(fd);
    return local;
}

// Time Exceeded in transit to the packet's source, with the start of the packet quoted.
void Answer(int icmp4, int icmp6, const uint8_t* packet, size_t length) {
    uint8_t message[8 + 60 + 8] = {};
    const bool v6 = length >= 40 && packet[0] >> 4 == 6;
    const bool v4 = length >= 20 && packet[0] >> 4 == 4;
    const bool expires = (v6 && packet[7] <= 1) || (v4 && packet[8] <= 1);
    if (!expires || ForUs(packet, v6)) {
        return;
    }
    if (v6) {
        const size_t quoted = std::min(length, kQuote6);
        message[0] = 3;  // the kernel fills in an ICMPv6 raw socket's checksum
        std::memcpy(message + 8, packet, quoted);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        std::memcpy(&to.sin6_addr, packet + 8, 16);
        sendto(icmp6, message, 8 + quoted, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
        const size_t quoted = std::min(length, size_t{(packet[0] & 15u) * 4u + 8u});
        message[0] = 11;
        std::memcpy(message + 8, packet, quoted);
        const uint16_t sum = Checksum(message, 8 + quoted);
        std::memcpy(message + 2, &sum, 2);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr, packet + 12, 4);
        sendto(icmp4, message, 8 + quoted, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string ifName, ready;
    int timeoutS = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string w = argv[i];
        if (w == "--if") {
            ifName = argv[i + 1];
        } else if (w == "--ready") {
            ready = argv[i + 1];
        } else if (w == "--timeout-s") {
            timeoutS = std::atoi(argv[i + 1]);
        }
    }
    const unsigned index = if_nametoindex(ifName.c_str());
    const int packets = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    const int icmp4 = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    const int icmp6 = socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    sockaddr_ll bound{};
    bound.sll_family = AF_PACKET;
    bound.sll_protocol = htons(ETH_P_ALL);
    bound.sll_ifindex = static_cast<int>(index);
    if (index == 0 || packets < 0 || icmp4 < 0 || icmp6 < 0 ||
        bind(packets, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
        std::perror("short_quoter");
        return 1;
    }
    if (FILE* f = std::fopen(ready.c_str(), "w")) {
        std::fclose(f);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutS);
    uint8_t packet[65536];
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{packets, POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) {
            continue;
        }
        sockaddr_ll from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(packets, packet, sizeof packet, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        // Only what came in to be forwarded: never our own answers going out.
        if (n > 0 && from.sll_pkttype == PACKET_HOST) {
            Answer(icmp4, icmp6, packet, static_cast<size_t>(n));
        }
    }
    return 0;
}
