#pragma once

// The run's summary as people and scripts read it: the same text in the tool and the window's
// "Copy report", the same JSON in the tool's --json and the window's "Save report...".
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ping/Run.h"
#include "stats/RunStats.h"

namespace stats {

struct ReportHeader {
    std::string target;   // as typed
    std::string address;  // dotted
    engine::EndReason endedBy = engine::EndReason::Count;
    bool running = false;  // the run goes on: it has not ended by anything yet
    // The rise of the host's count of ICMP messages dropped for a bad checksum over the run
    // (platform::ChecksumErrorWatch); nothing when it cannot be read. Host-wide: other traffic
    // adds to it.
    std::optional<uint64_t> hostChecksumErrors = std::nullopt;
    bool datagramSocket = false;  // the run's echoes went through a datagram socket

    friend bool operator==(const ReportHeader&, const ReportHeader&) = default;
};

// The human summary, one line each, every line ending in '\n' (a line whose counts are all zero
// is still there):
// clang-format off
//   --- HOST (ADDRESS) reliability statistics ---
//   200 tries, 190 ok, 10 errors (5.00 %), ended by count
//   failures: 4 timeout, 3 mismatch, 3 icmp error, 0 local
//   loss 3.50 %, 0 late replies, 0 duplicates
//   rtt min/avg/max/mdev = 0.031/0.045/0.210/0.012 ms, p50/p90/p99 = 0.040/0.060/0.200 ms, jitter 0.010 ms
//   corruption: 3 replies (2 failed their checksum), 1 size mismatch, 5 bytes, 7 bits (4 0->1, 3 1->0)
//   bit positions 0..7: 0 0 0 7 0 0 0 0
//   offsets: 17 x3, 18 x2
//   offsets from end: 0 x5
//   bit error rate 8.6e-06 over 811520 bits
//   outages: 2, longest 3 tries (3002.117 ms)
//   host dropped 4 ICMP messages with bad checksums during the run (a datagram socket cannot see them; --socket raw shows their bytes)
// clang-format on
// "(N failed their checksum)" only when some did; the host's line only when its count rose
// during the run, its parenthesis only on a datagram socket.
// With no differing bit the rate line reads "bit error rate < 3.7e-06 (95 %) over 811520 bits",
// and "bit error rate < - (95 %) over 0 bits" before any bit was compared. Round-trip values
// (and the jitter, which needs two replies) read "-" without a reply; "offsets: -" when none
// differed; "ended by" is count, error limit or interrupt, and a run that goes on reads
// "200 tries, 190 ok, 10 errors (5.00 %), running".
std::string FormatSummary(const ReportHeader& header, const Summary& summary);

// The JSON summary with exactly the keys of the tool's --json; host_checksum_errors is null
// when the host's counter could not be read. Round-trip values and jitter are
// null when absent; bit_error_rate is null when no bit differed, bit_error_rate_upper_95 when
// some did or none was compared; ended_by is null while the run goes on.
Json::Value SummaryJson(const ReportHeader& header, const Summary& summary);

}  // namespace stats
