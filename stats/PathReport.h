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
// rests on with their counts), sure, more_answers, flow, flows (those that show it, when some
// do and others do not), text. Flows count from 1.
Json::Value PathJson(const std::vector<HopFigures>& hops, const PathVerdict& verdict, int flow,
                     const std::vector<unsigned>& showing = {});

// What tells one flow's packets from another's on the wire.
struct PathFlowId {
    uint16_t identifier = 0;
    uint32_t flowLabel = 0;  // IPv6; 0: the kernel's own
};

// With several flows, a line for each under a heading: flow, identifier, flow label, its own
// verdict's kind, and where flows went different ways each hop's address on its way; empty for
// one flow.
std::string FormatPathFlows(const PathStats& stats, const std::vector<PathFlowId>& ids);

// [{"flow", "identifier", "flow_label", "kind" (its own verdict's), "hops": [{hop, address,
// sent, answered, lost, forward_damage, return_damage}]}], one for each flow: which way each
// flow went shows in its hops' addresses.
Json::Value PathFlowsJson(const PathStats& stats, const std::vector<PathFlowId>& ids);

}  // namespace stats
