// A run with many echoes in flight against a faulty host of the echo lab: every try's verdict
// must be the one for what the host logged it did to that very sequence number, however the
// replies were reordered, dropped, repeated or misnumbered around it, and whatever other
// probe's bytes they carry: the verdicts one in flight gives for the same replies.
//
// KORVANDER_LAB_WINDOW sets the window (default 64); KORVANDER_LAB_PAYLOAD the pattern and the
// sizes as the tool takes them, e.g. "zeros 0-100" (default "random 1-1023");
// KORVANDER_LAB_LANES the lanes (default: the tool's for the window); KORVANDER_LAB_NO_PING_SOCKETS
// closes the prober's net.ipv4.ping_group_range first, so that datagram sockets are refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "LabEnv.h"
#include "ping/InFlight.h"
#include "platform/HostCounters.h"

namespace {

using ping::OutcomeKind;

constexpr uint32_t kTimeoutMs = 500;

struct Expected {
    OutcomeKind kind;
    int sizeChange = 0;    // reply size minus request size, for a reply
    bool anySize = false;  // the reply carries another request's payload
};

// How long after the request the host answered, as it was told to.
int AnswerDelayMs(const lab::Options& o, const lab::ResponderLine& line) {
    const int base = line.action == "echo"   ? o.slowMs
                     : line.action == "late" ? o.lateMs
                                             : o.faultDelayMs;
    return base + line.delayMs;
}

// What the probe must make of the host's action; false for an action with no right verdict
// or an answer so close to the deadline that either side of it is right.
bool ExpectedFor(const lab::Options& o, const lab::ResponderLine& line,
                 platform::EchoSocketKind path, Expected* e) {
    const std::string& action = line.action;
    // Damaged after its checksum was made: a datagram socket's kernel drops it, a raw socket
    // sees the damaged echo.
    const bool damagedInPath = line.checksum == "bad" && action != "wrong-seq" &&
                               action != "wrong-id" && action != "wrong-source";
    if (damagedInPath && path == platform::EchoSocketKind::Datagram) {
        *e = {OutcomeKind::Timeout};
        return true;
    }
    if (action == "bad-checksum") {
        *e = {OutcomeKind::Mismatch};
    } else if (action == "echo" || action == "duplicate" || action == "late" ||
               action == "duplicate-damaged") {
        *e = {OutcomeKind::Ok};
    } else if (action == "stale") {
        // Bytes equal to the previous payload's (a constant pattern) are a correct echo.
        *e = {line.bits != 0 ? OutcomeKind::Mismatch : OutcomeKind::Ok};
    } else if (action == "swap" || action == "swapped") {
        *e = {OutcomeKind::Mismatch, 0, true};
    } else if (action == "flip") {
        *e = {OutcomeKind::Mismatch};
    } else if (action == "short") {
        *e = {OutcomeKind::Mismatch, -1};
    } else if (action == "long") {
        *e = {OutcomeKind::Mismatch, 1};
    } else if (action == "drop" || action == "wrong-seq" || action == "hold-wrap" ||
               action == "wrapped" || action == "wrong-id" || action == "wrong-source") {
        *e = {OutcomeKind::Timeout};
        return true;
    } else if (action == "unreachable/1" && o.quoteStale && o.family != 6) {
        // It quotes another request under the probe's sequence: not about this one.
        *e = {OutcomeKind::Timeout};
        return true;
    } else if (action == "unreachable/1") {
        *e = {OutcomeKind::IcmpError};
    } else if (action == "too-big") {
        // About no request the MTU it names fits, and over IPv4 about none sent without
        // Don't-Fragment.
        *e = {lab::TooBigConcerns(o, line.size, line.ipFlags == "DF") ? OutcomeKind::IcmpError
                                                                      : OutcomeKind::Timeout};
        return true;
    } else if (action == "time-exceeded/1" && path == platform::EchoSocketKind::Raw) {
        // In reassembly: some kernels never hand it to a datagram socket, so datagram lanes
        // have it from the raw watch beside them.
        *e = {OutcomeKind::IcmpError};
    } else if (action == "time-exceeded/0") {
        *e = {OutcomeKind::IcmpError};
    } else if (action == "seq-damage") {
        // Only the header was hit: where that changed the sequence, the probe's own echo, corrupt.
        *e = {line.checksum == "bad" ? OutcomeKind::Mismatch : OutcomeKind::Ok};
    } else {
        return false;
    }
    const int delayMs = AnswerDelayMs(o, line);
    if (std::abs(delayMs - static_cast<int>(kTimeoutMs)) < 50) {
        return false;
    }
    if (delayMs > static_cast<int>(kTimeoutMs)) {
        *e = {OutcomeKind::Timeout};
    }
    return true;
}

uint32_t WindowFromEnvironment() {
    const char* text = std::getenv("KORVANDER_LAB_WINDOW");
    return text != nullptr ? static_cast<uint32_t>(std::atoi(text)) : 64;
}

ping::PayloadSpec PayloadFromEnvironment() {
    const char* text = std::getenv("KORVANDER_LAB_PAYLOAD");
    const std::vector<std::string> words =
        lab::SplitWords(text != nullptr ? text : "random 1-1023");
    ping::PayloadSpec spec;
    EXPECT_EQ(words.size(), 2u) << text;
    EXPECT_TRUE(words.size() == 2 && ping::ParsePattern(words[0], &spec) &&
                ping::ParseSize(words[1], ping::kMaxPayload, &spec.minSize, &spec.maxSize))
        << text;
    return spec;
}

// Whether this process may open datagram ICMP sockets: its group inside the range (root too).
bool PingSocketsAllowed() {
    std::ifstream range("/proc/sys/net/ipv4/ping_group_range");
    long low = 1, high = 0;
    range >> low >> high;
    const long group = static_cast<long>(getgid());
    return low <= group && group <= high;
}

// The lanes the run opens, and whether they are datagram ones beside the raw watch: the raw
// path's choice for two lanes or more where datagram sockets may be had, else raw lanes.
unsigned LanesForLab(uint32_t window, const lab::Env& env, bool* watchWanted) {
    if (std::getenv("KORVANDER_LAB_NO_PING_SOCKETS") != nullptr) {
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "1 0\n";
        EXPECT_FALSE(PingSocketsAllowed()) << "cannot close ping_group_range";
    }
    const char* text = std::getenv("KORVANDER_LAB_LANES");
    const unsigned lanes =
        text != nullptr ? static_cast<unsigned>(std::atoi(text)) : ping::LanesFor(window);
    // IPv4 only: an ICMPv6 datagram socket does not tell this host's own refusals.
    *watchWanted = env.path == platform::EchoSocketKind::Raw && lanes >= 2 && env.address.IsV4() &&
                   PingSocketsAllowed();
    return lanes;
}

bool KernelEcho() {
    return std::getenv("KORVANDER_LAB_KERNEL_ECHO") != nullptr;
}

TEST(EchoLabInFlight, EveryTryGetsTheVerdictForWhatTheHostDidToItsSequence) {
    const lab::Env env = lab::Env::FromEnvironment();
    if (!env.skipReason.empty()) {
        GTEST_SKIP() << env.skipReason;
    }
    if (KernelEcho()) {
        GTEST_SKIP() << "the target's kernel answers: no fault to hold the verdicts against";
    }
    const uint32_t kWindow = WindowFromEnvironment();
    ASSERT_GE(kWindow, 1u);
    ASSERT_NE(env.path, platform::EchoSocketKind::Automatic) << "LAB_PATH=" << env.pathName;

    const platform::IpAddress target = env.address;
    ping::ProbeOptions options;
    options.timeoutMs = kTimeoutMs;
    options.dontFragment = std::getenv("KORVANDER_LAB_DF") != nullptr;
    std::string reason;
    std::srand(20261222u);
    const ping::PayloadSpec spec = PayloadFromEnvironment();
    const uint32_t maxPayload = std::max<uint32_t>(1023, spec.maxSize);
    // As many sockets and threads as the command-line tool takes for this window.
    bool watchWanted = false;
    const unsigned lanes = LanesForLab(kWindow, env, &watchWanted);
    std::unique_ptr<ping::ProbeLanes> channel;
    ASSERT_TRUE(ping::OpenProbeLanes(env.path, target, options, lanes, kWindow, maxPayload,
                                     &channel, &reason))
        << reason;
    EXPECT_EQ(channel->damageWatch, watchWanted);
    const char* sockets = channel->damageWatch ? "datagram lanes beside the raw watch"
                          : env.path == platform::EchoSocketKind::Raw ? "raw lanes"
                                                                      : "datagram lanes";

    ping::InFlightConfig config;
    config.run.count = env.maxRequests;
    config.run.errorLimit = ping::kUnbounded;
    config.run.interval = std::chrono::microseconds(0);
    config.window = kWindow;
    config.timeoutMs = kTimeoutMs;
    config.destination = target;
    config.maxPayload = maxPayload;
    ping::PayloadGenerator payloads(spec);

    std::vector<ping::ProbeOutcome> outcomes;
    std::vector<int64_t> handedOnUs;
    uint64_t late = 0, duplicates = 0, damagedDuplicates = 0, unmatched = 0;
    ping::RunHooks hooks;
    const auto start = std::chrono::steady_clock::now();
    hooks.outcome = [&](const ping::ProbeOutcome& o) {
        outcomes.push_back(o);
        handedOnUs.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
        late += o.late;
        duplicates += o.duplicates;
        damagedDuplicates += o.damagedDuplicates;
        unmatched += o.unmatchedDamaged;
    };
    const std::atomic<bool> stop{false};
    const ping::RunResult result =
        ping::ExecuteInFlightRun(config, *channel, payloads, hooks, stop);
    const int64_t endUs = handedOnUs.empty() ? 0 : handedOnUs.back();
    channel.reset();

    ASSERT_EQ(result.tries, env.maxRequests);
    ASSERT_EQ(outcomes.size(), env.maxRequests);
    EXPECT_EQ(result.endedBy, ping::EndReason::Count);

    // A try this host's own stack refused to send (no buffer space on a loaded machine) never
    // reached the host: a local failure, never a verdict about the path.
    size_t unsent = 0;
    for (const ping::ProbeOutcome& o : outcomes) {
        unsent += o.kind == OutcomeKind::Local ? 1 : 0;
    }
    EXPECT_LE(unsent * 100, outcomes.size()) << "more than 1 % of the tries never left";
    // The host's own account, by identifier and sequence: each request exactly once.
    const auto lines = lab::ReadResponderLog(env.responderLog, outcomes.size() - unsent, 3000);
    const std::map<unsigned, long> sentLog = lab::ReadSentLog(env.responderLog, true);
    ASSERT_EQ(lines.size(), outcomes.size() - unsent);
    const auto key = [](unsigned identifier, unsigned sequence) {
        return identifier << 16 | sequence;
    };
    std::map<unsigned, const lab::ResponderLine*> byRequest;
    // The host numbers requests as they come, which several sockets need not keep in the
    // order of the tries: the faults follow that number.
    std::map<unsigned, unsigned> arrival;     // by request, from 1
    std::map<unsigned, unsigned> faultIndex;  // the responder's count of faults before it
    unsigned faults = 0;
    // Requests that a reply under a shifted sequence names: the next one of its socket.
    std::set<unsigned> shiftedOnto;
    for (const auto& line : lines) {
        const unsigned k = key(line.identifier, line.sequence);
        EXPECT_TRUE(byRequest.emplace(k, &line).second)
            << "identifier " << line.identifier << " sequence " << line.sequence << " twice";
        arrival[k] = static_cast<unsigned>(byRequest.size());
        faultIndex[k] = faults;
        faults += line.action != "echo" ? 1 : 0;
        if (line.action == "wrong-seq") {
            shiftedOnto.insert(key(line.identifier, (line.sequence + 1) & 0xFFFFu));
        }
    }
    if (env.options.mode != lab::Fault::Echo) {
        ASSERT_GT(faults, 0u) << "the host made no fault: the lab proved nothing";
    }

    uint64_t errors = 0, duplicatesSent = 0, damagedSent = 0, lateSure = 0, lateMaybe = 0;
    uint64_t duplicatesMaybe = 0;
    int64_t longestRtt = 0;
    std::map<std::string, unsigned> tally;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const ping::ProbeOutcome& o = outcomes[i];
        ASSERT_EQ(o.seq, i + 1) << "outcomes not in try order";
        if (o.kind == OutcomeKind::Local) {
            EXPECT_EQ(o.status, platform::IP_NO_RESOURCES) << "try " << o.seq;
            ++errors;
            continue;
        }
        const unsigned k = key(o.identifier, o.sequence);
        const auto found = byRequest.find(k);
        ASSERT_NE(found, byRequest.end()) << "try " << o.seq << " never reached the host";
        const lab::ResponderLine& line = *found->second;
        SCOPED_TRACE("try " + std::to_string(o.seq) + " of " + std::to_string(o.requestSize) +
                     " bytes, host: " + line.action);
        EXPECT_EQ(line.size, o.requestSize);
        // A reply held until its identifier and sequence come round replaces that request's.
        if (line.action != "wrapped") {
            EXPECT_EQ(line.action,
                      lab::ExpectedAction(env.options, arrival[k], faultIndex[k], line.size));
        }
        Expected want;
        ASSERT_TRUE(ExpectedFor(env.options, line, env.path, &want))
            << "no sure verdict for it after " << AnswerDelayMs(env.options, line) << " ms";
        // The sequence decides: a shifted reply that comes before the named probe's own is that
        // probe's corrupt echo, as with one in flight.
        const bool shifted =
            shiftedOnto.count(k) != 0 && o.kind == OutcomeKind::Mismatch &&
            (want.kind == OutcomeKind::Ok ||
             (want.kind == OutcomeKind::Timeout && !line.delayMs && line.action == "wrong-seq"));
        if (shifted) {
            want = {OutcomeKind::Mismatch, 0, true};
        }
        // A host starved of the processor (as under the thread sanitizer, with many tests at
        // once) may answer later than it meant to: when its answer really left decides.
        const auto left = sentLog.find(k);
        const long leftMs = left != sentLog.end() ? left->second : -1;
        bool eitherSide = false;
        if (!shifted && want.kind != OutcomeKind::Timeout && leftMs >= 0 &&
            leftMs > AnswerDelayMs(env.options, line) + 20) {
            if (leftMs > static_cast<long>(kTimeoutMs) + 50) {
                want = {OutcomeKind::Timeout};
            } else {
                eitherSide = leftMs >= static_cast<long>(kTimeoutMs) - 50;
            }
        }
        if (eitherSide && o.kind == OutcomeKind::Timeout) {
            want = {OutcomeKind::Timeout};
        }
        // Not sent yet when the log was read, after the run had waited out every deadline: the
        // answer left too late for any probe.
        if (!shifted && leftMs < 0 && o.kind == OutcomeKind::Timeout) {
            want = {OutcomeKind::Timeout};
        }
        EXPECT_EQ(o.kind, want.kind)
            << ping::KindName(o.kind) << ", answer left after " << leftMs << " ms";
        ++tally[ping::KindName(o.kind)];
        errors += o.kind != OutcomeKind::Ok ? 1 : 0;
        if (o.GotReply()) {
            EXPECT_EQ(o.from, target);
            if (!want.anySize) {
                EXPECT_EQ(static_cast<int64_t>(o.replySize),
                          static_cast<int64_t>(o.requestSize) + want.sizeChange);
            }
            EXPECT_GE(o.roundTripUs, 0);
            EXPECT_LE(o.roundTripUs, int64_t{kTimeoutMs} * 1000);
            longestRtt = std::max(longestRtt, o.roundTripUs);
            // Never sooner than the host answered.
            if (!shifted) {
                EXPECT_GE(o.roundTripUs, int64_t{AnswerDelayMs(env.options, line)} * 1000);
            }
        }
        if (o.kind == OutcomeKind::Timeout) {
            EXPECT_GE(o.durationUs, int64_t{kTimeoutMs} * 1000);
        }
        if (o.GotReply()) {
            EXPECT_EQ(o.checksumFailed, line.checksum == "bad");
        }
        if (line.action == "seq-damage" && o.GotReply()) {
            EXPECT_TRUE(o.differing.empty()) << "another probe's bytes held against it";
        }
        if (o.kind == OutcomeKind::IcmpError && line.action.starts_with("time-exceeded/")) {
            // Quoting our request with damaged bytes: ours, with that evidence.
            unsigned bits = 0;
            for (const ping::ByteDiff& d : o.differing) {
                bits += static_cast<unsigned>(__builtin_popcount(d.sent ^ d.received));
            }
            EXPECT_EQ(o.quoteDamaged, line.bits != 0);
            EXPECT_EQ(bits, line.bits);
        }
        if (line.action == "flip" && o.GotReply()) {
            // One bit of one byte: the first, the last and a middle one in turn.
            const unsigned turn = faultIndex[k] % 3;
            const uint32_t at = turn == 0 ? 0 : turn == 1 ? o.requestSize - 1 : o.requestSize / 2;
            ASSERT_EQ(o.differing.size(), 1u);
            EXPECT_EQ(o.differing[0].offset, at);
            EXPECT_EQ(o.differing[0].sent ^ o.differing[0].received, 0x01);
        } else if (line.action == "stale" && o.GotReply()) {
            // The other payload's bytes, where they differ from this one's.
            unsigned bits = 0;
            for (const ping::ByteDiff& d : o.differing) {
                bits += static_cast<unsigned>(__builtin_popcount(d.sent ^ d.received));
            }
            EXPECT_EQ(bits, line.bits);
        } else if (o.kind == OutcomeKind::Ok) {
            EXPECT_TRUE(o.differing.empty());
        }
        const bool twice = line.action == "duplicate" || line.action == "duplicate-damaged";
        duplicatesSent += twice ? 1 : 0;
        damagedSent += line.action == "duplicate-damaged" ? 1 : 0;
        // When the answer reached us, as far as the host's own account tells.
        const int64_t arrivesUs =
            o.sentAtUs + int64_t{std::max<long>(AnswerDelayMs(env.options, line), leftMs)} * 1000;
        // A second copy near the end may come after the run stopped listening.
        duplicatesMaybe += twice && arrivesUs + 300000 >= endUs ? 1 : 0;
        const bool answered =
            line.checksum == "ok" &&
            (line.action == "echo" || line.action == "late" || twice || line.action == "flip" ||
             line.action == "short" || line.action == "long" || line.action == "stale" ||
             line.action == "swap" || line.action == "swapped");
        if (answered && want.kind == OutcomeKind::Timeout) {
            // Counted once it arrives while the run still listens. The margin is for the host
            // and the sockets' threads, which lag behind their clocks on a loaded machine (as
            // under the thread sanitizer, the responder too).
            (arrivesUs + 300000 < endUs ? lateSure : lateMaybe) += 1;
        }
    }
    EXPECT_EQ(result.errors, errors);
    // The second copy of the last answer may come after the run stopped listening.
    // A shifted reply after the named probe's own is a further reply to it: a duplicate.
    EXPECT_LE(duplicates, duplicatesSent + shiftedOnto.size());
    EXPECT_GE(duplicates + 1 + duplicatesMaybe, duplicatesSent);
    EXPECT_LE(damagedDuplicates, damagedSent + shiftedOnto.size());
    EXPECT_GE(damagedDuplicates + 1 + duplicatesMaybe, damagedSent);
    EXPECT_GE(late, lateSure);
    EXPECT_LE(late, lateSure + lateMaybe);
    if (std::getenv("KORVANDER_LAB_EXACT_COUNTS") != nullptr) {
        // Copies already queued as the last verdict was given are counted too. Under a
        // sanitizer the host sends its two copies far enough apart that the last answer's second
        // may not be queued yet when its first is read.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        EXPECT_GE(duplicates + 1, duplicatesSent);
        EXPECT_GE(damagedDuplicates + 1, damagedSent);
#else
        EXPECT_EQ(duplicates, duplicatesSent);
        EXPECT_EQ(damagedDuplicates, damagedSent);
#endif
    }
    if (env.options.mode == lab::Fault::SeqDamage) {
        EXPECT_EQ(unmatched, 0u) << "a damaged echo fitted its own probe";
    }

