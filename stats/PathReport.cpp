#include "stats/PathReport.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <set>

#include "stats/Report.h"

namespace stats {
namespace {

// The cast names jsoncpp's own 64-bit type, since a uint64_t that is a different integer type
// would leave the choice of constructor ambiguous.
Json::Value Count(uint64_t n) {
    return Json::Value(static_cast<Json::UInt64>(n));
}

// Probes unanswered at the hop's rate limit do not count as asked, so the limit does not pass for
// loss: 100 sent, 20 rate-limited and 4 lost give 4 of 80, or 5 %. With nothing left to ask the
// result is 0, without a division by zero.
double LostPercent(const HopCounts& c) {
    const uint64_t asked = c.sent > c.rateLimited ? c.sent - c.rateLimited : 0;
    return asked != 0 ? 100.0 * static_cast<double>(c.lost) / static_cast<double>(asked) : 0;
}

// The attribute lets the compiler check the arguments against the format. A result longer than 511
// characters is cut there.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

Json::Value HopJson(const HopFigures& f) {
    const HopCounts& c = f.counts;
    Json::Value hop(Json::objectValue);
    hop["hop"] = c.hop;
    hop["address"] = c.address.empty() ? Json::Value() : Json::Value(c.address);
    hop["target"] = c.target;
    hop["sent"] = Count(c.sent);
    hop["answered"] = Count(c.answered);
    hop["rate_limited"] = Count(c.rateLimited);
    hop["limit_per_second"] = f.limitPerSecond > 0 ? Json::Value(f.limitPerSecond) : Json::Value();
    hop["lost"] = Count(c.lost);
    hop["lost_percent"] = LostPercent(c);
    hop["errors"] = f.errors;
    hop["quote_bytes"] = c.answered != 0 ? Json::Value(c.quoteBytes) : Json::Value();
    // A negative length means that nothing was compared; 0 is a real result and is written as 0.
    hop["compared_bytes"] = c.comparableBytes >= 0
                                ? Json::Value(static_cast<Json::Int64>(c.comparableBytes))
                                : Json::Value();
    hop["forward_damage"] = Count(c.forwardDamage);
    hop["return_damage"] = Count(c.returnDamage);
    hop["forward_anatomy"] = CorruptionJson(f.forward);
    hop["return_anatomy"] = CorruptionJson(f.back);
    // This refers to the member inside hop, so the loop fills it in place. All four keys are
    // written even without a round trip, as nulls.
    Json::Value& rtt = hop["rtt_ms"] = Json::Value(Json::objectValue);
    for (const auto& [key, value] : {std::pair{"min", f.rttMinMs}, std::pair{"avg", f.rttAvgMs},
                                     std::pair{"max", f.rttMaxMs}, std::pair{"p99", f.rttP99Ms}}) {
        rtt[key] = f.hasRtt ? Json::Value(value) : Json::Value();
    }
    return hop;
}

}  // namespace

std::string FormatPathTable(const std::vector<HopFigures>& hops) {
    // The widths must match those of the row format below, or the columns drift apart. 39
    // characters hold eight groups of four hex digits and seven colons, a full IPv6 address.
    std::string out =
        Printf("%3s  %-39s %6s %8s %7s %6s %5s %7s %7s  %s\n", "hop", "address", "sent", "answered",
               "limited", "lost%", "quote", "fwd dmg", "ret dmg", "rtt min/avg/max ms");
    for (const HopFigures& f : hops) {
        const HopCounts& c = f.counts;
        const std::string quote = c.answered == 0 ? "-" : std::to_string(c.quoteBytes);
        const std::string rtt =
            f.hasRtt ? Printf("%.3f/%.3f/%.3f", f.rttMinMs, f.rttAvgMs, f.rttMaxMs) : "-";
        out += Printf("%3u  %-39s %6llu %8llu %7llu %6.1f %5s %7llu %7llu  %s\n", c.hop,
                      c.address.empty() ? "???" : c.address.c_str(),
                      static_cast<unsigned long long>(c.sent),
                      static_cast<unsigned long long>(c.answered),
                      static_cast<unsigned long long>(c.rateLimited), LostPercent(c), quote.c_str(),
                      static_cast<unsigned long long>(c.forwardDamage),
                      static_cast<unsigned long long>(c.returnDamage), rtt.c_str());
    }
    return out;
}

std::string FormatPathVerdict(const PathVerdict& verdict, const std::vector<HopFigures>& hops) {
    std::string out = "verdict: " + verdict.text + "\n";
    for (const HopFigures& f : hops) {
        if (f.limitPerSecond > 0) {
            out += Printf(
                "hop %u limits its answers to about %.2f a second: %llu probes went "
                "unanswered at its limit, not lost\n",
                f.counts.hop, f.limitPerSecond,
                static_cast<unsigned long long>(f.counts.rateLimited));
        }
    }
    // The verdict names these hops by number only, so their figures are looked up. A number that
    // is not in the list adds no line.
    for (unsigned hop : verdict.selfLimitedHops) {
        for (const HopFigures& f : hops) {
            if (f.counts.hop == hop) {
                out += Printf(
                    "hop %u loses %.1f %% of its answers but the hops after it do "
                    "not: its own rate limit or control plane, not the path\n",
                    hop, LostPercent(f.counts));
            }
        }
    }
    return out;
}

Json::Value PathJson(const std::vector<HopFigures>& hops, const PathVerdict& verdict, int flow,
                     const std::vector<unsigned>& showing) {
    Json::Value path(Json::objectValue);
    Json::Value& list = path["hops"] = Json::Value(Json::arrayValue);
    for (const HopFigures& f : hops) {
        list.append(HopJson(f));
    }
    Json::Value& v = path["verdict"] = Json::Value(Json::objectValue);
    v["kind"] = PathVerdictKindName(verdict.kind);
    v["text"] = verdict.text;
    v["after_hop"] = verdict.afterHop >= 0 ? Json::Value(verdict.afterHop) : Json::Value();
    v["before_hop"] = verdict.beforeHop >= 0 ? Json::Value(verdict.beforeHop) : Json::Value();
    v["confidence"] = verdict.confidence;
    v["sure"] = verdict.Sure();
    v["more_answers"] = Count(verdict.moreAnswers);
    // A negative flow means that the verdict is not one flow's, and becomes null; index 0 is
    // written as 1.
    v["flow"] = flow >= 0 ? Json::Value(flow + 1) : Json::Value();
    Json::Value& flows = v["flows"] = Json::Value(Json::arrayValue);
    for (unsigned f : showing) {
        flows.append(f + 1);
    }
    Json::Value& evidence = v["evidence"] = Json::Value(Json::arrayValue);
    for (unsigned hop : verdict.evidenceHops) {
        for (const HopFigures& f : hops) {
            if (f.counts.hop != hop) {
                continue;
            }
            Json::Value e(Json::objectValue);
            e["hop"] = hop;
            e["answered"] = Count(f.counts.answered);
            // Rate-limited probes are taken out here, unlike in the hop's own "sent": 100 with 20
            // limited shows as 80, the base LostPercent uses too.
            e["sent"] = Count(f.counts.sent - f.counts.rateLimited);
            e["lost"] = Count(f.counts.lost);
            e["forward_damage"] = Count(f.counts.forwardDamage);
            e["return_damage"] = Count(f.counts.returnDamage);
            evidence.append(e);
        }
    }
    Json::Value& self = v["self_limited_hops"] = Json::Value(Json::arrayValue);
    for (unsigned hop : verdict.selfLimitedHops) {
        self.append(hop);
    }
    Json::Value& shortQuotes = v["short_quote_hops"] = Json::Value(Json::arrayValue);
    for (unsigned hop : verdict.shortQuoteHops) {
        shortQuotes.append(hop);
    }
    return path;
}

// Goes over the flows twice: first to gather each hop's addresses, then to print the hops where
// more than one turned up. If hop 4 has address A on flow 1 and B on flow 2, both rows name hop 4,
// while a hop with one address throughout stays out.
std::string FormatPathFlows(const PathStats& stats, const std::vector<PathFlowId>& ids) {
    if (stats.Flows() < 2) {
        return {};
    }
    // The hops whose address is not the same on every flow.
    std::map<unsigned, std::set<std::string>> addresses;
    for (unsigned f = 0; f < stats.Flows(); ++f) {
        for (const HopFigures& h : stats.Hops(static_cast<int>(f))) {
            // An empty address goes in too, so a hop that was silent on one flow and answered on
            // another counts as different.
            addresses[h.counts.hop].insert(h.counts.address);
        }
    }
    std::string out = Printf("%4s  %10s  %7s  %-16s  %s\n", "flow", "identifier", "label",
                             "verdict", "addresses where flows differ");
    for (unsigned f = 0; f < stats.Flows(); ++f) {
        // There may be fewer ids than flows; the rest get identifier 0 and no label.
        const PathFlowId id = f < ids.size() ? ids[f] : PathFlowId{};
        // An IPv6 flow label has 20 bits, hence five hex digits: 18 shows as 0x00012.
        const std::string label = id.flowLabel != 0 ? Printf("0x%05x", id.flowLabel) : "-";
        std::string ways;
        for (const HopFigures& h : stats.Hops(static_cast<int>(f))) {
            if (addresses[h.counts.hop].size() > 1) {
                ways += Printf("%shop %u %s", ways.empty() ? "" : ", ", h.counts.hop,
                               h.counts.address.empty() ? "???" : h.counts.address.c_str());
            }
        }
        out += Printf("%4u  %10u  %7s  %-16s  %s\n", f + 1, id.identifier, label.c_str(),
                      PathVerdictKindName(stats.FlowVerdict(f).kind), ways.c_str());
    }
    return out;
}

// Unlike the text, this lists a single flow too. A hop with no record on a flow is absent from
// that flow's list, so the lists can differ in length.
Json::Value PathFlowsJson(const PathStats& stats, const std::vector<PathFlowId>& ids) {
    Json::Value list(Json::arrayValue);
    for (unsigned f = 0; f < stats.Flows(); ++f) {
        Json::Value flow(Json::objectValue);
        flow["flow"] = f + 1;
        const PathFlowId id = f < ids.size() ? ids[f] : PathFlowId{};
        flow["identifier"] = id.identifier;
        flow["flow_label"] = id.flowLabel != 0 ? Json::Value(id.flowLabel) : Json::Value();
        flow["kind"] = PathVerdictKindName(stats.FlowVerdict(f).kind);
        Json::Value& hops = flow["hops"] = Json::Value(Json::arrayValue);
        for (const HopFigures& h : stats.Hops(static_cast<int>(f))) {
            const HopCounts& c = h.counts;
            Json::Value hop(Json::objectValue);
            hop["hop"] = c.hop;
            hop["address"] = c.address.empty() ? Json::Value() : Json::Value(c.address);
            hop["sent"] = Count(c.sent);
            hop["answered"] = Count(c.answered);
            hop["lost"] = Count(c.lost);
            hop["forward_damage"] = Count(c.forwardDamage);
            hop["return_damage"] = Count(c.returnDamage);
            hops.append(hop);
        }
        list.append(flow);
    }
    return list;
}

}  // namespace stats
