#pragma once

// Durations as every option (and any config file) reads them: a decimal number with a unit,
// us, ms, s or m ("1s", "0.5s", "200ms", "250us", "1m"), or a bare number in the option's own
// unit. Exact to the microsecond.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cli {

// Nullopt for anything else: no digits, another unit, a sign, blanks, a part of a microsecond,
// or more than `max`.
std::optional<std::chrono::microseconds> ParseDuration(
    std::string_view text, std::chrono::microseconds bareUnit,
    std::chrono::microseconds max = std::chrono::hours(24 * 365));

// Whether `text` is a number without a unit ("5", "0.5").
bool IsBareNumber(std::string_view text);

// The plain numbers options take. A percentage above 0 and at most 100: digits with an optional
// fraction, nothing else.
bool ParsePercent(const char* text, double* out);
// Decimal digits only, from min to max: no sign, no blanks, no suffix.
bool ParseNumber(const char* text, uint64_t min, uint64_t max, uint64_t* out);

}  // namespace cli
