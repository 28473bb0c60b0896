// The tool's whole report against the lab's faulty host: korvander-cli --json and --events run
// as a process, and every count, status code, offset, bit position, loss figure, outage,
// duplicate and round-trip bound checked against what the responder logged it did to each
// request.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "LabEnv.h"

namespace {

// Above what a reply over the lab's veth pair takes beyond the responder's delay, even on a busy
// machine; only upper round-trip bounds use it.
constexpr double kSlackMs = 50;

using cli_test::ParseJson;
using cli_test::ReadFile;

// Runs the tool with stdout and stderr in files; its exit status, or -1. The lab's fixture
// bounds the time.
int RunTool(std::vector<std::string> args, const std::string& out, const std::string& err) {
    args.insert(args.begin(), KORVANDER_CLI_EXE);
    return cli_test::Run(args, out, err, nullptr, 600000);
}

struct Event {
    std::string kind;
    unsigned size = 0;
    Json::Value json;
};

TEST(EchoLabCli, TheReportIsWhatTheHostDid) {
    const lab::Env env = lab::Env::FromEnvironment();
    if (!env.skipReason.empty()) {
        GTEST_SKIP() << env.skipReason;
    }
    ASSERT_GT(env.maxRequests, 0u);
    const lab::Options& o = env.options;
    const bool delayed = o.delayMaxMs >= o.delayMinMs;
    // No answer comes near the deadline, so every answer is in time and every loss a timeout.
    const int timeoutMs = delayed ? o.delayMaxMs + 600 : 500;
    // Sizes around the flip's offset, so that some payloads are too short for it.
    const std::string sizes =
        o.mode == lab::Fault::FlipAt ? "0-" + std::to_string(o.offset * 3) : "0-1023";

    // Lab cases run side by side: a folder of this run's own.
    std::string dir = testing::TempDir() + "/lab_cli.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string out = dir + "/report.json", err = dir + "/stderr";
    const std::string events = dir + "/events.jsonl";
    // The lab cases with many probes in flight set this.
    const char* windowText = std::getenv("KORVANDER_LAB_CLI_WINDOW");
    const unsigned window = windowText != nullptr ? std::stoul(windowText) : 1;
    const int status = RunTool(
        {"--json", "--socket", env.pathName == "raw" ? "raw" : "dgram", "-c",
         std::to_string(env.maxRequests), "-e", "0", "-i", "0", "-w", std::to_string(window), "-W",
         std::to_string(timeoutMs), "-s", sizes, "--events", events, env.target},
        out, err);
    const Json::Value report = ParseJson(ReadFile(out));
    const std::string errText = ReadFile(err), eventText = ReadFile(events);

    for (const auto& file : {out, err, events}) {
        std::remove(file.c_str());
    }
    rmdir(dir.c_str());

    ASSERT_TRUE(report.isObject()) << errText;

    auto lines = lab::ReadResponderLog(env.responderLog, env.maxRequests, 3000);
    ASSERT_EQ(lines.size(), env.maxRequests) << "one request per try, never a retry";
    std::map<uint64_t, Event> failed;  // by seq
    // With many in flight each socket numbers its own requests: a failure's event names the
    // request by identifier and sequence, and that names the host's line.
    std::map<uint32_t, uint64_t> tryOfRequest;
    {
        std::istringstream in(eventText);
        for (std::string line; std::getline(in, line);) {
            const Json::Value e = ParseJson(line);
            failed[e["seq"].asUInt64()] = {e["kind"].asString(), e["size"].asUInt(), e};
            if (window > 1) {
                ASSERT_TRUE(e.isMember("identifier") && e.isMember("sequence")) << line;
                tryOfRequest[e["identifier"].asUInt() << 16 | e["sequence"].asUInt()] =
                    e["seq"].asUInt64();
            }
        }
    }

    // What the host did, request by request, and what the tool must have seen of it.
    uint64_t drops = 0, corrupt = 0, bits = 0, bitsCompared = 0, outages = 0, longest = 0;
    uint64_t icmpErrors = 0, duplicates = 0, quoted = 0, quotedBits = 0, quotedBytes = 0;
    std::map<std::string, uint64_t> statusCodes;
    uint64_t run = 0, zeroToOne = 0, oneToZero = 0;
    int minDelay = -1, maxDelay = -1;
    // When each answer really left the host: a host starved of the processor (a sanitizer
    // build, many tests at once) sends later than its delay says.
    const std::map<unsigned, long> sentLog = lab::ReadSentLog(env.responderLog, true);
    long maxLeft = -1;
    std::map<uint32_t, uint64_t> offsets, offsetsFromEnd;
    uint64_t checksumFailed = 0;  // answers whose checksum failed as they left the host
    std::array<uint64_t, 8> positions{};
    // The tool's failure lines (on standard error under --json): the window's words, then the
    // try and, for an ICMP error, its sender.
    std::multiset<std::string> expectedLines;
    for (size_t i = 0; i < lines.size(); ++i) {
        const lab::ResponderLine& line = lines[i];
        uint64_t seq = i + 1;
        if (window > 1) {
            const auto it = tryOfRequest.find(line.identifier << 16 | line.sequence);
            seq = it != tryOfRequest.end() ? it->second : 0;  // 0: no failure named it
        }
        SCOPED_TRACE("try " + std::to_string(seq) + ": host " + line.action + ", " +
                     std::to_string(line.size) + " bytes, " + std::to_string(line.bits) +
                     " bits, delay " + std::to_string(line.delayMs) + " ms");
        if (window == 1) {
            // One in flight starts at a random sequence, which may wrap during the run.
            EXPECT_EQ(line.sequence, (lines[0].sequence + i) & 0xFFFFu);
        }
        const auto event = failed.find(seq);
        // A packet too big is an ICMP error naming the MTU when the request did not fit it; over
        // IPv4 a "fragmentation needed" is about no request sent without Don't-Fragment: the
        // probe times out.
        const bool tooBig = line.action == "too-big";
        const bool icmpError = line.action.starts_with("unreachable/") ||
                               line.action.starts_with("time-exceeded/") ||
                               (tooBig && lab::TooBigConcerns(o, line.size, line.ipFlags == "DF"));
        // Damaged after its checksum was made: a datagram socket's kernel drops it (the host
        // counts it), a raw socket shows its bytes.
        const bool damagedInPath = line.checksum == "bad";
        checksumFailed += damagedInPath ? 1 : 0;
        const bool hidden = damagedInPath && env.path == platform::EchoSocketKind::Datagram;
        if (line.action == "drop" || icmpError || hidden || tooBig) {
            ++(icmpError ? icmpErrors : drops);
            ++run;
            longest = std::max(longest, run);
            // The status the lab's table gives the host's answer (11010 for none).
            const auto verdicts =
                lab::ExpectedVerdicts(o, hidden ? "drop" : line.action, line.size, env.path);
            ASSERT_EQ(verdicts.size(), 1u);
            unsigned status = 0;
            ASSERT_EQ(std::sscanf(verdicts[0].log.at(0).c_str(), "PING Error: icmpEcho.Status=%u",
                                  &status),
                      1);
            ++statusCodes[std::to_string(status)];
            const std::string& words = verdicts[0].log.at(0);
            expectedLines.insert(words.substr(0, words.size() - 1) + " icmp_seq=" +
                                 std::to_string(seq) + (icmpError ? " from " + env.target : ""));
            ASSERT_TRUE(event != failed.end()) << "a lost request was not a failure";
            const Json::Value& e = event->second.json;
            EXPECT_EQ(event->second.kind, icmpError ? "icmp_error" : "timeout");
            EXPECT_EQ(e["status"].asUInt(), status);
            EXPECT_EQ(event->second.size, line.size);
            // Quoting our request with damaged bytes: ours, the damage noted against the hop.
            const bool quoteDamaged = line.action.starts_with("time-exceeded/") && line.bits != 0;
            EXPECT_EQ(e.get("quote", "").asString(), quoteDamaged ? "damaged" : "") << e;
            if (quoteDamaged) {
                ++quoted;
                quotedBits += line.bits;
                quotedBytes += e["quoted_differing"].size();
            }
            if (icmpError) {
                EXPECT_EQ(e["from"].asString(), env.target) << "the host sent the error";
                EXPECT_EQ(e.get("mtu", 0).asUInt(), tooBig ? o.tooBigMtu : 0u) << e;
            } else {
                EXPECT_FALSE(e.isMember("from")) << e;
            }
            continue;
        }
        if (run != 0) {
            ++outages;
        }
        run = 0;
        bitsCompared += uint64_t{line.size} * 8;
        minDelay = minDelay < 0 ? line.delayMs : std::min(minDelay, line.delayMs);
        maxDelay = std::max(maxDelay, line.delayMs);
        const auto left = sentLog.find(line.identifier << 16 | line.sequence);
        maxLeft = std::max(maxLeft, left != sentLog.end() ? left->second : long{line.delayMs});
        if (line.bits == 0) {
            // An echo, a stuck bit that was set in every byte already, or an echo sent twice,
            // whose second copy the next probe, if any, sees while it waits.
            EXPECT_TRUE(line.action == "echo" || line.action == "stuck" ||
                        line.action == "duplicate")
                << line.action;
            duplicates += line.action == "duplicate" && seq < lines.size() ? 1 : 0;
            EXPECT_TRUE(event == failed.end())
                << "a correct echo counted as a failure: " << event->second.json;
            continue;
        }
        ++corrupt;
        ++statusCodes["0"];  // a mismatch is an echo: counted under IP_SUCCESS
        expectedLines.insert("PING error: echoed data mismatch icmp_seq=" + std::to_string(seq));
        bits += line.bits;
        ASSERT_TRUE(event != failed.end()) << "a corrupt echo was not a failure";
        const Json::Value& e = event->second.json;
        EXPECT_EQ(e["kind"].asString(), "mismatch");
        EXPECT_EQ(e["checksum"].asString(), damagedInPath ? "bad" : "ok");
        EXPECT_EQ(e["size"].asUInt(), line.size);
        EXPECT_EQ(e["reply_size"].asUInt(), line.size);
        EXPECT_GE(e["rtt_us"].asDouble(), line.delayMs * 1000.0);
        const Json::Value& differing = e["differing"];
        if (line.action == "flip-at") {
            ASSERT_EQ(differing.size(), 1u) << e;
            EXPECT_EQ(differing[0][0].asUInt(), o.offset);
            EXPECT_EQ(differing[0][1].asUInt() ^ differing[0][2].asUInt(), 1u << o.bit);
        } else {
            ASSERT_EQ(line.action, "stuck");
            // One bit per byte that lacked it, each one set.
            ASSERT_EQ(differing.size(), line.bits) << e;
            for (const auto& d : differing) {
                EXPECT_EQ(d[2].asUInt(), d[1].asUInt() | (1u << o.bit)) << d;
            }
        }
        for (const auto& d : differing) {
            const unsigned sent = d[1].asUInt(), received = d[2].asUInt();
            ++offsets[d[0].asUInt()];
            ++offsetsFromEnd[line.size - 1 - d[0].asUInt()];
            for (int b = 0; b < 8; ++b) {
                if (((sent ^ received) >> b & 1u) != 0) {
                    ++positions[static_cast<size_t>(b)];
                    ++((received >> b & 1u) != 0 ? zeroToOne : oneToZero);
                }
            }
        }
    }
    if (run != 0) {
        ++outages;
    }
    if (window > 1) {
        // The host's lines come in arrival order, not the tries': the outages follow the tries
        // that got no reply, each of which was matched to what the host did above.
        outages = longest = run = 0;
        uint64_t previous = 0;
        for (const auto& [seq, event] : failed) {
            if (event.kind == "mismatch") {
                continue;
            }
            run = seq == previous + 1 && run != 0 ? run + 1 : 1;
            outages += run == 1 ? 1 : 0;
            longest = std::max(longest, run);
            previous = seq;
        }
    }
    {
        std::multiset<std::string> shown;
        for (const std::string& line : cli_test::Lines(errText)) {
            if (line.starts_with("PING")) {
                shown.insert(line);
            }
        }
        EXPECT_EQ(shown, expectedLines) << errText;
    }
    const uint64_t tries = lines.size();
    const uint64_t lost = drops + icmpErrors;
    EXPECT_EQ(failed.size(), lost + corrupt) << "failures the host did not make";

    EXPECT_EQ(status, corrupt + quoted != 0 ? 3 : lost != 0 ? 1 : 0) << errText;
    EXPECT_EQ(report["target"].asString(), env.target);
    EXPECT_EQ(report["address"].asString(), env.target);
    EXPECT_EQ(report["family"].asString(), env.address.IsV6() ? "ipv6" : "ipv4");
    EXPECT_EQ(report["ended_by"].asString(), "count");
    EXPECT_EQ(report["tries"].asUInt64(), tries);
    EXPECT_EQ(report["ok"].asUInt64(), tries - lost - corrupt);
    EXPECT_EQ(report["errors"].asUInt64(), lost + corrupt);
    EXPECT_EQ(report["failures"]["timeout"].asUInt64(), drops);
    EXPECT_EQ(report["failures"]["mismatch"].asUInt64(), corrupt);
    EXPECT_EQ(report["failures"]["icmp_error"].asUInt64(), icmpErrors);
    EXPECT_EQ(report["failures"]["local"].asUInt64(), 0u);
    std::map<std::string, uint64_t> reportedCodes;
    for (const auto& code : report["status_codes"].getMemberNames()) {
        reportedCodes[code] = report["status_codes"][code].asUInt64();
    }
    EXPECT_EQ(reportedCodes, statusCodes);
    EXPECT_DOUBLE_EQ(report["loss_percent"].asDouble(),
                     100.0 * static_cast<double>(lost) / static_cast<double>(tries));
    EXPECT_EQ(report["late_replies"].asUInt64(), 0u);
    EXPECT_EQ(report["duplicates"].asUInt64(), duplicates);
    EXPECT_EQ(report["outages"]["count"].asUInt64(), outages);
    EXPECT_EQ(report["outages"]["longest_tries"].asUInt64(), longest);
    if (longest != 0 && icmpErrors == 0) {
        // Each lost try waited its whole deadline; with many in flight those waits overlap.
        EXPECT_GE(
            report["outages"]["longest_ms"].asDouble(),
            static_cast<double>((window > 1 ? 1 : longest) * static_cast<uint64_t>(timeoutMs)));
    }

    const Json::Value& c = report["corruption"];
    EXPECT_EQ(c["replies"].asUInt64(), corrupt);
    EXPECT_EQ(c["unmatched_damaged"].asUInt64(), 0u);
    const Json::Value& q = c["quoted_damage"];
    EXPECT_EQ(q["count"].asUInt64(), quoted);
    ASSERT_EQ(q["hops"].size(), quoted != 0 ? 1u : 0u) << q;
    if (quoted != 0) {
        EXPECT_EQ(q["hops"][0]["address"].asString(), env.target);
        EXPECT_EQ(q["hops"][0]["count"].asUInt64(), quoted);
        EXPECT_EQ(q["hops"][0]["bits"].asUInt64(), quotedBits);
        EXPECT_EQ(q["hops"][0]["differing_bytes"].asUInt64(), quotedBytes);
    }
    EXPECT_EQ(c["size_mismatch"].asUInt64(), 0u);
    EXPECT_EQ(c["bits"].asUInt64(), bits);
    EXPECT_EQ(c["bytes"].asUInt64(), o.mode == lab::Fault::FlipAt ? corrupt : bits);
    EXPECT_EQ(c["zero_to_one"].asUInt64(), zeroToOne);
    EXPECT_EQ(c["one_to_zero"].asUInt64(), oneToZero);
    if (o.mode == lab::Fault::Stuck) {
        EXPECT_EQ(oneToZero, 0u) << "a bit stuck at 1 never clears one";
    }
    for (size_t b = 0; b < 8; ++b) {
        EXPECT_EQ(c["bit_positions"][static_cast<Json::ArrayIndex>(b)].asUInt64(),
                  b == static_cast<size_t>(o.bit) ? bits : 0u)
            << "bit " << b;
    }
    EXPECT_EQ(positions[static_cast<size_t>(o.bit)], bits);
    // The most frequent offsets (from the start and from the end), ties to the lower one, at
    // most 16.
    const auto ranked = [](const std::map<uint32_t, uint64_t>& counts) {
        std::vector<std::pair<uint32_t, uint64_t>> top(counts.begin(), counts.end());
        std::stable_sort(top.begin(), top.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        top.resize(std::min<size_t>(top.size(), 16));
        return top;
    };
    const auto listed = [](const Json::Value& pairs) {
        std::vector<std::pair<uint32_t, uint64_t>> list;
        for (const auto& pair : pairs) {
            list.emplace_back(pair[0].asUInt(), pair[1].asUInt64());
        }
        return list;
    };
    EXPECT_EQ(listed(c["offsets"]), ranked(offsets));
    EXPECT_EQ(listed(c["offsets_from_end"]), ranked(offsetsFromEnd));
    // Raw: every damaged echo seen and marked. Either kind: the host's count of ICMP messages
    // with bad checksums (this lab namespace's own) rose by the damaged answers.
    EXPECT_EQ(c["checksum_failed"].asUInt64(),
              env.path == platform::EchoSocketKind::Raw ? checksumFailed : 0u);
    ASSERT_TRUE(report["host_checksum_errors"].isUInt64()) << report["host_checksum_errors"];
    EXPECT_EQ(report["host_checksum_errors"].asUInt64(), checksumFailed);
    if (o.mode == lab::Fault::FlipAt && corrupt != 0) {
        ASSERT_EQ(c["offsets"].size(), 1u);
        EXPECT_EQ(c["offsets"][0][0].asUInt(), o.offset);
        EXPECT_EQ(c["offsets"][0][1].asUInt64(), corrupt);
    }

    EXPECT_EQ(report["bits_compared"].asUInt64(), bitsCompared);
    if (bits != 0) {
        EXPECT_DOUBLE_EQ(report["bit_error_rate"].asDouble(),
                         static_cast<double>(bits) / static_cast<double>(bitsCompared));
        EXPECT_TRUE(report["bit_error_rate_upper_95"].isNull());
    } else {
        EXPECT_TRUE(report["bit_error_rate"].isNull());
        EXPECT_DOUBLE_EQ(report["bit_error_rate_upper_95"].asDouble(),
                         3.0 / static_cast<double>(bitsCompared));
    }

    // Round trips: never shorter than the responder held the answer back, and not much longer.
    const Json::Value& rtt = report["rtt_ms"];
    ASSERT_GE(maxDelay, 0) << "no answer at all";
    EXPECT_GE(rtt["min"].asDouble(), minDelay);
    EXPECT_GE(rtt["max"].asDouble(), maxDelay);
    EXPECT_LE(rtt["max"].asDouble(),
              static_cast<double>(std::max<long>(maxDelay, maxLeft)) + kSlackMs);
    EXPECT_LE(rtt["min"].asDouble(), rtt["p50"].asDouble());
    EXPECT_LE(rtt["p99"].asDouble(), rtt["max"].asDouble() * 1.01);
    if (delayed) {
        EXPECT_LE(rtt["min"].asDouble(), minDelay + kSlackMs);
    }

    const bool faulty = o.mode != lab::Fault::Echo || o.lossPercent > 0 || delayed;
    if (faulty) {
        EXPECT_TRUE(lost + corrupt + duplicates != 0 || delayed)
            << "the host made no fault: nothing shown";
    }
    std::printf(
        "[lab cli] -w %u, %s path, %s: %llu tries, %llu lost, %llu ICMP errors, %llu corrupt, "
        "%llu bits, %llu duplicates, %llu damaged in the path (host count %llu), exit %d\n",
        window, env.pathName.c_str(), std::getenv("LAB_OPTIONS"),
        static_cast<unsigned long long>(tries), static_cast<unsigned long long>(drops),
        static_cast<unsigned long long>(icmpErrors), static_cast<unsigned long long>(corrupt),
        static_cast<unsigned long long>(bits), static_cast<unsigned long long>(duplicates),
        static_cast<unsigned long long>(checksumFailed),
        static_cast<unsigned long long>(report["host_checksum_errors"].asUInt64()), status);
}

// The oracle for unavailable time, by looking ahead over the observed seconds' SES flags: it
// starts at the first of kRun consecutive SES and ends at the first of kRun consecutive others;
// fewer than kRun at the end change nothing.
std::vector<bool> Unavailable(const std::vector<bool>& ses) {
    constexpr size_t kRun = 10;
    std::vector<bool> unavailable(ses.size());
    bool state = false;
    for (size_t i = 0; i < ses.size(); ++i) {
        if (i + kRun <= ses.size() &&
            std::all_of(ses.begin() + static_cast<long>(i),
                        ses.begin() + static_cast<long>(i + kRun),
                        [state](bool severe) { return severe != state; })) {
            state = !state;
        }
        unavailable[i] = state;
    }
    return unavailable;
}

// Reliability in seconds against what the host did: the tool's intervals of one second hold the
// tries that left in them (checked against when the host got each request), their losses are
// the host's drops, and every second figure of the summary follows from those. Only in the lab
// cases that set KORVANDER_LAB_SECONDS (a seeded loss, a timed silence).
TEST(EchoLabCli, SecondsAreWhatTheHostDid) {
    if (std::getenv("KORVANDER_LAB_SECONDS") == nullptr) {
        GTEST_SKIP() << "a lab case of its own runs this";
    }
    const lab::Env env = lab::Env::FromEnvironment();
    if (!env.skipReason.empty()) {
        GTEST_SKIP() << env.skipReason;
    }
    constexpr int kPaceMs = 20, kTimeoutMs = 100;
    constexpr double kThreshold = 30;
    std::string dir = testing::TempDir() + "/lab_seconds.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string out = dir + "/report.json", err = dir + "/stderr";
    const std::string intervalsPath = dir + "/intervals.jsonl";
    const int status = RunTool({"--json", "-q", "--socket", env.pathName == "raw" ? "raw" : "dgram",
                                "-c", std::to_string(env.maxRequests), "-e", "0", "-i",
                                std::to_string(kPaceMs), "-W", std::to_string(kTimeoutMs), "-s",
                                "0-64", "-Q", "1", "--intervals", intervalsPath, env.target},
                               out, err);
    const Json::Value report = ParseJson(ReadFile(out));
    std::vector<Json::Value> intervals;
    {
        std::istringstream in(ReadFile(intervalsPath));
        for (std::string line; std::getline(in, line);) {
            intervals.push_back(ParseJson(line));
        }
    }
    for (const auto& file : {out, err, intervalsPath}) {
        std::remove(file.c_str());
    }
    rmdir(dir.c_str());
    ASSERT_TRUE(report.isObject());
    EXPECT_EQ(status, report["errors"].asUInt64() != 0 ? 1 : 0);

    const auto lines = lab::ReadResponderLog(env.responderLog, env.maxRequests, 3000);
    ASSERT_EQ(lines.size(), env.maxRequests);
    std::vector<long long> receivedUs;  // after the first request, by try
    {
        std::istringstream in(ReadFile(env.responderLog + ".times"));
        unsigned sequence = 0;
        long long us = 0;
        while (in >> sequence >> us) {
            receivedUs.push_back(us);
        }
    }
    ASSERT_EQ(receivedUs.size(), lines.size());

    // Second by second: the tries of interval k are the next ones in order, and the host got
    // each within that second (a request is on the wire for microseconds; the slack is for a
    // busy machine's scheduling).
    constexpr long long kSlackUs = 30000;
    struct Second {
        uint64_t tries = 0, lost = 0;
    };
    std::vector<Second> observed;
    size_t next = 0;
    uint64_t lost = 0;
    for (size_t k = 0; k < intervals.size(); ++k) {
        const Json::Value& l = intervals[k];
        SCOPED_TRACE("second " + std::to_string(k));
        ASSERT_EQ(l["start_s"].asDouble(), static_cast<double>(k));
        Second s;
        s.tries = l["tries"].asUInt64();
        ASSERT_LE(next + s.tries, lines.size());
        for (size_t i = next; i < next + s.tries; ++i) {
            s.lost += lines[i].action == "drop" ? 1 : 0;
            EXPECT_GE(receivedUs[i], static_cast<long long>(k) * 1000000 - kSlackUs) << "try " << i;
            EXPECT_LT(receivedUs[i], static_cast<long long>(k + 1) * 1000000 + kSlackUs)
                << "try " << i;
        }
        next += s.tries;
        lost += s.lost;
        EXPECT_EQ(l["failures"]["timeout"].asUInt64(), s.lost);
        EXPECT_EQ(l["failures"]["mismatch"].asUInt64() + l["failures"]["icmp_error"].asUInt64() +
                      l["failures"]["local"].asUInt64(),
                  0u);
        const bool errored = s.lost != 0;
        const bool severe = errored && static_cast<double>(s.lost) * 100 >=
                                           kThreshold * static_cast<double>(s.tries);
        const Json::Value& judged = l["seconds"];
        EXPECT_EQ(judged["observed"].asUInt64(), s.tries != 0 ? 1u : 0u);
        EXPECT_EQ(judged["errored"].asUInt64(), errored ? 1u : 0u);
        EXPECT_EQ(judged["severely_errored"].asUInt64(), severe ? 1u : 0u);
        EXPECT_EQ(judged["error_free"].asUInt64(), s.tries != 0 && !errored ? 1u : 0u);
        if (s.tries != 0) {
            observed.push_back(s);
        }
    }
    EXPECT_EQ(next, lines.size()) << "every try in one interval";

    // The whole run from those seconds.
    std::vector<bool> ses;
    uint64_t errored = 0;
    for (const Second& s : observed) {
        errored += s.lost != 0 ? 1 : 0;
        ses.push_back(s.lost != 0 && static_cast<double>(s.lost) * 100 >=
                                         kThreshold * static_cast<double>(s.tries));
    }
    const std::vector<bool> unavailable = Unavailable(ses);
    uint64_t available = 0, availableErrored = 0, availableSevere = 0, blocks = 0, blockErrors = 0;
    for (size_t i = 0; i < observed.size(); ++i) {
        if (unavailable[i]) {
            continue;
        }
        ++available;
        availableErrored += observed[i].lost != 0 ? 1 : 0;
        availableSevere += ses[i] ? 1 : 0;
        if (!ses[i]) {
            blocks += observed[i].tries;
            blockErrors += observed[i].lost;
        }
    }
    const Json::Value& seconds = report["seconds"];
    const auto count = [](const std::vector<bool>& v) {
        return static_cast<uint64_t>(std::count(v.begin(), v.end(), true));
    };
    EXPECT_EQ(seconds["observed"].asUInt64(), observed.size());
    EXPECT_EQ(seconds["errored"].asUInt64(), errored);
    EXPECT_EQ(seconds["severely_errored"].asUInt64(), count(ses));
    EXPECT_EQ(seconds["error_free"].asUInt64(), observed.size() - errored);
    EXPECT_EQ(seconds["unavailable"].asUInt64(), count(unavailable));
    EXPECT_DOUBLE_EQ(seconds["availability_percent"].asDouble(),
                     100.0 * static_cast<double>(available) / static_cast<double>(observed.size()));
    if (available != 0) {
        EXPECT_DOUBLE_EQ(seconds["esr"].asDouble(),
                         static_cast<double>(availableErrored) / static_cast<double>(available));
        EXPECT_DOUBLE_EQ(seconds["sesr"].asDouble(),
                         static_cast<double>(availableSevere) / static_cast<double>(available));
    }
    if (blocks != 0) {
        EXPECT_DOUBLE_EQ(seconds["bber"].asDouble(),
                         static_cast<double>(blockErrors) / static_cast<double>(blocks));
    }
    EXPECT_EQ(report["failures"]["timeout"].asUInt64(), lost);
    EXPECT_DOUBLE_EQ(report["y1540"]["iplr"].asDouble(),
                     static_cast<double>(lost) / static_cast<double>(lines.size()));
    EXPECT_EQ(report["y1540"]["iper"].asDouble(), 0);
    EXPECT_EQ(report["y1540"]["tmax_ms"].asUInt(), static_cast<unsigned>(kTimeoutMs));

    // Each case shows what it is there for.
    const lab::Options& o = env.options;
    if (o.silentMs >= 11000) {
        EXPECT_GE(count(unavailable), 10u) << "a silence of " << o.silentMs << " ms";
        EXPECT_FALSE(unavailable.back()) << "the clean seconds after it end unavailable time";
    }
    if (o.lossPercent > 0) {
        EXPECT_GT(errored, 0u);
    }
    std::printf(
        "[lab seconds] %s path, %s: %llu tries, %llu lost; %zu observed, %llu errored, %llu "
        "severely errored, %llu unavailable seconds\n",
        env.pathName.c_str(), std::getenv("LAB_OPTIONS"),
        static_cast<unsigned long long>(lines.size()), static_cast<unsigned long long>(lost),
        observed.size(), static_cast<unsigned long long>(errored),
        static_cast<unsigned long long>(count(ses)),
        static_cast<unsigned long long>(count(unavailable)));
}

// The text summary and the failure lines of a run without --json, against what the host did:
// the corruption's lines only after a damaged echo, each failure once on standard output and
// in the --log file, in the order of the tries. Only in the lab cases that set
// KORVANDER_LAB_TEXT (a clean host, a damaging one).
TEST(EchoLabCli, TextSummaryTellsCorruptionOnlyWhenThereWasSome) {
    if (std::getenv("KORVANDER_LAB_TEXT") == nullptr) {
        GTEST_SKIP() << "a lab case of its own runs this";
    }
    const lab::Env env = lab::Env::FromEnvironment();
    if (!env.skipReason.empty()) {
        GTEST_SKIP() << env.skipReason;
    }
    std::string dir = testing::TempDir() + "/lab_text.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string out = dir + "/stdout", err = dir + "/stderr", log = dir + "/failures.log";
    const int status = RunTool(
        {"--socket", env.pathName == "raw" ? "raw" : "dgram", "-c", std::to_string(env.maxRequests),
         "-e", "0", "-i", "0", "-W", "500ms", "-s", "16-64", "--log", log, env.target},
        out, err);
    const auto text = cli_test::Lines(ReadFile(out));
    const auto logged = cli_test::Lines(ReadFile(log));
    const std::string errText = ReadFile(err);
    for (const auto& file : {out, err, log}) {
        std::remove(file.c_str());
    }
    rmdir(dir.c_str());

    const auto lines = lab::ReadResponderLog(env.responderLog, env.maxRequests, 3000);
    ASSERT_EQ(lines.size(), env.maxRequests);
    std::vector<std::string> expected;
    uint64_t corrupt = 0, bits = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].bits != 0) {
            ++corrupt;
            bits += lines[i].bits;
            expected.push_back("PING error: echoed data mismatch icmp_seq=" +
                               std::to_string(i + 1));
        }
    }
    EXPECT_EQ(status, corrupt != 0 ? 3 : 0) << errText;
    EXPECT_EQ(errText, "");
    std::vector<std::string> failures;
    size_t summaryAt = text.size();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i].starts_with("PING")) {
            failures.push_back(text[i]);
        } else if (text[i].starts_with("--- ") && summaryAt == text.size()) {
            summaryAt = i;
        }
    }
    EXPECT_EQ(failures, expected);
    EXPECT_EQ(logged, expected) << "the --log file holds the same lines";
    ASSERT_LT(summaryAt, text.size());
    const std::vector<std::string> summary(text.begin() + static_cast<long>(summaryAt), text.end());
    auto find = [&summary](const std::string& start) {
        for (const std::string& line : summary) {
            if (line.starts_with(start)) {
                return line;
            }
        }
        return std::string();
    };
    const std::string tries = std::to_string(lines.size());
    const std::string verdict = tries + " tries, " + std::to_string(lines.size() - corrupt) +
                                " ok, " + std::to_string(corrupt) + " errors (";
    EXPECT_EQ(find(tries + " tries, ").rfind(verdict, 0), 0u) << find(tries + " tries, ");
    if (corrupt == 0) {
        for (const char* start :
             {"corruption:", "bit positions", "offsets:", "offsets from end:"}) {
            EXPECT_EQ(find(start), "") << "a clean run has no " << start << " line";
        }
        EXPECT_EQ(summary.size(), 11u) << "header, start, parameters, verdict, failures, loss, "
                                          "rtt, bit error rate, outages, seconds, Y.1540";
        return;
    }
    const std::string n = std::to_string(corrupt);
    EXPECT_EQ(find("corruption:")
                  .rfind("corruption: " + n + " replies, 0 size mismatch, " + n + " bytes, " +
                             std::to_string(bits) + " bits (",
                         0),
              0u)
        << find("corruption:");
    std::string positions = "bit positions 0..7:";
    for (unsigned b = 0; b < 8; ++b) {
        positions += " " + std::to_string(static_cast<int>(b) == env.options.bit ? bits : 0);
    }
    EXPECT_EQ(find("bit positions"), positions);
    EXPECT_EQ(find("offsets: "), "offsets: " + std::to_string(env.options.offset) + " x" + n);
    EXPECT_NE(find("offsets from end:"), "");
}

}  // namespace
