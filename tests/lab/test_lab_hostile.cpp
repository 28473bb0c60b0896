// Probes in a hostile or busy network, at the window's pace: what the fixture's options set up
// picks the case.
//   --foreign-flood S   another program floods a loopback address beside us, from before the
//                       service opens; a long idle, then the run: not one false error, and
//                       none of its replies queued for us. Also probes of this namespace's own
//                       loopback, each after an idle: its kernel answers within the send, so
//                       a queue left full by the other program's replies costs the echo.
//   --mode flood-*      floods about our requests: no probe past 1.1 s, every reply that
//                       reached our socket counted right, and no more than one lost to a full
//                       queue where one reader can keep up; none of a flood under another
//                       identifier queued for us at all.
//   --mode forge-next   a forged reply for the next sequence after each real one: no false
//                       mismatch.
//   --mode echo         the requests leave without Don't-Fragment, unless it is asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LabEnv.h"
#include "ping/Ping.h"
#include "ping/Probe.h"
#include "platform/IcmpApi.h"

namespace {

using Clock = std::chrono::steady_clock;

// The window's pause between probes.
constexpr auto kPause = std::chrono::milliseconds(2);
constexpr auto kIdle = std::chrono::seconds(4);
// Long enough for the other program's replies to fill a queue that lets them in.
constexpr auto kShortIdle = std::chrono::milliseconds(50);
constexpr unsigned kLoopbackProbes = 20;

struct Probe {
    unsigned size = 0;
    int result = 0;
    std::vector<std::string> log;
    long long ms = 0;
    long long startedNs = 0;  // CLOCK_REALTIME as the call began, before anything was sent
    ping::ProbeOutcome outcome;
};

// Packets the kernel dropped at our ICMP sockets' full queues; the lab's prober namespace
// holds no other socket of the kind.
unsigned long long SocketDrops(platform::EchoSocketKind path, bool v6) {
    const bool raw = path == platform::EchoSocketKind::Raw;
    std::ifstream in(v6 ? (raw ? "/proc/net/raw6" : "/proc/net/icmp6")
                        : (raw ? "/proc/net/raw" : "/proc/net/icmp"));
    std::string line;
    std::getline(in, line);
    unsigned long long drops = 0;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string field, last;
        while (s >> field) {
            last = field;
        }
        drops += std::stoull(last);
    }
    return drops;
}

std::vector<Probe> RunProbes(const std::string& target, unsigned count,
                             std::chrono::milliseconds pause = kPause) {
    std::vector<Probe> probes;
    lab::LogCapture log;
    std::mt19937 gen(4242u);
    for (unsigned i = 0; i < count; ++i) {
        Probe p;
        p.size = gen() % 1024;
        const size_t before = log.lines.size();
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        p.startedNs = wall.tv_sec * 1000000000LL + wall.tv_nsec;
        const auto start = Clock::now();
        p.result = lab::PingTarget(target, p.size, &p.outcome);
        p.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        p.log.assign(log.lines.begin() + static_cast<long>(before), log.lines.end());
        probes.push_back(p);
        std::this_thread::sleep_for(pause);
    }
    return probes;
}

std::string Line(const std::string& logged) {
    return logged.substr(0, logged.find('\n'));
}

std::string Describe(const lab::Verdict& v) {
    std::string text = "result " + std::to_string(v.result);
    for (const auto& line : v.log) {
        text += " \"" + Line(line) + "\"";
    }
    return text;
}

