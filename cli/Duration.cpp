/*
 * Turns option text into microseconds, percentages and whole numbers, and refuses text with
 * anything left over. For a duration, NumberLength measures the leading number, Unit turns the
 * rest into a factor, and ParseDuration combines the two in 64-bit integers, so no rounding creeps
 * in. The percentage and whole-number parsers scan their C strings themselves and write to *out
 * only when they return true.
 */
#include "cli/Duration.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace cli {
namespace {

using std::chrono::microseconds;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The length of the leading "digits[.digits]", 0 if it is not one.
size_t NumberLength(std::string_view text) {
    // A point counts only with digits on both sides: "1.5ms" gives 3, while ".5" and "5." give 0,
    // which the callers take as no number at all.
    size_t i = 0;
    while (i < text.size() && IsDigit(text[i])) {
        ++i;
    }
    if (i == 0) {
        return 0;
    }
    if (i < text.size() && text[i] == '.') {
        const size_t fraction = ++i;
        while (i < text.size() && IsDigit(text[i])) {
            ++i;
        }
        if (i == fraction) {
            return 0;
        }
    }
    return i;
}

// An empty unit takes the caller's factor, and an unknown one gives nullopt, which ParseDuration
// passes on as a refusal.
std::optional<microseconds> Unit(std::string_view unit, microseconds bare) {
    if (unit.empty()) {
        return bare;
    }
    if (unit == "us") {
        return microseconds(1);
    }
    if (unit == "ms") {
        return std::chrono::milliseconds(1);
    }
    if (unit == "s") {
        return std::chrono::seconds(1);
    }
    if (unit == "m") {
        return std::chrono::minutes(1);
    }
    return std::nullopt;
}

}  // namespace

bool IsBareNumber(std::string_view text) {
    const size_t n = NumberLength(text);
    return n != 0 && n == text.size();
}

std::optional<microseconds> ParseDuration(std::string_view text, microseconds bareUnit,
                                          microseconds max) {
    const size_t length = NumberLength(text);
    const auto unit = Unit(text.substr(length), bareUnit);
    if (length == 0 || !unit) {
        return std::nullopt;
    }
    // digits * unit / 10^(fraction digits), trailing zeros of the fraction left out; whatever
    // overflows 64 bits is beyond any maximum.
    std::string_view digits = text.substr(0, length);
    // Only behind a point are zeros without weight: "0.500" becomes "0.5" and keeps the scale
    // small, but "100" must stay whole. "1.0" becomes "1.", which still reads as 1 because the
    // scale grows on digits alone.
    if (digits.find('.') != std::string_view::npos) {
        digits = digits.substr(0, digits.find_last_not_of('0') + 1);
    }
    uint64_t mantissa = 0, scale = 1;
    bool fraction = false;
    for (const char c : digits) {
        if (c == '.') {
            fraction = true;
            continue;
        }
        if (__builtin_mul_overflow(mantissa, 10, &mantissa) ||
            __builtin_add_overflow(mantissa, static_cast<uint64_t>(c - '0'), &mantissa) ||
            (fraction && __builtin_mul_overflow(scale, 10, &scale))) {
            return std::nullopt;
        }
    }
    uint64_t scaled = 0;
    // "0.5s" arrives as mantissa 5 and scale 10: 5 * 1000000 / 10 is 500000 us. "0.5us" leaves a
    // remainder of 5 and is refused rather than rounded.
    if (__builtin_mul_overflow(mantissa, static_cast<uint64_t>(unit->count()), &scaled) ||
        scaled % scale != 0 || scaled / scale > static_cast<uint64_t>(max.count())) {
        return std::nullopt;
    }
    return microseconds(static_cast<int64_t>(scaled / scale));
}

// A percentage above 0 and at most 100: digits with an optional fraction, nothing else.
bool ParsePercent(const char* text, double* out) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    const char* p = text;
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    if (*p == '.') {
        ++p;
        if (*p < '0' || *p > '9') {
            return false;
        }
        while (*p >= '0' && *p <= '9') {
            ++p;
        }
    }
    if (*p != '\0' || p - text > 20) {
        return false;
    }
    const double value = std::strtod(text, nullptr);
    if (!(value > 0 && value <= 100)) {
        return false;
    }
    *out = value;
    return true;
}

// Decimal digits only: no sign, no blanks, no suffix.
bool ParseNumber(const char* text, uint64_t min, uint64_t max, uint64_t* out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        const auto digit = static_cast<uint64_t>(*p - '0');
        // Tested before multiplying, since unsigned overflow would wrap unnoticed. At
        // 1844674407370955161 a further 5 just fits in 64 bits, while a 6 lowers the limit to
        // ...160 and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    if (value < min || value > max) {
        return false;
    }
    *out = value;
    return true;
}

}  // namespace cli
