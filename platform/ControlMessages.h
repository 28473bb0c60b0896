#pragma once

// The ancillary data a socket read returned, walked safely: the classifiers of both families
// read it from bytes that may come from anywhere.
#include <linux/errqueue.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {

// Walks the ancillary data in an aligned copy: the bytes may come from anywhere, and cmsghdr
// must not be read at an odd address. Longer data is cut, as the kernel would (MSG_CTRUNC).
template <typename Visit>
void ForEachControlMessage(const uint8_t* control, size_t length, Visit visit) {
    alignas(cmsghdr) uint8_t copy[512];
    length = std::min(length, sizeof copy);
    if (control == nullptr || length == 0) {
        return;
    }
    std::memcpy(copy, control, length);
    msghdr msg{};
    msg.msg_control = copy;
    msg.msg_controllen = length;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        // CMSG_NXTHDR checks where the next header starts, not that this one's data fits.
        const size_t offset = static_cast<size_t>(reinterpret_cast<uint8_t*>(c) - copy);
        if (c->cmsg_len < CMSG_LEN(0) || c->cmsg_len > length - offset) {
            return;
        }
        visit(*c, CMSG_DATA(c), static_cast<size_t>(c->cmsg_len - CMSG_LEN(0)));
    }
}

// The extended error of an error-queue read (the control message of this level and type) and
// the address of who sent it, when given; false without one. The last such message counts.
template <typename SocketAddress>
bool ReadExtendedError(const uint8_t* control, size_t length, int level, int type,
                       sock_extended_err* ee, SocketAddress* offender) {
    bool found = false;
    ForEachControlMessage(control, length, [&](const cmsghdr& c, const uint8_t* p, size_t n) {
        if (c.cmsg_level != level || c.cmsg_type != type || n < sizeof *ee) {
            return;
        }
        found = true;
        std::memcpy(ee, p, sizeof *ee);
        *offender = {};
        if (n >= sizeof *ee + sizeof *offender) {
            std::memcpy(offender, p + sizeof *ee, sizeof *offender);
        }
    });
    return found;
}

}  // namespace platform
