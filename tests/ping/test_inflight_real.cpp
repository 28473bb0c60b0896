// The run with many echoes in flight against the kernel's own echo on loopback, through both
// socket kinds, on one socket and on several served by threads of their own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ping/InFlight.h"
#include "support/TestEnv.h"

namespace {

using platform::EchoSocketKind;

struct Sockets {
    EchoSocketKind kind;
    unsigned lanes;
};

class RealInFlight : public ::testing::TestWithParam<Sockets> {
  protected:
    void SetUp() override {
        if (const std::string why = testenv::EchoSocketSkipReason(GetParam().kind); !why.empty()) {
            GTEST_SKIP() << why;
        }
        std::string reason;
        ASSERT_TRUE(ping::OpenProbeLanes(GetParam().kind, kLoopback, ping::ProbeOptions{},
                                         GetParam().lanes, 64, 1023, &channel, &reason))
            << reason;
    }

    ping::InFlightConfig Config(uint64_t count) const {
        ping::InFlightConfig c;
        c.run.count = count;
        c.run.errorLimit = ping::kUnbounded;
        c.run.interval = std::chrono::microseconds(0);
        c.window = 64;
        c.timeoutMs = 2000;
        c.destination = kLoopback;
        return c;
    }

    const platform::IpAddress kLoopback = platform::IpAddress::V4(htonl(INADDR_LOOPBACK));
    std::unique_ptr<ping::ProbeLanes> channel;
};

TEST_P(RealInFlight, EveryEchoComesBackIntactInTryOrderWithItsOwnRoundTrip) {
    // Each socket is replaced after 32768 requests: the run goes on across the turns.
    constexpr uint64_t kTries = 70000;
    ping::PayloadGenerator payloads({ping::PatternKind::Random, {}, 0, 1023});
    std::vector<ping::ProbeOutcome> outcomes;
    ping::RunHooks hooks;
    hooks.outcome = [&](const ping::ProbeOutcome& o) { outcomes.push_back(o); };
    const std::atomic<bool> stop{false};
    const ping::RunResult r =
        ping::ExecuteInFlightRun(Config(kTries), *channel, payloads, hooks, stop);
    EXPECT_EQ(r.tries, kTries);
    EXPECT_EQ(r.errors, 0u);
    EXPECT_EQ(r.endedBy, ping::EndReason::Count);
    ASSERT_EQ(outcomes.size(), kTries);
    uint64_t late = 0, duplicates = 0;
    for (uint64_t i = 0; i < kTries; ++i) {
        const ping::ProbeOutcome& o = outcomes[i];
        ASSERT_EQ(o.seq, i + 1);
        ASSERT_EQ(o.kind, ping::OutcomeKind::Ok) << "try " << o.seq;
        EXPECT_EQ(o.replySize, o.requestSize);
        EXPECT_GE(o.roundTripUs, 0);
        EXPECT_LT(o.roundTripUs, 2000 * 1000);
        late += o.late;
        duplicates += o.duplicates;
    }
    EXPECT_EQ(late + duplicates, 0u);
}

TEST_P(RealInFlight, AStopMidRunWaitsForTheProbesOutAndEndsCleanly) {
    ping::PayloadGenerator payloads({ping::PatternKind::Prbs15, {}, 64, 64});
    std::atomic<bool> stop{false};
    uint64_t seen = 0;
    ping::RunHooks hooks;
    hooks.outcome = [&](const ping::ProbeOutcome& o) {
        EXPECT_EQ(o.kind, ping::OutcomeKind::Ok) << "try " << o.seq;
        EXPECT_EQ(o.seq, ++seen);
        if (seen == 3000) {
            stop = true;
        }
    };
    const ping::RunResult r =
        ping::ExecuteInFlightRun(Config(ping::kUnbounded), *channel, payloads, hooks, stop);
    EXPECT_EQ(r.endedBy, ping::EndReason::Interrupt);
    EXPECT_EQ(r.tries, seen);
    // Answered probes wait behind a slower one to be handed on in try order, so more than the
    // window may have been sent when the 3000th is seen.
    EXPECT_GE(seen, 3000u);
    EXPECT_LT(seen, 20000u);
    channel.reset();  // the lanes' threads end while nothing more is out
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, RealInFlight,
    ::testing::Values(Sockets{EchoSocketKind::Raw, 1}, Sockets{EchoSocketKind::Raw, 8},
                      Sockets{EchoSocketKind::Datagram, 1}, Sockets{EchoSocketKind::Datagram, 8}),
    [](const ::testing::TestParamInfo<Sockets>& info) {
        return std::string(info.param.kind == EchoSocketKind::Raw ? "Raw" : "Datagram") +
               std::to_string(info.param.lanes) + "Lanes";
    });

}  // namespace
