#pragma once

// The reply rules, for every run: which probe an echo reply or an ICMP error belongs to, when a
// probe's time is up, and what a reply that belongs to no probe in flight counts as (late,
// duplicate, damaged beyond telling whose). The facility's one-at-a-time probe is a run of one
// in flight; the lanes keep many; a probe may leave with a TTL of its own and be answered by a
// hop's error. Sockets, clocks and payload storage stay the caller's: the rules see sequences,
// stamps and bytes, and hand back one verdict at a time.
#include <array>
#include <cstdint>
#include <vector>

#include "platform/EchoClassify.h"
#include "platform/IcmpApi.h"
#include "platform/IpAddress.h"

namespace platform {

// A probe's verdict, as the rules give it: the caller judges an echo's bytes (ping::JudgeEcho)
// and frees what the probe held.
struct ReplyVerdict {
    enum class Kind : uint8_t {
        Echo,     // its echo came within the deadline: payload, payloadSize, checksumOk
        Error,    // an ICMP error (or a local one) quoting its request: status, mtu, local
        Timeout,  // no answer by its deadline
    };
    Kind kind = Kind::Timeout;
    uint16_t probe = 0;  // as given to Sent
    uint64_t tag = 0;    // as given to Sent
    unsigned socket = 0;
    uint16_t sequence = 0;
    uint8_t ttl = 0;  // as given to Sent
    int64_t sentUs = 0;
    const uint8_t* sent = nullptr;  // the probe's payload, as given to Sent
    uint32_t size = 0;
    int64_t atUs = 0;  // Echo, Error: when it was received; Timeout: the deadline
    IpAddress from;    // Echo, Error: who sent it
    // Echo: what came back (inside the event's bytes, valid until the caller's next read).
    const uint8_t* payload = nullptr;
    uint32_t payloadSize = 0;
    bool checksumOk = true;
    uint8_t replyTtl = 0;  // the echo's own TTL, where the socket gives it
    // Error: its IP_STATUS code, the MTU a packet too big reported, whether our host reported it.
    uint32_t status = IP_REQ_TIMED_OUT;
    uint32_t mtu = 0;
    bool local = false;
    // Error: the quote's header is our request's but its payload bytes are not what was sent:
    // the request was damaged on its way, before the hop that answered. Every differing quoted
    // byte, in offset order.
    bool quoteDamaged = false;
    std::vector<ByteDiff> quoted;
};

// What came that decided no probe, since the counts were last taken.
struct ReplyCounts {
    uint32_t late = 0;               // the first reply to a probe that had timed out
    uint32_t duplicates = 0;         // a further reply to a probe already answered
    uint32_t damagedDuplicates = 0;  // of those, with other bytes than were sent
    // Replies whose checksum failed that fit no probe in flight, by payload or by sequence.
    uint32_t unmatchedDamaged = 0;
    bool Any() const { return late + duplicates + damagedDuplicates + unmatchedDamaged != 0; }
};

class ReplyRules {
  public:
    static constexpr uint32_t kMaxProbes = 1024;
    static constexpr uint32_t kMaxSequences = 32768;

    struct Limits {
        unsigned sockets = 1;     // socket slots, 0 .. sockets - 1
        uint32_t sequences = 64;  // uses remembered per socket: a power of two, at most 32768
        uint32_t probes = 1;      // in flight at once at most: ids 0 .. probes - 1
        int64_t timeoutUs = 1000000;
        IpAddress destination;  // echo replies from elsewhere are not ours
    };
    explicit ReplyRules(const Limits& limits);

    // A new destination forgets every request (the facility's handle may change it per call).
    void SetDestination(const IpAddress& destination);
    void SetTimeout(int64_t us) { timeoutUs = us; }
    int64_t TimeoutUs() const { return timeoutUs; }

    // The request of probe `probe` (free, < probes) left on `socket` under `sequence`, the next
    // after the socket's last: its deadline is sentUs plus the timeout. `payload` stays the
    // caller's, unchanged until the probe's verdict was handled.
    void Sent(uint16_t probe, uint64_t tag, unsigned socket, uint16_t sequence, int64_t sentUs,
              const uint8_t* payload, uint32_t size, uint8_t ttl = 0);
    // `sequence` was used on `socket` without a request leaving: nothing can answer it.
    void Skipped(unsigned socket, uint16_t sequence);
    // A fresh socket in slot `socket`: nothing it gets concerns the requests before.
    void Reopened(unsigned socket);

