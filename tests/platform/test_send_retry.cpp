// Which failed sends are tried again: only those an earlier request's ICMP error may have
// failed (and a full send buffer), never our own host's refusal.
#include "platform/SendRetry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace {

TEST(SendRetry, OnlyAnEarlierIcmpErrorOrAFullBufferIsTriedAgain) {
    struct Case {
        int err;
        bool v6, queued, retry;
    };
    const Case cases[] = {
        // What the kernel makes of the ICMP errors, on both families, queued copy or not.
        {EHOSTUNREACH, false, false, true},  // host unreachable, time exceeded
        {ENETUNREACH, true, false, true},
        {ECONNREFUSED, false, true, true},  // port unreachable
        {ENOPROTOOPT, false, false, true},  // protocol unreachable
        {EMSGSIZE, true, false, true},      // fragmentation needed, packet too big
        {EPROTO, true, false, true},        // parameter problem
        {EHOSTDOWN, false, false, true},
        {ENONET, false, false, true},
        {EOPNOTSUPP, false, false, true},  // source route failed
        {EAGAIN, false, false, true},
        {EWOULDBLOCK, true, false, true},
        // ICMPv6's administratively prohibited only with its copy queued.
        {EACCES, true, true, true},
        {EACCES, true, false, false},
        {EACCES, false, true, false},  // IPv4 has no such error: a broadcast not allowed
        // Our own host's refusals, whatever is queued.
        {EPERM, false, false, false},
        {EPERM, true, true, false},
        {ENOBUFS, false, false, false},
        {ENOMEM, false, false, false},
        {EINVAL, true, false, false},
        {ENODEV, true, true, false},
        {EBADF, false, false, false},
        {0, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::SendWorthRetry(c.err, c.v6, c.queued), c.retry)
            << std::strerror(c.err) << (c.v6 ? " over IPv6" : " over IPv4")
            << (c.queued ? ", an error queued" : "");
    }
}

}  // namespace
