/*
 * Turns a stream of probe outcomes into run figures whose memory does not grow with the number of
 * tries. Add folds an outcome into one State under the mutex: totals, round trips, corruption,
 * runs of failures, two bucket series and the per-second account. Snapshot reads that State under
 * the same mutex and derives percentages, percentiles and rates without changing it, so it can be
 * taken at any point of a run. Consecutive figures such as jitter, outages and bursts follow the
 * order of the Add calls, not the send times. Reset swaps in a fresh State and counts itself
 * outside it.
 */
#include "stats/RunStats.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

namespace stats {
namespace {

// Round trips in whole microseconds: below kLinear each value has a bucket of its own (exact);
// above, buckets grow geometrically by kGrowth, so a bucket's representative is within
// (kGrowth - 1) / (kGrowth + 1) = 0.5 % of any value in it. kHistogram buckets reach past 1e13 us.
constexpr int64_t kLinear = 256;
constexpr double kAlpha = 0.005;
// With kAlpha 0.005 this is 1.005 / 0.995, about 1.01005: each bucket above kLinear is some 1 %
// wider than the one before.
constexpr double kGrowth = (1 + kAlpha) / (1 - kAlpha);
constexpr size_t kHistogram = 2800;
const double kLogGrowth = std::log(kGrowth);

// HistogramValueUs must stay the inverse of this mapping, or percentiles shift. For 1000 us,
// ln(1000 / 256) / kLogGrowth is about 136.3, so the index is 256 + 136 = 392. Negative times land
// in bucket 0, and times beyond the table share the last bucket.
size_t HistogramIndex(int64_t us) {
    if (us < kLinear) {
        return static_cast<size_t>(std::max<int64_t>(us, 0));
    }
    const double j = std::floor(std::log(static_cast<double>(us) / kLinear) / kLogGrowth);
    return std::min(kHistogram - 1, static_cast<size_t>(kLinear) + static_cast<size_t>(j));
}

double HistogramValueUs(size_t index) {
    if (index < static_cast<size_t>(kLinear)) {
        return static_cast<double>(index);
    }
    const double low = kLinear * std::pow(kGrowth, static_cast<double>(index - kLinear));
    // The factor 2 * kGrowth / (kGrowth + 1) equals 1 + kAlpha and puts the value where both
    // bucket edges are equally far in relative terms. Index 392 starts near 997.4 us and reads as
    // about 1002.4 us.
    return low * 2 * kGrowth / (kGrowth + 1);
}

// Merges in place: entry i is written only after entries 2i and 2i + 1 were read, and no later
// step reads it again. With an odd size the last bucket moves down alone, so 5 buckets become 3.
void FoldBuckets(std::vector<Bucket>& b) {
    const size_t half = (b.size() + 1) / 2;
    for (size_t i = 0; i < half; ++i) {
        Bucket merged = b[2 * i];
        if (2 * i + 1 < b.size()) {
            merged.Add(b[2 * i + 1]);
        }
        b[i] = merged;
    }
    b.resize(half);
}

// The width must double together with the merge, since a bucket's position times widthMs is its
// only record of the time it covers.
void Fold(TimeSeries& series) {
    FoldBuckets(series.buckets);
    series.widthMs *= 2;
}

// Expects a kind already checked by RunStats::Add, as it indexes counts directly.
void Count(Bucket& b, const ping::ProbeOutcome& o) {
    const double sentMs = static_cast<double>(o.sentAtUs) / 1000;
    // Tested before the count goes up: an empty bucket's zeros are placeholders and would
    // otherwise win every minimum. The replies test below has the same reason.
    if (b.Total() == 0) {
        b.firstSentMs = b.lastSentMs = sentMs;
    } else {
        b.firstSentMs = std::min(b.firstSentMs, sentMs);
        b.lastSentMs = std::max(b.lastSentMs, sentMs);
    }
    ++b.counts[static_cast<int>(o.kind)];
    if (o.GotReply()) {
        const double ms = static_cast<double>(o.roundTripUs) / 1000;
        if (b.replies == 0) {
            b.rttMinMs = b.rttMaxMs = ms;
        } else {
            b.rttMinMs = std::min(b.rttMinMs, ms);
            b.rttMaxMs = std::max(b.rttMaxMs, ms);
        }
        ++b.replies;
        b.rttSumMs += ms;
    }
}

// One run of consecutive failed tries, in microseconds since the run's start. With tries == 0
// there is no run and the other fields mean nothing.
struct Outage {
    uint64_t tries = 0;
    uint64_t firstTry = 0;
    int64_t startUs = 0;
    int64_t endUs = 0;
    int64_t SpanUs() const { return endUs - startUs; }
};

// The longer by tries, then by time.
bool Longer(const Outage& a, const Outage& b) {
    // Strict on both criteria, so of two runs equal in tries and time neither is longer and the
    // callers keep the one already stored.
    return a.tries != b.tries ? a.tries > b.tries : a.SpanUs() > b.SpanUs();
}

// A try added to the run of failures `current`, which `failed` extends and a success closes,
// keeping the longest closed one. A later try may leave before an earlier one: the run spans
// from the first request out to the last wait's end.
void AddToRun(Outage& current, Outage& longest, const ping::ProbeOutcome& o, bool failed) {
    if (!failed) {
        if (current.tries != 0 && Longer(current, longest)) {
            longest = current;
        }
        current = Outage{};
        return;
    }
    // For tries sent at 0 and 10 ms that each waited 1000 ms, the run spans 0 to 1010 ms, not the
    // 2000 ms their waits add up to.
    const int64_t endUs = o.sentAtUs + o.durationUs;
    if (current.tries == 0) {
        current = Outage{0, o.seq, o.sentAtUs, endUs};
    } else {
        current.startUs = std::min(current.startUs, o.sentAtUs);
        current.endUs = std::max(current.endUs, endUs);
        current.firstTry = std::min(current.firstTry, o.seq);
    }
    ++current.tries;
}

// The longer of the open run and the longest closed one.
Summary::FailureRun LongestRun(const Outage& open, const Outage& closed) {
    // The open run counts without being closed, so a snapshot taken during a failure already shows
    // it. Without any failure both are empty and the result is all zeros.
    const Outage& run = open.tries != 0 && Longer(open, closed) ? open : closed;
    return {run.tries, run.firstTry, static_cast<double>(run.startUs) / 1000,
            static_cast<double>(run.SpanUs()) / 1000};
}

}  // namespace

// Also the test for an empty bucket, whose send times must not be read.
uint64_t Bucket::Total() const {
    uint64_t total = 0;
    for (uint64_t c : counts) {
        total += c;
    }
    return total;
}

// Both emptiness tests have to run before the counts and replies are added, because they decide
// whether this bucket's extremes are real or placeholders. An empty `other` is left out of the
// extremes for the same reason.
void Bucket::Add(const Bucket& other) {
    if (other.Total() != 0) {
        if (Total() == 0) {
            firstSentMs = other.firstSentMs;
            lastSentMs = other.lastSentMs;
        } else {
            firstSentMs = std::min(firstSentMs, other.firstSentMs);
            lastSentMs = std::max(lastSentMs, other.lastSentMs);
        }
    }
    for (int k = 0; k < ping::kOutcomeKinds; ++k) {
        counts[k] += other.counts[k];
    }
    if (other.replies == 0) {
        return;
    }
    if (replies == 0) {
        rttMinMs = other.rttMinMs;
        rttMaxMs = other.rttMaxMs;
    } else {
        rttMinMs = std::min(rttMinMs, other.rttMinMs);
        rttMaxMs = std::max(rttMaxMs, other.rttMaxMs);
    }
    replies += other.replies;
    rttSumMs += other.rttSumMs;
}

namespace {

// One more byte differed at `offset` (below kMaxPayload); the table grows to hold it.
void CountOffset(std::vector<uint64_t>& counts, uint32_t offset) {
    if (offset >= counts.size()) {
        // At least doubling keeps the number of reallocations small when offsets climb one by one:
        // offset 100 makes an empty table 101 long, and offset 101 then makes it 202.
        const size_t grown = std::max<size_t>(offset + 1, counts.size() * 2);
        counts.resize(std::min<size_t>(grown, ping::kMaxPayload), 0);
    }
    ++counts[offset];
}

// The 16 most frequent, kept sorted while scanning: most frequent first, then lower offset.
std::vector<std::pair<uint32_t, uint64_t>> MostFrequent(const std::vector<uint64_t>& counts) {
    constexpr size_t kTop = 16;
    std::vector<std::pair<uint32_t, uint64_t>> top;
    top.reserve(kTop + 1);
    for (size_t off = 0; off < counts.size(); ++off) {
        const uint64_t count = counts[off];
        // Once the list is full, a count equal to the last entry's is skipped too: offsets are
        // scanned upwards, so the newcomer has the higher offset and loses the tie.
        if (count == 0 || (top.size() == kTop && count <= top.back().second)) {
            continue;
        }
        // Inserting before the first smaller count places an entry after its equals, which keeps
        // the lower offset first.
        auto at = std::find_if(top.begin(), top.end(),
                               [count](const auto& e) { return e.second < count; });
        top.insert(at, {static_cast<uint32_t>(off), count});
        if (top.size() > kTop) {
            top.pop_back();
        }
    }
    return top;
}

}  // namespace

// Everything a Reset discards, held in one object so that it can be replaced by a swap. It has no
// lock of its own: RunStats holds its mutex around each access.
struct RunStats::State {
    // The total counts each damaged quote, while the hop list stops taking new addresses once
    // full. The hops' counts can therefore add up to less than quotedDamage; hops already listed
    // keep counting.
    void AddQuotedDamage(const ping::ProbeOutcome& o) {
        Summary::Corruption& c = corruption;
        ++c.quotedDamage;
        auto hop = std::find_if(c.quotedHops.begin(), c.quotedHops.end(),
                                [&](const auto& h) { return h.address == o.from; });
        if (hop == c.quotedHops.end()) {
            // Bounded: a path has few hops, a forger could name many.
            if (c.quotedHops.size() >= kQuotedHops) {
                return;
            }
            hop = c.quotedHops.insert(c.quotedHops.end(), {o.from});
        }
        ++hop->count;
        hop->differingBytes += o.differing.size();
        for (const ping::ByteDiff& d : o.differing) {
            hop->bits +=
                static_cast<uint64_t>(std::popcount(static_cast<unsigned>(d.sent ^ d.received)));
        }
    }
    static constexpr size_t kQuotedHops = 64;

