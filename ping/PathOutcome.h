#pragma once

// What one probe of a path run got: a hop's Time Exceeded quoting our request, the target's
// echo, another ICMP error, or nothing.
#include <cstdint>
#include <vector>

#include "ping/Probe.h"
#include "platform/IpAddress.h"

namespace ping {

struct PathOutcome {
    enum class Kind : uint8_t {
        Answer,      // a hop's Time Exceeded quoting our request, or the target's echo
        Error,       // another ICMP error about our request (unreachable, ...), or a local one
        Unanswered,  // nothing by its deadline
    };
    Kind kind = Kind::Unanswered;
    unsigned hop = 0;     // the TTL it left with (the target's: its distance)
    unsigned flow = 0;    // 0 .. flows - 1
    bool target = false;  // sent to the target with a TTL that reaches it
    platform::IpAddress from;
    int64_t sentAtUs = 0;      // since the run's start
    int64_t roundTripUs = -1;  // Answer, Error
    uint32_t size = 0;         // payload bytes sent
    // Answer: bytes of our IP packet the hop quoted (the target: the whole echo); payload bytes
    // of them we could compare.
    uint32_t quoteBytes = 0;
    uint32_t comparable = 0;
    // Answer: the answer's ICMP checksum held. It fails when the answer was damaged on its way
    // back from the hop (a raw socket sees it; a datagram socket's kernel drops it).
    bool checksumOk = true;
    // Answer: every compared payload byte that differs, in offset order: the request damaged
    // on its way out before the hop (or, checksum failing, the answer on its way back).
    std::vector<ByteDiff> differing;
    bool sizeDiffers = false;  // the target's echo came back longer or shorter than sent
    uint32_t status = platform::IP_REQ_TIMED_OUT;  // Error: its IP_STATUS code

    bool ForwardDamage() const { return kind == Kind::Answer && checksumOk && Damaged(); }
    bool ReturnDamage() const { return kind == Kind::Answer && !checksumOk; }
    bool Damaged() const { return !differing.empty() || sizeDiffers; }
};

}  // namespace ping
