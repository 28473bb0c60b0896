#include "ping/Flow.h"

namespace ping {
namespace {

constexpr uint32_t kEchoRequest6 = 128;
constexpr uint32_t kEchoRequest4 = 8;

uint32_t Fold(uint64_t sum) {
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint32_t>(sum);
}

// The ones' complement sum of the message as big-endian words, but for the checksum field and
// the addresses of the ICMPv6 pseudo-header.
uint32_t Sum(uint16_t identifier, uint16_t sequence, const uint8_t* payload, uint32_t size,
             bool v6) {
    uint64_t sum = (v6 ? kEchoRequest6 : kEchoRequest4) << 8;
    sum += identifier;
    sum += sequence;
    if (v6) {
        sum += 8 + uint64_t{size};  // upper-layer length
        sum += 58;                  // next header
    }
    uint32_t i = 0;
    for (; i + 1 < size; i += 2) {
        sum += uint32_t{payload[i]} << 8 | payload[i + 1];
    }
    if (i < size) {
        sum += uint32_t{payload[i]} << 8;
    }
    return Fold(sum);
}

}  // namespace

uint16_t FlowChecksum(uint16_t identifier, uint16_t sequence, const uint8_t* payload, uint32_t size,
                      bool v6) {
    return static_cast<uint16_t>(~Sum(identifier, sequence, payload, size, v6) & 0xFFFF);
}

void CompensateFlow(uint16_t identifier, uint16_t sequence, uint8_t* payload, uint32_t size,
                    uint16_t checksum, bool v6) {
    if (size < kFlowWordBytes) {
        return;
    }
    payload[0] = payload[1] = 0;
    // The word w must bring the sum to ~checksum: w = ~checksum - sum, in ones' complement.
    const uint32_t rest = Sum(identifier, sequence, payload, size, v6);
    const uint32_t want = ~uint32_t{checksum} & 0xFFFF;
    const uint32_t word = Fold(uint64_t{want} + (~rest & 0xFFFF));
    payload[0] = static_cast<uint8_t>(word >> 8);
    payload[1] = static_cast<uint8_t>(word);
}

}  // namespace ping
