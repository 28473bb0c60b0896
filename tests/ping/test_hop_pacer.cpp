#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "ping/HopPacer.h"

namespace {

// A router's answers: a token bucket (Linux's icmp_ratelimit: `burst` tokens, `rate` a second;
// rate 0: no limit) and, past it, a seeded share lost on the path.
struct SimulatedHop {
    double rate = 0;
    double burst = 0;
    double loss = 0;
    int64_t rttUs = 1000;
    int64_t timeoutUs = 1000000;
};

struct Outcome {
    uint64_t sent = 0, answered = 0, bucketRefused = 0, pathLost = 0;
    int64_t tookUs = 0;  // until `want` answers came
};

Outcome Drive(const SimulatedHop& hop, ping::HopPacer& pacer, uint64_t want, uint32_t seed) {
    std::mt19937 random(seed);
    std::multimap<int64_t, std::pair<uint32_t, bool>> events;  // when: probe, answered
    double tokens = hop.burst;
    int64_t refilledUs = 0, now = 0;
    Outcome o;
    while (o.answered < want && now < 600 * 1000000LL) {
        const int64_t due = pacer.Waiting() ? INT64_MAX : std::max(now, pacer.DueUs());
        const int64_t next = events.empty() ? INT64_MAX : events.begin()->first;
        now = std::min(due, next);
        if (next <= due) {
            const auto [probe, answered] = events.begin()->second;
            events.erase(events.begin());
            if (answered) {
                pacer.Answered(probe);
                if (++o.answered == want) {
                    o.tookUs = now;
                }
            } else {
                pacer.Unanswered(probe);
            }
            continue;
        }
        const uint32_t probe = pacer.Sent(now);
        ++o.sent;
        bool answered = true;
        if (hop.rate > 0) {
            tokens = std::min(hop.burst, tokens + (now - refilledUs) * hop.rate / 1e6);
            refilledUs = now;
            if (tokens >= 1) {
                tokens -= 1;
            } else {
                answered = false;
                ++o.bucketRefused;
            }
        }
        if (answered && std::uniform_real_distribution<>(0, 1)(random) < hop.loss) {
            answered = false;
            ++o.pathLost;
        }
        events.emplace(now + (answered ? hop.rttUs : hop.timeoutUs),
                       std::make_pair(probe, answered));
    }
    // What is still out settles; nothing more leaves.
    for (const auto& [at, e] : events) {
        if (e.second) {
            pacer.Answered(e.first);
            ++o.answered;
        } else {
            pacer.Unanswered(e.first);
        }
    }
    return o;
}

// Linux's default limit: the pacer finds it, asks under it, and calls nothing loss.
TEST(HopPacer, FindsALinuxRouterLimitWithoutCallingItLoss) {
    ping::HopPacer pacer;
    const Outcome o = Drive({1.0, 6, 0}, pacer, 20, 1);
    EXPECT_TRUE(pacer.Limits());
    EXPECT_NEAR(pacer.LimitPerSecond(), 1.0, 0.2);
    EXPECT_EQ(pacer.Lost(), 0u);
    EXPECT_EQ(pacer.RateLimited(), o.bucketRefused);
    // 20 answers need 14 s of the limit's (6 at once, then one a second).
    EXPECT_LE(o.tookUs, static_cast<int64_t>(1.2 * 14e6)) << o.tookUs;
}

TEST(HopPacer, TellsLossFromALimit) {
    struct Case {
        const char* name;
        SimulatedHop hop;
        bool limits;
    };
    for (const Case& c : {Case{"no limit, 10 % lost", {0, 0, 0.10}, false},
                          Case{"a hard limit (2 a second) and 5 % lost", {2.0, 2, 0.05}, true},
                          Case{"Linux's limit and 20 % lost", {1.0, 6, 0.20}, true}}) {
        SCOPED_TRACE(c.name);
        ping::HopPacer pacer;
        const Outcome o = Drive(c.hop, pacer, 200, 9);
        EXPECT_EQ(pacer.Limits(), c.limits);
        // Under the limit the bucket refuses nothing: what goes unanswered there is loss.
        EXPECT_EQ(pacer.RateLimited() + pacer.Lost(), o.sent - o.answered);
        EXPECT_LE(pacer.RateLimited(), o.bucketRefused + o.pathLost);
        const double steadyLoss =
            static_cast<double>(pacer.Lost()) / static_cast<double>(o.sent - pacer.RateLimited());
        EXPECT_NEAR(steadyLoss, c.hop.loss, 0.06) << pacer.Lost() << " of " << o.sent;
    }
}

TEST(HopPacer, ASilentHopIsLossNotALimit) {
    ping::HopPacer pacer;
    const Outcome o = Drive({0, 0, 1.0}, pacer, 1, 2);
    EXPECT_FALSE(pacer.Limits());
    EXPECT_EQ(pacer.Lost(), o.sent);
    EXPECT_GE(pacer.IntervalUs(), 1000000);
}

TEST(HopPacer, KeepsToTheUsersRate) {
    ping::HopPacer pacer(50);
    const Outcome o = Drive({0, 0, 0}, pacer, 100, 3);
    EXPECT_FALSE(pacer.Limits());
    EXPECT_EQ(pacer.IntervalUs(), 20000);
    EXPECT_GE(o.tookUs, 99 * 20000);
}

}  // namespace
