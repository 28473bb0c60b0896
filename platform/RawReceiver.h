#pragma once

// One raw ICMP socket per family that reads for a whole run, and send-only raw sockets beside
// it. The kernel hands every raw socket whose type mask passes a packet a clone of it before
// any socket's own filter runs, so N lanes that each receive cost N clones of every reply; a
// socket whose type mask blocks everything costs none. One receiver, whose filter passes the
// run's identifiers, costs one clone per reply whatever the number of lanes.
#include <linux/filter.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/IpAddress.h"

namespace platform {

constexpr size_t kMaxIdentifiers = 1024;
constexpr uint32_t kChecksumCovered = 1280;

// What a receiver's filter lets through, of the echo replies that carry one of its identifiers
// (the ICMP errors it passes either way: which request they are about, only the quote says).
enum class RawPass : uint8_t {
    AllReplies,   // every such reply: the receiver is the run's only way to its replies
    DamagedOnly,  // only those whose ICMP checksum fails: beside datagram sockets, which the
                  // kernel never hands a damaged reply, it sees what they cannot
};

// The classic BPF program of a receiver of `family` (AF_INET: the socket's data starts at the
// IP header; AF_INET6: at the ICMPv6 header). `ids` in any order, duplicates allowed.
// DamagedOnly checks the checksum of replies of up to `largestMessage` bytes of ICMP message
// (at most kChecksumCovered) in the program and passes longer ones (and IPv4 ones with IP
// options) for the caller to check: the kernel compiles the program in time linear in its
// length (about 2 ms for the whole kChecksumCovered, 0.15 ms for 64 bytes), so a run sizes it
// to the largest request it sends. Empty when the program would be too long: AllReplies takes
// kMaxIdentifiers, DamagedOnly at full length about 256.
std::vector<sock_filter> BuildReceiveFilter(int family, std::vector<uint16_t> ids, RawPass pass,
                                            uint32_t largestMessage = kChecksumCovered);

// One message as the receiver read it. Valid during the sink's call only.
struct RawMessage {
    uint16_t identifier = 0;        // host order: the reply's, or the quoted request's for an error
    bool error = false;             // an ICMP error about a request (else an echo reply)
    const uint8_t* icmp = nullptr;  // from the ICMP(v6) header on, the IPv4 header left out
    uint32_t icmpSize = 0;
    IpAddress from;
    IpAddress to;              // the address it was sent to (IPv4: its header's; IPv6: as given)
    uint8_t ttl = 0;           // the IPv4 header's, or the IPv6 hop limit; 0 when not known
    int64_t stampNs = 0;       // the kernel's receive stamp, CLOCK_REALTIME
    bool kernelStamp = false;  // false: no stamp came with it, stampNs is the read's time
};

// Whether the message's ICMP(v6) checksum holds: for what a DamagedOnly receiver passes
// without having summed it (longer than it covers, IPv4 with options) and for errors.
bool RawChecksumHolds(const RawMessage& m);

// Not thread-safe: one thread opens, assigns and drains.
class RawReceiver {
  public:
    using Sink = std::function<void(const RawMessage&)>;
    static constexpr unsigned kBatch = 64;  // messages one system call reads at most

    RawReceiver() = default;
    ~RawReceiver();
    RawReceiver(const RawReceiver&) = delete;
    RawReceiver& operator=(const RawReceiver&) = delete;

    // A raw ICMP (AF_INET) or ICMPv6 (AF_INET6) socket that passes nothing until Assign gives
    // it identifiers. false with *reason when it cannot be had (no CAP_NET_RAW, say).
    // largestMessage: the largest ICMP message (header and payload) the run sends, as
    // BuildReceiveFilter takes it.
    bool Open(int family, RawPass pass, std::string* reason,
              uint32_t largestMessage = kChecksumCovered);
    void Close();
    bool IsOpen() const { return fd >= 0; }
    int Fd() const { return fd; }  // to poll for POLLIN
    int Family() const { return family; }

    // The run's identifiers and where each one's messages go; replaces the last assignment,
    // the kernel's filter at once (a packet is judged by the old program or the new one, or,
    // where the two together are more than the socket may hold, passes for the sinks to judge;
    // never is it dropped by neither). Messages already queued under the old set reach a sink only
    // if their identifier is in the new one. false (the old set kept) when the kernel refuses the
    // program or there are too many identifiers.
    bool Assign(std::vector<std::pair<uint16_t, Sink>> sinks);

    // Reads what is queued in batches, handing each message to its identifier's sink, until
    // the queue is empty or `limit` messages were read; waits up to timeoutMs (0: not at all)
    // for the first. The messages read, those that reached no sink included.
    unsigned Drain(int timeoutMs, unsigned limit = 1024);

  private:
    struct Buffers;
    void Deliver(const uint8_t* data, uint32_t size, const void* name, uint32_t nameSize,
                 const uint8_t* control, size_t controlSize);
    const Sink* SinkFor(uint16_t id) const;

    int fd = -1;
    int family = 0;
    RawPass pass = RawPass::AllReplies;
    uint32_t largestMessage = kChecksumCovered;
    std::vector<std::pair<uint16_t, Sink>> routes;  // sorted by identifier
    Buffers* buffers = nullptr;
};

// A raw ICMP(v6) socket for sending only: its type mask blocks every type, so the kernel
// clones no incoming packet to it. -1 with *reason when it cannot be had. IPv4: the caller
// fills the ICMP checksum; IPv6: the kernel does.
int OpenSendOnlyRaw(int family, std::string* reason);

}  // namespace platform
