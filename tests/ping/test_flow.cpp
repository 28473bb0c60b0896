#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <random>
#include <vector>

#include "ping/Flow.h"
#include "platform/EchoClassify.h"

namespace {

// The request as it goes on the wire, its checksum as the kernel makes it.
uint16_t WireChecksum(uint16_t identifier, uint16_t sequence, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> message(8 + payload.size());
    message[0] = 8;
    const uint16_t id = htons(identifier), seq = htons(sequence);
    std::memcpy(&message[4], &id, 2);
    std::memcpy(&message[6], &seq, 2);
    std::copy(payload.begin(), payload.end(), message.begin() + 8);
    const uint16_t sum = platform::InternetChecksum(message.data(), message.size());
    return ntohs(sum);
}

// Every probe of a flow carries the flow's checksum, whatever its sequence, size and bytes.
TEST(Flow, ChecksumStaysAcrossProbes) {
    std::mt19937 random(7);
    for (const uint16_t checksum : {0x0000, 0x1234, 0xFFFE, 0x8000}) {
        for (int probe = 0; probe < 500; ++probe) {
            const auto sequence = static_cast<uint16_t>(random());
            const size_t size = 2 + random() % 300;  // odd sizes too
            std::vector<uint8_t> payload(size);
            for (uint8_t& b : payload) {
                b = static_cast<uint8_t>(random());
            }
            ping::CompensateFlow(0xBEEF, sequence, payload.data(), static_cast<uint32_t>(size),
                                   checksum);
            ASSERT_EQ(WireChecksum(0xBEEF, sequence, payload), checksum)
                << "sequence " << sequence << " size " << size;
            ASSERT_EQ(
                ping::FlowChecksum(0xBEEF, sequence, payload.data(), static_cast<uint32_t>(size)),
                checksum);
        }
    }
}

// Over ICMPv6 the pseudo-header's length changes with the size: made up for too.
TEST(Flow, Icmp6ChecksumStaysAcrossSizes) {
    std::mt19937 random(3);
    for (int probe = 0; probe < 200; ++probe) {
        std::vector<uint8_t> payload(2 + random() % 1200);
        for (uint8_t& b : payload) {
            b = static_cast<uint8_t>(random());
        }
        const auto sequence = static_cast<uint16_t>(random());
        ping::CompensateFlow(0x0101, sequence, payload.data(),
                               static_cast<uint32_t>(payload.size()), 0x4242, true);
        ASSERT_EQ(ping::FlowChecksum(0x0101, sequence, payload.data(),
                                       static_cast<uint32_t>(payload.size()), true),
                  0x4242);
    }
}

}  // namespace