TEST(HostileLab, VerdictsHoldUnderForeignAndHostileTraffic) {
    const lab::Env env = lab::Env::FromEnvironment();
    if (!env.skipReason.empty()) {
        GTEST_SKIP() << env.skipReason;
    }
    const lab::Options& o = env.options;
    const bool foreign = o.foreignFloodS > 0;
    const bool flood = lab::IsFlood(o.mode);
    const bool dfCase = !foreign && o.mode == lab::Fault::Echo;
    ASSERT_TRUE(foreign || flood || dfCase || o.mode == lab::Fault::ForgeNext)
        << "no hostile case for " << std::getenv("LAB_OPTIONS");

    lab::MessageCapture boxes;
    platform::SetEchoSocketKind(env.path);
    ASSERT_EQ(PingInit(), 0) << (boxes.messages.empty() ? "" : boxes.messages.front());
    ASSERT_EQ(platform::LastOpenedEchoSocketKind(), env.path);
    if (foreign) {
        // The service idles while the other program's replies pass it by.
        std::this_thread::sleep_for(kIdle);
    }
    // The healthy host of this namespace's loopback: every probe must come back intact.
    unsigned loopbackErrors = 0;
    if (foreign) {
        const char* loopback = env.address.IsV6() ? "::1" : "127.0.0.1";
        for (const Probe& p : RunProbes(loopback, kLoopbackProbes, kShortIdle)) {
            if (p.result != 0 || !p.log.empty()) {
                ++loopbackErrors;
                ADD_FAILURE() << "loopback probe of size " << p.size << ": result " << p.result
                              << (p.log.empty() ? "" : ", \"" + Line(p.log.front()) + "\"");
            }
        }
    }
    const unsigned viaPing = dfCase ? env.maxRequests / 2 : env.maxRequests;
    std::vector<Probe> probes = RunProbes(env.target, viaPing);

    // Don't-Fragment on purpose, as a path-MTU test asks for it: through the engine's probe,
    // on two echo handles of its own, in turn.
    std::vector<ping::ProbeOutcome> dfProbes;
    if (dfCase) {
        ping::EchoService services[2];
        std::string why;
        ASSERT_TRUE(services[0].Open(&why, env.address.Family())) << why;
        ASSERT_TRUE(services[1].Open(&why, env.address.Family())) << why;
        ping::ProbeOptions df;
        df.dontFragment = true;
        const platform::IpAddress& to = env.address;
        std::vector<uint8_t> payload(512, 0x5A);
        for (unsigned i = viaPing; i < env.maxRequests; ++i) {
            dfProbes.push_back(ping::ProbeEcho(services[i % 2].Handle(), to, payload.data(),
                                                 static_cast<uint32_t>(payload.size()), df));
        }
        // Too big for the link with Don't-Fragment: it must not leave at all.
        std::vector<uint8_t> big(3000, 0xA5);
        const ping::ProbeOutcome tooBig = ping::ProbeEcho(
            services[0].Handle(), to, big.data(), static_cast<uint32_t>(big.size()), df);
        EXPECT_EQ(tooBig.kind, ping::OutcomeKind::Local);
        EXPECT_EQ(tooBig.status, platform::IP_PACKET_TOO_BIG);
    }
    const unsigned long long drops = SocketDrops(env.path, env.address.IsV6());
    PingCleanup();
    platform::SetEchoSocketKind(platform::EchoSocketKind::Automatic);
    EXPECT_TRUE(boxes.messages.empty());

    const auto lines = lab::ReadResponderLog(env.responderLog, env.maxRequests, 3000);
    // A flood may cost a request its way there (the link's queues overflow too).
    if (flood) {
        ASSERT_LE(lines.size(), env.maxRequests);
    } else {
        ASSERT_EQ(lines.size(), env.maxRequests);
    }

    // A responder starved by its own flood may answer after the probe gave up: what it logged
    // of when its answer left decides whether a timeout was right.
    const std::map<unsigned, long> sent = lab::ReadSentLog(env.responderLog);
    ASSERT_FALSE(sent.empty()) << "the responder's sent log is missing";
    const std::map<unsigned, long long> forged = lab::ReadForgedLog(env.responderLog);
    constexpr long kDeadlineMs = 1000, kWakeMs = 20;
    unsigned falseErrors = 0, lostInQueue = 0, lostOnTheWay = 0, late = 0, duplicates = 0;
    unsigned answeredLate = 0, forgedInTime = 0;
    long long longest = 0;
    size_t next = 0;  // the responder's line for the next request that reached it
    for (size_t i = 0; i < probes.size(); ++i) {
        const Probe& p = probes[i];
        longest = std::max(longest, p.ms);
        EXPECT_LE(p.ms, 1100) << "probe " << i + 1 << " waited past its deadline";
        // The host never saw this request: the probe can only time out.
        if (next >= lines.size() || lines[next].size != p.size) {
            EXPECT_TRUE(flood) << "probe " << i + 1 << " has no line in the responder's log";
            EXPECT_EQ(p.outcome.kind, ping::OutcomeKind::Timeout)
                << "probe " << i + 1 << ": " << Describe({p.result, p.log});
            ++lostOnTheWay;
            continue;
        }
        const lab::ResponderLine& line = lines[next++];
        SCOPED_TRACE("probe " + std::to_string(i + 1) + " of size " + std::to_string(p.size) +
                     ", host: " + line.action);
        EXPECT_EQ(line.size, p.size);
        EXPECT_EQ(line.ipFlags, "-") << "the request left with Don't-Fragment";
        late += p.outcome.late;
        duplicates += p.outcome.duplicates;

        const auto verdicts = lab::ExpectedVerdicts(o, line, p.size, env.path);
        const lab::Verdict got{p.result, p.log};
        if (std::find(verdicts.begin(), verdicts.end(), got) != verdicts.end()) {
            continue;
        }
        if (p.outcome.kind == ping::OutcomeKind::Timeout) {
            const auto left = sent.find(line.sequence);
            if (left == sent.end() || left->second >= kDeadlineMs - kWakeMs) {
                EXPECT_TRUE(flood) << "an answer left late without a flood to starve the host";
                ++answeredLate;
                continue;
            }
        }
        // A starved host that sent its guess only once this probe had begun answered in time:
        // that reply is indistinguishable from a damaged echo, and the real one a duplicate.
        if (o.mode == lab::Fault::ForgeNext && p.outcome.kind == ping::OutcomeKind::Mismatch) {
            const auto guess = forged.find(line.sequence);
            if (guess != forged.end() && guess->second >= p.startedNs) {
                ++forgedInTime;
                continue;
            }
        }
        // A reply the kernel dropped at our full queue never reached the program; only then
        // may a correct echo come out as a timeout.
        if (flood && drops > 0 && p.outcome.kind == ping::OutcomeKind::Timeout) {
            ++lostInQueue;
            continue;
        }
        ++falseErrors;
        ADD_FAILURE() << Describe(got) << ", expected " << Describe(verdicts.front());
    }
    EXPECT_LE(lostInQueue, drops);
    if (foreign || o.mode == lab::Fault::FloodWrongId) {
        // Replies under another identifier (another program's, or a flood's) never reach our
        // queue, so they cannot fill it.
        EXPECT_EQ(drops, 0u) << "packets dropped at our full socket queue";
    }
    if (flood) {
        // A flood that a single reader can outpace (two senders) may cost one reply at most.
        // More senders than one reader can take fill the queue at the speed of the machine
        // (a sanitizer build reads slower): there only the deadline and the verdicts on what
        // reached us are ours to hold, and a reply may go only where the kernel dropped some.
        if (o.floodThreads <= 2) {
            EXPECT_LE(lostInQueue + lostOnTheWay, 1u);
        }
        // The host's lateness is the host's, but a lab whose host is late more often than not
        // tests nothing.
        EXPECT_LE(answeredLate, probes.size() / 2) << "the responder answered late";
    }
    if (o.mode == lab::Fault::ForgeNext) {
        // A forged reply is not a reply to one of our requests: neither late nor a duplicate,
        // but for the real reply of a probe that took a guess sent in time. A lab whose host
        // is that slow more often than not tests nothing.
        EXPECT_LE(late + duplicates, forgedInTime);
        EXPECT_LE(forgedInTime, probes.size() / 4) << "the responder forged too late to test";
        ASSERT_FALSE(forged.empty()) << "the responder's forged log is missing";
    }

    for (size_t i = 0; i < dfProbes.size(); ++i) {
        const lab::ResponderLine& line = lines[next + i];
        SCOPED_TRACE("probe with Don't-Fragment " + std::to_string(i + 1));
        // IPv6 carries no such bit: only the oversized request above shows it.
        EXPECT_EQ(line.ipFlags, env.address.IsV6() ? "-" : "DF");
        EXPECT_EQ(dfProbes[i].kind, ping::OutcomeKind::Ok);
        EXPECT_EQ(line.size, 512u);
    }
    if (dfCase) {
        // Three handles, each with its own identifier and sequence: every handle counts on
        // from where it starts, and where that is (and which identifier) cannot be told from
        // another handle, so another host cannot guess what a reply must carry. Not one of
        // them equal: a chance of 2^-32 each with a random start.
        ASSERT_EQ(next, viaPing);
        ASSERT_GE(dfProbes.size(), 4u);
        const lab::ResponderLine* first[3] = {&lines[0], &lines[next], &lines[next + 1]};
        for (size_t i = 1; i < lines.size(); ++i) {
            const size_t ahead = i < next ? 1 : i < next + 2 ? 0 : 2;
            if (ahead == 0) {
                continue;
            }
            EXPECT_EQ(lines[i].sequence, (lines[i - ahead].sequence + 1) % 65536)
                << "request " << i;
            EXPECT_EQ(lines[i].identifier, lines[i - ahead].identifier) << "request " << i;
        }
        EXPECT_FALSE(first[0]->sequence == first[1]->sequence &&
                     first[1]->sequence == first[2]->sequence)
            << "every handle starts its sequence at " << first[0]->sequence;
        EXPECT_FALSE(first[0]->identifier == first[1]->identifier &&
                     first[1]->identifier == first[2]->identifier)
            << "every handle uses identifier " << first[0]->identifier;
    }

    std::printf(
        "[lab] %s path, %s: %zu probes, %u false errors, longest probe %lld ms, "
        "%u replies lost in a full queue (%llu kernel drops), %u requests lost on the way, "
        "%u answered past the deadline, %u forged after the probe began, %u late, %u duplicates\n",
        env.pathName.c_str(), std::getenv("LAB_OPTIONS"), probes.size(), falseErrors, longest,
        lostInQueue, drops, lostOnTheWay, answeredLate, forgedInTime, late, duplicates);
    if (foreign) {
        std::printf("[lab] %s path, loopback after %lld ms idles: %u probes, %u false errors\n",
                    env.pathName.c_str(), static_cast<long long>(kShortIdle.count()),
                    kLoopbackProbes, loopbackErrors);
    }
}

}  // namespace
