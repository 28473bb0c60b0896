#pragma once

// A path run's report, as every face shows it: the hop table (in the spirit of mtr's), the
// verdict line, and the JSON the tool writes under "path".
#include <json/value.h>

#include <string>

#include "stats/PathStats.h"

namespace stats {

// One line a hop under a heading: hop, address, sent, answered, rate-limited, lost %, quote
// length, forward damage, return damage, round trips.
std::string FormatPathTable(const std::vector<HopFigures>& hops);
// The verdict line, then a line for each hop that limits its answers or loses only its own.
std::string FormatPathVerdict(const PathVerdict& verdict, const std::vector<HopFigures>& hops);

// {"hops": [...], "verdict": {...}}: hop, address, sent, answered, rate_limited, lost,
// lost_percent, quote_bytes, forward_damage, return_damage, forward_anatomy, return_anatomy,
// rtt_ms {min, avg, max, p99}; kind, after_hop, before_hop, confidence, evidence (the hops it
// rests on with their counts), sure, more_answers, flow, text.
Json::Value PathJson(const std::vector<HopFigures>& hops, const PathVerdict& verdict, int flow);

}  // namespace stats