    std::printf(
        "[lab] in flight %u on %u lanes, %s path (%s), %s: %zu tries in %.3f s, %u ok, %u "
        "mismatch, %u timeout, %u icmp_error, %llu late, %llu duplicates (%llu damaged), longest "
        "rtt %.3f ms\n",
        kWindow, lanes, env.pathName.c_str(), sockets, std::getenv("LAB_OPTIONS"), outcomes.size(),
        static_cast<double>(endUs) / 1e6, tally["ok"], tally["mismatch"], tally["timeout"],
        tally["icmp_error"], static_cast<unsigned long long>(late),
        static_cast<unsigned long long>(duplicates),
        static_cast<unsigned long long>(damagedDuplicates), static_cast<double>(longestRtt) / 1000);
}

// The largest echoes at the widest window against the target's own kernel, which answers every
// one (the responder only logs them): our receive queues must never turn an echo into a
// timeout. Whatever the kernel still drops at our sockets is reported as this host's.
TEST(EchoLabInFlight, LargeEchoesAtTheWidestWindowAreNeverLostInOurOwnQueues) {
    const lab::Env env = lab::Env::FromEnvironment();
    if (!env.skipReason.empty()) {
        GTEST_SKIP() << env.skipReason;
    }
    if (!KernelEcho()) {
        GTEST_SKIP() << "needs the target's kernel to answer (KORVANDER_LAB_KERNEL_ECHO)";
    }
    const uint32_t window = WindowFromEnvironment();
    const ping::PayloadSpec spec = PayloadFromEnvironment();
    const platform::IpAddress target = env.address;
    ping::ProbeOptions options;
    options.timeoutMs = 2000;
    std::string reason;
    std::unique_ptr<ping::ProbeLanes> lanes;
    ASSERT_TRUE(ping::OpenProbeLanes(env.path, target, options, ping::LanesFor(window), window,
                                     spec.maxSize, &lanes, &reason))
        << reason;
    ping::InFlightConfig config;
    config.run.count = env.maxRequests;
    config.run.errorLimit = ping::kUnbounded;
    config.run.interval = std::chrono::microseconds(0);
    config.window = window;
    config.timeoutMs = options.timeoutMs;
    config.destination = target;
    config.maxPayload = spec.maxSize;
    ping::PayloadGenerator payloads(spec);
    std::map<OutcomeKind, uint64_t> kinds;
    uint64_t drops = 0;
    ping::RunHooks hooks;
    hooks.outcome = [&](const ping::ProbeOutcome& o) {
        ++kinds[o.kind];
        drops += o.socketDrops;
    };
    const std::atomic<bool> stop{false};
    // The replies come in fragments: this host's reassembly must not drop them either.
    const platform::ChecksumErrorWatch host(target.IsV6());
    const ping::RunResult result = ping::ExecuteInFlightRun(config, *lanes, payloads, hooks, stop);
    const uint64_t reassemblyDrops = host.Both().reassemblyFails.value_or(0);
    lanes.reset();
    EXPECT_EQ(result.tries, env.maxRequests);
    EXPECT_EQ(kinds[OutcomeKind::Ok], env.maxRequests)
        << kinds[OutcomeKind::Timeout] << " timeouts, " << drops << " dropped at our sockets, "
        << reassemblyDrops << " in this host's reassembly";
    EXPECT_EQ(drops, 0u);
    EXPECT_EQ(reassemblyDrops, 0u);
    std::printf(
        "[lab] %u in flight on %u lanes, %s path, %u-byte echoes from the kernel: %llu ok, "
        "%llu timeout, %llu socket drops, %llu reassembly drops\n",
        window, ping::LanesFor(window), env.pathName.c_str(), spec.maxSize,
        static_cast<unsigned long long>(kinds[OutcomeKind::Ok]),
        static_cast<unsigned long long>(kinds[OutcomeKind::Timeout]),
        static_cast<unsigned long long>(drops), static_cast<unsigned long long>(reassemblyDrops));
}

}  // namespace