    uint64_t generation = 0;
    uint64_t counts[ping::kOutcomeKinds] = {};
    bool perSecond = true;
    SecondsAccount seconds;  // beside the counts: every outcome touches both
    std::map<uint32_t, uint64_t> statusCodes;
    uint64_t late = 0, duplicates = 0, socketDrops = 0;

    uint64_t replies = 0;
    int64_t rttMinUs = 0, rttMaxUs = 0;
    uint64_t rttSumUs = 0;
    // Welford's running mean and sum of squared deviations: the same population deviation as
    // sqrt(mean(x^2) - mean(x)^2) without its cancellation.
    double rttMeanUs = 0, rttM2 = 0;
    int64_t lastRttUs = 0;
    // Sum of the absolute differences between neighbouring replies; n replies contribute n - 1 of
    // them, which is Snapshot's divisor.
    uint64_t jitterSumUs = 0;
    std::vector<uint64_t> histogram = std::vector<uint64_t>(kHistogram, 0);
    std::array<uint64_t, kRttBoundsUs.size()> rttWithin{};  // above the bound before, at most this

    // The offset lists left empty: they come from offsetCounts and fromEndCounts.
    Summary::Corruption corruption;
    std::vector<uint64_t> offsetCounts;   // by offset; grows to the highest offset seen
    std::vector<uint64_t> fromEndCounts;  // by offset from the payload's end, the same
    uint64_t bitsCompared = 0;