    // What one event decides: true with *verdict when it gave a probe its verdict (the probe is
    // free again); else it was counted or ignored.
    bool Judge(const EchoEvent& event, ReplyVerdict* verdict);
    // The oldest probe whose deadline is at or before untilUs times out: true with *verdict.
    bool Expire(int64_t untilUs, ReplyVerdict* verdict);

    uint32_t InFlight() const { return inFlight; }
    // The oldest probe's deadline; only while some are in flight.
    int64_t OldestDeadline() const;
    const ReplyCounts& Counts() const { return counts; }
    ReplyCounts TakeCounts();

  private:
    enum class State : uint8_t { Never, InFlight, Answered, Expired };
    // What a (socket, sequence) was last used for, in 4 bytes.
    struct Use {
        uint32_t bits = 0;
        State state() const { return static_cast<State>(bits & 3); }
        uint16_t Probe() const { return static_cast<uint16_t>(bits >> 2 & (kMaxProbes - 1)); }
        void SetInFlight(uint16_t probe) {
            bits = uint32_t{probe} << 2 | static_cast<uint32_t>(State::InFlight);
        }
        // Done: `fingerprint` is of the payload sent, so that a copy that differs shows damaged.
        void SetDone(State s, uint32_t fingerprint) {
            bits = (fingerprint & ~3u) | static_cast<uint32_t>(s);
        }
        void SetState(State s) { bits = (bits & ~3u) | static_cast<uint32_t>(s); }
        bool SameAs(uint32_t fingerprint) const { return (fingerprint & ~3u) == (bits & ~3u); }
    };
    static constexpr uint16_t kNone = 0xFFFF;
    struct Pending {
        uint64_t tag = 0;
        int64_t sentUs = 0;
        const uint8_t* payload = nullptr;
        uint32_t size = 0;
        uint32_t fingerprint = 0;
        uint16_t socket = 0;
        uint16_t sequence = 0;
        uint8_t ttl = 0;
        uint16_t prev = kNone;
        uint16_t next = kNone;
    };
    struct SocketBook {
        uint16_t newest = 0;
        uint32_t used = 0;  // sequences used since it opened, up to `sequences`
    };

    Use& UseOf(unsigned socket, uint16_t sequence) {
        return uses[size_t{socket} * sequences + (sequence & (sequences - 1))];
    }
    bool Known(unsigned socket, uint16_t sequence) const;
    void Advance(unsigned socket, uint16_t sequence);
    int64_t DeadlineOf(const Pending& p) const { return p.sentUs + timeoutUs; }
    bool JudgeReply(const EchoEvent& e, ReplyVerdict* v);
    bool JudgeDamaged(const EchoEvent& e, ReplyVerdict* v);
    bool AnsweredCopy(const EchoEvent& e, uint32_t fingerprint);
    bool JudgeError(const EchoEvent& e, ReplyVerdict* v);
    // Whether an error's quote can be of probe p's request: its header (size), when it came,
    // and a packet too big's MTU.
    bool QuoteFits(const EchoEvent& e, const Pending& p) const;
    void CountOld(Use& use, const EchoEvent& e);
    // Ends probe `probe` with `kind` in *v; the probe is free again.
    void Resolve(uint16_t probe, ReplyVerdict::Kind kind, int64_t atUs, State after,
                 ReplyVerdict* v);
    // Ends probe `probe` as answered by echo `e`.
    void Echoed(uint16_t probe, const EchoEvent& e, ReplyVerdict* v);

    const unsigned sockets;
    const uint32_t sequences;
    int64_t timeoutUs;
    IpAddress destination;
    std::vector<Pending> pending;  // by probe id
    std::vector<Use> uses;         // by socket, then sequence
    std::vector<SocketBook> books;
    uint16_t head = kNone;  // in flight, in send order: the head has the oldest deadline
    uint16_t tail = kNone;
    uint32_t inFlight = 0;
    ReplyCounts counts;
};

// Whether a damaged echo (its checksum failed, residue as EchoEvent gives it) would have held
// its checksum under `sequence` instead of the one it carries: only its sequence was hit.
// Whether an error's quoted header can be of a request of `size` payload bytes under the
// sequence it names: the size its IP header gives (when known), and no more bytes quoted than
// were sent. Quoted bytes that differ are damage on the way, not another request.
bool QuotesRequestOf(const EchoEvent& e, uint32_t size);

bool ChecksumHoldsUnder(uint16_t residue, uint16_t carried, uint16_t sequence);
// The sequences under which it would have held (two where the sum leaves 0 and 0xFFFF alike,
// else the same one twice).
std::array<uint16_t, 2> SequencesMadeFor(uint16_t residue, uint16_t carried);

}  // namespace platform
