#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "Outcomes.h"
#include "stats/RunStats.h"

using ping::OutcomeKind;
using ping::ProbeOutcome;
using namespace testoutcomes;

namespace {

constexpr int64_t kSecondUs = 1000000;

// `tries` tries spread over second `second`, the first `failed` of them timed out.
void AddSecond(std::vector<ProbeOutcome>& run, int64_t second, int tries, int failed,
               OutcomeKind failure = OutcomeKind::Timeout) {
    for (int i = 0; i < tries; ++i) {
        const int64_t at = second * kSecondUs + i * (kSecondUs / tries);
        if (i < failed) {
            run.push_back(failure == OutcomeKind::Timeout
                              ? Timeout(at)
                              : Fail(failure, platform::IP_GENERAL_FAILURE, at, 5));
        } else {
            run.push_back(Ok(at, 40));
        }
    }
}

// `seconds` seconds from `first` on, `tries` a second, `failed` of them lost.
void AddSeconds(std::vector<ProbeOutcome>& run, int64_t first, int seconds, int tries, int failed) {
    for (int64_t s = first; s < first + seconds; ++s) {
        AddSecond(run, s, tries, failed);
    }
}

struct Want {
    uint64_t observed, errorFree, errored, severe, unavailable;
    std::optional<double> availability{}, esr{}, sesr{}, bber{};  // nullopt: no denominator
};

struct Case {
    const char* name;
    std::vector<ProbeOutcome> run;
    Want want;
    double threshold = stats::kDefaultSesThresholdPercent;
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    {
        // The same loss as one stretch of total loss; judged in seconds, nothing alike.
        Case c{"an even 1 % loss: every second errored, none severely", {}, {}};
        AddSeconds(c.run, 0, 60, 100, 1);
        c.want = {60, 0, 60, 0, 0, 100, 1, 0, 0.01};
        cases.push_back(c);
    }
    {
        Case c{"25 s of total loss inside a clean run: unavailable from the first of them", {}, {}};
        AddSeconds(c.run, 0, 20, 10, 0);
        AddSeconds(c.run, 20, 25, 10, 10);
        AddSeconds(c.run, 45, 20, 10, 0);
        c.want = {65, 40, 25, 25, 25, 100.0 * 40 / 65, 0, 0, 0};
        cases.push_back(c);
    }
    {
        Case c{"9 SES, then clean: no unavailable time, the 9 count as available", {}, {}};
        AddSeconds(c.run, 0, 9, 10, 10);
        AddSeconds(c.run, 9, 20, 10, 0);
        c.want = {29, 20, 9, 9, 0, 100, 9.0 / 29, 9.0 / 29, 0};
        cases.push_back(c);
    }
    {
        Case c{"9 SES at the end of a run: still available", {}, {}};
        AddSeconds(c.run, 0, 5, 10, 0);
        AddSeconds(c.run, 5, 9, 10, 10);
        c.want = {14, 5, 9, 9, 0, 100, 9.0 / 14, 9.0 / 14, 0};
        cases.push_back(c);
    }
    {
        // 10 SES, 5 clean, 1 SES (unavailable, with the 5 before it), then 10 seconds with one
        // loss each that end it and are available.
        Case c{"unavailable time ends with the first of 10 non-SES", {}, {}};
        AddSeconds(c.run, 0, 10, 10, 10);
        AddSeconds(c.run, 10, 5, 10, 0);
        AddSeconds(c.run, 15, 1, 10, 10);
        AddSeconds(c.run, 16, 10, 10, 1);
        c.want = {26, 5, 21, 11, 16, 100.0 * 10 / 26, 1, 0, 0.1};
        cases.push_back(c);
    }
    {
        Case c{"fewer than 10 non-SES at the end: still unavailable", {}, {}};
        AddSeconds(c.run, 0, 12, 10, 10);
        AddSeconds(c.run, 12, 9, 10, 0);
        c.want = {21, 9, 12, 12, 21, 0, std::nullopt, std::nullopt, std::nullopt};
        cases.push_back(c);
    }
    {
        // A try every 2 s: the seconds between are not judged, and do not break the run of SES.
        Case c{"a 2 s pace: unobserved seconds are not judged", {}, {}};
        for (int64_t s = 0; s < 40; s += 2) {
            AddSecond(c.run, s, 1, s >= 20 ? 1 : 0);
        }
        c.want = {20, 10, 10, 10, 10, 50, 0, 0, 0};
        cases.push_back(c);
    }
    {
        Case c{"local failures are our host's: no second errored, none observed by them", {}, {}};
        AddSecond(c.run, 0, 10, 5, OutcomeKind::Local);
        AddSecond(c.run, 1, 10, 10, OutcomeKind::Local);
        AddSecond(c.run, 2, 4, 1, OutcomeKind::IcmpError);
        // Second 0: 5 ok left, no errored block; second 1: nothing left; second 2: 1 of 4.
        c.want = {2, 1, 1, 0, 0, 100, 0.5, 0, 1.0 / 9};
        cases.push_back(c);
    }
    {
        Case c{"at the threshold is severe, below it is not", {}, {}};
        AddSecond(c.run, 0, 10, 3);
        AddSecond(c.run, 1, 10, 2);
        c.want = {2, 0, 2, 1, 0, 100, 1, 0.5, 0.2};
        cases.push_back(c);
    }
    {
        Case c{"a threshold of 31 %: 3 of 10 is only errored", {}, {}, 31};
        AddSecond(c.run, 0, 10, 3);
        AddSecond(c.run, 1, 10, 2);
        c.want = {2, 0, 2, 0, 0, 100, 1, 0, 0.25};
        cases.push_back(c);
    }
    {
        // The senders' threads may hand a try on after one that left a little later.
        Case c{"a try handed on late still counts in the second it left", {}, {}};
        c.run.push_back(Ok(0, 40));
        c.run.push_back(Ok(2 * kSecondUs, 40));
        c.run.push_back(Timeout(kSecondUs + 10));
        c.run.push_back(Ok(3 * kSecondUs, 40));
        c.want = {4, 3, 1, 1, 0, 100, 0.25, 0.25, 0};
        cases.push_back(c);
    }
    cases.push_back({"no try: nothing judged", {}, {0, 0, 0, 0, 0}});
    return cases;
}

void ExpectRatio(const char* what, std::optional<double> want, bool has, double value) {
    SCOPED_TRACE(what);
    EXPECT_EQ(want.has_value(), has);
    EXPECT_NEAR(want.value_or(0), value, 1e-12);
}

TEST(Seconds, TableOfOutcomeSequences) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        stats::RunStats rs(stats::StatsConfig{c.threshold});
        for (const ProbeOutcome& o : c.run) {
            rs.Add(o);
        }
        const stats::SecondsFigures f = rs.Snapshot().seconds;
        const Want& w = c.want;
        EXPECT_EQ(w.observed, f.observed);
        EXPECT_EQ(w.errorFree, f.errorFree);
        EXPECT_EQ(w.errored, f.errored);
        EXPECT_EQ(w.severe, f.severelyErrored);
        EXPECT_EQ(w.unavailable, f.unavailable);
        EXPECT_EQ(f.observed, f.errorFree + f.errored);
        EXPECT_EQ(f.observed, f.available + f.unavailable);
        ExpectRatio("availability", w.availability, f.hasAvailability, f.availabilityPercent);
        ExpectRatio("esr", w.esr, f.hasRatios, f.esr);
        ExpectRatio("sesr", w.sesr, f.hasRatios, f.sesr);
        ExpectRatio("bber", w.bber, f.hasBber, f.bber);
        EXPECT_EQ(c.threshold, f.sesThresholdPercent);
    }
}

