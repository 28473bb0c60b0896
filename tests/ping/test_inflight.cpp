// The run with many echoes in flight, against a fake channel on a virtual clock: every reply is
// scheduled by the test, so reordering, loss, late and stray replies are exact and instant.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ping/InFlight.h"

namespace {

using ping::ChannelEvent;
using ping::OutcomeKind;
using ping::ProbeOutcome;

const platform::IpAddress kHost = platform::IpAddress::V4(0x0200000A);   // the host probed
const platform::IpAddress kOther = platform::IpAddress::V4(0x0300000A);  // anyone else
const platform::IpAddress kRouter = platform::IpAddress::V4(0x0100000A);

struct Request {
    uint16_t sequence;
    std::vector<uint8_t> payload;
    int64_t sentUs;
    uint16_t lane;        // the socket slot
    uint32_t generation;  // of the socket there: a reopened socket has a new identifier
};

class FakeChannel : public ping::ProbeChannel {
  public:
    // Called for request number n (from 1) as it is sent; schedules what the host does.
    std::function<void(FakeChannel&, const Request&, size_t n)> host;
    // Requests whose send fails, by number, with the status to give.
    std::map<size_t, uint32_t> failSend;
    std::vector<Request> requests;
    std::vector<size_t> failedAt;  // numbers of the requests that failed
    int64_t now = 5'000'000;
    uint16_t lanes = 1;  // sockets used at once
    size_t reopened = 0;

    // What comes for a socket slot after it was reopened or retired is not read, as the kernel
    // would not hand it to the new socket; `generation` -1: the slot's socket now.
    void Schedule(int64_t atUs, ChannelEvent::Type type, uint16_t sequence,
                  std::vector<uint8_t> payload, platform::IpAddress from = kHost,
                  uint32_t status = 0, uint16_t lane = 0, int64_t generation = -1) {
        const uint32_t gen = generation >= 0 ? static_cast<uint32_t>(generation) : Generation(lane);
        queue.emplace(atUs, Scheduled{type, sequence, std::move(payload), from, status, lane, gen});
    }
    void Reply(const Request& r, int64_t delayUs) {
        Schedule(r.sentUs + delayUs, ChannelEvent::Type::Reply, r.sequence, r.payload, kHost, 0,
                 r.lane, r.generation);
    }

    int64_t NowUs() override { return now; }
    unsigned Sockets() const override { return lanes; }

    ping::SendResult Send(unsigned socket, uint16_t sequence, const uint8_t* payload,
                            uint32_t size) override {
        now += 1;
        const size_t n = requests.size() + failedAt.size() + 1;
        ping::SendResult r;
        r.sentUs = now;
        if (const auto it = failSend.find(n); it != failSend.end()) {
            failedAt.push_back(n);
            r.status = it->second;
            return r;
        }
        r.sent = true;
        r.status = platform::IP_SUCCESS;
        const auto lane = static_cast<uint16_t>(socket);
        requests.push_back(
            {sequence, std::vector<uint8_t>(payload, payload + size), now, lane, Generation(lane)});
        if (host) {
            host(*this, requests.back(), n);
        }
        return r;
    }

    bool Reopen(unsigned socket) override {
        ++generations[static_cast<uint16_t>(socket)];
        closed.erase(static_cast<uint16_t>(socket));
        ++reopened;
        return true;
    }
    void Retire(unsigned socket) override { closed.insert(static_cast<uint16_t>(socket)); }

    ChannelEvent Receive(int64_t deadlineUs) override {
        ChannelEvent e;
        for (;;) {
            if (queue.empty() || queue.begin()->first > deadlineUs) {
                now = std::max(now, deadlineUs);
                return e;
            }
            const auto it = queue.begin();
            now = std::max(now, it->first);
            current = std::move(it->second);
            e.receivedUs = it->first;
            queue.erase(it);
            if (current.generation == Generation(current.lane) && closed.count(current.lane) == 0) {
                break;
            }
        }
        e.type = current.type;
        e.socket = current.lane;
        e.sequence = current.sequence;
        e.from = current.from;
        e.status = current.status;
        e.payload = current.payload.data();
        e.payloadSize = static_cast<uint32_t>(current.payload.size());
        return e;
    }

