// What each probe carries: the patterns byte for byte, the PRBS generators against their
// polynomials and runs, continuation across probes, sizes drawn from the range, and the texts
// --pattern and --size accept.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "ping/Payload.h"

namespace {

using ping::PatternKind;
using ping::PayloadGenerator;
using ping::PayloadSpec;

std::vector<uint8_t> Fill(PayloadGenerator& g, uint32_t size) {
    std::vector<uint8_t> bytes(size, 0x3C);
    g.Fill(bytes.data(), size);
    return bytes;
}

PayloadSpec Spec(PatternKind kind, std::vector<uint8_t> hex = {}) {
    PayloadSpec spec;
    spec.kind = kind;
    spec.hex = std::move(hex);
    return spec;
}

// The bits of `bytes`, most significant first, as they leave the generator.
std::vector<int> Bits(const std::vector<uint8_t>& bytes) {
    std::vector<int> bits;
    for (uint8_t b : bytes) {
        for (int i = 7; i >= 0; --i) {
            bits.push_back(b >> i & 1);
        }
    }
    return bits;
}

TEST(Payload, FixedPatternsFillTheWholePayloadFromItsStart) {
    struct Case {
        PayloadSpec spec;
        std::vector<uint8_t> first, second;  // two payloads in a row: 10 bytes, then 3
    };
    const Case cases[] = {
        {Spec(PatternKind::Zeros), std::vector<uint8_t>(10, 0x00), {0, 0, 0}},
        {Spec(PatternKind::Ones), std::vector<uint8_t>(10, 0xFF), {0xFF, 0xFF, 0xFF}},
        {Spec(PatternKind::Alt),
         {0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA},
         {0x55, 0xAA, 0x55}},
        {Spec(PatternKind::Walk),
         {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x01, 0x02},
         {0x01, 0x02, 0x04}},
        {Spec(PatternKind::Hex, {0xDE, 0xAD, 0xBE}),
         {0xDE, 0xAD, 0xBE, 0xDE, 0xAD, 0xBE, 0xDE, 0xAD, 0xBE, 0xDE},
         {0xDE, 0xAD, 0xBE}},
        {Spec(PatternKind::Hex, {0x5A}), std::vector<uint8_t>(10, 0x5A), {0x5A, 0x5A, 0x5A}},
    };
    for (const auto& c : cases) {
        PayloadGenerator g(c.spec);
        EXPECT_EQ(Fill(g, 10), c.first) << static_cast<int>(c.spec.kind);
        EXPECT_EQ(Fill(g, 3), c.second) << static_cast<int>(c.spec.kind);
        // A payload of 0 bytes writes nothing.
        uint8_t untouched = 0x3C;
        g.Fill(&untouched, 0);
        EXPECT_EQ(untouched, 0x3C);
    }
}

struct Prbs {
    PatternKind kind;
    int degree, tap;
    bool inverted;  // O.150 sends 2^15-1 and 2^31-1 inverted
};
constexpr Prbs kPrbs[] = {
    {PatternKind::Prbs7, 7, 6, false},
    {PatternKind::Prbs15, 15, 14, true},
    {PatternKind::Prbs31, 31, 28, true},
};

TEST(Payload, PrbsFollowsItsPolynomialAcrossProbes) {
    for (const auto& p : kPrbs) {
        SCOPED_TRACE(p.degree);
        // Payloads of uneven sizes, as a random size range gives them.
        PayloadGenerator g(Spec(p.kind));
        std::vector<uint8_t> stream;
        for (uint32_t size : {1u, 0u, 17u, 5u, 1000u, 3u, 4096u}) {
            const auto part = Fill(g, size);
            stream.insert(stream.end(), part.begin(), part.end());
        }
        // One payload of the same length from a fresh generator is the same sequence.
        PayloadGenerator whole(Spec(p.kind));
        EXPECT_EQ(Fill(whole, static_cast<uint32_t>(stream.size())), stream);

        // x^n + x^t + 1: each bit is the sum of the bits n and t places before it (inversion
        // adds a one to each of the three).
        const auto bits = Bits(stream);
        const int flip = p.inverted ? 1 : 0;
        size_t wrong = 0;
        for (size_t k = static_cast<size_t>(p.degree); k < bits.size(); ++k) {
            wrong += ((bits[k] ^ flip) != ((bits[k - p.degree] ^ flip) ^ (bits[k - p.tap] ^ flip)));
        }
        EXPECT_EQ(wrong, 0u);
        // Not stuck: about as many ones as zeros.
        size_t ones = 0;
        for (int b : bits) {
            ones += static_cast<size_t>(b);
        }
        EXPECT_NEAR(static_cast<double>(ones) / static_cast<double>(bits.size()), 0.5, 0.02);
    }
}

TEST(Payload, PrbsPeriodAndLongestRunsAreTheStandardsOnes) {
    // PRBS7 and PRBS15 over whole periods: the period is 2^n - 1 bits, and the longest runs
    // tell the inverted signal (n zeros, n - 1 ones) from the plain one (n ones, n - 1 zeros).
    for (const auto& p : {kPrbs[0], kPrbs[1]}) {
        SCOPED_TRACE(p.degree);
        const size_t period = (size_t{1} << p.degree) - 1;
        // Two periods and a bit, in whole bytes.
        const uint32_t bytes = static_cast<uint32_t>((2 * period + 64) / 8);
        PayloadGenerator g(Spec(p.kind));
        const auto bits = Bits(Fill(g, bytes));
        for (size_t k = 0; k + period < bits.size(); ++k) {
            ASSERT_EQ(bits[k], bits[k + period]) << "at bit " << k;
        }
        // No shorter period: a shift by any divisor of 2^n - 1 differs somewhere.
        for (size_t d = 1; d < period; ++d) {
            if (period % d != 0) {
                continue;
            }
            bool same = true;
            for (size_t k = 0; k < period && same; ++k) {
                same = bits[k] == bits[k + d];
            }
            EXPECT_FALSE(same) << "period " << d;
        }
        int longest[2] = {0, 0};
        int run = 0;
        for (size_t k = 0; k < 2 * period; ++k) {
            run = k > 0 && bits[k] == bits[k - 1] ? run + 1 : 1;
            longest[bits[k]] = std::max(longest[bits[k]], run);
        }
        EXPECT_EQ(longest[0], p.inverted ? p.degree : p.degree - 1);
        EXPECT_EQ(longest[1], p.inverted ? p.degree - 1 : p.degree);
    }
}

TEST(Payload, SizesAreDrawnFromTheWholeRange) {
    PayloadSpec spec;
    spec.minSize = 1470;
    spec.maxSize = 1472;
    PayloadGenerator g(spec);
    std::set<uint32_t> seen;
    for (int i = 0; i < 300; ++i) {
        seen.insert(g.NextSize());
    }
    EXPECT_EQ(seen, (std::set<uint32_t>{1470, 1471, 1472}));

    spec.minSize = spec.maxSize = 65507;
    PayloadGenerator one(spec);
    EXPECT_EQ(one.NextSize(), 65507u);

    // The default is the window's draw: rand() % 1024.
    PayloadGenerator window{PayloadSpec{}};
    std::srand(42);
    std::vector<uint32_t> drawn;
    for (int i = 0; i < 50; ++i) {
        drawn.push_back(window.NextSize());
    }
    std::srand(42);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(drawn[static_cast<size_t>(i)], static_cast<uint32_t>(std::rand() % 1024));
    }
}

