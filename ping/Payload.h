#pragma once

// What each probe carries: its size and its bytes.
#include <cstdint>
#include <string>
#include <vector>

namespace ping {

enum class PatternKind { Random, Zeros, Ones, Alt, Walk, Prbs7, Prbs15, Prbs31, Hex };

struct PayloadSpec {
    PatternKind kind = PatternKind::Random;
    std::vector<uint8_t> hex;  // Hex: these bytes repeated over the payload
    uint32_t minSize = 0;      // sizes are drawn from minSize..maxSize (one size when equal)
    uint32_t maxSize = 1023;
};

// Seeds the C generator behind payload sizes and bytes from the system's random source, so each
// start sends different data. Each program calls it once at start.
void SeedRandomGenerator();

// "random", "zeros", "ones", "alt", "walk", "prbs7", "prbs15", "prbs31", or hex digits (an even
// number, at least two; "0x" prefix allowed). false on anything else.
bool ParsePattern(const std::string& text, PayloadSpec* spec);
// "N" or "MIN-MAX", each at most `max`. false on anything else.
bool ParseSize(const std::string& text, uint32_t max, uint32_t* minSize, uint32_t* maxSize);

// Draws sizes and fills payloads. Sizes come from the C library's rand(), as the window's run
// draws them (rand() % (range) + min). Random bytes come from a SplitMix64 stream seeded from
// rand() when the generator is made (so srand still decides them): eight bytes a step, where one
// rand() a byte would bound a run with many echoes in flight. The patterns are continued
// across probes, so a PRBS runs on from where the previous payload stopped, as a bit error rate
// tester's does (ITU-T O.150: PRBS7 x^7+x^6+1, PRBS15 x^15+x^14+1 inverted, PRBS31
// x^31+x^28+1 inverted).
class PayloadGenerator {
  public:
    explicit PayloadGenerator(PayloadSpec spec);
    uint32_t NextSize();
    void Fill(uint8_t* data, uint32_t size);
    // What it draws from: a generator of its own for each of the in-flight run's lanes.
    const PayloadSpec& Spec() const { return spec; }

  private:
    PayloadSpec spec;
    uint32_t lfsr = 0;
    uint64_t stream = 0;  // Random: SplitMix64 state
};

}  // namespace ping
