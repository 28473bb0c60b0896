// The timeline's bucket-to-pixel mapping and its axes, over series the engine itself built.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "stats/RunStats.h"
#include "statsview/TimelineMap.h"

using ping::OutcomeKind;
using statsview::Column;
using statsview::MarkKind;
using statsview::Timeline;

namespace {

constexpr int kColumns = 800;

// Failures pass a round trip of -1, so their duration falls back to 1000 us. Ok and Mismatch alone
// get the success status, a round trip and sizes. The other kinds all keep the timed-out status,
// IcmpError and Local too, so the kind is what tells them apart.
ping::ProbeOutcome Outcome(OutcomeKind kind, uint64_t seq, int64_t sentAtUs, int64_t rttUs) {
    ping::ProbeOutcome o;
    o.kind = kind;
    o.seq = seq;
    o.sentAtUs = sentAtUs;
    o.durationUs = rttUs > 0 ? rttUs : 1000;
    o.status = platform::IP_REQ_TIMED_OUT;
    if (kind == OutcomeKind::Ok || kind == OutcomeKind::Mismatch) {
        o.status = platform::IP_SUCCESS;
        o.roundTripUs = rttUs;
        o.requestSize = o.replySize = 64;
    }
    if (kind == OutcomeKind::Mismatch) {
        o.differing.push_back({3, 0x10, 0x11});
    }
    return o;
}

// Sums over the columns, so a mark put in two columns counts twice and one that falls between
// columns is missed; the exact totals expected below fail either way.
uint64_t MarkTotal(const Timeline& t, MarkKind kind) {
    uint64_t n = 0;
    for (const Column& c : t.columns) {
        n += c.marks[static_cast<int>(kind)];
    }
    return n;
}

int ColumnsWithRtt(const Timeline& t) {
    int n = 0;
    for (const Column& c : t.columns) {
        n += c.HasRtt() ? 1 : 0;
    }
    return n;
}

struct MapCase {
    std::string name;
    uint64_t probes;
    // The outcome of probe i (from 0), sent every periodUs.
    std::function<ping::ProbeOutcome(uint64_t i)> outcome;
    // What the mapping must show.
    uint64_t timeouts, mismatches, icmpErrors, locals;
    // When false, the two limits that follow are not compared.
    bool hasRtt;
    double rttMinMs, rttMaxMs;
    int columnsWithRtt;  // -1: not checked
};

class MapBucketsTable : public testing::TestWithParam<MapCase> {};

TEST_P(MapBucketsTable, BandMarksAndSpan) {
    const MapCase& c = GetParam();
    stats::RunStats rs;
    // The empty run has a null outcome, and its zero probes keep this loop from calling it;
    // calling an empty std::function throws.
    for (uint64_t i = 0; i < c.probes; ++i) {
        rs.Add(c.outcome(i));
    }
    const stats::TimeSeries series = rs.Series();
    const Timeline t = statsview::MapBuckets(series, kColumns);

    ASSERT_EQ(t.columns.size(), static_cast<size_t>(kColumns));
    // The span counts whole buckets, so a single probe sent at 0 still gives an axis one bucket
    // wide.
    EXPECT_DOUBLE_EQ(t.span, static_cast<double>(series.buckets.size()) * series.widthMs);
    EXPECT_LE(series.buckets.size(), stats::TimeSeries::kBuckets);
    // Every failure is marked once, in some column.
    EXPECT_EQ(MarkTotal(t, MarkKind::Timeout), c.timeouts);
    EXPECT_EQ(MarkTotal(t, MarkKind::Mismatch), c.mismatches);
    EXPECT_EQ(MarkTotal(t, MarkKind::IcmpError), c.icmpErrors);
    EXPECT_EQ(MarkTotal(t, MarkKind::Local), c.locals);
    EXPECT_EQ(t.hasRtt, c.hasRtt);
    if (c.hasRtt) {
        EXPECT_NEAR(t.rttMinMs, c.rttMinMs, 1e-9);
        EXPECT_NEAR(t.rttMaxMs, c.rttMaxMs, 1e-9);
    }
    if (c.columnsWithRtt >= 0) {
        EXPECT_EQ(ColumnsWithRtt(t), c.columnsWithRtt);
    }
    // The columns tile the axis in time order, and each one's band lies within the run's.
    double lastEnd = 0;
    // An empty run has its columns but a span of 0, so there are no time bounds to check.
    for (size_t i = 0; i < t.columns.size() && t.span > 0; ++i) {
        const Column& col = t.columns[i];
        // A start may lie before the furthest end so far, as when one wide bucket is shown by many
        // columns, but not after it: that would leave a gap in time.
        EXPECT_LE(col.start, lastEnd + 1e-9) << "column " << i;
        // However narrow a column is, it stands for at least one whole bucket.
        EXPECT_GE(col.end, col.start + series.widthMs - 1e-9) << "column " << i;
        lastEnd = std::max(lastEnd, col.end);
        if (col.HasRtt()) {
            EXPECT_LE(col.data.rttMinMs, col.data.RttMeanMs() + 1e-9);
            EXPECT_LE(col.data.RttMeanMs(), col.data.rttMaxMs + 1e-9);
        }
    }
    if (t.span > 0) {
        // With no gaps found above, reaching the span exactly means that the end of the run is not
        // cut off.
        EXPECT_DOUBLE_EQ(lastEnd, t.span);
    }
}

constexpr int64_t kPeriodUs = 2000;

INSTANTIATE_TEST_SUITE_P(
    Series, MapBucketsTable,
    testing::Values(
        MapCase{"empty_run", 0, nullptr, 0, 0, 0, 0, false, 0, 0, 0},
        // One bucket wider than every column: all columns show it, its one mark in the middle.
        MapCase{"one_probe", 1, [](uint64_t i) { return Outcome(OutcomeKind::Ok, i + 1, 0, 1500); },
                0, 0, 0, 0, true, 1.5, 1.5, kColumns},
        MapCase{"all_failures", 3000,
                [](uint64_t i) {
                    // The kinds take turns, so 3000 probes give 1000 of each, and with no Ok or
                    // Mismatch among them the run has no round trip at all.
                    static const OutcomeKind kinds[] = {OutcomeKind::Timeout,
                                                        OutcomeKind::IcmpError, OutcomeKind::Local};
                    return Outcome(kinds[i % 3], i + 1, static_cast<int64_t>(i) * kPeriodUs, -1);
                },
                1000, 0, 1000, 1000, false, 0, 0, 0},
        // More buckets than columns after folding: 2,000 s of probes every 2 ms, round trips
        // of 1 ms, 1 to 2 ms in the second half, a 40 ms spike, a timeout every 1,000th and a
        // mismatch every 10,000th.
        MapCase{"million_outcomes", 1000000,
                [](uint64_t i) {
                    const int64_t at = static_cast<int64_t>(i) * kPeriodUs;
                    // Hits i = 999, 1999 and so on: 1000 timeouts in a million. None of these is
                    // the spike at 700000 or a mismatch, whose i ends in 5, so the three counts do
                    // not disturb each other.
                    if (i % 1000 == 999) {
                        return Outcome(OutcomeKind::Timeout, i + 1, at, -1);
                    }
                    // The remainder runs from 0 to 1000 us, which gives the 1 to 2 ms of the
                    // second half; the first half holds the minimum at exactly 1 ms.
                    int64_t rtt = i < 500000 ? 1000 : 1000 + static_cast<int64_t>(i % 1001);
                    if (i == 700000) {
                        rtt = 40000;
                    }
                    return Outcome(i % 10000 == 5 ? OutcomeKind::Mismatch : OutcomeKind::Ok, i + 1,
                                   at, rtt);
                },
                1000, 100, 0, 0, true, 1.0, 40.0, kColumns}),
    [](const testing::TestParamInfo<MapCase>& info) { return info.param.name; });

TEST(MapBuckets, OneTimeoutIsMarkedInTheMiddleOfItsBucket) {
    stats::RunStats rs;
    rs.Add(Outcome(OutcomeKind::Timeout, 1, 0, -1));
    const Timeline t = statsview::MapBuckets(rs.Series(), kColumns);
    // The lone bucket spans all 800 columns, so its mark belongs in column 400 while its data is
    // repeated in each.
    for (int i = 0; i < kColumns; ++i) {
        EXPECT_EQ(t.columns[static_cast<size_t>(i)].marks[0], i == kColumns / 2 ? 1u : 0u) << i;
        // The tooltip of every column tells of the one try.
        EXPECT_EQ(t.columns[static_cast<size_t>(i)].data.Total(), 1u) << i;
    }
}

TEST(MapBuckets, TheSpikeLandsInItsColumnAndOnlyThere) {
    // Buckets of 100 ms over 80 s: 800 buckets, one per column.
    stats::TimeSeries s;
    // Mapped onto 400 columns below, so column c merges buckets 2c and 2c + 1.
    s.buckets.resize(800);
    for (size_t i = 0; i < s.buckets.size(); ++i) {
        stats::Bucket& b = s.buckets[i];
        b.counts[static_cast<int>(OutcomeKind::Ok)] = 50;
        b.replies = 50;
        b.rttMinMs = 1;
        // Bucket 123 is the second half of column 61, so the spike is lost if merging keeps the
        // first bucket's maximum.
        b.rttMaxMs = i == 123 ? 90 : 2;
        // 75 ms over 50 replies is a mean of 1.5 ms, and two merged buckets give 150 / 100, the
        // same. The spike bucket keeps this sum too, so only its maximum stands out.
        b.rttSumMs = 75;
    }
    const Timeline t = statsview::MapBuckets(s, 400);
    for (size_t c = 0; c < t.columns.size(); ++c) {
        // Two buckets per column.
        EXPECT_EQ(t.columns[c].data.Total(), 100u) << c;
        EXPECT_DOUBLE_EQ(t.columns[c].data.rttMaxMs, c == 61 ? 90 : 2) << c;
        EXPECT_DOUBLE_EQ(t.columns[c].data.RttMeanMs(), 1.5) << c;
        EXPECT_DOUBLE_EQ(t.columns[c].start, static_cast<double>(c) * 200) << c;
    }
    // An empty bucket in the middle: no band there, the others untouched.
    s.buckets[400] = stats::Bucket{};
    // Buckets 400 and 401 together make up column 200; with just one of them emptied, the other
    // would still give the column a band.
    s.buckets[401] = stats::Bucket{};
    const Timeline gap = statsview::MapBuckets(s, 400);
    EXPECT_FALSE(gap.columns[200].HasRtt());
    EXPECT_TRUE(gap.columns[199].HasRtt());
    EXPECT_TRUE(gap.columns[201].HasRtt());
    // Valid columns are 0 to 399, so 400 is the first position past the end.
    EXPECT_EQ(statsview::ColumnAt(gap, 400), -1);
    EXPECT_EQ(statsview::ColumnAt(gap, -1), -1);
    EXPECT_EQ(statsview::ColumnAt(gap, 399), 399);
}

TEST(MapBuckets, NoColumnsGiveNothing) {
    stats::TimeSeries s;
    s.buckets.resize(3);
    // The series has buckets, so the empty result comes from the column count alone. A negative
    // count must be caught before it becomes a size, where it would turn into a huge unsigned
    // number.
    EXPECT_TRUE(statsview::MapBuckets(s, 0).columns.empty());
    EXPECT_TRUE(statsview::MapBuckets(s, -5).columns.empty());
}

// Builds a timeline without MapBuckets: one reply in each of two columns, the first at the minimum
// and the second at the maximum. With one reply, the sum equals the round trip, so columns and
// run-wide limits agree.
Timeline WithRtt(double minMs, double maxMs) {
    Timeline t;
    t.columns.resize(2);
    for (Column& c : t.columns) {
        c.data.replies = 1;
        c.data.rttMinMs = c.data.rttMaxMs = c.data.rttSumMs = minMs;
    }
    t.columns[1].data.rttMinMs = t.columns[1].data.rttMaxMs = t.columns[1].data.rttSumMs = maxMs;
    t.hasRtt = true;
    t.rttMinMs = minMs;
    t.rttMaxMs = maxMs;
    return t;
}

TEST(YAxis, RoundEndsAndTicks) {
    // Linear axes start at 0 and end on a round step: 1.01 ms gives a top of 1.5 with 4 ticks, 0.5
    // apart. Log axes end on powers of ten: 0.031 to 210 ms widens to 0.01 to 1000, which is 6
    // ticks. Even a single value, 3 ms, gets a full decade from 1 to 10.
    struct Case {
        Timeline t;
        bool log;
        double low, high;
        size_t ticks;
    } cases[] = {
        {Timeline{}, false, 0, 1, 5},  // no reply: an axis all the same
        {WithRtt(0.2, 1.01), false, 0, 1.5, 4},
        {WithRtt(0.2, 40), false, 0, 40, 5},
        {WithRtt(0.031, 210), true, 0.01, 1000, 6},
        {WithRtt(0, 0.5), true, 0.1, 1, 2},  // 0 ms sits on the bottom line
        {WithRtt(3, 3), true, 1, 10, 2},
        {Timeline{}, true, 0.001, 0.01, 2},
    };
    for (const Case& c : cases) {
        const statsview::YAxis a = statsview::ChooseYAxis(c.t, c.log);
        // The tolerance is relative, so a low end of 0 must be met exactly.
        EXPECT_NEAR(a.lowMs, c.low, c.low * 1e-9) << c.t.rttMaxMs << " log " << c.log;
        EXPECT_NEAR(a.highMs, c.high, c.high * 1e-9) << c.t.rttMaxMs << " log " << c.log;
        EXPECT_EQ(a.ticksMs.size(), c.ticks) << c.t.rttMaxMs << " log " << c.log;
        EXPECT_GE(a.highMs, c.t.rttMaxMs);
    }
}

// Rows grow downwards: the axis low maps to the bottom row, given last, and the high to the top
// row. On the linear axis 2.5 of 10 is a quarter of 100 rows, so 110 - 25 = 85.
TEST(YAxis, PixelRows) {
    statsview::YAxis lin;
    lin.lowMs = 0;
    lin.highMs = 10;
    EXPECT_DOUBLE_EQ(statsview::YFor(lin, 0, 10, 110), 110);
    EXPECT_DOUBLE_EQ(statsview::YFor(lin, 10, 10, 110), 10);
    EXPECT_DOUBLE_EQ(statsview::YFor(lin, 2.5, 10, 110), 85);
    EXPECT_DOUBLE_EQ(statsview::YFor(lin, 1e9, 10, 110), 10);  // clamped
    statsview::YAxis log;
    log.log = true;
    log.lowMs = 0.01;
    log.highMs = 100;
    // Four decades over 400 rows make 100 rows each: 1 ms is two decades up, at row 200, and 10 ms
    // three, at row 100. Zero has no logarithm and goes to the bottom row.
    EXPECT_DOUBLE_EQ(statsview::YFor(log, 1, 0, 400), 200);
    EXPECT_DOUBLE_EQ(statsview::YFor(log, 0, 0, 400), 400);
    EXPECT_NEAR(statsview::YFor(log, 10, 0, 400), 100, 1e-9);
}

// The step is the span divided by 8, rounded up to a round time: 12000 / 8 = 1500 gives 2000,
// 2,000 s gives 250 s and so 5 minutes, and 30 days give 3.75 and so 4 days. A span of 0 still
// gets a positive step.
TEST(TimeAxis, RoundSteps) {
    EXPECT_DOUBLE_EQ(statsview::TimeTickStepMs(0, 8), 100);
    EXPECT_DOUBLE_EQ(statsview::TimeTickStepMs(700, 8), 100);
    EXPECT_DOUBLE_EQ(statsview::TimeTickStepMs(12000, 8), 2000);
    EXPECT_DOUBLE_EQ(statsview::TimeTickStepMs(2000 * 1000.0, 8), 300000);
    EXPECT_DOUBLE_EQ(statsview::TimeTickStepMs(30 * 86400000.0, 8), 4 * 86400000.0);
}

}  // namespace
