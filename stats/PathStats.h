#pragma once

// A path run's figures, hop by hop and flow by flow, from the probes' outcomes: what the verdict
// and every face read.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ping/PathOutcome.h"
#include "stats/PathVerdict.h"
#include "stats/RunStats.h"

namespace stats {

// What a hop's pacing found: probes unanswered at its rate limit, and lost.
struct HopPacing {
    uint64_t rateLimited = 0;
    uint64_t lost = 0;
    double limitPerSecond = 0;  // 0: it does not limit (or not known)
};

struct HopFigures {
    HopCounts counts;
    unsigned errors = 0;  // other ICMP errors about our requests
    bool hasRtt = false;
    double rttMinMs = 0, rttAvgMs = 0, rttMaxMs = 0, rttP99Ms = 0;
    double limitPerSecond = 0;
    // The anatomy of what differed, in the corruption figures' form: in the quotes (or the
    // target's echoes) whose checksum held, and in the answers whose checksum failed.
    Summary::Corruption forward, back;
};

class PathStats {
  public:
    explicit PathStats(unsigned flows = 1);
    ~PathStats();
    PathStats(PathStats&&) noexcept;
    PathStats& operator=(PathStats&&) noexcept;

    void Add(const ping::PathOutcome& outcome);
    // Replaces what the hop's (and flow's) pacing found so far.
    void SetPacing(unsigned hop, unsigned flow, const HopPacing& pacing);

    unsigned Flows() const { return flows; }
    // Every hop seen, nearest first, the flows summed; `flow` >= 0: that flow's only.
    std::vector<HopFigures> Hops(int flow = -1) const;
    // The verdict over all flows; with several flows, naming the one flow that shows the
    // damage (or the loss) when only one does (*flowOut, else -1), and the flows that do when
    // some do and others do not (*showing, from 0).
    PathVerdict Verdict(int* flowOut = nullptr, std::vector<unsigned>* showing = nullptr) const;
    // One flow's own verdict, from its figures alone.
    PathVerdict FlowVerdict(unsigned flow) const;

  private:
    struct Hop;
    // Every hop seen, nearest first, summed over the flows `in` takes.
    std::vector<HopFigures> Collect(const std::function<bool(unsigned)>& in) const;
    unsigned flows;
    std::map<std::pair<unsigned, unsigned>, std::unique_ptr<Hop>> hops;  // by (hop, flow)
};

}  // namespace stats
