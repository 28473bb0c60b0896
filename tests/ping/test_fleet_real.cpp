// The fleet's one thread driving many one-at-a-time targets, against the kernel inside a network
// namespace of the test's own (in-netns.sh): loopback addresses that answer, one routed where
// nothing answers, one with no route at all; through both socket kinds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ping/Fleet.h"
#include "ping/InFlight.h"
#include "platform/EchoSocket.h"
#include "platform/IcmpApi.h"
#include "support/TestEnv.h"

namespace {

using platform::EchoSocketKind;
using namespace std::chrono_literals;

// What one member's hooks saw, as the fleet's thread handed it on.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ping::ProbeOutcome> outcomes;
    int64_t startedUs = -1;  // steady µs, when its first try was about to leave
    int64_t endedUs = -1;
    ping::RunResult result;
    bool ended = false;

    size_t Count() {
        const std::lock_guard<std::mutex> lock(mutex);
        return outcomes.size();
    }
    // Waits up to 10 s for `done` to hold.
    template <typename Done>
    bool Await(Done done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return done(*this); });
    }
};

class RealFleet : public ::testing::TestWithParam<EchoSocketKind> {
  protected:
    void SetUp() override {
        if (std::getenv("KORVANDER_TEST_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "runs inside a namespace of its own (test_fleet_real_netns)";
        }
        if (const std::string why = testenv::EchoSocketSkipReason(GetParam()); !why.empty()) {
            GTEST_SKIP() << why;
        }
        platform::SetEchoSocketKind(GetParam());
        std::string reason;
        ASSERT_TRUE(fleet.Open(&reason)) << reason;
        runner = std::thread([this] { fleet.Run(); });
    }
    void TearDown() override {
        if (runner.joinable()) {
            fleet.StopAll();
            fleet.Close();
            runner.join();
        }
        platform::SetEchoSocketKind(EchoSocketKind::Automatic);
    }

    // A member to `address`; *inode: its socket's, to tell once it is closed.
    uint64_t Add(const char* address, uint64_t count, std::chrono::microseconds interval,
                 uint32_t timeoutMs, std::chrono::microseconds startAfter, Seen* seen,
                 ino_t* inode = nullptr) {
        ping::FleetMember m;
        m.run.count = count;
        m.run.errorLimit = ping::kUnbounded;
        m.run.interval = interval;
        m.probe.timeoutMs = timeoutMs;
        m.destination = platform::IpAddress::Parse(address).value_or(platform::IpAddress());
        m.payload.kind = ping::PatternKind::Random;
        m.payload.minSize = m.payload.maxSize = 56;
        m.startAfter = startAfter;
        auto service = std::make_unique<ping::EchoService>();
        std::string reason;
        EXPECT_TRUE(service->Open(&reason)) << reason;
        if (inode != nullptr) {
            uint16_t* sequence = nullptr;
            struct stat st {};
            fstat(platform::LendEchoChannel(service->Handle(), &sequence)->Fd(), &st);
            *inode = st.st_ino;
        }
        ping::FleetHooks hooks = HooksOf(seen);
        uint64_t id = 0;
        EXPECT_TRUE(fleet.Add(m, &service, std::move(hooks), &id, &reason)) << reason;
        EXPECT_EQ(service, nullptr) << "the fleet took the socket";
        return id;
    }

    static ping::FleetHooks HooksOf(Seen* seen) {
        ping::FleetHooks hooks;
        hooks.started = [seen] {
            const std::lock_guard<std::mutex> lock(seen->mutex);
            seen->startedUs = platform::EchoChannel::NowUs();
        };
        hooks.outcome = [seen](const ping::ProbeOutcome& o) {
            const std::lock_guard<std::mutex> lock(seen->mutex);
            seen->outcomes.push_back(o);
            seen->changed.notify_all();
        };
        hooks.ended = [seen](const ping::RunResult& r) {
            const std::lock_guard<std::mutex> lock(seen->mutex);
            seen->result = r;
            seen->ended = true;
            seen->endedUs = platform::EchoChannel::NowUs();
            seen->changed.notify_all();
        };
        return hooks;
    }

    // A member with `window` in flight at `rate` a second, on one lane of its own.
    uint64_t AddInFlight(const char* address, uint64_t count, uint32_t window, double rate,
                         Seen* seen) {
        ping::InFlightConfig c;
        c.run.count = count;
        c.run.errorLimit = ping::kUnbounded;
        c.run.interval = std::chrono::microseconds(0);
        c.window = window;
        c.rate = rate;
        c.timeoutMs = 1000;
        c.maxPayload = 56;
        c.destination = platform::IpAddress::Parse(address).value_or(platform::IpAddress());
        ping::PayloadSpec payload;
        payload.minSize = payload.maxSize = 56;
        std::unique_ptr<ping::ProbeLanes> lanes;
        std::string reason;
        EXPECT_TRUE(ping::OpenProbeLanes(GetParam(), c.destination, ping::ProbeOptions{}, 1, window,
                                         56, &lanes, &reason))
            << reason;
        uint64_t id = 0;
        EXPECT_TRUE(fleet.AddInFlight(c, payload, 0us, &lanes, HooksOf(seen), &id, &reason))
            << reason;
        return id;
    }

    // The sockets this process has open.
    static int Sockets() {
        int n = 0;
        for (int fd = 0; fd < 4096; ++fd) {
            char link[64] = {};
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            n += readlink(path.c_str(), link, sizeof link - 1) > 0 &&
                 std::string(link).rfind("socket:", 0) == 0;
        }
        return n;
    }

    // Whether some socket of this process is the one with `inode`.
    static bool SocketOpen(ino_t inode) {
        const std::string want = "socket:[" + std::to_string(inode) + "]";
        for (int fd = 0; fd < 4096; ++fd) {
            char link[64] = {};
            const std::string path = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
            if (n > 0 && want == link) {
                return true;
            }
        }
        return false;
    }

    ping::Fleet fleet;
    std::thread runner;
};

// Each member keeps a run of its own: its tries in order, its pause after each verdict, its
// start put off by its share of the pause so that the members' sends do not bunch.
TEST_P(RealFleet, EachMemberKeepsItsOwnRunAndStartsAtItsOffset) {
    constexpr int kMembers = 5;
    constexpr auto kInterval = 50ms;
    Seen seen[kMembers];
    const int64_t addedUs = platform::EchoChannel::NowUs();
    for (int i = 0; i < kMembers; ++i) {
        const std::string address = "127.0.0." + std::to_string(i + 1);
        Add(address.c_str(), 6, kInterval, 1000, kInterval * i / kMembers, &seen[i]);
    }
    for (int i = 0; i < kMembers; ++i) {
        SCOPED_TRACE("member " + std::to_string(i));
        ASSERT_TRUE(seen[i].Await([](Seen& s) { return s.ended; }));
        EXPECT_EQ(seen[i].result.tries, 6u);
        EXPECT_EQ(seen[i].result.errors, 0u);
        EXPECT_EQ(seen[i].result.endedBy, ping::EndReason::Count);
        ASSERT_EQ(seen[i].outcomes.size(), 6u);
        for (size_t k = 0; k < 6; ++k) {
            const ping::ProbeOutcome& o = seen[i].outcomes[k];
            EXPECT_EQ(o.seq, k + 1);
            EXPECT_EQ(o.kind, ping::OutcomeKind::Ok) << ping::KindName(o.kind);
            EXPECT_EQ(o.requestSize, 56u);
            EXPECT_EQ(o.replySize, 56u);
            if (k > 0) {
                // The pause follows the verdict: never shorter than asked.
                EXPECT_GE(o.sentAtUs - seen[i].outcomes[k - 1].sentAtUs,
                          std::chrono::microseconds(kInterval).count());
            }
        }
        EXPECT_GE(seen[i].startedUs - addedUs,
                  std::chrono::microseconds(kInterval * i / kMembers).count());
    }
    EXPECT_EQ(fleet.Running(), 0u);
}

// A member removed mid-run ends after the try it had out, its socket closed, and is probed no
// more, while the others go on.
TEST_P(RealFleet, RemovedMemberStopsAndClosesItsSocket) {
    Seen seen[3];
    ino_t inode = 0;
    uint64_t ids[3];
    for (int i = 0; i < 3; ++i) {
        const std::string address = "127.0.0." + std::to_string(i + 1);
        ids[i] = Add(address.c_str(), ping::kUnbounded, 20ms, 1000, 0us, &seen[i],
                     i == 1 ? &inode : nullptr);
    }
    for (auto& s : seen) {
        ASSERT_TRUE(s.Await([](Seen& x) { return x.outcomes.size() >= 3; }));
    }
    ASSERT_TRUE(SocketOpen(inode));
    fleet.Remove(ids[1]);
    size_t removedAt = 0;
    {
        const std::lock_guard<std::mutex> lock(seen[1].mutex);
        ASSERT_TRUE(seen[1].ended) << "Remove returns once the member ended";
        EXPECT_EQ(seen[1].result.endedBy, ping::EndReason::Interrupt);
        EXPECT_EQ(seen[1].result.tries, seen[1].outcomes.size());
        removedAt = seen[1].outcomes.size();
    }
    EXPECT_FALSE(SocketOpen(inode));
    EXPECT_EQ(fleet.Running(), 2u);
    const size_t others[2] = {seen[0].Count(), seen[2].Count()};
    ASSERT_TRUE(seen[0].Await([&](Seen& x) { return x.outcomes.size() >= others[0] + 5; }));
    ASSERT_TRUE(seen[2].Await([&](Seen& x) { return x.outcomes.size() >= others[1] + 5; }));
    EXPECT_EQ(seen[1].Count(), removedAt);
    fleet.StopAll();
    for (int i : {0, 2}) {
        ASSERT_TRUE(seen[i].Await([](Seen& x) { return x.ended; }));
        EXPECT_EQ(seen[i].result.endedBy, ping::EndReason::Interrupt);
    }
}

// One member whose requests vanish behind a link that never answers and one whose every send
// fails hold no other member up: on one thread, a clean member's whole run ends before the
// silent one's first deadline.
TEST_P(RealFleet, SilentAndFailingMembersDoNotHoldTheOthers) {
    // Inside the test's own namespace only (SetUp skipped elsewhere).
    // Sent to the loopback, where no address is theirs: dropped without a word.
    ASSERT_EQ(std::system("ip route add 198.18.7.0/24 dev lo"), 0);
    Seen silent, failing, clean;
    Add("198.18.7.2", 1, 20ms, 2000, 0us, &silent);
    Add("198.18.9.1", 4, 20ms, 2000, 0us, &failing);
    Add("127.0.0.1", 10, 20ms, 2000, 0us, &clean);
    ASSERT_TRUE(clean.Await([](Seen& s) { return s.ended; }));
    ASSERT_TRUE(failing.Await([](Seen& s) { return s.ended; }));
    ASSERT_TRUE(silent.Await([](Seen& s) { return s.ended; }));
    std::system("ip route del 198.18.7.0/24 dev lo");

    EXPECT_EQ(clean.result.tries, 10u);
    EXPECT_EQ(clean.result.errors, 0u);
    // Its run takes 0.2 s; a thread that waited on the silent member would end it after 2 s.
    EXPECT_LT(clean.endedUs, silent.startedUs + 2000000) << "held up by the silent member";
    ASSERT_EQ(silent.outcomes.size(), 1u);
    for (const auto& o : silent.outcomes) {
        EXPECT_EQ(o.kind, ping::OutcomeKind::Timeout);
        EXPECT_EQ(o.status, platform::IP_REQ_TIMED_OUT);
        EXPECT_GE(o.durationUs, 2000000);
    }
    ASSERT_EQ(failing.outcomes.size(), 4u);
    for (const auto& o : failing.outcomes) {
        EXPECT_EQ(o.kind, ping::OutcomeKind::Local) << ping::KindName(o.kind);
        EXPECT_NE(o.status, platform::IP_SUCCESS);
    }
}

// A member with many in flight shares the thread with the others: its tries in order, its rate
// kept rather than its window's pace, and its sockets closed once it is removed.
TEST_P(RealFleet, ManyInFlightMemberKeepsItsRateBesideTheOthers) {
    const int before = Sockets();
    Seen paced, beside, removed;
    AddInFlight("127.0.0.1", 100, 8, 500, &paced);
    Add("127.0.0.2", 10, 10ms, 1000, 0us, &beside);
    const uint64_t id = AddInFlight("127.0.0.3", ping::kUnbounded, 8, 1000, &removed);
    ASSERT_TRUE(paced.Await([](Seen& s) { return s.ended; }));
    ASSERT_TRUE(beside.Await([](Seen& s) { return s.ended; }));
    ASSERT_TRUE(removed.Await([](Seen& s) { return s.outcomes.size() >= 50; }));
    fleet.Remove(id);
    EXPECT_EQ(removed.result.endedBy, ping::EndReason::Interrupt);
    EXPECT_EQ(removed.result.tries, removed.Count()) << "every try sent has its verdict";
    EXPECT_EQ(Sockets(), before) << "the removed lane's sockets, and the others', closed";

    EXPECT_EQ(paced.result.endedBy, ping::EndReason::Count);
    ASSERT_EQ(paced.outcomes.size(), 100u);
    for (size_t k = 0; k < 100; ++k) {
        EXPECT_EQ(paced.outcomes[k].seq, k + 1);
        EXPECT_EQ(paced.outcomes[k].kind, ping::OutcomeKind::Ok);
    }
    // 500 a second: the 100th leaves 198 ms after the first, less the pacer's catch-up (8 ms).
    EXPECT_GE(paced.outcomes.back().sentAtUs - paced.outcomes.front().sentAtUs, 190000);
    EXPECT_EQ(beside.result.tries, 10u);
    EXPECT_EQ(beside.result.errors, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sockets, RealFleet,
                         ::testing::Values(EchoSocketKind::Raw, EchoSocketKind::Datagram),
                         [](const ::testing::TestParamInfo<EchoSocketKind>& info) {
                             return info.param == EchoSocketKind::Raw ? "Raw" : "Datagram";
                         });

}  // namespace
