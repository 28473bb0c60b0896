// The window's keeper of a run's last failures: what it keeps, what it only counts, the byte
// listings' budget, and readers that keep an old view while the run goes on.
#include <gtest/gtest.h>

#include <chrono>

#include "Outcomes.h"
#include "stats/FailureLog.h"
#include "stats/RunStats.h"

namespace {

using namespace testoutcomes;
using stats::FailureLog;

// The tests number tries from 1 while the log's indices start at 0, so with failures alone index i
// holds seq i + 1.
ping::ProbeOutcome Numbered(ping::ProbeOutcome o, uint64_t seq) {
    o.seq = seq;
    return o;
}

// An Ok outcome takes no place in the log: seq 2 and 3 land at indices 0 and 1, because the index
// counts failures, not tries.
TEST(FailureLog, KeepsFailuresOnlyInTheirOrder) {
    FailureLog log;
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
    log.Reset(start);
    log.Add(Numbered(Ok(0, 100), 1));
    log.Add(Numbered(Fail(OutcomeKind::Timeout, platform::IP_REQ_TIMED_OUT, 1000, 5000), 2));
    log.Add(Numbered(Reply(OutcomeKind::Mismatch, 7000, 90, 64, 64, {{3, 0x10, 0x11}}), 3));
    const FailureLog::View v = log.Snapshot();
    EXPECT_EQ(v.start, start);
    ASSERT_EQ(v.total, 2u);
    EXPECT_EQ(v.first, 0u);
    EXPECT_EQ(v.At(0).outcome.seq, 2u);
    EXPECT_EQ(v.At(0).outcome.kind, OutcomeKind::Timeout);
    EXPECT_EQ(v.At(1).outcome.seq, 3u);
    ASSERT_EQ(v.At(1).outcome.differing.size(), 1u);
    EXPECT_EQ(v.At(1).outcome.differing[0].received, 0x11);
    EXPECT_EQ(v.At(1).differingOmitted, 0u);
}

TEST(FailureLog, KeepsTheLastHundredThousandAndCountsTheRest) {
    FailureLog log;
    log.Reset({});
    // 2500 more than fit, so indices 0 to 2499 are forgotten and the oldest one left is index 2500
    // with seq 2501.
    const uint64_t n = FailureLog::kCapacity + 2500;
    for (uint64_t i = 1; i <= n; ++i) {
        log.Add(Numbered(Fail(OutcomeKind::Timeout, platform::IP_REQ_TIMED_OUT, 0, 1), i));
    }
    const FailureLog::View v = log.Snapshot();
    EXPECT_EQ(v.total, n);
    EXPECT_EQ(v.Kept(), FailureLog::kCapacity);
    EXPECT_EQ(v.first, 2500u);
    // Indices do not shift when old failures drop out. Both ends and the middle are probed, since
    // At is valid only from first up to total - 1.
    for (uint64_t i : {v.first, v.first + 1, (v.first + n) / 2, n - 1}) {
        EXPECT_EQ(v.At(i).outcome.seq, i + 1) << i;
    }
    // The log does not hold on to whole chunks of the forgotten ones beyond one.
    EXPECT_LE(v.chunks.size(), FailureLog::kCapacity / FailureLog::kChunk + 2);
}

TEST(FailureLog, AReaderKeepsItsViewWhileTheRunGoesOnAndANewOneStarts) {
    FailureLog log;
    log.Reset({});
    for (uint64_t i = 1; i <= 10; ++i) {
        log.Add(Numbered(Fail(OutcomeKind::Local, platform::IP_GENERAL_FAILURE, 0, 1), i));
    }
    // Taken with ten failures in the log. The adds that follow push those ten out of it and the
    // reset clears the rest, so the view can answer only from what it holds itself.
    const FailureLog::View old = log.Snapshot();
    for (uint64_t i = 11; i <= FailureLog::kCapacity + 3000; ++i) {
        log.Add(Numbered(Fail(OutcomeKind::Local, platform::IP_GENERAL_FAILURE, 0, 1), i));
    }
    log.Reset({});
    EXPECT_EQ(log.Total(), 0u);
    ASSERT_EQ(old.total, 10u);
    for (uint64_t i = 0; i < 10; ++i) {
        EXPECT_EQ(old.At(i).outcome.seq, i + 1);
    }
    // The reset counter lets a reader tell a new run from a longer one.
    EXPECT_NE(log.Snapshot().resets, old.resets);
}

TEST(FailureLog, ByteListingsBeyondTheBudgetAreCountedNotKept) {
    FailureLog log;
    log.Reset({});
    std::vector<ping::ByteDiff> many(60000);
    for (uint32_t i = 0; i < many.size(); ++i) {
        many[i] = {i, 0x00, 0xff};
    }
    // The number of whole listings that fit. The loop below adds one more, so the budget runs out
    // inside the last listing.
    const uint64_t fit = FailureLog::kDifferingBudget / many.size();
    for (uint64_t i = 0; i <= fit; ++i) {
        log.Add(Numbered(Reply(OutcomeKind::Mismatch, 0, 10, 60000, 60000, many), i + 1));
    }
    const FailureLog::View v = log.Snapshot();
    uint64_t kept = 0, omitted = 0;
    for (uint64_t i = v.first; i < v.total; ++i) {
        kept += v.At(i).outcome.differing.size();
        omitted += v.At(i).differingOmitted;
        // A failure stays in the log even when its bytes do not all fit: its kept and omitted
        // differences still add up to 60000.
        EXPECT_EQ(v.At(i).outcome.differing.size() + v.At(i).differingOmitted, many.size());
    }
    // The budget is used to the last entry, which means a listing is cut short rather than dropped
    // whole.
    EXPECT_EQ(kept, FailureLog::kDifferingBudget);
    EXPECT_EQ(kept + omitted, (fit + 1) * many.size());
    // The listings kept are the first ones, in offset order.
    const auto& last = v.At(v.total - 1).outcome.differing;
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last.front().offset, 0u);
}

