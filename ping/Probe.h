#pragma once

// The engine's probe: one echo with a payload the caller chose, and everything it saw.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/IcmpApi.h"

namespace ping {

using Clock = std::chrono::steady_clock;

enum class OutcomeKind : uint8_t {
    Ok,         // the echo came back byte for byte
    Mismatch,   // an echo came back with other bytes or another size
    Timeout,    // no reply and no ICMP error within the deadline
    IcmpError,  // an ICMP error message about our request (unreachable, time exceeded, ...)
    Local,      // nothing left: a failed send, no service, an address that is not one
};
constexpr int kOutcomeKinds = 5;

const char* KindName(OutcomeKind kind);  // "ok", "mismatch", "timeout", "icmp_error", "local"

using platform::ByteDiff;

struct ProbeOutcome {
    OutcomeKind kind = OutcomeKind::Local;
    uint32_t status = platform::IP_GENERAL_FAILURE;  // IP_STATUS; IP_SUCCESS for ok and mismatch
    uint64_t seq = 0;          // try number within the run, from 1 (set by the run)
    int64_t sentAtUs = 0;      // when the request left, since the run's start (set by the run)
    int64_t durationUs = 0;    // request sent until the verdict
    int64_t roundTripUs = -1;  // ok and mismatch only; -1 otherwise
    uint32_t requestSize = 0;
    uint32_t replySize = 0;    // ok and mismatch only
    platform::IpAddress from;  // who replied or sent the ICMP error
    uint32_t late = 0;         // see platform::EchoExchange
    uint32_t duplicates = 0;
    uint32_t mtu = 0;  // IcmpError IP_PACKET_TOO_BIG over IPv6: the MTU it reported (0: none)
    // Of those duplicates, the ones whose bytes were not what was sent: damage the verdict
    // (from the first reply) does not show.
    uint32_t damagedDuplicates = 0;
    // Replies whose checksum failed that fitted no probe in flight, by payload or by sequence:
    // damage seen, no verdict changed.
    uint32_t unmatchedDamaged = 0;
    // Replies this host's own receive queues dropped (the run's sockets were full): counted in
    // the loss, but not the path's fault.
    uint32_t socketDrops = 0;
    // The in-flight run's request on the wire (host order): the socket's identifier and the
    // sequence it went under; 0 where it did not leave, and in the one-in-flight run.
    uint16_t identifier = 0;
    uint16_t sequence = 0;
    // Mismatch only: the echo's ICMP checksum failed, so it was damaged after its sender made
    // the checksum (in the path); it may then differ in no payload byte at all.
    bool checksumFailed = false;
    // IcmpError only: the error quoted our request (its header) with other payload bytes than
    // were sent (listed in differing): damaged on its way out, before the hop that answered
    // (`from`).
    bool quoteDamaged = false;
    // Mismatch: every byte that differs over the common length, in offset order. Bytes beyond a
    // short reply, or extra bytes of a long one, are a size mismatch, not listed here. IcmpError
    // with quoteDamaged: every quoted payload byte that differs from what was sent.
    std::vector<ByteDiff> differing;

    bool GotReply() const { return kind == OutcomeKind::Ok || kind == OutcomeKind::Mismatch; }
};

// Appends to *differing every byte of `echoed` that differs from `sent` over their common length,
// in offset order, as ProbeOutcome::differing lists them.
void ListDifferingBytes(const uint8_t* sent, uint32_t sentSize, const uint8_t* echoed,
                        uint32_t echoedSize, std::vector<ByteDiff>* differing);

// The verdict on an echo of the `size` bytes at `sent` that came back as `echoed`: Ok only when
// it is byte for byte what was sent and its checksum held, else Mismatch with its differing
// bytes. Sets kind, status, replySize, differing and checksumFailed; the one definition of a
// corrupt echo for every run.
void JudgeEcho(const uint8_t* sent, uint32_t size, const uint8_t* echoed, uint32_t echoedSize,
               bool checksumOk, ProbeOutcome* out);

struct ProbeOptions {
    uint8_t ttl = 255;
    bool dontFragment = false;
    uint32_t timeoutMs = 1000;
};

// Largest ICMP echo payload over IPv4, and over IPv6 (no header in its payload length).
constexpr uint32_t kMaxPayload = 65507;
constexpr uint32_t kMaxPayload6 = 65527;
uint32_t MaxPayload(int family);

// One echo of `size` bytes from `payload` through the installed facility on `handle`.
// The comparison detail is computed only for a mismatch. A handle of 0 gives Local with
// IP_GENERAL_FAILURE without touching the network.
ProbeOutcome ProbeEcho(platform::IcmpHandle handle, const platform::IpAddress& destination,
                       const uint8_t* payload, uint32_t size, const ProbeOptions& options);

// What one exchange of the facility (x, its reply record at `reply`, areaSize bytes) says of
// the request of `size` bytes at `payload`, which took durationUs: ProbeEcho's reading of it.
ProbeOutcome OutcomeOfExchange(const platform::EchoExchange& x, const uint8_t* reply,
                               uint32_t areaSize, const uint8_t* payload, uint32_t size,
                               int64_t durationUs);
// The reply area ProbeEcho hands the facility for a request of `size` bytes, one per thread;
// its size in *areaSize.
uint8_t* ReplyArea(uint32_t size, uint32_t* areaSize);

// An echo handle of the command-line tool's own, opened and closed with the facility.
class EchoService {
  public:
    EchoService() = default;
    ~EchoService();
    EchoService(const EchoService&) = delete;
    EchoService& operator=(const EchoService&) = delete;

    // false with *reason set when no ICMP socket could be opened; family AF_INET6 for ICMPv6.
    bool Open(std::string* reason, int family = AF_INET);
    void Close();
    platform::IcmpHandle Handle() const { return handle; }

  private:
    platform::IcmpHandle handle = 0;
};

}  // namespace ping
