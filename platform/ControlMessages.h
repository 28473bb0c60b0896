#pragma once

// The ancillary data a socket read returned, walked safely: the classifiers of both families
// read it from bytes that may come from anywhere.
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

}  // namespace platform