  private:
    struct Scheduled {
        ChannelEvent::Type type;
        uint16_t sequence;
        std::vector<uint8_t> payload;
        platform::IpAddress from;
        uint32_t status;
        uint16_t lane;
        uint32_t generation;
    };
    uint32_t Generation(uint16_t lane) const {
        const auto it = generations.find(lane);
        return it != generations.end() ? it->second : 0;
    }
    std::multimap<int64_t, Scheduled> queue;  // equal times keep their order
    Scheduled current;
    std::map<uint16_t, uint32_t> generations;
    std::set<uint16_t> closed;
};

struct Recorded {
    std::vector<ProbeOutcome> outcomes;
    ping::RunResult result;
    uint64_t late = 0;
    uint64_t duplicates = 0;
};

ping::InFlightConfig Config(uint64_t count, uint32_t window, uint32_t timeoutMs) {
    ping::InFlightConfig c;
    c.run.count = count;
    c.run.errorLimit = ping::kUnbounded;
    c.run.interval = std::chrono::microseconds(0);
    c.window = window;
    c.timeoutMs = timeoutMs;
    c.maxPayload = 64;
    c.destination = kHost;
    return c;
}

Recorded Execute(const ping::InFlightConfig& config, FakeChannel& channel,
                 ping::PayloadSpec spec = {ping::PatternKind::Random, {}, 16, 64},
                 const std::function<void(const ProbeOutcome&)>& also = {},
                 const std::atomic<bool>* stopFlag = nullptr) {
    std::srand(7);
    ping::PayloadGenerator payloads(spec);
    Recorded run;
    ping::RunHooks hooks;
    hooks.outcome = [&](const ProbeOutcome& o) {
        run.outcomes.push_back(o);
        run.late += o.late;
        run.duplicates += o.duplicates;
        if (also) {
            also(o);
        }
    };
    static const std::atomic<bool> never{false};
    run.result = ping::ExecuteInFlightRun(config, channel, payloads, hooks,
                                            stopFlag != nullptr ? *stopFlag : never);
    return run;
}

std::vector<uint8_t> Flipped(std::vector<uint8_t> bytes, size_t offset, int bit) {
    bytes[offset] = static_cast<uint8_t>(bytes[offset] ^ (1u << bit));
    return bytes;
}

// What the host does to one request, and the verdict the probe must get for it.
struct FaultCase {
    const char* name;
    std::function<void(FakeChannel&, const Request&)> act;
    OutcomeKind kind;
    uint32_t status;
    int64_t roundTripUs;  // -1: none
};

constexpr int64_t kMs = 1000;
constexpr uint32_t kTimeoutMs = 100;

const std::vector<FaultCase>& FaultCases() {
    using T = ChannelEvent::Type;
    static const std::vector<FaultCase> cases = {
        {"slow echo", [](FakeChannel& c, const Request& r) { c.Reply(r, 9 * kMs); },
         OutcomeKind::Ok, 0, 9 * kMs},
        // Answered before the slow one ahead of it: handed on after it, with its own round trip.
        {"fast echo", [](FakeChannel& c, const Request& r) { c.Reply(r, 1 * kMs); },
         OutcomeKind::Ok, 0, 1 * kMs},
        {"drop", [](FakeChannel&, const Request&) {}, OutcomeKind::Timeout, 11010, -1},
        {"late", [](FakeChannel& c, const Request& r) { c.Reply(r, 130 * kMs); },
         OutcomeKind::Timeout, 11010, -1},
        {"duplicate",
         [](FakeChannel& c, const Request& r) {
             c.Reply(r, 2 * kMs);
             c.Reply(r, 3 * kMs);
         },
         OutcomeKind::Ok, 0, 2 * kMs},
        {"wrong sequence, unused",
         [](FakeChannel& c, const Request& r) {
             c.Schedule(r.sentUs + 2 * kMs, T::Reply, static_cast<uint16_t>(r.sequence + 9000),
                        r.payload, kHost, 0, r.lane);
         },
         OutcomeKind::Timeout, 11010, -1},
        {"corrupt",
         [](FakeChannel& c, const Request& r) {
             c.Schedule(r.sentUs + 4 * kMs, T::Reply, r.sequence, Flipped(r.payload, 2, 3), kHost,
                        0, r.lane);
         },
         OutcomeKind::Mismatch, 0, 4 * kMs},
        {"short",
         [](FakeChannel& c, const Request& r) {
             c.Schedule(r.sentUs + 4 * kMs, T::Reply, r.sequence,
                        std::vector<uint8_t>(r.payload.begin(), r.payload.end() - 1), kHost, 0,
                        r.lane);
         },
         OutcomeKind::Mismatch, 0, 4 * kMs},
        // Right sequence and bytes, but under an identifier none of the run's sockets has.
        {"another identifier",
         [](FakeChannel& c, const Request& r) {
             c.Schedule(r.sentUs + 2 * kMs, T::Reply, r.sequence, r.payload, kHost, 0,
                        static_cast<uint16_t>(r.lane + 100));
         },
         OutcomeKind::Timeout, 11010, -1},
        {"wrong source",
         [](FakeChannel& c, const Request& r) {
             c.Schedule(r.sentUs + 2 * kMs, T::Reply, r.sequence, r.payload, kOther, 0, r.lane);
         },
         OutcomeKind::Timeout, 11010, -1},
        {"unreachable",
         [](FakeChannel& c, const Request& r) {
             c.Schedule(r.sentUs + 3 * kMs, T::Error, r.sequence, {}, kRouter, 11003, r.lane);
         },
         OutcomeKind::IcmpError, 11003, -1},
        {"error after the deadline",
         [](FakeChannel& c, const Request& r) {
             c.Schedule(r.sentUs + 120 * kMs, T::Error, r.sequence, {}, kRouter, 11003, r.lane);
         },
         OutcomeKind::Timeout, 11010, -1},
        {"corrupt after the deadline",
         [](FakeChannel& c, const Request& r) {
             c.Schedule(r.sentUs + 110 * kMs, T::Reply, r.sequence, Flipped(r.payload, 0, 0), kHost,
                        0, r.lane);
         },
         OutcomeKind::Timeout, 11010, -1},
    };
    return cases;
}

struct Sockets {
    const char* name;
    uint16_t lanes;
};
constexpr Sockets kSockets[] = {{"one socket", 1}, {"two sockets", 2}};

TEST(InFlight, EveryProbeGetsTheVerdictForWhatTheHostDidToIt) {
    for (const Sockets& sockets : kSockets) {
        SCOPED_TRACE(sockets.name);
        // Each fault in turn among echoes of random delay, so replies come back out of order.
        const auto& cases = FaultCases();
        // The last 300 are echoes, so that the late replies of the faults still land in the run.
        constexpr size_t kTries = 750;
        std::vector<const FaultCase*> plan(kTries, nullptr);
        std::vector<int64_t> echoDelay(kTries);
        for (size_t i = 0; i < kTries; ++i) {
            echoDelay[i] = static_cast<int64_t>((i * 7919) % 20) * kMs + 100;
            if (i % 10 == 3 && i + 300 < kTries) {
                plan[i] = &cases[(i / 10) % cases.size()];
            }
        }
        FakeChannel channel;
        channel.lanes = sockets.lanes;
        channel.host = [&](FakeChannel& c, const Request& r, size_t n) {
            if (plan[n - 1] != nullptr) {
                plan[n - 1]->act(c, r);
            } else {
                c.Reply(r, echoDelay[n - 1]);
            }
        };
        auto config = Config(kTries, 16, kTimeoutMs);
        config.rate = 2000;  // long enough a run that late replies still land within it
        const Recorded run = Execute(config, channel);

        ASSERT_EQ(run.outcomes.size(), kTries);
        ASSERT_EQ(channel.requests.size(), kTries);
        EXPECT_EQ(run.result.tries, kTries);
        EXPECT_EQ(run.result.endedBy, ping::EndReason::Count);
        uint64_t errors = 0;
        for (size_t i = 0; i < kTries; ++i) {
            const ProbeOutcome& o = run.outcomes[i];
            const Request& r = channel.requests[i];
            const FaultCase* f = plan[i];
            SCOPED_TRACE("try " + std::to_string(i + 1) + ": " + (f != nullptr ? f->name : "echo"));
            EXPECT_EQ(o.seq, i + 1);
            // Each socket numbers its own requests.
            EXPECT_EQ(r.sequence, static_cast<uint16_t>(i / sockets.lanes + 1));
            EXPECT_EQ(r.lane, i % sockets.lanes);
            EXPECT_EQ(o.requestSize, r.payload.size());
            EXPECT_EQ(o.sentAtUs, r.sentUs - 5'000'000);
            const OutcomeKind kind = f != nullptr ? f->kind : OutcomeKind::Ok;
            EXPECT_EQ(o.kind, kind) << ping::KindName(o.kind);
            EXPECT_EQ(o.status, f != nullptr ? f->status : 0u);
            EXPECT_EQ(o.roundTripUs, f != nullptr ? f->roundTripUs : echoDelay[i]);
            if (kind == OutcomeKind::Timeout) {
                EXPECT_EQ(o.durationUs, kTimeoutMs * kMs);
            }
            if (kind == OutcomeKind::IcmpError) {
                EXPECT_EQ(o.from, kRouter);
            }
            if (o.GotReply()) {
                EXPECT_EQ(o.from, kHost);
            }
            const std::string name = f != nullptr ? f->name : "";
            if (name == "corrupt") {
                ASSERT_EQ(o.differing.size(), 1u);
                EXPECT_EQ(o.differing[0].offset, 2u);
                EXPECT_EQ(o.differing[0].sent, r.payload[2]);
                EXPECT_EQ(o.differing[0].received, r.payload[2] ^ 0x08);
                EXPECT_EQ(o.replySize, r.payload.size());
            } else if (name == "short") {
                EXPECT_TRUE(o.differing.empty());
                EXPECT_EQ(o.replySize, r.payload.size() - 1);
            } else {
                EXPECT_TRUE(o.differing.empty());
            }
            errors += o.kind != OutcomeKind::Ok ? 1 : 0;
        }
        EXPECT_EQ(run.result.errors, errors);
        // Each fault case came up at least three times; late replies after the deadline, the
        // corrupt one included, and second copies are counted, nothing else.
        const size_t perCase = (kTries - 300) / 10 / cases.size();
        ASSERT_GE(perCase, 3u);
        uint64_t lateExpected = 0;
        uint64_t duplicatesExpected = 0;
        for (size_t i = 0; i < kTries; ++i) {
            const std::string name = plan[i] != nullptr ? plan[i]->name : "";
            lateExpected += name == "late" || name == "corrupt after the deadline" ? 1 : 0;
            duplicatesExpected += name == "duplicate" ? 1 : 0;
        }
        EXPECT_EQ(run.late, lateExpected);
        EXPECT_EQ(run.duplicates, duplicatesExpected);
    }
}

TEST(InFlight, TheSequenceDecidesWhoseEchoItIsNeverThePayload) {
    // Replies under their own sequence with another request's bytes: a stale buffer (the
    // previous request's payload), pairs swapping payloads, constant patterns cut short (equal
    // to every shorter payload in flight), tiny payloads each damaged. Each is that probe's
    // corrupt echo at every window, as with one in flight.
    struct Case {
        const char* name;
        ping::PayloadSpec spec;
        std::vector<uint32_t> windows;
        // The reply's payload for request n (from 1); the requests so far, the n-th last.
        std::function<std::vector<uint8_t>(const std::vector<Request>&, size_t n)> reply;
        // Request n's verdict when its reply comes.
        std::function<OutcomeKind(const std::vector<Request>&, size_t n)> kind;
    };
    const auto cut = [](const std::vector<Request>& rs, size_t n) {
        const auto& p = rs[n - 1].payload;
        return p.empty() ? p : std::vector<uint8_t>(p.begin(), p.end() - 1);
    };
    const auto cutKind = [](const std::vector<Request>& rs, size_t n) {
        return rs[n - 1].payload.empty() ? OutcomeKind::Ok : OutcomeKind::Mismatch;
    };
    const Case cases[] = {
        {"stale buffer",
         {ping::PatternKind::Random, {}, 16, 64},
         {1, 8, 64},
         [](const std::vector<Request>& rs, size_t n) {
             return n == 1 ? rs[0].payload : rs[n - 2].payload;
         },
         [](const std::vector<Request>&, size_t n) {
             return n == 1 ? OutcomeKind::Ok : OutcomeKind::Mismatch;
         }},
        {"cut short, zeros", {ping::PatternKind::Zeros, {}, 0, 100}, {1, 8, 64}, cut, cutKind},
        {"one byte, flipped",
         {ping::PatternKind::Random, {}, 1, 1},
         {1, 8, 64},
         [](const std::vector<Request>& rs, size_t n) { return Flipped(rs[n - 1].payload, 0, 0); },
         [](const std::vector<Request>&, size_t) { return OutcomeKind::Mismatch; }},
    };
    for (const Case& c : cases) {
        for (const uint32_t window : c.windows) {
            SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(window));
            FakeChannel channel;
            channel.host = [&](FakeChannel& ch, const Request& r, size_t n) {
                ch.Schedule(r.sentUs + 1 * kMs, ChannelEvent::Type::Reply, r.sequence,
                            c.reply(ch.requests, n));
            };
            auto config = Config(300, window, 100);
            config.maxPayload = 100;
            const Recorded run = Execute(config, channel, c.spec);
            ASSERT_EQ(run.outcomes.size(), 300u);
            size_t corrupt = 0;
            for (const ProbeOutcome& o : run.outcomes) {
                const OutcomeKind want = c.kind(channel.requests, o.seq);
                EXPECT_EQ(o.kind, want) << "try " << o.seq;
                EXPECT_EQ(o.roundTripUs, 1 * kMs) << "try " << o.seq;
                corrupt += want == OutcomeKind::Mismatch ? 1 : 0;
            }
            EXPECT_GT(corrupt, 100u);
            EXPECT_EQ(run.duplicates + run.late, 0u);
        }
    }
    // Swapped in pairs: the first's reply waits for the second's request.
    for (const uint32_t window : {2u, 8u, 64u}) {
        SCOPED_TRACE("swapped pairs, window " + std::to_string(window));
        FakeChannel channel;
        channel.host = [](FakeChannel& ch, const Request& r, size_t n) {
            if (n % 2 == 0) {
                const Request& first = ch.requests[n - 2];
                ch.Schedule(r.sentUs + 1 * kMs, ChannelEvent::Type::Reply, first.sequence,
                            r.payload);
                ch.Schedule(r.sentUs + 1 * kMs, ChannelEvent::Type::Reply, r.sequence,
                            first.payload);
            }
        };
        const Recorded run = Execute(Config(300, window, 100), channel);
        ASSERT_EQ(run.outcomes.size(), 300u);
        for (const ProbeOutcome& o : run.outcomes) {
            EXPECT_EQ(o.kind, OutcomeKind::Mismatch) << "try " << o.seq;
        }
    }
}