// Random bytes: every value turns up, odd sizes end with fresh bytes, no two payloads repeat,
// and srand before the generator is made decides them (a run can be replayed).
TEST(Payload, RandomBytesCoverEveryValueAndFollowTheSeed) {
    std::srand(7);
    PayloadGenerator g{PayloadSpec{}};
    std::set<uint8_t> values;
    std::set<std::vector<uint8_t>> payloads;
    size_t tail = 0;
    for (uint32_t size = 1; size <= 64; ++size) {
        const std::vector<uint8_t> bytes = Fill(g, size);
        values.insert(bytes.begin(), bytes.end());
        payloads.insert(bytes);
        tail += bytes.back() == 0x3C ? 1 : 0;
    }
    EXPECT_EQ(values.size(), 256u);
    EXPECT_EQ(payloads.size(), 64u);
    EXPECT_LE(tail, 2u) << "the last bytes of odd-sized payloads were left unwritten";

    std::srand(7);
    PayloadGenerator again{PayloadSpec{}};
    std::srand(8);
    PayloadGenerator other{PayloadSpec{}};
    const std::vector<uint8_t> first = Fill(again, 1000);
    std::srand(7);
    PayloadGenerator replay{PayloadSpec{}};
    EXPECT_EQ(Fill(replay, 1000), first);
    EXPECT_NE(Fill(other, 1000), first);
}

TEST(Payload, PatternAndSizeTexts) {
    struct PatternCase {
        const char* text;
        bool ok;
        PatternKind kind;
        std::vector<uint8_t> hex;
    };
    const PatternCase patterns[] = {
        {"random", true, PatternKind::Random, {}},
        {"zeros", true, PatternKind::Zeros, {}},
        {"ones", true, PatternKind::Ones, {}},
        {"alt", true, PatternKind::Alt, {}},
        {"walk", true, PatternKind::Walk, {}},
        {"prbs7", true, PatternKind::Prbs7, {}},
        {"prbs15", true, PatternKind::Prbs15, {}},
        {"prbs31", true, PatternKind::Prbs31, {}},
        {"deadBEEF", true, PatternKind::Hex, {0xDE, 0xAD, 0xBE, 0xEF}},
        {"0x00ff", true, PatternKind::Hex, {0x00, 0xFF}},
        {"00", true, PatternKind::Hex, {0x00}},
        {"", false, {}, {}},
        {"0x", false, {}, {}},
        {"abc", false, {}, {}},
        {"0g", false, {}, {}},
        {"PRBS7", false, {}, {}},
        {"prbs9", false, {}, {}},
        {"de ad", false, {}, {}},
    };
    for (const auto& c : patterns) {
        PayloadSpec spec;
        spec.hex = {0x11};
        EXPECT_EQ(ping::ParsePattern(c.text, &spec), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(spec.kind, c.kind) << c.text;
            EXPECT_EQ(spec.hex, c.hex) << c.text;
        }
    }

    struct SizeCase {
        const char* text;
        bool ok;
        uint32_t min, max;
    };
    const SizeCase sizes[] = {
        {"0", true, 0, 0},
        {"56", true, 56, 56},
        {"0-1023", true, 0, 1023},
        {"7-7", true, 7, 7},
        {"65507", true, 65507, 65507},
        {"65508", false, 0, 0},
        {"10-5", false, 0, 0},
        {"-5", false, 0, 0},
        {"5-", false, 0, 0},
        {"1-2-3", false, 0, 0},
        {"+5", false, 0, 0},
        {"", false, 0, 0},
        {"99999999999", false, 0, 0},
    };
    for (const auto& c : sizes) {
        uint32_t lo = 1234, hi = 5678;
        EXPECT_EQ(ping::ParseSize(c.text, 65507, &lo, &hi), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(lo, c.min) << c.text;
            EXPECT_EQ(hi, c.max) << c.text;
        } else {
            EXPECT_EQ(lo, 1234u) << c.text;
            EXPECT_EQ(hi, 5678u) << c.text;
        }
    }
}

}  // namespace