// The try series: tries, not time, along the axis; waits of timeouts take no room.
TEST(TrySeries, BucketsByTryNumberWithTheirSendTimes) {
    stats::RunStats rs;
    for (uint64_t i = 1; i <= 3000; ++i) {
        // Every tenth try times out and waits a second.
        const bool lost = i % 10 == 0;
        // The integer division adds one second per timeout, starting with the lost try itself: try
        // 9 is sent at 9 ms, try 10 at 1010 ms.
        const int64_t sent =
            static_cast<int64_t>(i) * 1000 + static_cast<int64_t>(i / 10) * 1000000;
        rs.Add(Numbered(lost ? Fail(OutcomeKind::Timeout, platform::IP_REQ_TIMED_OUT, sent, 1000000)
                             : Ok(sent, 200),
                        i));
    }
    const stats::TrySeries t = rs.Tries();
    ASSERT_FALSE(t.buckets.empty());
    EXPECT_LE(t.buckets.size(), stats::TimeSeries::kBuckets);
    // The buckets together must have room for all 3000 tries.
    EXPECT_EQ(t.width * t.buckets.size() >= 3000, true);
    uint64_t total = 0, timeouts = 0;
    for (size_t b = 0; b < t.buckets.size(); ++b) {
        const stats::Bucket& bucket = t.buckets[b];
        total += bucket.Total();
        timeouts += bucket.counts[static_cast<int>(OutcomeKind::Timeout)];
        if (bucket.Total() != 0) {
            // The bucket's first and last tries by number.
            const uint64_t first = b * t.width + 1;
            // Tries count from 1, so with a width of 4 bucket 2 would hold tries 9 to 12. The last
            // bucket may be only partly filled, hence the cap at 3000.
            const uint64_t last = std::min<uint64_t>(3000, (b + 1) * t.width);
            // The same send time formula as above, turned from microseconds into milliseconds.
            EXPECT_DOUBLE_EQ(bucket.firstSentMs,
                             static_cast<double>(first * 1000 + first / 10 * 1000000) / 1000);
            EXPECT_DOUBLE_EQ(bucket.lastSentMs,
                             static_cast<double>(last * 1000 + last / 10 * 1000000) / 1000);
        }
    }
    EXPECT_EQ(total, 3000u);
    EXPECT_EQ(timeouts, 300u);
    // Try 3000 is itself a timeout, so the 200 us come from try 2999: a lost try leaves the last
    // round trip as it was.
    EXPECT_DOUBLE_EQ(rs.Snapshot().lastRttMs, 0.2);
}

}  // namespace