// A second copy that comes just after its probe's verdict is counted however the run ends: by
// its count, or stopped with probes still out (the last try's outcome carries it either way).
TEST(InFlight, CopiesQueuedAsTheLastVerdictIsGivenAreCounted) {
    for (const bool stopped : {false, true}) {
        for (const uint32_t window : {1u, 8u}) {
            if (stopped && window == 1) {
                continue;  // the last verdict was handed on before the stop: nothing carries it
            }
            SCOPED_TRACE(std::string(stopped ? "stopped" : "by count") + ", window " +
                         std::to_string(window));
            FakeChannel channel;
            channel.host = [](FakeChannel& c, const Request& r, size_t) {
                c.Reply(r, 1 * kMs);
                c.Schedule(r.sentUs + 1 * kMs + 50, ChannelEvent::Type::Reply, r.sequence,
                           r.payload, kHost, 0, r.lane);
            };
            auto config = Config(40, window, 100);
            std::atomic<bool> stop{false};
            const Recorded run = Execute(
                config, channel, {ping::PatternKind::Random, {}, 16, 64},
                [&](const ProbeOutcome& o) { stop = stopped && o.seq >= 10; }, &stop);
            ASSERT_EQ(run.outcomes.size(), channel.requests.size());
            EXPECT_EQ(run.duplicates, channel.requests.size());
            EXPECT_EQ(run.outcomes.size() < 40, stopped);
        }
    }
}

