/*
 * Gathers a path run's outcomes by hop and flow, and finds which flows show the damage or loss.
 * Add counts each outcome and feeds the answers to two RunStats, one for each direction of damage,
 * while SetPacing brings the loss and rate-limit counts that Add does not work out. Collect merges
 * the chosen flows into one set of figures a hop, and Hops, FlowVerdict and Verdict all build on
 * it. The judging itself is left to JudgePath.
 */
#include "stats/PathStats.h"

#include <algorithm>

namespace stats {

// One hop on one flow. Its answers go to two accumulators as echoes of theirs would: every
// answer counts as a reply to both, damaged (a mismatch) in the one whose kind of damage it
// shows, so that the round trips and both anatomies are the statistics' own.
struct PathStats::Hop {
    Hop()
        : forward(StatsConfig{kDefaultSesThresholdPercent, false}),
          back(StatsConfig{kDefaultSesThresholdPercent, false}) {}
    HopCounts counts;
    unsigned errors = 0;
    HopPacing pacing;
    RunStats forward, back;
};

// At least one flow, because Add and SetPacing clamp to flows - 1, which would wrap round for 0.
PathStats::PathStats(unsigned flows) : flows(std::max(1u, flows)) {}
// Defaulted here, where Hop is complete: the owning pointers need its full definition to destroy
// it.
PathStats::~PathStats() = default;
PathStats::PathStats(PathStats&&) noexcept = default;
PathStats& PathStats::operator=(PathStats&&) noexcept = default;

namespace {

ping::ProbeOutcome AsReply(const ping::PathOutcome& o, bool damaged) {
    ping::ProbeOutcome p;
    p.kind = damaged ? ping::OutcomeKind::Mismatch : ping::OutcomeKind::Ok;
    p.status = platform::IP_SUCCESS;
    p.sentAtUs = o.sentAtUs;
    p.roundTripUs = std::max<int64_t>(0, o.roundTripUs);
    p.durationUs = p.roundTripUs;
    p.requestSize = o.comparable;
    // The extra byte is not the reply's true length; it only makes the two sizes unequal.
    p.replySize = o.sizeDiffers ? o.comparable + 1 : o.comparable;
    p.checksumFailed = !o.checksumOk;
    // The differing bytes go only to a direction that shows damage, so the other's anatomy is not
    // charged with them.
    if (damaged) {
        p.differing = o.differing;
    }
    return p;
}

// Adds up the counts by offset and keeps the 16 most frequent. (4, 3) and (8, 1) merged with (2,
// 3) and (8, 2) give 3 for each of 2, 4 and 8, in that order, because the map hands them over by
// rising offset and the stable sort keeps ties so. The first list must not repeat an offset, as
// the map would keep just one of the two.
void MergeOffsets(std::vector<std::pair<uint32_t, uint64_t>>* into,
                  const std::vector<std::pair<uint32_t, uint64_t>>& from) {
    std::map<uint32_t, uint64_t> sum(into->begin(), into->end());
    for (const auto& [offset, n] : from) {
        sum[offset] += n;
    }
    into->assign(sum.begin(), sum.end());
    // Most frequent first, ties by lower offset, as the statistics order them.
    std::stable_sort(into->begin(), into->end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (into->size() > 16) {
        into->resize(16);
    }
}

// A count added to Corruption has to be summed here as well, or the merged figures leave it out.
void Merge(Summary::Corruption* into, const Summary::Corruption& from) {
    into->replies += from.replies;
    into->sizeMismatch += from.sizeMismatch;
    into->bytes += from.bytes;
    into->bits += from.bits;
    into->zeroToOne += from.zeroToOne;
    into->oneToZero += from.oneToZero;
    for (size_t i = 0; i < into->bitPositions.size(); ++i) {
        into->bitPositions[i] += from.bitPositions[i];
    }
    MergeOffsets(&into->offsets, from.offsets);
    MergeOffsets(&into->offsetsFromEnd, from.offsetsFromEnd);
    into->checksumFailed += from.checksumFailed;
    into->damagedDuplicates += from.damagedDuplicates;
}

}  // namespace

void PathStats::Add(const ping::PathOutcome& o) {
    // A flow number past the end is counted under the last flow. The Hop is made on first use,
    // here or in SetPacing, whichever comes first.
    auto& slot = hops[{o.hop, std::min(o.flow, flows - 1)}];
    if (!slot) {
        slot = std::make_unique<Hop>();
        slot->counts.hop = o.hop;
    }
    Hop& h = *slot;
    // Errors and silence count as sent too. Whether silence was loss or a rate limit comes in
    // through SetPacing.
    ++h.counts.sent;
    h.counts.target = h.counts.target || o.target;
    if (o.kind == ping::PathOutcome::Kind::Unanswered) {
        return;
    }
    // An error's sender fills the address only while there is none; an answer's replaces whatever
    // stands there, so the latest answer wins.
    if (o.from.Valid() && (h.counts.address.empty() || o.kind == ping::PathOutcome::Kind::Answer)) {
        h.counts.address = o.from.Text();
    }
    if (o.kind == ping::PathOutcome::Kind::Error) {
        ++h.errors;
        return;
    }
    ++h.counts.answered;
    const int64_t comparable = o.comparable;
    // The smallest length over the answers is kept: 64 and then 28 leaves 28. Negative means none
    // yet, whereas quoteBytes below uses 0 for that.
    h.counts.comparableBytes =
        h.counts.comparableBytes < 0 ? comparable : std::min(h.counts.comparableBytes, comparable);
    h.counts.quoteBytes =
        h.counts.quoteBytes == 0 ? o.quoteBytes : std::min(h.counts.quoteBytes, o.quoteBytes);
    if (o.ForwardDamage()) {
        ++h.counts.forwardDamage;
    }
    if (o.ReturnDamage()) {
        ++h.counts.returnDamage;
    }
    if (o.Damaged() && !o.differing.empty()) {
        // Only the first entry is looked at, so the differing bytes must come in order of offset
        // for this to be the earliest.
        const int64_t at = o.differing.front().offset;
        h.counts.firstDamageOffset =
            h.counts.firstDamageOffset < 0 ? at : std::min(h.counts.firstDamageOffset, at);
    }
    // Both get every answer, so either can give the round trips; what differs is which of them
    // sees it as damaged.
    h.forward.Add(AsReply(o, o.ForwardDamage()));
    h.back.Add(AsReply(o, o.ReturnDamage()));
}

void PathStats::SetPacing(unsigned hop, unsigned flow, const HopPacing& pacing) {
    auto& slot = hops[{hop, std::min(flow, flows - 1)}];
    if (!slot) {
        slot = std::make_unique<Hop>();
        slot->counts.hop = hop;
    }
    // Replaces the earlier pacing, so the caller passes totals and not what was added since.
    slot->pacing = pacing;
}

std::vector<HopFigures> PathStats::Hops(int flow) const {
    return Collect([flow](unsigned f) { return flow < 0 || f == static_cast<unsigned>(flow); });
}

// Groups the records by hop, then folds each group into one HopFigures, in rising hop order.
// Counts add up, lengths and offsets take the smallest known value, and the first record with an
// address names the hop. A hop with no record on the chosen flows is left out.
std::vector<HopFigures> PathStats::Collect(const std::function<bool(unsigned)>& in) const {
    std::map<unsigned, std::vector<const Hop*>> parts;
    for (const auto& [key, h] : hops) {
        if (!in(key.second)) {
            continue;
        }
        parts[key.first].push_back(h.get());
    }
    std::vector<HopFigures> out;
    for (const auto& [hop, list] : parts) {
        HopFigures f;
        HopCounts& c = f.counts;
        c.hop = hop;
        Summary forward, back;
        double rttSum = 0;
        uint64_t replies = 0;
        for (const Hop* h : list) {
            const HopCounts& k = h->counts;
            c.address = c.address.empty() ? k.address : c.address;
            c.target = c.target || k.target;
            c.sent += k.sent;
            c.answered += k.answered;
            c.rateLimited += h->pacing.rateLimited;
            c.lost += h->pacing.lost;
            c.forwardDamage += k.forwardDamage;
            c.returnDamage += k.returnDamage;
            if (k.comparableBytes >= 0) {
                c.comparableBytes = c.comparableBytes < 0
                                        ? k.comparableBytes
                                        : std::min(c.comparableBytes, k.comparableBytes);
            }
            if (k.quoteBytes != 0) {
                c.quoteBytes =
                    c.quoteBytes == 0 ? k.quoteBytes : std::min(c.quoteBytes, k.quoteBytes);
            }
            if (k.firstDamageOffset >= 0) {
                c.firstDamageOffset = c.firstDamageOffset < 0
                                          ? k.firstDamageOffset
                                          : std::min(c.firstDamageOffset, k.firstDamageOffset);
            }
            f.errors += h->errors;
            f.limitPerSecond = std::max(f.limitPerSecond, h->pacing.limitPerSecond);
            // Round trips are read from this accumulator alone, since the other holds the same
            // ones and would count them twice.
            const Summary s = h->forward.Snapshot();
            if (s.hasRtt) {
                f.rttMinMs = f.hasRtt ? std::min(f.rttMinMs, s.rttMinMs) : s.rttMinMs;
                f.rttMaxMs = f.hasRtt ? std::max(f.rttMaxMs, s.rttMaxMs) : s.rttMaxMs;
                // A percentile over all replies cannot be worked out from the flows' own, so the
                // largest stands for them.
                f.rttP99Ms = std::max(f.rttP99Ms, s.rttP99Ms);
                f.hasRtt = true;
                // Weighted by replies: 10 averaging 2 ms and 30 averaging 4 ms give 140 / 40 = 3.5
                // ms, where a plain mean would say 3.
                rttSum += s.rttAvgMs * static_cast<double>(s.ok + s.mismatch);
                replies += s.ok + s.mismatch;
            }
            Merge(&f.forward, s.corruption);
            Merge(&f.back, h->back.Snapshot().corruption);
        }
        f.rttAvgMs = replies != 0 ? rttSum / static_cast<double>(replies) : 0;
        out.push_back(std::move(f));
    }
    return out;
}

namespace {

std::vector<HopCounts> CountsOf(const std::vector<HopFigures>& figures) {
    std::vector<HopCounts> c;
    for (const HopFigures& f : figures) {
        c.push_back(f.counts);
    }
    return c;
}

// A kind other than clean or loss is taken for damage, so a new kind that is not damage has to be
// excluded here.
bool IsDamage(PathVerdictKind kind) {
    return kind != PathVerdictKind::Clean && kind != PathVerdictKind::Loss;
}

// A flow shows what the verdict over all flows found: damage of any kind, or loss.
bool Shows(PathVerdictKind all, PathVerdictKind flow) {
    return all == PathVerdictKind::Loss ? flow == PathVerdictKind::Loss
                                        : IsDamage(all) && IsDamage(flow);
}

std::string FlowList(const std::vector<unsigned>& flows) {
    std::string text;
    for (size_t i = 0; i < flows.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(flows[i] + 1);
    }
    return text;
}

}  // namespace

PathVerdict PathStats::FlowVerdict(unsigned flow) const {
    return JudgePath(CountsOf(Hops(static_cast<int>(flow))));
}

// Judges all flows together, then each alone to see which show the same finding. If one does, its
// own verdict is returned and flowOut gets its index; if some do, they are judged again without
// the rest. If none or all do, the joint verdict stands as it is and flowOut gets -1.
PathVerdict PathStats::Verdict(int* flowOut, std::vector<unsigned>* showing) const {
    PathVerdict all = JudgePath(CountsOf(Hops()));
    int only = -1;
    std::vector<unsigned> those;
    if (flows > 1 && all.kind != PathVerdictKind::Clean) {
        for (unsigned f = 0; f < flows; ++f) {
            if (Shows(all.kind, FlowVerdict(f).kind)) {
                those.push_back(f);
            }
        }
        if (those.size() == 1) {
            only = static_cast<int>(those.front());
            PathVerdict v = FlowVerdict(those.front());
            v.text +=
                " (on flow " + std::to_string(only + 1) + " of " + std::to_string(flows) + ")";
            all = v;
        } else if (those.size() > 1 && those.size() < flows) {
            // Their hops name the link they took where flows went different ways.
            all = JudgePath(CountsOf(Collect([&those](unsigned f) {
                return std::find(those.begin(), those.end(), f) != those.end();
            })));
            // Indexes 0 and 2 of four flows read " (on flows 1, 3 of 4)".
            all.text += " (on flows " + FlowList(those) + " of " + std::to_string(flows) + ")";
        }
        // When all flows show it there is nothing to tell apart, so the list is emptied, and reads
        // the same as when none does.
        if (those.size() == flows) {
            those.clear();
        }
    }
    if (flowOut != nullptr) {
        *flowOut = only;
    }
    if (showing != nullptr) {
        *showing = those;
    }
    return all;
}

}  // namespace stats
