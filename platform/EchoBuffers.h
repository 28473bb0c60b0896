#pragma once

// What echo sockets read into and send from. The read-ahead is most of the memory a run holds,
// so sockets that one thread uses in turn (a lane's) share one set, which their owner holds; a
// socket made without one has a set of its own.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/EchoClassify.h"
#include "platform/IpAddress.h"

namespace platform {

class EchoChannel;

// The messages one recvmmsg read ahead, handed out one per receive call. While one socket's are
// being handed out, no other socket sharing it reads. Left uninitialised: only what the kernel
// writes is ever read, and untouched pages cost no memory.
class ReadAhead {
  public:
    static constexpr unsigned kSlots = 32;
    static constexpr size_t kControlSize = 256;
    static constexpr size_t kMessageSize = 65536;  // the largest IPv4 packet, with its header

    // One message read ahead, as the kernel left it.
    struct Message {
        const uint8_t* data = nullptr;
        size_t length = 0;
        const uint8_t* control = nullptr;
        size_t controlLength = 0;
        const sockaddr* from = nullptr;
        socklen_t fromLength = 0;
        bool truncated = false;
    };

    ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // `reader`'s messages are still to be handed out.
    bool HeldBy(const EchoChannel* reader) const { return owner == reader && next < count; }
    // Another socket's messages are: `reader` must not read now.
    bool HeldByOther(const EchoChannel* reader) const { return next < count && owner != reader; }
    bool Empty() const { return next >= count; }
    // Up to `want` (1..kSlots) messages queued on `fd`, without waiting, for `reader`: what
    // recvmmsg returned, with its errno in *err when it read nothing.
    int Fill(int fd, unsigned want, const EchoChannel* reader, int* err);
    // The next message of the last Fill; only while !Empty().
    Message Next();
    // What `reader` read ahead is gone with its socket.
    void Drop(const EchoChannel* reader);
    // Takes the pages a batch of `messages` small replies lands in now: a socket that opens late
    // in a run (one that replaces another) adds nothing to what the run holds.
    void Touch(unsigned messages);

    // After a send the first read takes one message: usually the reply, and asking for more
    // would cost a further look at an empty queue.
    void NoteSend() { first = true; }
    bool TakeFirstSinceSend() {
        const bool was = first;
        first = false;
        return was;
    }

    // The clocks when the last batch was read: its messages' stamps are converted with these.
    int64_t ReadSteadyNs() const { return readSteadyNs; }
    int64_t ReadOffsetNs() const { return readOffsetNs; }

    // One message of a socket's error queue, read and handed out in one call.
    uint8_t* ErrorData() { return errorData.get(); }
    uint8_t* ErrorControl() { return errorControl; }

  private:
    std::unique_ptr<uint8_t[]> data{new uint8_t[kSlots * kMessageSize]};
    std::unique_ptr<uint8_t[]> control{new uint8_t[kSlots * kControlSize]};
    std::unique_ptr<uint8_t[]> errorData{new uint8_t[kMessageSize]};
    uint8_t errorControl[kControlSize];
    mmsghdr messages[kSlots];
    iovec iov[kSlots];
    sockaddr_in6 from[kSlots];  // room for both families
    unsigned count = 0;         // read ahead by the last recvmmsg
    unsigned next = 0;          // the next of them to hand out
    unsigned dirty = 0;         // slots whose headers the kernel changed since they were set up
    bool first = false;
    const EchoChannel* owner = nullptr;  // whose messages were read ahead
    int64_t readSteadyNs = 0;
    int64_t readOffsetNs = 0;
};

// A request being sent: one alone, or a batch of a datagram socket's.
struct SendScratch {
    static constexpr unsigned kBatch = 16;
    std::unique_ptr<uint8_t[]> request{new uint8_t[kIcmpHeaderSize + 65535]};
    // A batch's headers, and each request's header and payload.
    uint8_t headers[kBatch][kIcmpHeaderSize];
    iovec iov[2 * kBatch];
    mmsghdr messages[kBatch];
    // ICMPv6 on the raw socket: our source address towards the last destination, for the
    // checksum we make.
    IpAddress sourceFor;
    in6_addr source{};
};

struct EchoBuffers {
    ReadAhead readAhead;
    SendScratch send;
};

}  // namespace platform