TEST(InFlight, DuplicatesCountTheSameAtEveryWindowAndDamagedOnesShowInTheAnatomy) {
    // Every 3rd echo comes twice, every 6th its second copy damaged; every 5th late; the last 30
    // plain echoes, so that all of it lands within the run. The verdict is the first copy's.
    for (const Sockets& sockets : kSockets) {
        for (const uint32_t window : {1u, 64u}) {
            SCOPED_TRACE(std::string(sockets.name) + ", window " + std::to_string(window));
            FakeChannel channel;
            channel.lanes = sockets.lanes;
            channel.host = [](FakeChannel& c, const Request& r, size_t n) {
                if (n > 270) {
                    c.Reply(r, 2 * kMs);
                    return;
                }
                if (n % 5 == 0) {
                    c.Reply(r, 30 * kMs);
                    return;
                }
                c.Reply(r, 2 * kMs);
                if (n % 3 == 0) {
                    c.Schedule(r.sentUs + 3 * kMs, ChannelEvent::Type::Reply, r.sequence,
                               n % 6 == 0 ? Flipped(r.payload, 1, 4) : r.payload, kHost, 0, r.lane);
                }
            };
            auto config = Config(300, window, 20);
            config.rate = 1000;  // the late ones land within the run
            uint64_t damaged = 0;
            const Recorded run =
                Execute(config, channel, {ping::PatternKind::Random, {}, 16, 64},
                        [&](const ProbeOutcome& o) { damaged += o.damagedDuplicates; });
            ASSERT_EQ(run.outcomes.size(), 300u);
            size_t expectDuplicates = 0, expectDamaged = 0, expectLate = 0;
            for (size_t n = 1; n <= 300; ++n) {
                const bool late = n % 5 == 0 && n <= 270;
                const bool twice = !late && n % 3 == 0 && n <= 270;
                EXPECT_EQ(run.outcomes[n - 1].kind, late ? OutcomeKind::Timeout : OutcomeKind::Ok);
                expectLate += late ? 1 : 0;
                expectDuplicates += twice ? 1 : 0;
                expectDamaged += twice && n % 6 == 0 ? 1 : 0;
            }
            EXPECT_EQ(run.late, expectLate);
            EXPECT_EQ(run.duplicates, expectDuplicates);
            EXPECT_EQ(damaged, expectDamaged);
        }
    }
}

