/*
 * Reads a socket's queued messages in batches and hands them out singly. The constructor ties each
 * slot's header to its own stretch of the buffers; Fill() restores what the last read changed and
 * reads again, and Next() steps through the result. The pointers Next() gives lie in those slots,
 * so a later Fill() may overwrite what they point to.
 */
#include "platform/EchoBuffers.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "platform/EchoStamps.h"

namespace platform {

ReadAhead::ReadAhead() {
    for (unsigned i = 0; i < kSlots; ++i) {
        iov[i] = {data.get() + i * kMessageSize, kMessageSize};
        msghdr& h = messages[i].msg_hdr;
        h = msghdr{};
        h.msg_name = &from[i];
        h.msg_namelen = sizeof from[i];
        h.msg_iov = &iov[i];
        h.msg_iovlen = 1;
        h.msg_control = control.get() + i * kControlSize;
        h.msg_controllen = kControlSize;
    }
}

int ReadAhead::Fill(int fd, unsigned want, const EchoChannel* reader, int* err) {
    owner = reader;
    // The kernel changed only these fields of the slots it filled last time.
    for (unsigned i = 0; i < dirty; ++i) {
        msghdr& h = messages[i].msg_hdr;
        h.msg_namelen = sizeof from[i];
        h.msg_controllen = kControlSize;
        h.msg_flags = 0;
    }
    const int got = recvmmsg(fd, messages, std::min(want, kSlots), MSG_DONTWAIT, nullptr);
    *err = got < 0 ? errno : 0;
    next = 0;
    count = dirty = got > 0 ? static_cast<unsigned>(got) : 0;
    if (got > 0) {
        // One reading of the clocks for the batch: every message in it was queued by now.
        readSteadyNs = ClockNs(CLOCK_MONOTONIC);
        // Subtracting this offset turns a wall-clock stamp into steady time: with the clocks at
        // 1000 and 400 it is 600, and a stamp of 990 becomes 390.
        readOffsetNs = ClockNs(CLOCK_REALTIME) - readSteadyNs;
    }
    return got;
}

ReadAhead::Message ReadAhead::Next() {
    const unsigned slot = next++;
    const msghdr& msg = messages[slot].msg_hdr;
    Message m;
    m.data = static_cast<const uint8_t*>(msg.msg_iov->iov_base);
    m.length = messages[slot].msg_len;
    m.control = static_cast<const uint8_t*>(msg.msg_control);
    m.controlLength = msg.msg_controllen;
    m.from = reinterpret_cast<const sockaddr*>(&from[slot]);
    m.fromLength = msg.msg_namelen;
    m.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    return m;
}

void ReadAhead::Drop(const EchoChannel* reader) {
    // A socket that goes away must not discard messages another one sharing the set has yet to
    // hand out.
    if (owner == reader) {
        count = next = 0;
    }
}

void ReadAhead::Touch(unsigned messages) {
    const unsigned n = std::min(messages, kSlots);
    for (unsigned i = 0; i < n; ++i) {
        // One write per slot brings in its first page. It overwrites message bytes, so call this
        // only while nothing is waiting to be handed out.
        data[i * kMessageSize] = 0;
    }
    std::memset(control.get(), 0, n * kControlSize);
}

}  // namespace platform
