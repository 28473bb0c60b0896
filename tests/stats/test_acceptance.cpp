/*
 * Checks the acceptance verdict on a measured run, from the criteria's text to its printed and
 * JSON forms. Criteria text goes through Parse, while MakeRun builds a regular series of outcomes
 * that a tweak then damages by index. Summarize turns the whole run into one summary and Intervals
 * cuts the same outcomes into timed pieces; Evaluate takes criteria, summary, end reason and
 * optionally the intervals. The numbers in the tables rest on the spacing in MakeRun, 20 tries a
 * second, so a change there moves the expected losses, errored seconds and worst intervals.
 */
#include "stats/Acceptance.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Outcomes.h"
#include "stats/RunStats.h"

using ping::EndReason;
using ping::OutcomeKind;
using ping::ProbeOutcome;
using stats::CriterionOp;
using stats::Verdict;
using namespace testoutcomes;

namespace {

// A failed parse is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then goes on with empty criteria, so a test that indexes the items should
// check their size first.
stats::Criteria Parse(const std::string& text) {
    std::string error;
    auto c = stats::ParseCriteria(text, &error);
    EXPECT_TRUE(c) << text << ": " << error;
    return c ? *c : stats::Criteria{};
}

// The pointer leads into c.items, so the criteria must outlive it: pass a named variable, not the
// temporary that Parse returns.
const stats::Criterion* Find(const stats::Criteria& c, const std::string& name) {
    for (const stats::Criterion& item : c.items) {
        if (item.name == name) {
            return &item;
        }
    }
    return nullptr;
}

TEST(AcceptanceParse, GoodTextsGiveTheirLimitsInBaseUnits) {
    struct Case {
        const char* text;
        const char* name;
        CriterionOp op;
        double limit;
        const char* written;
    } cases[] = {
        {"loss<=0.01%", "loss", CriterionOp::AtMost, 1e-4, "loss<=0.01%"},
        {"loss<=0.0001", "loss", CriterionOp::AtMost, 1e-4, "loss<=0.0001"},
        {"iplr<1e-3", "iplr", CriterionOp::Below, 1e-3, "iplr<1e-3"},
        {"availability>=99.99%", "availability", CriterionOp::AtLeast, 0.9999,
         "availability>=99.99%"},
        {"p99<=5ms", "p99", CriterionOp::AtMost, 0.005, "p99<=5ms"},
        {"p99.9<500us", "p99.9", CriterionOp::Below, 0.0005, "p99.9<500us"},
        {"outage<=3s", "outage", CriterionOp::AtMost, 3, "outage<=3s"},
        {"ipdv<=1.5ms", "ipdv", CriterionOp::AtMost, 0.0015, "ipdv<=1.5ms"},
        {"ses=0", "ses", CriterionOp::Equal, 0, "ses=0"},
        {"es>2", "es", CriterionOp::Above, 2, "es>2"},
        {"corrupt<=2", "corrupt", CriterionOp::AtMost, 2, "corrupt<=2"},
        {"  loss <= 1 % ,p99<=5ms", "loss", CriterionOp::AtMost, 0.01, "loss <= 1 %"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const stats::Criteria parsed = Parse(c.text);
        // Looked up by name because the parsed list also holds the defaults the text did not
        // write.
        const stats::Criterion* got = Find(parsed, c.name);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->op, c.op);
        // Scaling a percentage or a time unit can round in the last binary digit, so the limit is
        // not compared exactly.
        EXPECT_NEAR(got->limit, c.limit, 1e-15);
        EXPECT_EQ(got->text, c.written);
        EXPECT_FALSE(got->byDefault);
    }
}

// Defaults follow the written criteria, corrupt=0 before min-tries=1000, and later tests index the
// results by that order. Writing either one, with whatever limit, replaces its default.
TEST(AcceptanceParse, DefaultsAreAddedUnlessWritten) {
    stats::Criteria c = Parse("loss<=1%");
    ASSERT_EQ(c.items.size(), 3u);
    EXPECT_EQ(c.items[1].text, "corrupt=0");
    EXPECT_TRUE(c.items[1].byDefault);
    EXPECT_EQ(c.items[2].text, "min-tries=1000");
    EXPECT_EQ(c.minTries, 1000u);

    c = Parse("min-tries=10000,corrupt<=3");
    // Both defaults are overridden here, so nothing is added to the two written items.
    ASSERT_EQ(c.items.size(), 2u);
    EXPECT_EQ(c.minTries, 10000u);
    EXPECT_EQ(Find(c, "corrupt")->limit, 3);

    // A config file's list reads the same as the text.
    std::string error;
    const auto list =
        stats::ParseCriteria(std::vector<std::string>{"loss<=1%", "p99<=5ms"}, &error);
    ASSERT_TRUE(list) << error;
    // Two written items plus the two defaults.
    EXPECT_EQ(list->items.size(), 4u);
}

// Each row pairs a refused text with a part of its message. In "loss==0" the first = is taken as
// the operator and "=0" then fails as a ratio, which is why the message speaks of the limit.
TEST(AcceptanceParse, BadTextsSayWhatIsWrong) {
    struct Case {
        const char* text;
        const char* says;
    } cases[] = {
        {"", "no criterion"},
        {"  ", "no criterion"},
        {"lose<=1%", "unknown criterion \"lose\" (known: loss, corrupt,"},
        {"<=1%", "no criterion named"},
        {"loss", "no operator"},
        {"loss 1%", "no operator"},
        {"loss<=", "a ratio is"},
        {"loss<=150%", "a ratio is"},
        {"loss<=2", "a ratio is"},
        {"loss<=-1%", "a ratio is"},
        {"loss<=nan", "a ratio is"},
        {"loss<=inf%", "a ratio is"},
        {"loss==0", "a ratio is"},
        {"p99<=5", "a duration is"},
        {"p99<=5min", "a duration is"},
        {"p99<=ms", "a duration is"},
        {"p99<=-5ms", "a duration is"},
        {"es<=2.5", "a count is"},
        {"es<=-1", "a count is"},
        {"loss<=1%,,p99<=5ms", "an empty criterion"},
        {"loss<=1%,", "an empty criterion"},
        {"loss<=1%,loss<=2%", "loss given twice"},
        {"min-tries<5", "min-tries takes ="},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(stats::ParseCriteria(c.text, &error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " said: " << error;
    }
}

// 600 tries, one each 50 ms (30 seconds of 20), every echo back in 1 ms unless a case changes it.
using Tweak = std::function<void(std::vector<ProbeOutcome>&)>;

// Try i is sent at i * 50 ms, so try 250 goes out at 12.5 s. The tweak runs once the run is
// complete and may change any try by its index.
std::vector<ProbeOutcome> MakeRun(const Tweak& tweak = nullptr, size_t tries = 600) {
    std::vector<ProbeOutcome> run;
    for (size_t i = 0; i < tries; ++i) {
        run.push_back(Ok(static_cast<int64_t>(i) * 50000, 1000));
    }
    // Calling an empty std::function throws, so a run without a tweak has to skip it.
    if (tweak) {
        tweak(run);
    }
    return run;
}

// Try i of second `second` times out.
void TimeOut(std::vector<ProbeOutcome>& run, size_t second, size_t i) {
    // With 20 tries a second, try 3 of second 7 is index 143, sent at 7.15 s. The replacement
    // keeps that send time, so the loss stays in its second. The index must lie within the run.
    const size_t n = second * 20 + i;
    run[n] = Timeout(run[n].sentAtUs);
}

stats::Summary Summarize(const std::vector<ProbeOutcome>& run) {
    stats::RunStats s;
    for (const ProbeOutcome& o : run) {
        s.Add(o);
    }
    return s.Snapshot();
}

// The run cut in intervals of `widthS` as the tool's -Q cuts it: each interval's own outcomes.
std::vector<stats::IntervalFigures> Intervals(const std::vector<ProbeOutcome>& run, int widthS) {
    std::vector<stats::IntervalFigures> out;
    stats::RunStats s;
    int64_t index = 0;
    // The order matters: the start comes from index before it moves on, and the snapshot is taken
    // before the reset empties the statistics for the next interval.
    auto close = [&](double endS) {
        out.push_back({static_cast<double>(index * widthS), endS, s.Snapshot()});
        s.Reset();
        ++index;
    };
    for (const ProbeOutcome& o : run) {
        // A try sent exactly on a boundary belongs to the later interval: with a width of 10, the
        // one at 10 s opens the second. A loop rather than a single test, so that a gap longer
        // than the width still yields its empty intervals.
        while (o.sentAtUs >= (index + 1) * widthS * 1000000) {
            close(static_cast<double>((index + 1) * widthS));
        }
        s.Add(o);
    }
    // The last interval ends when the last try is over, not at a full width: 600 clean tries end
    // at 29.95 s + 1 ms = 29.951 s. This reads run.back(), so the run must not be empty.
    close(static_cast<double>(run.back().sentAtUs + run.back().durationUs) / 1e6);
    return out;
}

// Corrupt is left out on purpose of the cases below: the default corrupt=0 joins in and catches
// damaged echoes. Min-tries is written because 600 tries would fall short of the default 1000.
constexpr const char* kCommon =
    "loss<=2%,p99<=5ms,ipdv<=4ms,availability>=90%,ses=0,es<=10,"
    "min-tries=100";

// Rows that leave out the last field are judged by kCommon.
struct RunCase {
    const char* name;
    Tweak tweak;
    const char* failing;  // the one criterion that fails; nullptr: none
    const char* criteria = kCommon;
};

// Each damaged run is sized to cross one limit and stay inside the others. The results are checked
// one by one, so a criterion that fails when it should not is caught as well as one that misses
// its fault.
TEST(AcceptanceRuns, EachRunTripsExactlyItsCriterion) {
    const RunCase cases[] = {
        {"clean", nullptr, nullptr},
        // 15 of 600 (2.5 %), 5 of 20 in each of three seconds: errored, none severely.
        {"loss",
         [](auto& run) {
             // Tries 0, 4, 8, 12 and 16 of a second are lost, 25 % of it, and ses=0 still holds.
             // The later case with 6 of 20, 30 %, breaks it, so the two cases enclose the
             // threshold.
             for (size_t s = 3; s < 6; ++s) {
                 for (size_t i = 0; i < 5; ++i) {
                     TimeOut(run, s, i * 4);
                 }
             }
         },
         "loss"},
        {"one damaged echo",
         [](auto& run) {
             run[300] =
                 Reply(OutcomeKind::Mismatch, run[300].sentAtUs, 1000, 100, 100, {{7, 0x00, 0x01}});
         },
         "corrupt"},
        {"a damaged duplicate", [](auto& run) { run[300].damagedDuplicates = 1; }, "corrupt"},
        {"every echo slow, none apart",
         [](auto& run) {
             // All echoes take the same 10 ms, over the 5 ms limit of p99 but without any
             // variation for ipdv to see.
             for (auto& o : run) {
                 o.roundTripUs = o.durationUs = 10000;
             }
         },
         "p99"},
        // One echo of 600 in 20 ms: past the 99th percentile, at the 99.9th.
        {"one late echo", [](auto& run) { run[300].roundTripUs = run[300].durationUs = 20000; },
         "ipdv"},
        // 6 of 20 in one second: severely errored, 1 % loss.
        {"one severely errored second",
         [](auto& run) {
             for (size_t i = 0; i < 6; ++i) {
                 TimeOut(run, 7, i);
             }
         },
         "ses"},
        {"eleven errored seconds",
         [](auto& run) {
             // One loss in each of the seconds 0, 2, up to 20 makes 11 errored seconds against a
             // limit of 10, while 11 of 600 is 1.83 % and stays under the 2 % loss limit.
             for (size_t s = 0; s < 11; ++s) {
                 TimeOut(run, s * 2, 3);
             }
         },
         "es"},
        // 12 seconds without an echo: unavailable (availability 60 %), 40 % loss.
        {"unavailable time",
         [](auto& run) {
             // 240 of 600 tries are lost, which would break the 2 % loss limit of kCommon too;
             // this case therefore brings criteria with a wider one.
             for (size_t s = 10; s < 22; ++s) {
                 for (size_t i = 0; i < 20; ++i) {
                     TimeOut(run, s, i);
                 }
             }
         },
         "availability", "availability>=90%,loss<=50%,es<=20,min-tries=100"},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = MakeRun(c.tweak);
        // The span looks into a temporary vector that lives until the end of this statement, long
        // enough for the call.
        const stats::Acceptance a =
            stats::Evaluate(Parse(c.criteria), Summarize(run), EndReason::Count,
                            std::span<const stats::IntervalFigures>(Intervals(run, 10)));
        for (const stats::CriterionResult& r : a.criteria) {
            // The null test must come first: comparing a std::string with a null pointer is
            // undefined.
            const bool fails = c.failing != nullptr && r.criterion.name == c.failing;
            EXPECT_EQ(r.result, fails ? Verdict::Fail : Verdict::Pass)
                << r.criterion.text << " at " << (r.value ? *r.value : -1);
        }
        EXPECT_EQ(a.verdict, c.failing != nullptr ? Verdict::Fail : Verdict::Pass);
        EXPECT_EQ(stats::AcceptanceExitStatus(a.verdict), c.failing != nullptr ? 4 : 0);
        EXPECT_EQ(a.reason, c.failing != nullptr ? std::string(c.failing) + " failed" : "");
    }
}

// Too little data or an early end withholds a Pass but does not hide a Fail. The exit status tells
// the three apart: 0 for Pass, 4 for Fail, 5 for Inconclusive.
TEST(AcceptanceRuns, MissingDataIsInconclusiveButAFailStands) {
    // 5 of 600 is 0.83 %, inside the 2 % of kCommon but over 0.5 %. The same run can thus pass, be
    // inconclusive or fail, depending on the end reason and the criteria.
    const auto fiveLost = [](auto& run) {
        for (size_t s = 0; s < 5; ++s) {
            TimeOut(run, s * 3, 0);
        }
    };
    struct Case {
        const char* name;
        std::vector<ProbeOutcome> run;
        EndReason endedBy;
        const char* criteria;
        Verdict verdict;
        const char* reason;
    } cases[] = {
        {"a dead target", MakeRun([](auto& run) {
             for (auto& o : run) {
                 o = Timeout(o.sentAtUs);
             }
         }),
         EndReason::Count, kCommon, Verdict::Inconclusive, "no echo came back"},
        {"no try", {}, EndReason::Interrupt, kCommon, Verdict::Inconclusive, "no try was made"},
        {"fewer tries than min-tries", MakeRun(nullptr, 99), EndReason::Count, kCommon,
         Verdict::Inconclusive, "99 tries, fewer than min-tries 100"},
        {"fewer than the default 1000", MakeRun(), EndReason::Count, "loss<=1%",
         Verdict::Inconclusive, "600 tries, fewer than min-tries 1000"},
        {"ended at the error limit", MakeRun(fiveLost), EndReason::ErrorLimit, kCommon,
         Verdict::Inconclusive, "the run ended at its error limit"},
        // A service's runs end by a signal: what they measured is judged.
        {"ended by a signal", MakeRun(fiveLost), EndReason::Interrupt, kCommon, Verdict::Pass, ""},
        {"a short run that failed", MakeRun([](auto& run) { run[10].damagedDuplicates = 1; }, 99),
         EndReason::Interrupt, kCommon, Verdict::Fail, "corrupt failed"},
        {"a fail at the error limit", MakeRun(fiveLost), EndReason::ErrorLimit, "loss<=0.5%",
         Verdict::Fail, "loss failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const stats::Acceptance a = stats::Evaluate(Parse(c.criteria), Summarize(c.run), c.endedBy);
        EXPECT_EQ(a.verdict, c.verdict) << a.reason;
        // Position 0 means the reason begins with the expected text; more may follow it.
        EXPECT_EQ(a.reason.find(c.reason), 0u) << a.reason;
        EXPECT_EQ(stats::AcceptanceExitStatus(a.verdict),
                  c.verdict == Verdict::Pass ? 0 : (c.verdict == Verdict::Fail ? 4 : 5));
    }
}

// Even min-tries, which 600 tries would meet, is left Inconclusive when no echo came back. The
// measured values are still reported where there are any.
TEST(AcceptanceRuns, ADeadTargetJudgesNoCriterionButShowsWhatItMeasured) {
    const auto run = MakeRun([](auto& r) {
        for (auto& o : r) {
            o = Timeout(o.sentAtUs);
        }
    });
    const stats::Acceptance a = stats::Evaluate(Parse(kCommon), Summarize(run), EndReason::Count);
    for (const stats::CriterionResult& r : a.criteria) {
        EXPECT_EQ(r.result, Verdict::Inconclusive) << r.criterion.text;
        // Inconclusive maps to NaN, which compares unequal to itself, hence isnan instead of
        // EXPECT_EQ.
        EXPECT_TRUE(std::isnan(stats::AcceptanceMetricValue(r.result)));
    }
    EXPECT_EQ(a.criteria[0].value, 1.0);            // loss: every try
    EXPECT_FALSE(a.criteria[1].value.has_value());  // p99: no echo to time
}

// Worst intervals over a run of three 10 s intervals (the last cut short at its last reply).
TEST(AcceptanceIntervals, TheWorstIntervalIsWhereTheValueWasWorst) {
    const auto run = MakeRun(
        [](auto& r) {
            TimeOut(r, 2, 0);  // interval 0: 1 of 200 lost
            for (size_t i = 0; i < 4; ++i) {
                TimeOut(r, 21, i * 5);  // interval 2: 4 of 100 lost, no second severely errored
            }
            r[250].roundTripUs = r[250].durationUs = 9000;  // interval 1: the slow echo
            r[260] = Reply(OutcomeKind::Mismatch, r[260].sentAtUs, 1000, 100, 99);
        },
        500);
    const auto intervals = Intervals(run, 10);
    ASSERT_EQ(intervals.size(), 3u);
    // The written limits hold over the whole run, with loss at 5 of 500, or 1 %. The overall Fail
    // comes from the default corrupt=0.
    const stats::Criteria criteria =
        Parse("loss<=5%,p99.9<=10ms,availability>=10%,ses=0,iplr>=0.1%,min-tries=100");
    const stats::Acceptance a = stats::Evaluate(criteria, Summarize(run), EndReason::Count,
                                                std::span<const stats::IntervalFigures>(intervals));
    ASSERT_EQ(a.verdict, Verdict::Fail) << a.reason;  // the damaged echo
    struct Want {
        const char* name;
        double startS, endS, value;
    } wants[] = {
        {"loss", 20, 24.951, 0.04},
        {"p99.9", 10, 20, 0.009},
        {"availability", 0, 10, 1},  // a tie: the earliest
        {"ses", 0, 10, 0},
        {"iplr", 10, 20,
         0},  // '>=': the least          {"corrupt", 10, 20, 1},  // '=' 0: the most
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.name);
        const stats::CriterionResult* r = nullptr;
        for (const auto& c : a.criteria) {
            // The parser refuses a name given twice, so at most one result matches.
            r = c.criterion.name == w.name ? &c : r;
        }
        ASSERT_NE(r, nullptr);
        ASSERT_TRUE(r->worst.has_value());
        EXPECT_EQ(r->worst->startS, w.startS);
        EXPECT_NEAR(r->worst->endS, w.endS, 0.01);
        // The margin is half a percent of the expected value; the small constant keeps it above
        // zero where that value is 0.
        EXPECT_NEAR(r->worst->value, w.value, w.value * 0.005 + 1e-12);
    }
    ASSERT_EQ(a.criteria[5].criterion.name, "min-tries");
    EXPECT_FALSE(a.criteria[5].worst.has_value());  // it has none
}

// The first 200 tries fill the interval from 0 to 10 s and are all lost, so the worst p99 must
// come from the interval that starts at 10 s.
TEST(AcceptanceIntervals, AnIntervalWithoutTheFigureIsPassedOver) {
    // The first interval has no echo: p99 there is nothing, not zero.
    auto run = MakeRun(nullptr, 400);
    for (size_t i = 0; i < 200; ++i) {
        run[i] = Timeout(run[i].sentAtUs);
    }
    run[399].roundTripUs = run[399].durationUs = 3000;
    const stats::Criteria criteria = Parse("p99<=5ms,min-tries=100");
    stats::WorstIntervals worst(criteria);
    for (const auto& i : Intervals(run, 10)) {
        // Intervals can be fed one at a time as they close; Of then takes the criterion's index in
        // the parsed list.
        worst.Add(i.startS, i.endS, i.summary);
    }
    ASSERT_TRUE(worst.Of(0).has_value());
    EXPECT_EQ(worst.Of(0)->startS, 10);
    // Without intervals nothing is named.
    const stats::Acceptance a = stats::Evaluate(criteria, Summarize(run), EndReason::Count);
    EXPECT_FALSE(a.criteria[0].worst.has_value());
}

// Six losses in second 7 are 1 % of the 600 tries but 3 % of the 200 in the first interval. The
// p99 is 1 ms throughout, and the tie goes to the earliest interval.
TEST(AcceptanceFaces, TextAndJsonGiveEveryCriterion) {
    const auto run = MakeRun([](auto& r) {
        for (size_t i = 0; i < 6; ++i) {
            TimeOut(r, 7, i);
        }
    });
    const auto intervals = Intervals(run, 10);
    const stats::Acceptance a =
        stats::Evaluate(Parse("loss<=0.5%,p99<=5ms,min-tries=100"), Summarize(run),
                        EndReason::Interrupt, std::span<const stats::IntervalFigures>(intervals));
    EXPECT_EQ(stats::VerdictLine(a), "acceptance: FAIL (loss failed)");
    EXPECT_EQ(stats::AcceptanceText(a),
              "acceptance: FAIL (loss failed)\n"
              "  loss<=0.5%: FAIL, 1 % (limit 0.5 %), worst 0-10 s: 3 %\n"
              "  p99<=5ms: PASS, 1 ms (limit 5 ms), worst 0-10 s: 1 ms\n"
              "  min-tries=100: PASS, 600 (limit 100)\n"
              "  corrupt=0: PASS, 0 (limit 0), worst 0-10 s: 0\n"
              "a round trip cannot tell the direction: a PASS holds for both directions, a FAIL "
              "points at neither\n");

    // Interval bounds are seconds from the run's start; the JSON adds them to this time, so an end
    // of 10 s reads 08:00:10.
    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1798185600));
    const Json::Value j = stats::AcceptanceJson(a, start);
    EXPECT_EQ(j["verdict"].asString(), "FAIL");
    ASSERT_EQ(j["criteria"].size(), 4u);
    const Json::Value& loss = j["criteria"][0];
    // JsonCpp returns member names sorted, so the list is alphabetical, and an added or lost
    // member fails here.
    EXPECT_EQ(loss.getMemberNames(), (std::vector<std::string>{"limit", "name", "result", "text",
                                                               "value", "worst_interval"}));
    EXPECT_EQ(loss["name"].asString(), "loss");
    EXPECT_EQ(loss["text"].asString(), "loss<=0.5%");
    // JSON carries the ratio itself, 0.005, where the text prints 0.5 %.
    EXPECT_DOUBLE_EQ(loss["limit"].asDouble(), 0.005);
    EXPECT_DOUBLE_EQ(loss["value"].asDouble(), 0.01);
    EXPECT_EQ(loss["result"].asString(), "FAIL");
    EXPECT_EQ(loss["worst_interval"]["start"].asString(), "2026-12-25T08:00:00.000000Z");
    EXPECT_EQ(loss["worst_interval"]["end"].asString(), "2026-12-25T08:00:10.000000Z");
    EXPECT_EQ(loss["worst_interval"]["end_s"].asDouble(), 10);
    EXPECT_DOUBLE_EQ(j["criteria"][1]["value"].asDouble(), 0.001);  // seconds
    EXPECT_TRUE(j["criteria"][2]["worst_interval"].isNull());       // min-tries
    // As a metric a Fail is 0 and a Pass is 1.
    EXPECT_EQ(stats::AcceptanceMetricValue(a.criteria[0].result), 0);
    EXPECT_EQ(stats::AcceptanceMetricValue(a.criteria[1].result), 1);
}

}  // namespace