TEST(InFlight, AReplyBeforeItsRequestLeftIsNotItsEcho) {
    // A reply under a probe's sequence stamped before its request left (a forgery, or a stray
    // of a socket with the same identifier) is not its echo, whatever it holds.
    for (const Sockets& sockets : kSockets) {
        SCOPED_TRACE(sockets.name);
        FakeChannel channel;
        channel.lanes = sockets.lanes;
        channel.host = [](FakeChannel& c, const Request& r, size_t n) {
            // Request times are when they leave; the stray reply comes 30 us before that.
            if (n % 5 == 0) {
                c.Schedule(r.sentUs - 30, ChannelEvent::Type::Reply, r.sequence,
                           n % 10 == 0 ? r.payload : Flipped(r.payload, 1, 2), kHost, 0, r.lane);
            }
            c.Reply(r, 200);
        };
        const Recorded run = Execute(Config(300, 8, 100), channel);
        ASSERT_EQ(run.outcomes.size(), 300u);
        for (const ProbeOutcome& o : run.outcomes) {
            EXPECT_EQ(o.kind, OutcomeKind::Ok) << "try " << o.seq;
            EXPECT_EQ(o.roundTripUs, 200) << "try " << o.seq;
        }
    }
}

TEST(InFlight, NeverMoreThanTheWindowOut) {
    for (const uint32_t window : {1u, 4u, 64u}) {
        SCOPED_TRACE("window " + std::to_string(window));
        FakeChannel channel;
        channel.host = [](FakeChannel& c, const Request& r, size_t) { c.Reply(r, 10 * kMs); };
        const Recorded run = Execute(Config(200, window, 1000), channel);
        ASSERT_EQ(run.outcomes.size(), 200u);
        for (size_t i = 0; i < channel.requests.size(); ++i) {
            const int64_t sent = channel.requests[i].sentUs;
            if (i >= window) {
                // Only once the probe `window` places ahead of it has its reply.
                EXPECT_GE(sent, channel.requests[i - window].sentUs + 10 * kMs) << i;
            } else {
                EXPECT_LT(sent, channel.requests[0].sentUs + 10 * kMs) << i;
            }
            EXPECT_EQ(run.outcomes[i].kind, OutcomeKind::Ok);
        }
    }
}

