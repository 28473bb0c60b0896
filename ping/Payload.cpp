/*
 * Turns the user's text for patterns and sizes into settings, and produces payload bytes from
 * them. A PayloadGenerator is built from a PayloadSpec; NextSize draws a length and Fill writes
 * that many bytes. Random and PRBS patterns carry their state from one payload to the next, while
 * the others start afresh at offset 0. The generator seeds itself from rand(), so
 * SeedRandomGenerator has to run before one is constructed, or the random bytes repeat from run to
 * run.
 */
#include "ping/Payload.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/Random.h"

namespace ping {
namespace {

struct NamedPattern {
    const char* name;
    PatternKind kind;
};
// Matched exactly, in lower case. Every name has a letter that is no hex digit, so none can be
// mistaken for a hex pattern.
constexpr NamedPattern kPatterns[] = {
    {"random", PatternKind::Random}, {"zeros", PatternKind::Zeros},   {"ones", PatternKind::Ones},
    {"alt", PatternKind::Alt},       {"walk", PatternKind::Walk},     {"prbs7", PatternKind::Prbs7},
    {"prbs15", PatternKind::Prbs15}, {"prbs31", PatternKind::Prbs31},
};

// Gives -1 for anything but a hex digit. The cast to unsigned char matters: tolower is undefined
// for negative values other than EOF.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Takes plain digits only, no sign or space. Ten digits hold any uint32_t and cannot overflow the
// 64-bit sum, so one check against max at the end is enough. *value is untouched on failure.
bool ParseNumber(const std::string& text, uint32_t max, uint32_t* value) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// Degree and tap of the ITU-T O.150 generators: x^n + x^tap + 1.
std::pair<int, int> Polynomial(PatternKind kind) {
    // The constructor asks for every kind, so patterns without a register also land in the
    // default, which merely gives them a seed they never use.
    switch (kind) {
        case PatternKind::Prbs7:
            return {7, 6};
        case PatternKind::Prbs15:
            return {15, 14};
        default:
            return {31, 28};
    }
}

}  // namespace

void SeedRandomGenerator() {
    std::srand(platform::SystemRandom32());
}

bool ParsePattern(const std::string& text, PayloadSpec* spec) {
    for (const auto& p : kPatterns) {
        if (text == p.name) {
            spec->kind = p.kind;
            spec->hex.clear();
            return true;
        }
    }
    std::string digits = text;
    // A bare "0x" is not stripped and then fails, as x is no digit.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.erase(0, 2);
    }
    if (digits.empty() || digits.size() % 2 != 0) {
        return false;
    }
    // Collected apart, so a bad digit halfway leaves *spec as it was. "0xA5f0" becomes the bytes
    // A5 F0.
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = HexDigit(digits[i]);
        const int lo = HexDigit(digits[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    spec->kind = PatternKind::Hex;
    spec->hex = std::move(bytes);
    return true;
}

// "64" gives 64 for both ends and "64-128" a range. "64-", "-64" and "128-64" are refused, and the
// outputs are written only on success.
bool ParseSize(const std::string& text, uint32_t max, uint32_t* minSize, uint32_t* maxSize) {
    const size_t dash = text.find('-');
    uint32_t lo = 0;
    uint32_t hi = 0;
    if (dash == std::string::npos) {
        if (!ParseNumber(text, max, &lo)) {
            return false;
        }
        hi = lo;
    } else if (!ParseNumber(text.substr(0, dash), max, &lo) ||
               !ParseNumber(text.substr(dash + 1), max, &hi) || lo > hi) {
        return false;
    }
    *minSize = lo;
    *maxSize = hi;
    return true;
}

PayloadGenerator::PayloadGenerator(PayloadSpec s) : spec(std::move(s)) {
    if (spec.maxSize < spec.minSize) {
        spec.maxSize = spec.minSize;
    }
    lfsr = (1u << Polynomial(spec.kind).first) - 1;  // all ones: any non-zero seed runs the cycle
    // Each draw shifts in 31 bits, so three of them cover the 64-bit state where rand() yields
    // that many.
    for (int i = 0; i < 3; ++i) {
        stream = (stream << 31) ^ static_cast<uint64_t>(rand());
    }
}

uint32_t PayloadGenerator::NextSize() {
    // A fixed size takes no draw from rand(), so it leaves that shared sequence alone.
    if (spec.minSize == spec.maxSize) {
        return spec.minSize;
    }
    // The window's draw, rand() % 1024, for the default range.
    const uint32_t span = spec.maxSize - spec.minSize + 1;
    // Both ends are included: 64 to 127 has a span of 64, and a remainder of 63 gives 127.
    return spec.minSize + static_cast<uint32_t>(rand()) % span;
}

void PayloadGenerator::Fill(uint8_t* data, uint32_t size) {
    switch (spec.kind) {
        case PatternKind::Random:
            // Each 8 bytes come from a counter moved on by a constant and then mixed. A size of 20
            // copies 8, 8 and 4 bytes; the rest of the last word is dropped and the next payload
            // starts on a new one.
            for (uint32_t i = 0; i < size; i += 8) {
                stream += 0x9E3779B97F4A7C15ull;
                uint64_t z = stream;
                z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
                z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
                z ^= z >> 31;
                std::memcpy(data + i, &z, std::min<uint32_t>(8, size - i));
            }
            return;
        case PatternKind::Zeros:
        case PatternKind::Ones:
            std::fill(data, data + size, spec.kind == PatternKind::Ones ? 0xFF : 0x00);
            return;
        case PatternKind::Alt:
            // Each payload starts its pattern at offset 0, so an offset always means one byte.
            for (uint32_t i = 0; i < size; ++i) {
                data[i] = i % 2 == 0 ? 0x55 : 0xAA;
            }
            return;
        case PatternKind::Walk:
            for (uint32_t i = 0; i < size; ++i) {
                data[i] = static_cast<uint8_t>(1u << (i % 8));
            }
            return;
        case PatternKind::Hex:
            for (uint32_t i = 0; i < size; ++i) {
                // The bytes repeat to fill the payload: A5 F0 over 5 bytes is A5 F0 A5 F0 A5. The
                // empty check also avoids a remainder by zero.
                data[i] = spec.hex.empty() ? 0 : spec.hex[i % spec.hex.size()];
            }
            return;
        case PatternKind::Prbs7:
        case PatternKind::Prbs15:
        case PatternKind::Prbs31: {
            // Fibonacci register, most significant bit of each byte first; the sequence runs on
            // across payloads. O.150 sends the 2^15-1 and 2^31-1 sequences inverted (their
            // longest run of zeros is 15 and 31), so an analyser set to them locks onto ours.
            const auto [degree, tap] = Polynomial(spec.kind);
            const uint8_t invert = spec.kind == PatternKind::Prbs7 ? 0x00 : 0xFF;
            const uint32_t mask = (1u << degree) - 1;
            uint32_t r = lfsr;
            for (uint32_t i = 0; i < size; ++i) {
                uint8_t byte = 0;
                for (int b = 0; b < 8; ++b) {
                    // PRBS7 taps bits 6 and 5. From the seed 1111111 the first eight bits are
                    // 00000010, so the first byte is 0x02.
                    const uint32_t bit = ((r >> (degree - 1)) ^ (r >> (tap - 1))) & 1u;
                    r = ((r << 1) | bit) & mask;
                    byte = static_cast<uint8_t>(byte << 1 | bit);
                }
                data[i] = static_cast<uint8_t>(byte ^ invert);
            }
            // Stored back so the next payload goes on where this one ended.
            lfsr = r;
            return;
        }
    }
}

}  // namespace ping
