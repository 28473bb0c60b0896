#pragma once

// The path's MTU, found with echo requests whose payloads are verified: sizes are IP packet
// lengths; a size counts as too big only while the small control probes sent around it come
// back (RFC 4821), so an outage is not taken for a black hole; a Packet Too Big counts only when
// it quotes our request and names a smaller MTU.
#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/IcmpApi.h"
#include "platform/IpAddress.h"

namespace platform {
class EchoChannel;
}

namespace ping {

// What the search sends through and hears from: a real socket, or a simulated path in tests.
struct MtuEvent {
    enum class Type : uint8_t {
        None,          // the deadline passed
        Reply,         // an echo reply to one of our requests
        TooBig,        // Packet Too Big / fragmentation needed about one of our requests
        TimeExceeded,  // its hop limit ran out on the way
        Unreachable,   // any other ICMP error about one of our requests
    };
    Type type = Type::None;
    uint16_t sequence = 0;  // the reply's, or that of the request an error quotes
    platform::IpAddress from;
    // Reply: the echoed payload; an error: the quoted request's payload bytes, as far as quoted.
    // Valid until the next Receive.
    const uint8_t* payload = nullptr;
    uint32_t payloadSize = 0;
    bool checksumOk = true;   // Reply: its ICMP checksum held
    int32_t quotedSize = -1;  // an error: the quoted request's payload size, -1 when not known
    uint32_t mtu = 0;         // TooBig: the MTU it names, 0 when it names none
};

class MtuChannel {
  public:
    virtual ~MtuChannel() = default;
    // AF_INET or AF_INET6: what a request's headers take (28 or 48 bytes) and the least MTU.
    virtual int Family() const = 0;
    // One echo request carrying `payload`, so IP packet length = headers + size. With
    // fragment false it leaves with Don't-Fragment, the host's cached path MTU ignored (probe
    // mode); with fragment true the host may fragment it. false: it did not leave.
    virtual bool Send(uint16_t sequence, const uint8_t* payload, uint32_t size, uint8_t ttl,
                      bool fragment) = 0;
    // The next event about a request of ours from the target or a hop on its way; None once
    // deadlineUs (NowUs's clock) passed.
    virtual MtuEvent Receive(int64_t deadlineUs) = 0;
    virtual int64_t NowUs() = 0;
    // The sequence before the search's first, and the last it used, for a socket others use
    // too (the window's echo service).
    virtual uint16_t LastSequence() const { return 0; }
    virtual void Used(uint16_t last) { static_cast<void>(last); }
};

struct MtuConfig {
    // The largest IP packet the search tries with Don't-Fragment: the outgoing interface's MTU
    // (InterfaceMtu; 0, as it gives when it cannot tell, is taken for 1500), at most 65535.
    uint32_t interfaceMtu = 1500;
    uint32_t probesPerSize = 3;
    uint32_t timeoutMs = 1000;  // a round's wait for its replies
    // The control probes' IP packet size; 0: 84 over IPv4, 104 over IPv6 (56 payload bytes).
    uint32_t controlSize = 0;
    uint32_t retries = 2;  // rounds a size is tried again when its controls were lost
    uint8_t maxHops = 30;  // the hop scan's bound
    // Also the largest packet that crosses fragmented: up to 65535 bytes over IPv4, 65575 over
    // IPv6 (payloads of 65507 and 65527).
    bool fragmented = false;
};

struct MtuDamage {
    uint64_t bytes = 0, bits = 0;              // differing, over the echoes of this size
    uint32_t firstOffset = 0, lastOffset = 0;  // of the payload bytes that differed
    uint32_t checksumFailed = 0;               // echoes whose ICMP checksum failed
};

// One size, with Don't-Fragment unless `fragmented`.
struct MtuSizeResult {
    uint32_t size = 0;  // IP packet bytes
    bool fragmented = false;
    bool control = false;  // the control probes' size
    uint32_t sent = 0, ok = 0, lost = 0, damaged = 0, truncated = 0, tooBig = 0;
    MtuDamage damage;
    uint32_t shortestReply = 0;  // truncated: the shortest echo's IP packet bytes
    uint32_t mtuNamed = 0;       // tooBig: the MTU the Packet Too Big named
    platform::IpAddress toldBy;  // who sent it
    // Unverified Packet Too Big messages about it (another quote, no smaller MTU): not believed.
    uint32_t ignoredTooBig = 0;
};

enum class MtuFinding : uint8_t {
    Interface,    // the interface's MTU crosses: nothing larger can leave
    Told,         // a hop said so, and its MTU crosses
    BlackHole,    // larger sizes lost while the controls came back, no Packet Too Big
    Damage,       // echoes above some size come back damaged
    Truncation,   // echoes above some size come back short
    CutShort,     // the controls kept being lost: the search stopped
    NoneThrough,  // not even a control probe came back
};

struct MtuResult {
    MtuFinding finding = MtuFinding::NoneThrough;
    std::string verdict;         // "path MTU 1400 (told by 198.18.2.1)", ...
    uint32_t mtu = 0;            // the largest IP packet that crossed intact, unfragmented; 0: none
    platform::IpAddress toldBy;  // who sent the Packet Too Big believed; none: no such
    // The hop scan at the smallest size too big: the hop (by hop limit, from 1) that said it,
    // or for a black hole the last hop that answered at that size; 0: not found.
    uint32_t hop = 0;
    platform::IpAddress hopAddress;
    uint32_t damageAbove = 0;     // Damage: the largest intact size below the damaged ones
    uint32_t truncatedAbove = 0;  // Truncation: likewise
    bool fragmentedSearched = false;
    uint32_t largestFragmented = 0;    // MtuConfig::fragmented: 0 when none crossed intact
    std::vector<MtuSizeResult> sizes;  // by size, unfragmented first
    uint64_t probes = 0;               // every request sent, controls and hop scan included
};

// IP packet bytes that carry `payload` bytes of echo data, and back.
uint32_t MtuHeaders(int family);

// Runs the whole search on `channel`: bounded by the rounds of a binary search over the sizes,
// its retries and the hop scan, each round by config.timeoutMs.
MtuResult SearchMtu(MtuChannel& channel, const MtuConfig& config);

// The faces: 0 when a path MTU was found and nothing was damaged, 3 when damage was found, 1
// when no size got through (or the search was cut short).
int MtuExitStatus(const MtuResult& result);
// {verdict, mtu, told_by, hop, hop_address, sizes: [...]}, and largest_fragmented when the
// fragmented sizes were searched.
Json::Value MtuJson(const MtuResult& result);
// The table, one line a size, then the verdict; every line ends in '\n'.
std::string MtuText(const MtuResult& result);

// The real channel: an ICMP echo socket to `target`. Each request with Don't-Fragment is set
// to IP_PMTUDISC_PROBE / IPV6_PMTUDISC_PROBE, so a Packet Too Big cached by this host does not
// make larger sends fail here. In *channel; false with *reason when no socket could be opened.
bool OpenMtuChannel(const platform::IpAddress& target, platform::EchoSocketKind kind,
                    std::unique_ptr<MtuChannel>* channel, std::string* reason);
// The same on a socket another owns (the window's echo service): its sequences go on after
// *lastSequence, which is moved to the last of them; the socket's options are given back as
// the owner set them.
std::unique_ptr<MtuChannel> BorrowMtuChannel(platform::EchoChannel& socket,
                                             const platform::IpAddress& target,
                                             uint16_t* lastSequence);
// Sets probe mode on an ICMP socket of `family` (the host fragments nothing, and sends what
// its interface takes whatever path MTU it cached); false with errno set when refused.
bool SetPmtuProbe(int fd, int family);
// The MTU of the interface that routes to `target`, 0 when it cannot be told.
uint32_t InterfaceMtu(const platform::IpAddress& target);

}  // namespace ping