// A report taken while the run goes on judges what came so far, and changes nothing after.
TEST(Seconds, SnapshotsWhileTheRunGoesOn) {
    stats::RunStats rs;
    std::vector<ProbeOutcome> run;
    AddSeconds(run, 0, 5, 10, 0);
    AddSeconds(run, 5, 10, 10, 10);
    AddSeconds(run, 15, 5, 10, 0);
    std::vector<uint64_t> unavailable;
    int64_t second = -1;
    for (const ProbeOutcome& o : run) {
        if (o.sentAtUs / kSecondUs != second) {
            second = o.sentAtUs / kSecondUs;
            unavailable.push_back(rs.Snapshot().seconds.unavailable);
        }
        rs.Add(o);
    }
    unavailable.push_back(rs.Snapshot().seconds.unavailable);
    // Before each second: 9 SES are still available; the 10th makes all 10 unavailable, and
    // the clean seconds after them stay so until 10 of them came.
    const std::vector<uint64_t> want = {0, 0, 0, 0, 0,  0,  0,  0,  0,  0, 0,
                                        0, 0, 0, 0, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(want, unavailable);
    EXPECT_TRUE(rs.Snapshot().seconds.unavailableNow);
}

TEST(Seconds, ResetKeepsTheThresholdUnlessGivenAnother) {
    stats::RunStats rs(stats::StatsConfig{50});
    std::vector<ProbeOutcome> run;
    AddSecond(run, 0, 10, 4);
    for (const ProbeOutcome& o : run) {
        rs.Add(o);
    }
    EXPECT_EQ(0u, rs.Snapshot().seconds.severelyErrored);
    rs.Reset();
    EXPECT_EQ(50, rs.Config().sesThresholdPercent);
    rs.Reset(stats::StatsConfig{40});
    for (const ProbeOutcome& o : run) {
        rs.Add(o);
    }
    EXPECT_EQ(1u, rs.Snapshot().seconds.severelyErrored);
}

TEST(Y1540, FiguresOfAMixedRun) {
    stats::RunStats rs;
    for (const ProbeOutcome& o : MixedRun()) {
        rs.Add(o);
    }
    const stats::Summary s = rs.Snapshot();
    const stats::Summary::Y1540& y = s.y1540;
    // 8 tries, one local: 7 left; 2 timeouts and an ICMP error got no echo; 2 of 4 echoes
    // corrupt; round trips 100, 200, 150, 250 us (exact below 256 us).
    EXPECT_EQ(7u, y.left);
    EXPECT_EQ(3u, y.lost);
    EXPECT_EQ(4u, y.received);
    EXPECT_EQ(2u, y.errored);
    EXPECT_TRUE(y.hasIplr);
    EXPECT_DOUBLE_EQ(3.0 / 7, y.iplr);
    EXPECT_TRUE(y.hasIper);
    EXPECT_DOUBLE_EQ(0.5, y.iper);
    EXPECT_DOUBLE_EQ(0.175, y.iptdMs);
    EXPECT_DOUBLE_EQ(0.150, y.ipdvMs);

    // p99.9 of 1000 round trips, 1..1000 us: the 999th, within the histogram's 0.5 %.
    stats::RunStats spread;
    for (int i = 1; i <= 1000; ++i) {
        spread.Add(Ok(i * 1000, i));
    }
    const stats::Summary t = spread.Snapshot();
    EXPECT_NEAR(0.999 - 0.001, t.y1540.ipdvMs, 0.999 * 0.005);

    stats::RunStats onlyLocal;
    onlyLocal.Add(Fail(OutcomeKind::Local, platform::IP_GENERAL_FAILURE, 0, 5));
    const stats::Summary u = onlyLocal.Snapshot();
    EXPECT_FALSE(u.y1540.hasIplr);
    EXPECT_FALSE(u.y1540.hasIper);
    EXPECT_EQ(0u, u.seconds.observed);
}

}  // namespace

