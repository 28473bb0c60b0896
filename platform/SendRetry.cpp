#include "platform/SendRetry.h"

#include <cerrno>

namespace platform {
namespace {

// The errors an ICMP error leaves pending, as the kernel converts them (icmp_err_convert,
// icmpv6_err_convert).
bool FromIcmpError(int err) {
    switch (err) {
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENOPROTOOPT:
        case ECONNREFUSED:
        case EMSGSIZE:
        case EOPNOTSUPP:
        case EHOSTDOWN:
        case ENONET:
        case EPROTO:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool SendWorthRetry(int err, bool v6, bool errorQueued) {
    const bool full = err == EAGAIN || err == EWOULDBLOCK;
    return full || FromIcmpError(err) || (err == EACCES && v6 && errorQueued);
}

}  // namespace platform
