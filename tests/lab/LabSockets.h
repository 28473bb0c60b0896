#pragma once

// Socket steps the lab's own programs share.
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace lab {

// A raw ICMP socket that only sends: its own queue stays empty, whatever the host receives.
inline void BlockReceives(int fd, bool v6) {
    if (v6) {
        icmp6_filter none;
        ICMP6_FILTER_SETBLOCKALL(&none);
        setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &none, sizeof none);
    } else {
        icmp_filter none{};
        none.data = ~0u;
        setsockopt(fd, SOL_RAW, ICMP_FILTER, &none, sizeof none);
    }
}

}  // namespace lab