// Replies that come in fragments take this host's reassembly memory while they are out: never
// more of them out than it holds, one always (however large), the small ones unbounded.
TEST(InFlight, FragmentedRepliesOutNeverOverflowTheHostsReassembly) {
    struct Reassembling : FakeChannel {
        uint64_t ReassemblyCost(uint32_t size) const override { return size >= 40 ? 100 : 0; }
        uint64_t ReassemblyRoom() const override { return room; }
        uint64_t room = 300;
    };
    for (const uint64_t room : {uint64_t{300}, uint64_t{50}}) {
        SCOPED_TRACE("room " + std::to_string(room));
        Reassembling channel;
        channel.room = room;
        channel.host = [](FakeChannel& c, const Request& r, size_t) { c.Reply(r, 10 * kMs); };
        const Recorded run = Execute(Config(300, 64, 1000), channel);
        ASSERT_EQ(run.outcomes.size(), 300u);
        size_t small = 0, mostLarge = 0, mostSmall = 0;
        for (size_t i = 0; i < channel.requests.size(); ++i) {
            const Request& r = channel.requests[i];
            size_t large = 0, smallOut = 0;
            for (size_t j = 0; j <= i; ++j) {
                const Request& earlier = channel.requests[j];
                if (earlier.sentUs + 10 * kMs > r.sentUs) {
                    ++(earlier.payload.size() >= 40 ? large : smallOut);
                }
            }
            mostLarge = std::max(mostLarge, large);
            mostSmall = std::max(mostSmall, smallOut);
            small += r.payload.size() < 40 ? 1 : 0;
            EXPECT_EQ(run.outcomes[i].kind, OutcomeKind::Ok);
        }
        ASSERT_GT(small, 0u);
        EXPECT_EQ(mostLarge, std::max<size_t>(1, room / 100));
        EXPECT_GT(mostSmall, 3u) << "replies that come whole take none of it";
    }
}