    uint64_t outages = 0;
    Outage current;  // tries == 0: the last try got a reply
    Outage longest;

    TimeSeries series;
    TrySeries tries;

    uint64_t failureBursts = 0;
    Outage failing;  // tries == 0: the last try was ok
    Outage longestFailing;

    explicit State(const StatsConfig& config)
        : perSecond(config.perSecond), seconds(config.sesThresholdPercent) {}
    void AddToSeries(const ping::ProbeOutcome& o);
};

void RunStats::State::AddToSeries(const ping::ProbeOutcome& o) {
    // A negative send time would become a huge or undefined index when cast, so it counts as the
    // run's start.
    const double sentUs = static_cast<double>(std::max<int64_t>(o.sentAtUs, 0));
    size_t index = static_cast<size_t>(sentUs / (series.widthMs * 1000));
    // One late outcome may need several folds. The first width covers 102.4 s; a try sent at 150 s
    // has index 1500, and after one fold to 200 ms it has index 750.
    while (index >= TimeSeries::kBuckets) {
        Fold(series);
        index = static_cast<size_t>(sentUs / (series.widthMs * 1000));
    }
    // Buckets skipped over stay empty, with a Total() of 0, and mark stretches in which nothing
    // was sent.
    if (index >= series.buckets.size()) {
        series.buckets.resize(index + 1);
    }
    Count(series.buckets[index], o);

    // Tries from 1; a try number of 0 (a caller that numbers none) counts as the first.
    const uint64_t seq = o.seq != 0 ? o.seq - 1 : 0;
    uint64_t slot = seq / tries.width;
    // Shares the time series' bucket limit. Try 1025 has slot 1024 at width 1, so the buckets fold
    // once and it goes to slot 512 at width 2.
    while (slot >= TimeSeries::kBuckets) {
        FoldBuckets(tries.buckets);
        tries.width *= 2;
        slot = seq / tries.width;
    }
    if (slot >= tries.buckets.size()) {
        tries.buckets.resize(slot + 1);
    }
    Count(tries.buckets[slot], o);
}

RunStats::RunStats(const StatsConfig& config)
    : state(std::make_unique<State>(config)), config(config) {}

RunStats::~RunStats() = default;

void RunStats::Reset() {
    // Config() releases the mutex before the other overload takes it; holding it across the call
    // would deadlock, as std::mutex is not recursive.
    Reset(Config());
}

void RunStats::Reset(const StatsConfig& next) {
    // The new State is allocated before the lock is taken, and the old one is freed after its
    // release, since `fresh` is declared first and so destroyed last. Other threads wait only for
    // the swap.
    auto fresh = std::make_unique<State>(next);
    std::lock_guard<std::mutex> lock(mutex);
    state.swap(fresh);
    config = next;
    ++resets;
}

StatsConfig RunStats::Config() const {
    std::lock_guard<std::mutex> lock(mutex);
    return config;
}

void RunStats::Add(const ping::ProbeOutcome& o) {
    std::lock_guard<std::mutex> lock(mutex);
    State& s = *state;
    ++s.generation;
    const int kind = static_cast<int>(o.kind);
    // The kind indexes arrays here and in Count, so a value out of range must stop before them.
    // The generation has moved by then.
    if (kind < 0 || kind >= ping::kOutcomeKinds) {
        return;
    }
    ++s.counts[kind];
    if (o.kind != ping::OutcomeKind::Ok) {
        ++s.statusCodes[o.status];
    }
    // These events ride on whichever outcome reports them and are added whatever its own kind is.
    s.late += o.late;
    s.duplicates += o.duplicates;
    s.socketDrops += o.socketDrops;
    s.corruption.damagedDuplicates += o.damagedDuplicates;
    s.corruption.unmatchedDamaged += o.unmatchedDamaged;
    if (o.kind == ping::OutcomeKind::IcmpError && o.quoteDamaged) {
        s.AddQuotedDamage(o);
    }

    if (o.GotReply()) {
        // The sum and the jitter are unsigned, so a negative round trip has to become 0 before it
        // reaches them.
        const int64_t rtt = std::max<int64_t>(o.roundTripUs, 0);
        if (s.replies == 0) {
            s.rttMinUs = s.rttMaxUs = rtt;
        } else {
            s.rttMinUs = std::min(s.rttMinUs, rtt);
            s.rttMaxUs = std::max(s.rttMaxUs, rtt);
            s.jitterSumUs +=
                static_cast<uint64_t>(rtt > s.lastRttUs ? rtt - s.lastRttUs : s.lastRttUs - rtt);
        }
        s.lastRttUs = rtt;
        ++s.replies;
        s.rttSumUs += static_cast<uint64_t>(rtt);
        // delta is taken against the old mean, the second factor against the updated one;
        // Welford's method needs both. Round trips of 100 and 200 us give a mean of 150 and rttM2
        // = 100 * 50 = 5000, thus a deviation of sqrt(5000 / 2) = 50 us.
        const double delta = static_cast<double>(rtt) - s.rttMeanUs;
        s.rttMeanUs += delta / static_cast<double>(s.replies);
        s.rttM2 += delta * (static_cast<double>(rtt) - s.rttMeanUs);
        ++s.histogram[HistogramIndex(rtt)];
        // Finds the first bound not below the round trip: 100 us counts under 100, 101 us under
        // 250. Anything above 10 s has no bound and is counted in none.
        const auto bound = std::lower_bound(kRttBoundsUs.begin(), kRttBoundsUs.end(), rtt);
        if (bound != kRttBoundsUs.end()) {
            ++s.rttWithin[static_cast<size_t>(bound - kRttBoundsUs.begin())];
        }

        // Only the length common to both payloads counts: a 64-byte request with a 60-byte reply
        // adds 480 bits.
        s.bitsCompared += uint64_t{std::min(o.requestSize, o.replySize)} * 8;
        // A reply ends the outage even when its bytes are wrong, as the path did answer.
        if (s.current.tries != 0) {
            if (Longer(s.current, s.longest)) {
                s.longest = s.current;
            }
            s.current = Outage{};
        }
    } else {
        // With many in flight on several sockets, a later try may leave before an earlier one:
        // the outage runs from the first request out to the last wait's end.
        const int64_t endUs = o.sentAtUs + o.durationUs;
        if (s.current.tries == 0) {
            // Counted at the first lost try, so an outage still open is already in the number.
            ++s.outages;
            s.current.startUs = o.sentAtUs;
            s.current.endUs = endUs;
        } else {
            s.current.startUs = std::min(s.current.startUs, o.sentAtUs);
            s.current.endUs = std::max(s.current.endUs, endUs);
        }
        ++s.current.tries;
    }

    // Here a mismatch is a failure, whereas it closes an outage above. Timeout, mismatch, timeout
    // makes two outages of one try each, but one failure run of three.
    AddToRun(s.failing, s.longestFailing, o, o.kind != ping::OutcomeKind::Ok);
    // Testing for exactly 2 counts a run once, at its second failure, however long it grows.
    if (s.failing.tries == 2) {
        ++s.failureBursts;
    }

    if (o.kind == ping::OutcomeKind::Mismatch) {
        Summary::Corruption& c = s.corruption;
        ++c.replies;
        if (o.replySize != o.requestSize) {
            ++c.sizeMismatch;
        }
        for (const ping::ByteDiff& d : o.differing) {
            if (d.offset >= ping::kMaxPayload6) {
                continue;  // not a byte of any echo we can send
            }
            // The XOR leaves the changed bits; those set in the received byte went 0 to 1, those
            // set in the sent byte 1 to 0. Sent 0x0F and received 0x1F gives 0x10: one bit, 0 to
            // 1, at position 4.
            const unsigned flipped = static_cast<unsigned>(d.sent ^ d.received);
            ++c.bytes;
            c.bits += static_cast<uint64_t>(std::popcount(flipped));
            c.zeroToOne += static_cast<uint64_t>(std::popcount(flipped & d.received));
            c.oneToZero += static_cast<uint64_t>(std::popcount(flipped & d.sent));
            for (int bit = 0; bit < 8; ++bit) {
                c.bitPositions[bit] += (flipped >> bit) & 1u;
            }
            CountOffset(s.offsetCounts, d.offset);
            // A byte beyond the request's end has no distance from it, and the unsigned
            // subtraction would wrap. In a 64-byte request, offset 63 counts as 0 from the end.
            if (d.offset < o.requestSize) {
                CountOffset(s.fromEndCounts, o.requestSize - 1 - d.offset);
            }
        }
        if (o.checksumFailed) {
            ++c.checksumFailed;
        }
    }

    s.AddToSeries(o);
    if (s.perSecond) {
        s.seconds.Add(o);
    }
}

Summary RunStats::Snapshot() const {
    // Held for the whole computation, so all figures describe the same set of outcomes.
    std::lock_guard<std::mutex> lock(mutex);
    const State& s = *state;
    Summary r;
    using K = ping::OutcomeKind;
    r.ok = s.counts[static_cast<int>(K::Ok)];
    r.mismatch = s.counts[static_cast<int>(K::Mismatch)];
    r.timeout = s.counts[static_cast<int>(K::Timeout)];
    r.icmpError = s.counts[static_cast<int>(K::IcmpError)];
    r.local = s.counts[static_cast<int>(K::Local)];
    r.tries = r.ok + r.mismatch + r.timeout + r.icmpError + r.local;
    r.errors = r.tries - r.ok;
    r.statusCodes = s.statusCodes;
    if (r.tries != 0) {
        // Mismatches count as replies here, so they are errors but not loss: 200 tries with 193
        // replies give 3.50 %, however many of those were damaged.
        r.lossPercent =
            100.0 * static_cast<double>(r.tries - s.replies) / static_cast<double>(r.tries);
    }
    r.lateReplies = s.late;
    r.socketDrops = s.socketDrops;
    r.duplicates = s.duplicates;

    if (s.replies != 0) {
        const double n = static_cast<double>(s.replies);
        r.hasRtt = true;
        r.rttMinMs = static_cast<double>(s.rttMinUs) / 1000;
        r.rttMaxMs = static_cast<double>(s.rttMaxUs) / 1000;
        r.rttAvgMs = static_cast<double>(s.rttSumUs) / n / 1000;
        // Divides by n, not n - 1. The max keeps a rounding error from handing sqrt a negative
        // number.
        r.rttMdevMs = std::sqrt(std::max(0.0, s.rttM2 / n)) / 1000;
        // Nearest rank: the smallest value with at least p of the replies at or below it.
        const double ps[] = {0.50, 0.90, 0.99, 0.999};
        double* outs[] = {&r.rttP50Ms, &r.rttP90Ms, &r.rttP99Ms, &r.rttP999Ms};
        // index and below carry over from one percentile to the next, so a single pass serves all
        // four; ps must stay in ascending order.
        size_t index = 0;
        uint64_t below = 0;
        for (size_t q = 0; q < std::size(ps); ++q) {
            // With 100 replies the ranks are 50, 90, 99 and 100. The 1e-9 keeps a product that
            // rounding left a hair above a whole number from moving up a rank.
            const uint64_t rank =
                std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(ps[q] * n - 1e-9)));
            while (index < kHistogram && below + s.histogram[index] < rank) {
                below += s.histogram[index];
                ++index;
            }
            // A bucket's representative can lie outside what was measured: a lone reply of 1000 us
            // would read about 1002.4 us. Clamping to the observed extremes returns 1000.
            const double us =
                std::clamp(HistogramValueUs(std::min(index, kHistogram - 1)),
                           static_cast<double>(s.rttMinUs), static_cast<double>(s.rttMaxUs));
            *outs[q] = us / 1000;
        }
        r.rttSumUs = s.rttSumUs;
        // rttWithin holds separate ranges; the running sum turns them into the cumulative counts
        // of rttAtMost.
        uint64_t atMost = 0;
        for (size_t i = 0; i < kRttBoundsUs.size(); ++i) {
            atMost += s.rttWithin[i];
            r.rttAtMost[i] = atMost;
        }
        if (s.replies >= 2) {
            r.hasJitter = true;
            r.jitterMs = static_cast<double>(s.jitterSumUs) / (n - 1) / 1000;
        }
        r.lastRttMs = static_cast<double>(s.lastRttUs) / 1000;
    }

    r.corruption = s.corruption;
    // The stored corruption keeps these lists empty, so they are filled on the copy from the full
    // offset tables.
    r.corruption.offsets = MostFrequent(s.offsetCounts);
    r.corruption.offsetsFromEnd = MostFrequent(s.fromEndCounts);

    r.bitsCompared = s.bitsCompared;
    if (r.corruption.bits != 0 && r.bitsCompared != 0) {
        r.berMeasured = true;
        r.bitErrorRate =
            static_cast<double>(r.corruption.bits) / static_cast<double>(r.bitsCompared);
    } else if (r.bitsCompared != 0) {
        // With no error in n bits, a rate of 3 / n would give such a result with a chance of about
        // e^-3, or 5 %. For 811520 bits the bound is 3.7e-06.
        r.bitErrorRateUpper95 = 3.0 / static_cast<double>(r.bitsCompared);
    }

    r.outages = s.outages;
    // Works on a copy: the open outage may be the longest so far, but must stay open for the next
    // Add.
    Outage longest = s.longest;
    if (s.current.tries != 0 && Longer(s.current, longest)) {
        longest = s.current;
    }
    r.longestOutageTries = longest.tries;
    r.longestOutageMs = static_cast<double>(longest.SpanUs()) / 1000;
    r.failureBursts = s.failureBursts;
    r.longestFailureRun = LongestRun(s.failing, s.longestFailing);

    if (s.perSecond) {
        r.seconds = s.seconds.Figures(SecondsAccount::View::Ending);
        r.settledSeconds = s.seconds.Figures(SecondsAccount::View::Settled);
    }
    Summary::Y1540& y = r.y1540;
    // Local failures never left, so they are outside this ratio although lossPercent includes
    // them. Of 10 tries with 2 local failures and 2 timeouts, the loss is 40 % but iplr is 2 / 8 =
    // 0.25.
    y.left = r.tries - r.local;
    y.lost = r.timeout + r.icmpError;
    y.received = s.replies;
    y.errored = r.mismatch;
    y.hasIplr = y.left != 0;
    y.iplr = y.hasIplr ? static_cast<double>(y.lost) / static_cast<double>(y.left) : 0;
    y.hasIper = y.received != 0;
    y.iper = y.hasIper ? static_cast<double>(y.errored) / static_cast<double>(y.received) : 0;
    if (r.hasRtt) {
        y.iptdMs = r.rttAvgMs;
        // Cannot go negative, because the percentile was clamped to at least the smallest round
        // trip.
        y.ipdvMs = r.rttP999Ms - r.rttMinMs;
    }
    return r;
}

// Returns a copy made under the lock, so the caller can walk it while Add goes on folding the
// original.
TimeSeries RunStats::Series() const {
    std::lock_guard<std::mutex> lock(mutex);
    return state->series;
}

TrySeries RunStats::Tries() const {
    std::lock_guard<std::mutex> lock(mutex);
    return state->tries;
}

uint64_t RunStats::Generation() const {
    std::lock_guard<std::mutex> lock(mutex);
    return state->generation;
}

// Kept outside State, which a Reset replaces; in there the count would start over each time.
uint64_t RunStats::Resets() const {
    std::lock_guard<std::mutex> lock(mutex);
    return resets;
}

}  // namespace stats
