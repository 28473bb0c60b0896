#pragma once

// The run's summary as people and scripts read it: the same text in the tool and the window's
// "Copy report", the same JSON in the tool's --json and the window's "Save report...".
#include <json/value.h>

#include <string>

#include "ping/Run.h"
#include "stats/RunStats.h"

namespace stats {

struct ReportHeader {
    std::string target;   // as typed
    std::string address;  // dotted
    engine::EndReason endedBy = engine::EndReason::Count;
};

// The human summary, lines ending in '\n':
//   --- HOST (ADDRESS) reliability statistics ---
//   200 tries, 190 ok, 10 errors (5.00 %), ended by count
//   failures: 4 timeout, 3 mismatch, 3 icmp error, 0 local
//   loss 3.50 %, 0 late replies, 0 duplicates
//   rtt min/avg/max/mdev = 0.031/0.045/0.210/0.012 ms, p50/p90/p99 = 0.040/0.060/0.200 ms, jitter
//   0.010 ms corruption: 3 replies, 1 size mismatch, 5 bytes, 7 bits (4 0->1, 3 1->0) bit positions
//   0..7: 0 0 0 7 0 0 0 0 offsets: 17 x3, 18 x2 bit error rate 8.6e-06 over 811520 bits      (or
//   "bit error rate < 3.7e-06 (95 %) over ...") outages: 2, longest 3 tries (3002.117 ms)
// Round-trip values read "-" without a reply; "ended by" is count, error limit or interrupt.
std::string FormatSummary(const ReportHeader& header, const Summary& summary);

// The JSON summary with exactly the keys of the tool's --json.
Json::Value SummaryJson(const ReportHeader& header, const Summary& summary);

}  // namespace stats