TEST(InFlight, SendsAreSpacedByTheRateCapOrTheInterval) {
    struct Case {
        double rate;
        int64_t intervalUs;
        int64_t spacingUs;
    } cases[] = {{1000, 0, 1000}, {250, 2000, 4000}, {0, 3000, 3000}, {100000, 0, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE("rate " + std::to_string(c.rate));
        FakeChannel channel;
        channel.host = [](FakeChannel& ch, const Request& r, size_t) { ch.Reply(r, 5); };
        auto config = Config(50, 64, 1000);
        config.rate = c.rate;
        config.run.interval = std::chrono::microseconds(c.intervalUs);
        Execute(config, channel);
        ASSERT_EQ(channel.requests.size(), 50u);
        for (size_t i = 1; i < 50; ++i) {
            const int64_t gap = channel.requests[i].sentUs - channel.requests[i - 1].sentUs;
            EXPECT_GE(gap, c.spacingUs) << i;
            EXPECT_LE(gap, c.spacingUs + 1) << i;
        }
    }
}

TEST(InFlight, ASequenceComesRoundOnlyUnderAnotherIdentifier) {
    // Each socket numbers its requests within half the sequence space and is then replaced, so
    // a reply held back until its sequence is in use again (sent in place of the new request's
    // own) is never the new probe's echo, not even with a constant payload; corruption of a
    // probe after the turn still shows.
    for (const ping::PatternKind pattern :
         {ping::PatternKind::Zeros, ping::PatternKind::Random}) {
        SCOPED_TRACE(pattern == ping::PatternKind::Zeros ? "zeros" : "random");
        constexpr size_t kTries = 140000;
        constexpr size_t kHeldTries[] = {100, 200};
        constexpr size_t kCorruptTry = 65536 + 300;
        std::map<uint16_t, Request> heldBack;
        std::set<size_t> replaced;  // tries whose own reply the held one took the place of
        FakeChannel channel;
        channel.host = [&](FakeChannel& c, const Request& r, size_t n) {
            if (const auto it = heldBack.find(r.sequence); it != heldBack.end() && n > 1000) {
                c.Reply(it->second, r.sentUs + 20 - it->second.sentUs);
                heldBack.erase(it);
                replaced.insert(n);
                return;
            }
            if (n == kHeldTries[0] || n == kHeldTries[1]) {
                heldBack.emplace(r.sequence, r);
                return;
            }
            if (n == kCorruptTry) {
                c.Schedule(r.sentUs + 50, ChannelEvent::Type::Reply, r.sequence,
                           Flipped(r.payload, 5, 7), kHost, 0, r.lane);
                return;
            }
            c.Reply(r, 50);
        };
        const Recorded run = Execute(Config(kTries, 64, 10), channel, {pattern, {}, 24, 24});
        ASSERT_EQ(run.outcomes.size(), kTries);
        EXPECT_TRUE(heldBack.empty()) << "the held-back replies were not all sent";
        EXPECT_EQ(replaced.size(), 2u);
        EXPECT_GT(channel.reopened, 2u);
        for (size_t i = 0; i < kTries; ++i) {
            const size_t n = i + 1;
            const bool lost = n == kHeldTries[0] || n == kHeldTries[1] || replaced.count(n) != 0;
            const OutcomeKind want = lost               ? OutcomeKind::Timeout
                                     : n == kCorruptTry ? OutcomeKind::Mismatch
                                                        : OutcomeKind::Ok;
            ASSERT_EQ(run.outcomes[i].kind, want) << "try " << n;
            ASSERT_EQ(run.outcomes[i].seq, n);
            ASSERT_EQ(channel.requests[i].sequence, static_cast<uint16_t>(1 + i % 32768));
        }
        ASSERT_EQ(run.outcomes[kCorruptTry - 1].differing.size(), 1u);
        EXPECT_EQ(run.outcomes[kCorruptTry - 1].differing[0].offset, 5u);
        // The held replies came on their own, replaced sockets: late if still read, else unseen.
        EXPECT_LE(run.late, 2u);
        EXPECT_EQ(run.duplicates, 0u);
    }
}

TEST(InFlight, ASocketSlotComesRoundOnlyOnceItsRepliesCouldNoLongerBeTaken) {
    // A fast run turns through all of a socket's slots well within a deadline and its grace
    // (1 s + 250 ms): the first slot's socket is replaced only after that, so its late reply
    // still counts as late and no probe of the new socket is judged by it.
    constexpr size_t kPerTurn = 32768;
    constexpr size_t kTurnsSeen = 8;  // the slots a socket position turns through
    constexpr size_t kTries = kPerTurn * kTurnsSeen + 2000;
    constexpr size_t kLateTry = kPerTurn - 10;  // its reply comes 1.2 s late, after 8 turns
    FakeChannel channel;
    channel.host = [&](FakeChannel& c, const Request& r, size_t n) {
        c.Reply(r, n == kLateTry ? 1'200'000 : 20);
    };
    const Recorded run = Execute(Config(kTries, 8, 1000), channel);
    ASSERT_EQ(run.outcomes.size(), kTries);
    for (size_t i = 0; i < kTries; ++i) {
        ASSERT_EQ(run.outcomes[i].kind, i + 1 == kLateTry ? OutcomeKind::Timeout : OutcomeKind::Ok)
            << "try " << i + 1;
    }
    EXPECT_EQ(run.late, 1u);
    const Request& lastOnFirst = channel.requests[kPerTurn - 1];
    const Request& firstOnReused = channel.requests[kPerTurn * kTurnsSeen];
    EXPECT_EQ(firstOnReused.lane, lastOnFirst.lane);
    EXPECT_EQ(firstOnReused.sequence, channel.requests[0].sequence);
    EXPECT_GE(firstOnReused.sentUs, lastOnFirst.sentUs + 1'250'000);
    // Until then the run went on at its pace, not waiting for the late reply.
    EXPECT_LT(channel.requests[kPerTurn * kTurnsSeen - 1].sentUs - channel.requests[0].sentUs,
              1'000'000);
}

TEST(InFlight, RunEndsAsTheOneInFlightRunDoesAndEverySentProbeGetsItsVerdict) {
    struct Case {
        const char* name;
        uint64_t count;
        uint64_t errorLimit;
        uint64_t stopAtOutcome;  // 0: never
        ping::EndReason reason;
    } cases[] = {
        {"count", 120, ping::kUnbounded, 0, ping::EndReason::Count},
        {"error limit", 10000, 5, 0, ping::EndReason::ErrorLimit},
        {"error limit 0: the first error", 10000, 0, 0, ping::EndReason::ErrorLimit},
        {"stop", 10000, ping::kUnbounded, 50, ping::EndReason::Interrupt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChannel channel;
        // Every 7th request gets no reply.
        channel.host = [](FakeChannel& ch, const Request& r, size_t n) {
            if (n % 7 != 0) {
                ch.Reply(r, static_cast<int64_t>(n % 5) * 100 + 30);
            }
        };
        auto config = Config(c.count, 8, 50);
        config.run.errorLimit = c.errorLimit;
        std::atomic<bool> stop{false};
        size_t sentWhenEnded = 0;
        uint64_t errors = 0;
        bool ended = false;
        const Recorded run = Execute(
            config, channel, {ping::PatternKind::Random, {}, 16, 64},
            [&](const ProbeOutcome& o) {
                errors += o.kind != OutcomeKind::Ok ? 1 : 0;
                const bool now = (c.errorLimit != ping::kUnbounded && errors >= c.errorLimit &&
                                  o.kind != OutcomeKind::Ok) ||
                                 (c.stopAtOutcome != 0 && o.seq == c.stopAtOutcome);
                if (now && !ended) {
                    ended = true;
                    sentWhenEnded = channel.requests.size();
                    if (c.stopAtOutcome != 0) {
                        stop = true;
                    }
                }
            },
            &stop);
        EXPECT_EQ(run.result.endedBy, c.reason);
        EXPECT_EQ(run.result.tries, channel.requests.size());
        EXPECT_EQ(run.outcomes.size(), channel.requests.size());
        EXPECT_EQ(run.result.errors, errors);
        if (c.reason == ping::EndReason::Count) {
            EXPECT_EQ(run.result.tries, c.count);
        } else {
            ASSERT_TRUE(ended);
            EXPECT_EQ(channel.requests.size(), sentWhenEnded) << "sent after the end";
            EXPECT_LT(channel.requests.size(), sentWhenEnded + config.window);
        }
        if (c.reason == ping::EndReason::ErrorLimit) {
            EXPECT_GE(run.result.errors, std::max<uint64_t>(c.errorLimit, 1));
            EXPECT_LT(run.result.errors, std::max<uint64_t>(c.errorLimit, 1) + config.window);
        }
    }
}

TEST(InFlight, TheErrorLimitHoldsWhileAnEarlierProbeStillWaitsForItsDeadline) {
    // The first request is lost; behind it every 10th echo comes back corrupt long before its
    // deadline. The limit is reached by those, not when the lost one is handed on at last.
    FakeChannel channel;
    channel.host = [](FakeChannel& ch, const Request& r, size_t n) {
        if (n == 1) {
            return;
        }
        if (n % 10 == 0) {
            ch.Schedule(r.sentUs + 30, ChannelEvent::Type::Reply, r.sequence,
                        Flipped(r.payload, 0, 1));
        } else {
            ch.Reply(r, 30);
        }
    };
    auto config = Config(100000, 8, 1000);
    config.run.errorLimit = 3;
    const Recorded run = Execute(config, channel);
    EXPECT_EQ(run.result.endedBy, ping::EndReason::ErrorLimit);
    EXPECT_EQ(run.outcomes.size(), channel.requests.size());
    EXPECT_EQ(run.outcomes.front().kind, OutcomeKind::Timeout);
    EXPECT_GE(run.result.errors, 3u);
    EXPECT_LT(run.result.errors, 3u + config.window);
    EXPECT_LT(channel.requests.size(), 30u + config.window);
}

TEST(InFlight, LocalFailuresTakeNoSlotAndTheRunGoesOn) {
    for (const Sockets& sockets : kSockets) {
        SCOPED_TRACE(sockets.name);
        FakeChannel channel;
        channel.lanes = sockets.lanes;
        channel.failSend = {{3, platform::IP_DEST_HOST_UNREACHABLE},
                            {4, platform::IP_NO_RESOURCES}};
        channel.host = [](FakeChannel& c, const Request& r, size_t) { c.Reply(r, 100); };
        auto config = Config(30, 2, 1000);
        // Sizes up to 80 drawn into slots of 64: the larger draws fail without a send.
        config.maxPayload = 64;
        const Recorded run = Execute(config, channel, {ping::PatternKind::Zeros, {}, 40, 80});
        ASSERT_EQ(run.outcomes.size(), 30u);
        size_t sent = 0;
        for (const ProbeOutcome& o : run.outcomes) {
            SCOPED_TRACE("try " + std::to_string(o.seq));
            if (o.requestSize > 64) {
                EXPECT_EQ(o.kind, OutcomeKind::Local);
                EXPECT_EQ(o.status, platform::IP_GENERAL_FAILURE);
                continue;
            }
            const size_t n = ++sent;
            if (n == 3 || n == 4) {
                EXPECT_EQ(o.kind, OutcomeKind::Local);
                EXPECT_EQ(o.status,
                          n == 3 ? platform::IP_DEST_HOST_UNREACHABLE : platform::IP_NO_RESOURCES);
            } else {
                EXPECT_EQ(o.kind, OutcomeKind::Ok);
            }
        }
        EXPECT_GT(sent, 4u);
        EXPECT_LT(channel.requests.size(), 30u);
        EXPECT_EQ(channel.failedAt.size(), 2u);
    }
}

}  // namespace
