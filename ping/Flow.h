#pragma once

// A flow: echo requests whose identifier and checksum stay the same from probe to probe, their
// sequence and payload changing, so that a router that balances load by hashing them sends every
// probe of the flow the same way. The first two payload bytes make up the difference. Over IPv6
// each flow's socket also carries a flow label of its own (ping/PathChannel.cpp).
#include <cstdint>

namespace ping {

// The payload bytes the compensation takes: a flow's payload is at least this long.
constexpr uint32_t kFlowWordBytes = 2;

// Sets payload[0..1] so that the echo request (type 8, code 0, `identifier`, `sequence`, then
// the `size` payload bytes) carries `checksum` (as on the wire, big-endian). Over ICMPv6 the
// checksum covers a pseudo-header: pass v6 so that its length, which changes with the size, is
// made up for as well (its addresses are the flow's, the same for every probe). size >= 2.
void CompensateFlow(uint16_t identifier, uint16_t sequence, uint8_t* payload, uint32_t size,
                    uint16_t checksum, bool v6 = false);

// The ICMP echo request's checksum as above, for a test or a check: big-endian, without the
// ICMPv6 pseudo-header's addresses.
uint16_t FlowChecksum(uint16_t identifier, uint16_t sequence, const uint8_t* payload, uint32_t size,
                      bool v6 = false);

}  // namespace ping