namespace {

// Counters read while the run goes on never go back: the settled view only grows.
TEST(Seconds, SettledFiguresOnlyGrow) {
    std::vector<ProbeOutcome> run;
    AddSeconds(run, 0, 5, 10, 0);
    AddSeconds(run, 5, 9, 10, 10);  // 9 SES: available after all
    AddSeconds(run, 14, 2, 10, 1);
    AddSeconds(run, 16, 12, 10, 10);  // unavailable
    AddSeconds(run, 28, 6, 10, 0);
    AddSeconds(run, 34, 1, 10, 5);
    AddSeconds(run, 35, 12, 10, 2);  // ends it
    stats::RunStats rs;
    stats::SecondsFigures last;
    for (const ProbeOutcome& o : run) {
        rs.Add(o);
        const stats::SecondsFigures f = rs.Snapshot().settledSeconds;
        for (auto [now, before] : {std::pair{f.observed, last.observed},
                                   {f.errorFree, last.errorFree},
                                   {f.errored, last.errored},
                                   {f.severelyErrored, last.severelyErrored},
                                   {f.unavailable, last.unavailable},
                                   {f.available, last.available}}) {
            ASSERT_GE(now, before) << "at " << o.sentAtUs << " us";
        }
        EXPECT_LE(f.available + f.unavailable, f.observed);
        EXPECT_LE(f.observed - f.available - f.unavailable, stats::kUnavailableRun - 1);
        last = f;
    }
    const stats::SecondsFigures ending = rs.Snapshot().seconds;
    EXPECT_EQ(47u, ending.observed);
    EXPECT_EQ(12u + 6 + 1, ending.unavailable);
    // The settled view lags by the seconds still open.
    EXPECT_EQ(ending.observed - stats::SecondsAccount::kOpenSeconds, last.observed);
    EXPECT_EQ(ending.unavailable, last.unavailable);
}

}  // namespace
