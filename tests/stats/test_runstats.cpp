/*
 * Feeds hand-built and seeded random outcomes to stats::RunStats through Add, then compares what
 * Snapshot, Series, Generation and Resets report with values worked out separately. Short
 * sequences go through Summarize and ExpectSummary against a table of expected fields, while long
 * runs are recounted from the raw outcomes by ExactPercentile and BucketFromScratch. The outcome
 * builders take microseconds and the summaries give milliseconds, so a round trip of 1234 is
 * expected as 1.234. The order of Add calls matters, since jitter, outages and failure runs depend
 * on neighbouring outcomes. The last test reads from one thread while another adds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Outcomes.h"
#include "stats/RunStats.h"

using ping::OutcomeKind;
using ping::ProbeOutcome;
using namespace testoutcomes;

namespace {

// Starts from a fresh RunStats, so cases cannot affect each other. The snapshot is taken once,
// after the last outcome, which means an outage still open at that point has to be included in it.
stats::Summary Summarize(const std::vector<ProbeOutcome>& run) {
    stats::RunStats s;
    for (const ProbeOutcome& o : run) {
        s.Add(o);
    }
    return s.Snapshot();
}

// What a sequence of outcomes must add up to, in the summary's own units (ms, percent).
struct Expected {
    // The defaults are part of each expectation: a table entry names only the fields that differ
    // from zero or false, and ExpectSummary still checks the others. The entries use designated
    // initializers, which must follow the declaration order here, so a moved field breaks them at
    // compile time.
    uint64_t tries = 0, ok = 0, errors = 0;
    // Loss counts tries that drew no reply, whereas errors counts every try that was not ok. The
    // mixed run shows the gap: 8 tries with 2 ok make 6 errors, but 2 mismatches did come back, so
    // the loss is 4 of 8, or 50 percent.
    double lossPercent = 0;
    bool hasRtt = false;
    double rttMinMs = 0, rttAvgMs = 0, rttMaxMs = 0, rttMdevMs = 0;
    double rttP50Ms = 0, rttP90Ms = 0, rttP99Ms = 0;
    // Jitter needs two replies. It is the mean absolute change between successive round trips: 0
    // us followed by 2 us gives one change of 2 us, hence 0.002 ms. Two equal round trips still
    // set hasJitter, with a jitter of 0.
    bool hasJitter = false;
    double jitterMs = 0;
    uint64_t bitsCompared = 0;
    // The two rates exclude each other. With at least one wrong bit, berMeasured is true,
    // bitErrorRate is wrong bits over compared bits and the upper bound stays 0. With none wrong,
    // only the bound is given, as 3 / bitsCompared, and it stays 0 when no bits were compared.
    bool berMeasured = false;
    double bitErrorRate = 0, bitErrorRateUpper95 = 0;
    // An outage is an unbroken stretch of tries without a reply, and a single lost try already
    // counts as one.
    uint64_t outages = 0, longestOutageTries = 0;
    double longestOutageMs = 0;
};

// The name is passed to SCOPED_TRACE, so a failed check inside ExpectSummary can be traced to its
// sequence.
struct Case {
    const char* name;
    std::vector<ProbeOutcome> run;
    Expected want;
};

// Uses EXPECT rather than ASSERT throughout, so one run shows all the fields that differ. Counts
// and flags must match exactly; computed values get a tolerance for floating-point rounding.
void ExpectSummary(const Expected& w, const stats::Summary& s) {
    constexpr double kEps = 1e-9;
    EXPECT_EQ(w.tries, s.tries);
    EXPECT_EQ(w.ok, s.ok);
    EXPECT_EQ(w.errors, s.errors);
    EXPECT_NEAR(w.lossPercent, s.lossPercent, kEps);
    EXPECT_EQ(w.hasRtt, s.hasRtt);
    EXPECT_NEAR(w.rttMinMs, s.rttMinMs, kEps);
    EXPECT_NEAR(w.rttAvgMs, s.rttAvgMs, kEps);
    EXPECT_NEAR(w.rttMaxMs, s.rttMaxMs, kEps);
    EXPECT_NEAR(w.rttMdevMs, s.rttMdevMs, kEps);
    EXPECT_NEAR(w.rttP50Ms, s.rttP50Ms, kEps);
    EXPECT_NEAR(w.rttP90Ms, s.rttP90Ms, kEps);
    EXPECT_NEAR(w.rttP99Ms, s.rttP99Ms, kEps);
    EXPECT_EQ(w.hasJitter, s.hasJitter);
    EXPECT_NEAR(w.jitterMs, s.jitterMs, kEps);
    EXPECT_EQ(w.bitsCompared, s.bitsCompared);
    EXPECT_EQ(w.berMeasured, s.berMeasured);
    // The rates are far smaller than the times, 3.0 / 2480 being about 0.0012, so they get a much
    // tighter absolute tolerance than kEps.
    EXPECT_NEAR(w.bitErrorRate, s.bitErrorRate, 1e-15);
    EXPECT_NEAR(w.bitErrorRateUpper95, s.bitErrorRateUpper95, 1e-15);
    EXPECT_EQ(w.outages, s.outages);
    EXPECT_EQ(w.longestOutageTries, s.longestOutageTries);
    EXPECT_NEAR(w.longestOutageMs, s.longestOutageMs, kEps);
}

std::vector<Case> Cases() {
    // Population deviation of round trips of 100, 200, 150 and 250 us: the mean of the squares is
    // 33750, less 175 squared (30625) leaves 3125, whose root is about 55.9 us. The final division
    // turns that into 0.0559 ms.
    const double mixedMdev =
        std::sqrt((100.0 * 100 + 200 * 200 + 150 * 150 + 250 * 250) / 4 - 175.0 * 175) / 1000;
    // Outage spans run from the earliest send to the latest end of a wait. Sends at 1000 and 917
    // us that each wait 630000 us give 631000 - 917 = 630083 us, although the later entry left
    // first. In the case of three outages, the single try of 5 s loses to the pairs, and the pair
    // lasting 500 us beats the one lasting 200 us. Bits are compared over the shorter length:
    // min(100, 60) + min(8, 20) = 68 bytes, or 544 bits.
    return {
        {"empty run", {}, {.tries = 0, .hasRtt = false}},
        {"one reply: no jitter, every percentile the value, no spread",
         {Ok(0, 1234, 10)},
         {.tries = 1,
          .ok = 1,
          .hasRtt = true,
          .rttMinMs = 1.234,
          .rttAvgMs = 1.234,
          .rttMaxMs = 1.234,
          .rttP50Ms = 1.234,
          .rttP90Ms = 1.234,
          .rttP99Ms = 1.234,
          .bitsCompared = 80,
          .bitErrorRateUpper95 = 3.0 / 80}},
        {"a zero round trip and an empty payload count",
         {Ok(0, 0, 0), Ok(1000, 2, 0)},
         {.tries = 2,
          .ok = 2,
          .hasRtt = true,
          .rttMinMs = 0,
          .rttAvgMs = 0.001,
          .rttMaxMs = 0.002,
          .rttMdevMs = 0.001,
          .rttP50Ms = 0,
          .rttP90Ms = 0.002,
          .rttP99Ms = 0.002,
          .hasJitter = true,
          .jitterMs = 0.002}},
        {"nothing came back: one outage still open at the end",
         {Timeout(0), Timeout(1000000, 999000),
          Fail(OutcomeKind::Local, platform::IP_GENERAL_FAILURE, 2000000, 7)},
         {.tries = 3,
          .errors = 3,
          .lossPercent = 100,
          .outages = 1,
          .longestOutageTries = 3,
          .longestOutageMs = 2000.007}},
        {"a mismatch is a reply: it ends an outage and is no loss",
         {Timeout(0, 1000), Reply(OutcomeKind::Mismatch, 1000, 40, 10, 10, {{0, 1, 0}}),
          Timeout(2000, 1000)},
         {.tries = 3,
          .errors = 3,
          .lossPercent = 200.0 / 3,
          .hasRtt = true,
          .rttMinMs = 0.04,
          .rttAvgMs = 0.04,
          .rttMaxMs = 0.04,
          .rttP50Ms = 0.04,
          .rttP90Ms = 0.04,
          .rttP99Ms = 0.04,
          .bitsCompared = 80,
          .berMeasured = true,
          .bitErrorRate = 1.0 / 80,
          .outages = 2,
          .longestOutageTries = 1,
          .longestOutageMs = 1}},
        {"longest outage: most tries first, then the longer in time",
         {Timeout(0, 5000000), Ok(5000000, 10), Timeout(6000000, 100), Timeout(6000100, 100),
          Ok(6000200, 10), Timeout(7000000, 200), Timeout(7000200, 300), Ok(7000500, 10)},
         {.tries = 8,
          .ok = 3,
          .errors = 5,
          .lossPercent = 62.5,
          .hasRtt = true,
          .rttMinMs = 0.01,
          .rttAvgMs = 0.01,
          .rttMaxMs = 0.01,
          .rttP50Ms = 0.01,
          .rttP90Ms = 0.01,
          .rttP99Ms = 0.01,
          .hasJitter = true,
          .bitsCompared = 2400,
          .bitErrorRateUpper95 = 3.0 / 2400,
          .outages = 3,
          .longestOutageTries = 2,
          .longestOutageMs = 0.5}},
        {"in flight on several sockets a later try may leave first: the outage spans every wait",
         {Timeout(1000, 630000), Timeout(917, 630000)},
         {.tries = 2,
          .errors = 2,
          .lossPercent = 100,
          .outages = 1,
          .longestOutageTries = 2,
          .longestOutageMs = 630.083}},
        {"a short reply with equal common bytes: bits compared over the common length only",
         {Reply(OutcomeKind::Mismatch, 0, 30, 100, 60),
          Reply(OutcomeKind::Mismatch, 100, 30, 8, 20)},
         {.tries = 2,
          .errors = 2,
          .hasRtt = true,
          .rttMinMs = 0.03,
          .rttAvgMs = 0.03,
          .rttMaxMs = 0.03,
          .rttP50Ms = 0.03,
          .rttP90Ms = 0.03,
          .rttP99Ms = 0.03,
          .hasJitter = true,
          .bitsCompared = 544,
          .bitErrorRateUpper95 = 3.0 / 544}},
        {"mixed run",
         MixedRun(),
         {.tries = 8,
          .ok = 2,
          .errors = 6,
          .lossPercent = 50,
          .hasRtt = true,
          .rttMinMs = 0.1,
          .rttAvgMs = 0.175,
          .rttMaxMs = 0.25,
          .rttMdevMs = mixedMdev,
          .rttP50Ms = 0.15,
          .rttP90Ms = 0.25,
          .rttP99Ms = 0.25,
          .hasJitter = true,
          .jitterMs = 0.25 / 3,
          .bitsCompared = 2480,
          .berMeasured = true,
          .bitErrorRate = 3.0 / 2480,
          .outages = 2,
          .longestOutageTries = 3,
          .longestOutageMs = 2003.117}},
    };
}

TEST(RunStats, KnownSequencesAddUpExactly) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        ExpectSummary(c.want, Summarize(c.run));
    }
}

TEST(RunStats, CountsKindsStatusCodesLateAndDuplicates) {
    // The five kinds add up to 2 + 2 + 2 + 1 + 1 = 8 tries, so late replies and duplicates are
    // tallied beside the tries and do not raise their number.
    const stats::Summary s = Summarize(MixedRun());
    EXPECT_EQ(2u, s.timeout);
    EXPECT_EQ(2u, s.mismatch);
    EXPECT_EQ(1u, s.icmpError);
    EXPECT_EQ(1u, s.local);
    // The codes add up to 6 for 8 tries, so this map is not one entry per try. Comparing whole
    // maps also catches a code that should not be there.
    const std::map<uint32_t, uint64_t> codes = {{platform::IP_SUCCESS, 2},
                                                {platform::IP_DEST_HOST_UNREACHABLE, 1},
                                                {platform::IP_REQ_TIMED_OUT, 2},
                                                {platform::IP_GENERAL_FAILURE, 1}};
    EXPECT_EQ(codes, s.statusCodes);
    EXPECT_EQ(1u, s.lateReplies);
    EXPECT_EQ(2u, s.duplicates);
}

TEST(RunStats, CorruptionAnatomyByBitAndDirection) {
    // 0xA5 -> 0x5A flips every bit: 0,2,5,7 fall (1->0), 1,3,4,6 rise (0->1). 0x80 -> 0x81
    // and 0x00 -> 0x01 raise bit 0.
    const stats::Summary s =
        Summarize({Reply(OutcomeKind::Mismatch, 0, 10, 64, 64, {{3, 0xA5, 0x5A}, {9, 0x80, 0x81}}),
                   Reply(OutcomeKind::Mismatch, 1000, 10, 64, 63, {{9, 0x00, 0x01}})});
    // Three wrong bytes in two replies: 8 flipped bits from the first byte and one from each of
    // the others make 10. The second reply is a byte short, which counts as a size mismatch on top
    // of its wrong byte.
    const auto& c = s.corruption;
    EXPECT_EQ(2u, c.replies);
    EXPECT_EQ(1u, c.sizeMismatch);
    EXPECT_EQ(3u, c.bytes);
    EXPECT_EQ(10u, c.bits);
    EXPECT_EQ(6u, c.zeroToOne);
    EXPECT_EQ(4u, c.oneToZero);
    // Index 0 is the lowest bit. It is hit by all three bytes, the other positions only by the
    // byte that flips completely.
    const std::array<uint64_t, 8> positions = {3, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(positions, c.bitPositions);
    // Ordered by hits, not by offset: 9 was hit in both replies and so precedes 3.
    const std::vector<std::pair<uint32_t, uint64_t>> offsets = {{9, 2}, {3, 1}};
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ((64u + 63u) * 8, s.bitsCompared);
    EXPECT_TRUE(s.berMeasured);
    EXPECT_DOUBLE_EQ(10.0 / ((64 + 63) * 8), s.bitErrorRate);
    // Wrong bits were seen, so the rate is measured and no upper bound is given.
    EXPECT_EQ(0, s.bitErrorRateUpper95);
}

TEST(RunStats, OffsetsFromTheEndAndChecksumFailures) {
    // The last byte of payloads of three sizes is one offset from the end; an echo whose
    // checksum failed with its payload intact counts as corrupt with no byte.
    std::vector<ping::ProbeOutcome> run = {
        Reply(OutcomeKind::Mismatch, 0, 10, 100, 100, {{99, 1, 0}}),
        Reply(OutcomeKind::Mismatch, 1, 10, 37, 37, {{36, 1, 0}, {0, 1, 0}}),
        Reply(OutcomeKind::Mismatch, 2, 10, 5, 4, {{3, 4, 0}}),
        Reply(OutcomeKind::Mismatch, 3, 10, 64, 64),
    };
    // The second reply has a failed checksum as well as wrong bytes, the fourth a failed checksum
    // alone. Both count in checksumFailed, but the fourth adds no offset to either list.
    run[1].checksumFailed = run[3].checksumFailed = true;
    const stats::Summary s = Summarize(run);
    const auto& c = s.corruption;
    EXPECT_EQ(4u, c.replies);
    EXPECT_EQ(2u, c.checksumFailed);
    // The distance is taken from the longer length of the pair 5 and 4: offset 3 gives 5 - 1 - 3 =
    // 1, not 0. Offsets 99 of 100 and 36 of 37 both give 0, and offset 0 of 37 gives 36.
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint64_t>>{{0, 2}, {1, 1}, {36, 1}}),
              c.offsetsFromEnd);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint64_t>>{{0, 1}, {3, 1}, {36, 1}, {99, 1}}),
              c.offsets);
}

TEST(RunStats, TopSixteenOffsetsMostFrequentFirstTiesByLowerOffset) {
    // Offset k of 20 is hit (k % 4) + 1 times, in descending offset order, one of them the last
    // byte of a largest echo; the cut at 16 falls inside the five of count 1, so only the lowest
    // of those (9000) makes it.
    std::vector<uint32_t> where;
    // Runs from 57000 down to 3000, with the last entry replaced by the final byte of the largest
    // payload. Adding in descending order keeps insertion order from passing for the tie rule.
    for (uint32_t k = 0; k < 20; ++k) {
        where.push_back(k == 19 ? ping::kMaxPayload - 1 : 3000 * (19 - k));
    }
    stats::RunStats rs;
    std::vector<std::pair<uint32_t, uint64_t>> all;
    for (uint32_t k = 0; k < 20; ++k) {
        const uint64_t hits = k % 4 + 1;
        all.push_back({where[k], hits});
        for (uint64_t h = 0; h < hits; ++h) {
            rs.Add(Reply(OutcomeKind::Mismatch, 0, 10, ping::kMaxPayload, ping::kMaxPayload,
                         {{where[k], 0, 1}}));
        }
    }
    // Builds the expected ranking independently: more hits first, then the lower offset. Fifteen
    // offsets have two to four hits, which leaves one place for the offsets hit once: 9000, 21000,
    // 33000, 45000 and 57000.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    all.resize(16);
    const stats::Summary s = rs.Snapshot();
    EXPECT_EQ(all, s.corruption.offsets);
    EXPECT_EQ((std::pair<uint32_t, uint64_t>{9000, 1}), s.corruption.offsets.back());
    // The cut limits only the list. All 5 * (1 + 2 + 3 + 4) = 50 wrong bytes are counted,
    // including the 4 whose offsets were dropped.
    EXPECT_EQ(50u, s.corruption.bytes);
}

// Nearest rank of the exact values, the definition the histogram approximates.
double ExactPercentile(const std::vector<int64_t>& sorted, double p) {
    // For 997 values and p = 0.90 the rank is ceil(897.3) = 898, which is index 897. The floor of
    // 1 keeps a p of 0 from wrapping the unsigned index, but the vector must be sorted and not
    // empty.
    const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[std::max<size_t>(rank, 1) - 1]) / 1000;
}

TEST(RunStats, PercentilesWithinOnePercentOverAWideRange) {
    struct Set {
        const char* name;
        double lowUs, highUs;  // log-uniform between
        size_t count;
    };
    // Log-uniform draws give each decade an equal share, so short round trips are tested as
    // heavily as long ones.
    const Set sets[] = {{"1 us to 10 s", 1, 1e7, 100000},
                        {"loopback-like, 20 to 80 us", 20, 80, 5001},
                        {"100 ms to 60 s", 1e5, 6e7, 997}};
    // One generator serves all the sets in turn, so changing the size or order of a set also
    // changes the values drawn for those after it.
    std::mt19937_64 random(20261222);
    for (const Set& set : sets) {
        SCOPED_TRACE(set.name);
        std::uniform_real_distribution<double> exponent(std::log(set.lowUs), std::log(set.highUs));
        stats::RunStats rs;
        std::vector<int64_t> values;
        double sum = 0, sumSquares = 0;
        for (size_t i = 0; i < set.count; ++i) {
            // Rounded to whole microseconds before use, so the reference and RunStats work from
            // identical values.
            const auto us = static_cast<int64_t>(std::llround(std::exp(exponent(random))));
            values.push_back(us);
            sum += static_cast<double>(us);
            sumSquares += static_cast<double>(us) * static_cast<double>(us);
            rs.Add(Ok(static_cast<int64_t>(i) * 1000, us));
        }
        const stats::Summary s = rs.Snapshot();
        std::sort(values.begin(), values.end());
        const std::pair<double, double> want[] = {{ExactPercentile(values, 0.50), s.rttP50Ms},
                                                  {ExactPercentile(values, 0.90), s.rttP90Ms},
                                                  {ExactPercentile(values, 0.99), s.rttP99Ms}};
        for (const auto& [exact, got] : want) {
            // The bound is relative to the exact value: 10 us may be off by 0.1 us, 10 s by 100
            // ms.
            EXPECT_LE(std::abs(got - exact), 0.01 * exact) << exact << " vs " << got;
        }
        const double n = static_cast<double>(set.count);
        EXPECT_NEAR(sum / n / 1000, s.rttAvgMs, 1e-9 * s.rttAvgMs);
        const double mdev = std::sqrt(sumSquares / n - (sum / n) * (sum / n)) / 1000;
        // Looser than the check of the mean, because subtracting two large, close numbers
        // magnifies their rounding error.
        EXPECT_NEAR(mdev, s.rttMdevMs, 1e-6 * mdev);
        // The extremes must be exact, so they cannot be read from the approximating histogram.
        EXPECT_EQ(static_cast<double>(values.front()) / 1000, s.rttMinMs);
        EXPECT_EQ(static_cast<double>(values.back()) / 1000, s.rttMaxMs);
    }
}

// What the bucket at `index` of width `widthMs` must hold, counted from the outcomes directly.
stats::Bucket BucketFromScratch(const std::vector<ProbeOutcome>& run, size_t index,
                                double widthMs) {
    stats::Bucket b;
    for (const ProbeOutcome& o : run) {
        // Tries belong to the bucket of their send time, whenever the reply came. Integer division
        // makes the lower edge inclusive: at 100 ms, 99999 us falls in bucket 0 and 100000 us in
        // bucket 1.
        if (o.sentAtUs / static_cast<int64_t>(widthMs * 1000) != static_cast<int64_t>(index)) {
            continue;
        }
        ++b.counts[static_cast<int>(o.kind)];
        if (o.GotReply()) {
            const double ms = static_cast<double>(o.roundTripUs) / 1000;
            // The first reply sets both extremes; otherwise the initial minimum could stay below
            // every real round trip. The reply count may therefore only be raised after these two
            // lines.
            b.rttMinMs = b.replies == 0 ? ms : std::min(b.rttMinMs, ms);
            b.rttMaxMs = b.replies == 0 ? ms : std::max(b.rttMaxMs, ms);
            ++b.replies;
            b.rttSumMs += ms;
        }
    }
    return b;
}

void ExpectSeriesMatches(const std::vector<ProbeOutcome>& run, const stats::TimeSeries& series) {
    // A failed ASSERT leaves only this helper, and the calling test goes on. It also keeps a badly
    // sized series from producing a flood of bucket failures.
    ASSERT_LE(series.buckets.size(), stats::TimeSeries::kBuckets);
    uint64_t total = 0;
    for (size_t i = 0; i < series.buckets.size(); ++i) {
        SCOPED_TRACE("bucket " + std::to_string(i));
        const stats::Bucket& got = series.buckets[i];
        // Recounting walks the whole run for each bucket. That is plain rather than fast: 625
        // buckets over 100000 tries take 62.5 million steps.
        const stats::Bucket want = BucketFromScratch(run, i, series.widthMs);
        for (int k = 0; k < ping::kOutcomeKinds; ++k) {
            ASSERT_EQ(want.counts[k], got.counts[k]) << "kind " << k;
        }
        ASSERT_EQ(want.replies, got.replies);
        // Without a reply there are no round trips to compare, so only the counts are checked.
        if (want.replies != 0) {
            ASSERT_DOUBLE_EQ(want.rttMinMs, got.rttMinMs);
            ASSERT_DOUBLE_EQ(want.rttMaxMs, got.rttMaxMs);
            ASSERT_NEAR(want.RttMeanMs(), got.RttMeanMs(), 1e-9);
        }
        total += got.Total();
    }
    // The loop sees only buckets that exist. This sum catches tries that were dropped or that
    // belong past the last bucket.
    EXPECT_EQ(run.size(), total);
}

TEST(RunStats, TimeSeriesKeepsItsFirstWidthUntilFull) {
    // Sent at the very edges of buckets 0, 1 and the last one.
    const std::vector<ProbeOutcome> run = {
        Ok(0, 10), Ok(99999, 30), Timeout(100000), Ok(100001, 20),
        Ok(static_cast<int64_t>(stats::TimeSeries::kBuckets) * 100000 - 1, 50)};
    // The send times assume a first width of 100 ms. The last one is a microsecond before the end
    // of the final bucket, so the series is full but has no reason to widen yet.
    stats::RunStats rs;
    for (const ProbeOutcome& o : run) {
        rs.Add(o);
    }
    const stats::TimeSeries series = rs.Series();
    EXPECT_EQ(stats::TimeSeries::kInitialWidthMs, series.widthMs);
    ASSERT_EQ(stats::TimeSeries::kBuckets, series.buckets.size());
    EXPECT_EQ(2u, series.buckets[0].replies);
    EXPECT_DOUBLE_EQ(0.02, series.buckets[0].RttMeanMs());
    EXPECT_EQ(1u, series.buckets[1].counts[static_cast<int>(OutcomeKind::Timeout)]);
    // Nothing was sent in this interval, yet the bucket exists: gaps are kept as empty buckets so
    // that an index still stands for a time.
    EXPECT_EQ(0u, series.buckets[2].Total());
    ExpectSeriesMatches(run, series);
}

TEST(RunStats, LongRunFoldsIntoAtMostKBucketsKeepingEveryCount) {
    // 1000 s at a try every 10 ms: 10000 first-width buckets, so the width must double four
    // times (to 1600 ms, 625 buckets).
    std::vector<ProbeOutcome> run;
    // The fixed seed makes the run repeatable. About three tries in ten fail, split over three
    // kinds, so folding has to merge several counters as well as round trips.
    std::mt19937 random(7);
    for (int64_t i = 0; i < 100000; ++i) {
        const int64_t at = i * 10000;
        switch (random() % 10) {
            case 0:
                run.push_back(Timeout(at, 1000));
                break;
            case 1:
                run.push_back(
                    Reply(OutcomeKind::Mismatch, at, 100 + random() % 900, 64, 64, {{1, 0, 4}}));
                break;
            case 2:
                run.push_back(
                    Fail(OutcomeKind::IcmpError, platform::IP_TTL_EXPIRED_TRANSIT, at, 50));
                break;
            default:
                run.push_back(Ok(at, 10 + random() % 5000));
        }
    }
    stats::RunStats rs;
    for (const ProbeOutcome& o : run) {
        rs.Add(o);
    }
    const stats::TimeSeries series = rs.Series();
    // The last send, at 999.99 s, has index 624 at 1600 ms, giving 625 buckets. At 800 ms it would
    // take 1250.
    EXPECT_EQ(1600, series.widthMs);
    EXPECT_EQ(625u, series.buckets.size());
    ExpectSeriesMatches(run, series);
}

TEST(RunStats, ResetForgetsEverything) {
    stats::RunStats rs;
    for (const ProbeOutcome& o : MixedRun()) {
        rs.Add(o);
    }
    // Sent at 1000 s, far past the first buckets, so the series has to widen and the later check
    // of the initial width tests a real change.
    rs.Add(Ok(1000000000, 10));
    // Generation counts the adds since the last reset: the 8 of the mixed run and this one. As it
    // returns to 0, the same number can come up again, and Resets is what tells the two apart.
    EXPECT_EQ(9u, rs.Generation());
    EXPECT_EQ(0u, rs.Resets());
    rs.Reset();
    EXPECT_EQ(0u, rs.Generation());
    EXPECT_EQ(1u, rs.Resets());
    ExpectSummary(Expected{}, rs.Snapshot());
    EXPECT_TRUE(rs.Snapshot().corruption.offsets.empty());
    EXPECT_TRUE(rs.Snapshot().statusCodes.empty());
    const stats::TimeSeries series = rs.Series();
    EXPECT_TRUE(series.buckets.empty());
    EXPECT_EQ(stats::TimeSeries::kInitialWidthMs, series.widthMs);
    // And counts afresh: an outage before the reset does not run on after it.
    rs.Add(Timeout(5000, 10));
    EXPECT_EQ(1u, rs.Snapshot().longestOutageTries);
}

// Failures of any kind in consecutive tries: the runs of two or more counted, the longest (most
// tries, then the longer in time) with its first try and span; the run still open counts too.
// 'o' ok, 't' timeout, 'm' mismatch (a reply, but a failure), each try 1 s after the one before.
TEST(RunStats, FailureRunsOfConsecutiveTries) {
    // Each string is followed by the number of runs of two or more, the length of the longest run
    // and its first try. In "ottomtt", tries 2-3 and 5-7 make two bursts, the longest being 3
    // tries from try 5. A mismatch extends a run here, although it ends an outage. In "totoot"
    // three equal single failures leave the first as the longest.
    struct Case {
        const char* tries;
        uint64_t bursts, longest, firstTry;
    } const cases[] = {{"oooo", 0, 0, 0},    {"otoo", 0, 1, 2},     {"totoot", 0, 1, 1},
                       {"totmot", 1, 2, 3},  {"ottmoto", 1, 3, 2},  {"ottomtt", 2, 3, 5},
                       {"otomttt", 1, 4, 4}, {"mmooottmt", 2, 4, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tries);
        stats::RunStats rs;
        uint64_t seq = 0;
        for (const char* p = c.tries; *p != 0; ++p) {
            const int64_t at = static_cast<int64_t>(seq) * 1000000;
            ProbeOutcome o = *p == 'o'   ? Ok(at, 500)
                             : *p == 'm' ? Reply(OutcomeKind::Mismatch, at, 500, 100, 100)
                                         : Timeout(at, 1000);
            // Sequence numbers start at 1 while send times start at 0, so try n leaves at (n - 1)
            // seconds.
            o.seq = ++seq;
            rs.Add(o);
        }
        const stats::Summary s = rs.Snapshot();
        EXPECT_EQ(s.failureBursts, c.bursts);
        EXPECT_EQ(s.longestFailureRun.tries, c.longest);
        EXPECT_EQ(s.longestFailureRun.firstTry, c.firstTry);
        // With no failure firstTry is 0, and subtracting 1 from that unsigned value would wrap
        // around.
        if (c.longest != 0) {
            EXPECT_DOUBLE_EQ(s.longestFailureRun.startMs, (c.firstTry - 1) * 1000.0);
        }
    }
    // Of two runs of equal tries, the longer in time; its span from the first send to the
    // last wait's end.
    stats::RunStats rs;
    // Both runs have two tries. The first spans 0 to 2000 us, the second 3000 to 4000 + 3000 =
    // 7000 us, so the second wins with 4 ms.
    for (const ProbeOutcome& o : {Timeout(0, 1000), Timeout(1000, 1000), Ok(2000, 10),
                                  Timeout(3000, 1000), Timeout(4000, 3000)}) {
        rs.Add(o);
    }
    EXPECT_DOUBLE_EQ(rs.Snapshot().longestFailureRun.startMs, 3.0);
    EXPECT_DOUBLE_EQ(rs.Snapshot().longestFailureRun.spanMs, 4.0);
}

TEST(RunStats, AddAndReadFromTwoThreads) {
    constexpr uint64_t kAdds = 200000;
    stats::RunStats rs;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint64_t i = 0; i < kAdds; ++i) {
            // Every fourth outcome is a mismatch with exactly one wrong byte and the rest are ok,
            // which is what lets the reader check one counter against another in any snapshot.
            rs.Add(i % 4 == 0 ? Reply(OutcomeKind::Mismatch, static_cast<int64_t>(i) * 100, 20, 32,
                                      32, {{static_cast<uint32_t>(i % 32), 0, 1}})
                              : Ok(static_cast<int64_t>(i) * 100, 20));
        }
        done = true;
    });
    uint64_t lastTries = 0, reads = 0;
    bool ordered = true, consistent = true;
    // Reads at least once even if the writer finishes before the loop is entered.
    while (!done.load() || reads == 0) {
        // The order of these three reads matters. Counts only grow, so each later read must show
        // at least as many tries as the one before; swapping them would make the ordering check
        // fail at random.
        const stats::Summary s = rs.Snapshot();
        const stats::TimeSeries series = rs.Series();
        const uint64_t generation = rs.Generation();
        uint64_t inSeries = 0;
        for (const stats::Bucket& b : series.buckets) {
            inSeries += b.Total();
        }
        ordered = ordered && s.tries >= lastTries && inSeries >= s.tries && generation >= inSeries;
        // A snapshot taken halfway through an Add could show a try without its kind, or a mismatch
        // without its byte.
        consistent = consistent && s.tries == s.ok + s.mismatch && s.mismatch == s.corruption.bytes;
        lastTries = s.tries;
        ++reads;
    }
    // Results are gathered in flags and checked after the join. Leaving the test earlier would
    // destroy a joinable std::thread, which terminates the program.
    writer.join();
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(consistent);
    const stats::Summary s = rs.Snapshot();
    EXPECT_EQ(kAdds, s.tries);
    EXPECT_EQ(kAdds / 4, s.mismatch);
    EXPECT_EQ(kAdds, rs.Generation());
}

}  // namespace
