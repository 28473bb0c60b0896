#pragma once

// What a run over several targets adds up to: their counts summed, nothing more. Ratios,
// percentiles and seconds are each target's own; a sum of them would mean nothing.
#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stats/RunStats.h"

namespace stats {

struct Totals {
    uint64_t targets = 0;
    uint64_t tries = 0, ok = 0, errors = 0;
    uint64_t timeout = 0, mismatch = 0, icmpError = 0, local = 0;
    uint64_t corruptReplies = 0, sizeMismatch = 0, corruptBytes = 0, corruptBits = 0;
    uint64_t zeroToOne = 0, oneToZero = 0, checksumFailed = 0, quotedDamage = 0;
    uint64_t bitsCompared = 0;
};

Totals SumOf(const std::vector<Summary>& summaries);

// {"targets", "tries", "ok", "errors", "failures": {"timeout", "mismatch", "icmp_error",
// "local"}, "corruption": {"replies", "size_mismatch", "bytes", "bits", "zero_to_one",
// "one_to_zero", "checksum_failed", "quoted_damage"}, "bits_compared"}
Json::Value TotalsJson(const Totals& t);

// clang-format off
//   --- all 3 targets ---
//   300 tries, 290 ok, 10 errors
//   failures: 4 timeout, 6 mismatch, 0 icmp error, 0 local
//   corruption: 6 replies, 6 bytes, 7 bits (4 0->1, 3 1->0) of 811520 bits compared
// clang-format on
std::string FormatTotals(const Totals& t);

}  // namespace stats
