// Probes against a faulty host in the echo lab: every probe's result and log line must be the
// one for what the host really did to that request, on the socket path the fixture chose.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "LabEnv.h"
#include "ping/Ping.h"
#include "ping/Probe.h"
#include "platform/IcmpApi.h"

namespace {

struct Probe {
    unsigned size = 0;  // as asked for; the probe sends at most 1024
    int result = 0;
    std::vector<std::string> log;
    long long ms = 0;
    ping::ProbeOutcome outcome;
};

std::string Describe(const lab::Verdict& v) {
    std::string text = "result " + std::to_string(v.result);
    for (const auto& line : v.log) {
        text += " \"" + line.substr(0, line.find('\n')) + "\\n\"";
    }
    return text;
}

std::string Describe(const std::vector<lab::Verdict>& vs) {
    std::string text;
    for (const auto& v : vs) {
        text += (text.empty() ? "" : " or ") + Describe(v);
    }
    return text;
}

// Edge sizes first, so that an every-request fault meets them; then random ones.
std::vector<unsigned> ProbeSizes(unsigned count) {
    std::vector<unsigned> sizes = {0, 1, 1024, 1500, 1023};
    std::mt19937 gen(20240611u);
    while (sizes.size() < count) {
        sizes.push_back(gen() % 1024);
    }
    sizes.resize(count);
    return sizes;
}

TEST(EchoLab, EveryProbeGetsTheVerdictForWhatTheHostDid) {
    const lab::Env env = lab::Env::FromEnvironment();
    if (!env.skipReason.empty()) {
        GTEST_SKIP() << env.skipReason;
    }
    ASSERT_GT(env.maxRequests, 0u);
    ASSERT_NE(env.path, platform::EchoSocketKind::Automatic) << "LAB_PATH=" << env.pathName;

    lab::MessageCapture boxes;
    platform::SetEchoSocketKind(env.path);
    ASSERT_EQ(PingInit(), 0) << (boxes.messages.empty() ? "" : boxes.messages.front());
    ASSERT_EQ(platform::LastOpenedEchoSocketKind(), env.path);

    std::vector<Probe> probes;
    {
        lab::LogCapture log;
        for (unsigned size : ProbeSizes(env.maxRequests)) {
            Probe p;
            p.size = size;
            const size_t before = log.lines.size();
            const auto start = std::chrono::steady_clock::now();
            p.result = lab::PingTarget(env.target, size, &p.outcome);
            p.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
            p.log.assign(log.lines.begin() + static_cast<long>(before), log.lines.end());
            probes.push_back(p);
        }
    }
    PingCleanup();
    platform::SetEchoSocketKind(platform::EchoSocketKind::Automatic);
    EXPECT_TRUE(boxes.messages.empty());

    const auto lines = lab::ReadResponderLog(env.responderLog, probes.size(), 3000);
    // One request per probe, never a retry or a second send.
    ASSERT_EQ(lines.size(), probes.size());

    unsigned faults = 0;
    unsigned late = 0, duplicates = 0, expectedLate = 0, expectedDuplicates = 0;
    unsigned damaged = 0, expectedDamaged = 0, unmatched = 0;
    int counts[3] = {0, 0, 0};  // results 0, -1, -2
    int expectedCounts[3] = {0, 0, 0};
    for (size_t i = 0; i < probes.size(); ++i) {
        const Probe& p = probes[i];
        const lab::ResponderLine& line = lines[i];
        const unsigned sent = p.size > 1024 ? 1024 : p.size;
        SCOPED_TRACE("probe " + std::to_string(i + 1) + " of size " + std::to_string(p.size) +
                     ", host: " + line.action);
        EXPECT_EQ(line.sequence, (lines[0].sequence + i) & 0xFFFFu) << "sequences wrap";
        EXPECT_EQ(line.size, sent);
        EXPECT_EQ(line.ttl, 255u);
        EXPECT_EQ(line.ipFlags, "-") << "the request left with Don't-Fragment";

        const std::string action =
            lab::ExpectedAction(env.options, static_cast<unsigned>(i + 1), faults, sent);
        EXPECT_EQ(line.action, action);
        if (action != "echo") {
            ++faults;
        }

        const auto verdicts = lab::ExpectedVerdicts(env.options, line, sent, env.path);
        const lab::Verdict got{p.result, p.log};
        const auto match = std::find(verdicts.begin(), verdicts.end(), got);
        EXPECT_TRUE(match != verdicts.end())
            << Describe(got) << ", expected " << Describe(verdicts);
        const lab::Verdict& verdict = match != verdicts.end() ? *match : verdicts.front();
        if (verdict.result == -1 && verdict.log.front().find("=11010 ") != std::string::npos) {
            // A timeout waited the full second; nothing cut the wait short.
            EXPECT_GE(p.ms, 1000);
        }
        if (p.outcome.GotReply()) {
            // Damaged after its checksum was made: reaches only a raw socket, marked so.
            EXPECT_EQ(p.outcome.checksumFailed, line.checksum == "bad");
        }
        if (line.action == "seq-damage" && line.checksum == "bad" && p.outcome.GotReply()) {
            // Only its header was hit: its own probe's echo, corrupt, every byte as sent.
            EXPECT_TRUE(p.outcome.differing.empty());
            EXPECT_EQ(p.outcome.replySize, sent);
        }
        // A time exceeded quoting our request with other payload bytes: ours, with the evidence.
        const bool quoteDamaged =
            line.action.starts_with("time-exceeded/") && sent > 0 &&
            (env.options.quoteDamaged || (env.options.quoteStale && env.options.family != 6));
        if (p.outcome.kind == ping::OutcomeKind::IcmpError) {
            EXPECT_EQ(p.outcome.quoteDamaged, quoteDamaged);
            if (env.options.quoteDamaged) {
                unsigned bits = 0;
                for (const ping::ByteDiff& d : p.outcome.differing) {
                    bits += static_cast<unsigned>(__builtin_popcount(d.sent ^ d.received));
                }
                EXPECT_EQ(bits, line.bits);
            }
        }
        unmatched += p.outcome.unmatchedDamaged;
        if (p.result >= -2 && p.result <= 0) {
            ++counts[-p.result];
        }
        if (p.result == 0) {
            // The round trip lies within the call, and the host's delay within it.
            const int64_t hostDelayUs =
                static_cast<int64_t>(line.delayMs + env.options.slowMs) * 1000;
            EXPECT_GE(p.outcome.roundTripUs, hostDelayUs);
            EXPECT_LE(p.outcome.roundTripUs, p.outcome.durationUs);
        }
        late += p.outcome.late;
        duplicates += p.outcome.duplicates;
        damaged += p.outcome.damagedDuplicates;
        // A second copy or a reply after the timeout is seen by the next probe, if any.
        if (i + 1 < probes.size()) {
            const bool damagedCopy = line.action == "duplicate-damaged";
            expectedDuplicates += line.action == "duplicate" || damagedCopy ? 1 : 0;
            expectedDamaged += damagedCopy ? 1 : 0;
            expectedLate += line.action == "late" ? 1 : 0;
        }
        if (verdict.result >= -2 && verdict.result <= 0) {
            ++expectedCounts[-verdict.result];
        }
    }
    EXPECT_EQ(counts[0], expectedCounts[0]);
    EXPECT_EQ(counts[1], expectedCounts[1]);
    EXPECT_EQ(counts[2], expectedCounts[2]);
    EXPECT_EQ(late, expectedLate);
    EXPECT_EQ(duplicates, expectedDuplicates);
    EXPECT_EQ(damaged, expectedDamaged)
        << "a damaged copy is a damaged duplicate, never the verdict";
    EXPECT_EQ(unmatched, 0u) << "a damaged echo that was its probe's, not taken for it";
    if (env.options.mode != lab::Fault::Echo) {
        EXPECT_GT(faults, 0u) << "the host made no fault: the lab proved nothing";
    }
    std::printf("[lab] %s path, %s: %zu probes, %d x 0, %d x -1, %d x -2, %u late, %u duplicates\n",
                env.pathName.c_str(), std::getenv("LAB_OPTIONS"), probes.size(), counts[0],
                counts[1], counts[2], late, duplicates);
}

}  // namespace
