#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "Outcomes.h"
#include "stats/Report.h"

using engine::EndReason;
using engine::OutcomeKind;
using namespace testoutcomes;

namespace {

stats::Summary Summarize(const std::vector<engine::ProbeOutcome>& run) {
    stats::RunStats s;
    for (const engine::ProbeOutcome& o : run) {
        s.Add(o);
    }
    return s.Snapshot();
}

// The figures of the documented example run, set by hand.
stats::Summary ExampleSummary() {
    stats::Summary s;
    s.tries = 200;
    s.ok = 190;
    s.errors = 10;
    s.timeout = 4;
    s.mismatch = 3;
    s.icmpError = 3;
    s.lossPercent = 3.5;
    s.hasRtt = true;
    s.rttMinMs = 0.031;
    s.rttAvgMs = 0.045;
    s.rttMaxMs = 0.210;
    s.rttMdevMs = 0.012;
    s.rttP50Ms = 0.040;
    s.rttP90Ms = 0.060;
    s.rttP99Ms = 0.200;
    s.hasJitter = true;
    s.jitterMs = 0.010;
    s.corruption.replies = 3;
    s.corruption.sizeMismatch = 1;
    s.corruption.bytes = 5;
    s.corruption.bits = 7;
    s.corruption.zeroToOne = 4;
    s.corruption.oneToZero = 3;
    s.corruption.bitPositions[3] = 7;
    s.corruption.offsets = {{17, 3}, {18, 2}};
    s.corruption.offsetsFromEnd = {{0, 5}};
    s.corruption.checksumFailed = 2;
    s.bitsCompared = 811520;
    s.berMeasured = true;
    s.bitErrorRate = 7.0 / 811520;
    s.outages = 2;
    s.longestOutageTries = 3;
    s.longestOutageMs = 3002.117;
    return s;
}

const char* const kExampleText =
    "--- HOST (ADDRESS) reliability statistics ---\n"
    "200 tries, 190 ok, 10 errors (5.00 %), ended by count\n"
    "failures: 4 timeout, 3 mismatch, 3 icmp error, 0 local\n"
    "loss 3.50 %, 0 late replies, 0 duplicates\n"
    "rtt min/avg/max/mdev = 0.031/0.045/0.210/0.012 ms, p50/p90/p99 = 0.040/0.060/0.200 ms, "
    "jitter 0.010 ms\n"
    "corruption: 3 replies (2 failed their checksum), 1 size mismatch, 5 bytes, 7 bits (4 0->1, "
    "3 1->0)\n"
    "bit positions 0..7: 0 0 0 7 0 0 0 0\n"
    "offsets: 17 x3, 18 x2\n"
    "offsets from end: 0 x5\n"
    "bit error rate 8.6e-06 over 811520 bits\n"
    "outages: 2, longest 3 tries (3002.117 ms)\n"
    "host dropped 4 ICMP messages with bad checksums during the run (a datagram socket cannot "
    "see them; --socket raw shows their bytes)\n";

// The example's header: the host's count rose by 4 during a run on a datagram socket.
stats::ReportHeader ExampleHeader(EndReason reason = EndReason::Count, bool running = false) {
    stats::ReportHeader h{"HOST", "ADDRESS", reason, running};
    h.hostChecksumErrors = 4;
    h.datagramSocket = true;
    return h;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(Report, TheDocumentedExampleLineForLine) {
    const stats::Summary s = ExampleSummary();
    EXPECT_EQ(kExampleText, stats::FormatSummary(ExampleHeader(), s));

    // The host's line only when its count rose; its parenthesis only on a datagram socket.
    const std::string hostLine = kExampleText + std::string(kExampleText).find("host dropped");
    stats::ReportHeader raw = ExampleHeader();
    raw.datagramSocket = false;
    EXPECT_EQ(Replace(kExampleText, hostLine,
                      "host dropped 4 ICMP messages with bad checksums during the run\n"),
              stats::FormatSummary(raw, s));
    for (const std::optional<uint64_t> rise :
         {std::optional<uint64_t>(0), std::optional<uint64_t>()}) {
        stats::ReportHeader quiet = ExampleHeader();
        quiet.hostChecksumErrors = rise;
        EXPECT_EQ(Replace(kExampleText, hostLine, ""), stats::FormatSummary(quiet, s));
    }
    stats::Summary intact = s;
    intact.corruption.checksumFailed = 0;
    EXPECT_EQ(Replace(kExampleText, " (2 failed their checksum)", ""),
              stats::FormatSummary(ExampleHeader(), intact));

    stats::Summary clean = s;
    clean.berMeasured = false;
    clean.bitErrorRate = 0;
    clean.bitErrorRateUpper95 = 3.0 / 811520;
    EXPECT_EQ(Replace(kExampleText, "bit error rate 8.6e-06 over",
                      "bit error rate < 3.7e-06 (95 %) over"),
              stats::FormatSummary(ExampleHeader(), clean));

    for (const auto& [reason, words] :
         {std::pair{EndReason::ErrorLimit, "error limit"}, {EndReason::Interrupt, "interrupt"}}) {
        EXPECT_EQ(Replace(kExampleText, "ended by count", std::string("ended by ") + words),
                  stats::FormatSummary(ExampleHeader(reason), s));
    }
    // A run that goes on has not ended by anything yet.
    EXPECT_EQ(Replace(kExampleText, ", ended by count", ", running"),
              stats::FormatSummary(ExampleHeader(EndReason::ErrorLimit, true), s));
}

TEST(Report, EmptyRunStillPrintsEveryLine) {
    EXPECT_EQ(
        "--- localhost (127.0.0.1) reliability statistics ---\n"
        "0 tries, 0 ok, 0 errors (0.00 %), ended by interrupt\n"
        "failures: 0 timeout, 0 mismatch, 0 icmp error, 0 local\n"
        "loss 0.00 %, 0 late replies, 0 duplicates\n"
        "rtt min/avg/max/mdev = -/-/-/- ms, p50/p90/p99 = -/-/- ms, jitter - ms\n"
        "corruption: 0 replies, 0 size mismatch, 0 bytes, 0 bits (0 0->1, 0 1->0)\n"
        "bit positions 0..7: 0 0 0 0 0 0 0 0\n"
        "offsets: -\n"
        "offsets from end: -\n"
        "bit error rate < - (95 %) over 0 bits\n"
        "outages: 0, longest 0 tries (0.000 ms)\n",
        stats::FormatSummary({"localhost", "127.0.0.1", EndReason::Interrupt},
                             stats::RunStats().Snapshot()));
}

TEST(Report, AccumulatedRunRoundsAsDocumented) {
    EXPECT_EQ(
        "--- localhost (127.0.0.1) reliability statistics ---\n"
        "8 tries, 2 ok, 6 errors (75.00 %), ended by error limit\n"
        "failures: 2 timeout, 2 mismatch, 1 icmp error, 1 local\n"
        "loss 50.00 %, 1 late replies, 2 duplicates\n"
        "rtt min/avg/max/mdev = 0.100/0.175/0.250/0.056 ms, p50/p90/p99 = 0.150/0.250/0.250 ms, "
        "jitter 0.083 ms\n"
        "corruption: 2 replies, 1 size mismatch, 3 bytes, 3 bits (2 0->1, 1 1->0)\n"
        "bit positions 0..7: 0 0 0 3 0 0 0 0\n"
        "offsets: 17 x2, 18 x1\n"
        "offsets from end: 46 x1, 81 x1, 82 x1\n"
        "bit error rate 1.2e-03 over 2480 bits\n"
        "outages: 2, longest 3 tries (2003.117 ms)\n",
        stats::FormatSummary({"localhost", "127.0.0.1", EndReason::ErrorLimit},
                             Summarize(MixedRun())));
}

std::set<std::string> Keys(const Json::Value& object) {
    const auto names = object.getMemberNames();
    return {names.begin(), names.end()};
}

TEST(Report, JsonHasExactlyTheDocumentedKeys) {
    const Json::Value v =
        stats::SummaryJson({"localhost", "127.0.0.1", EndReason::Interrupt}, Summarize(MixedRun()));
    using Set = std::set<std::string>;
    EXPECT_EQ((Set{"target", "address", "tries", "ok", "errors", "ended_by", "failures",
                   "status_codes", "loss_percent", "late_replies", "duplicates", "rtt_ms",
                   "jitter_ms", "corruption", "bits_compared", "bit_error_rate",
                   "bit_error_rate_upper_95", "outages", "host_checksum_errors"}),
              Keys(v));
    EXPECT_EQ((Set{"timeout", "mismatch", "icmp_error", "local"}), Keys(v["failures"]));
    EXPECT_EQ((Set{"min", "avg", "max", "mdev", "p50", "p90", "p99"}), Keys(v["rtt_ms"]));
    EXPECT_EQ((Set{"replies", "size_mismatch", "bytes", "bits", "zero_to_one", "one_to_zero",
                   "bit_positions", "offsets", "offsets_from_end", "checksum_failed"}),
              Keys(v["corruption"]));
    EXPECT_EQ((Set{"count", "longest_tries", "longest_ms"}), Keys(v["outages"]));

    // The values, as JSON numbers, through a writer and back.
    std::istringstream in(Json::writeString(Json::StreamWriterBuilder(), v));
    Json::Value back;
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &back, &errors)) << errors;
    EXPECT_EQ("localhost", back["target"].asString());
    EXPECT_EQ("127.0.0.1", back["address"].asString());
    EXPECT_EQ("interrupt", back["ended_by"].asString());
    // The same keys while the run goes on, without an end.
    const Json::Value running = stats::SummaryJson(
        {"localhost", "127.0.0.1", EndReason::Interrupt, true}, Summarize(MixedRun()));
    EXPECT_EQ(Keys(v), Keys(running));
    EXPECT_TRUE(running["ended_by"].isNull());
    EXPECT_EQ(8u, back["tries"].asUInt64());
    EXPECT_EQ(2u, back["ok"].asUInt64());
    EXPECT_EQ(6u, back["errors"].asUInt64());
    EXPECT_EQ(1u, back["failures"]["icmp_error"].asUInt64());
    EXPECT_EQ((Set{"0", "11003", "11010", "11050"}), Keys(back["status_codes"]));
    EXPECT_EQ(2u, back["status_codes"]["11010"].asUInt64());
    EXPECT_DOUBLE_EQ(50, back["loss_percent"].asDouble());
    EXPECT_EQ(1u, back["late_replies"].asUInt64());
    EXPECT_EQ(2u, back["duplicates"].asUInt64());
    EXPECT_DOUBLE_EQ(0.1, back["rtt_ms"]["min"].asDouble());
    EXPECT_DOUBLE_EQ(0.15, back["rtt_ms"]["p50"].asDouble());
    EXPECT_DOUBLE_EQ(0.25 / 3, back["jitter_ms"].asDouble());
    const Json::Value& c = back["corruption"];
    EXPECT_EQ(1u, c["size_mismatch"].asUInt64());
    EXPECT_EQ(2u, c["zero_to_one"].asUInt64());
    EXPECT_EQ(1u, c["one_to_zero"].asUInt64());
    ASSERT_EQ(8u, c["bit_positions"].size());
    EXPECT_EQ(3u, c["bit_positions"][3].asUInt64());
    EXPECT_EQ(0u, c["bit_positions"][0].asUInt64());
    ASSERT_EQ(2u, c["offsets"].size());
    EXPECT_EQ(17u, c["offsets"][0][0].asUInt());
    EXPECT_EQ(2u, c["offsets"][0][1].asUInt64());
    EXPECT_EQ(18u, c["offsets"][1][0].asUInt());
    ASSERT_EQ(3u, c["offsets_from_end"].size());
    EXPECT_EQ(46u, c["offsets_from_end"][0][0].asUInt());
    EXPECT_EQ(1u, c["offsets_from_end"][0][1].asUInt64());
    EXPECT_EQ(0u, c["checksum_failed"].asUInt64());
    // Unread counter: null; a rise, as a number.
    EXPECT_TRUE(back["host_checksum_errors"].isNull());
    stats::ReportHeader counted{"localhost", "127.0.0.1", EndReason::Interrupt};
    counted.hostChecksumErrors = 0;
    EXPECT_EQ(
        0u, stats::SummaryJson(counted, Summarize(MixedRun()))["host_checksum_errors"].asUInt64());
    EXPECT_TRUE(
        stats::SummaryJson(counted, Summarize(MixedRun()))["host_checksum_errors"].isUInt64());
    EXPECT_EQ(2480u, back["bits_compared"].asUInt64());
    EXPECT_DOUBLE_EQ(3.0 / 2480, back["bit_error_rate"].asDouble());
    EXPECT_TRUE(back["bit_error_rate_upper_95"].isNull());
    EXPECT_EQ(2u, back["outages"]["count"].asUInt64());
    EXPECT_EQ(3u, back["outages"]["longest_tries"].asUInt64());
    EXPECT_DOUBLE_EQ(2003.117, back["outages"]["longest_ms"].asDouble());
}

TEST(Report, JsonNullsWhereThereIsNoValue) {
    struct Case {
        const char* name;
        std::vector<engine::ProbeOutcome> run;
        bool rtt, jitter, rate, upper;  // which are numbers rather than null
    };
    const Case cases[] = {
        {"empty run", {}, false, false, false, false},
        {"only timeouts", {Timeout(0), Timeout(1000000)}, false, false, false, false},
        {"one clean reply", {Ok(0, 30)}, true, false, false, true},
        {"two clean replies", {Ok(0, 30), Ok(1000, 40)}, true, true, false, true},
        {"a flipped bit",
         {Reply(OutcomeKind::Mismatch, 0, 30, 8, 8, {{2, 1, 3}})},
         true,
         false,
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json::Value v =
            stats::SummaryJson({"h", "127.0.0.1", EndReason::Count}, Summarize(c.run));
        for (const std::string& key : v["rtt_ms"].getMemberNames()) {
            EXPECT_EQ(c.rtt, v["rtt_ms"][key].isDouble()) << key;
            EXPECT_EQ(!c.rtt, v["rtt_ms"][key].isNull()) << key;
        }
        EXPECT_EQ(c.jitter, v["jitter_ms"].isDouble());
        EXPECT_EQ(!c.jitter, v["jitter_ms"].isNull());
        EXPECT_EQ(c.rate, v["bit_error_rate"].isDouble());
        EXPECT_EQ(!c.rate, v["bit_error_rate"].isNull());
        EXPECT_EQ(c.upper, v["bit_error_rate_upper_95"].isDouble());
        EXPECT_EQ(!c.upper, v["bit_error_rate_upper_95"].isNull());
        if (c.upper) {
            EXPECT_DOUBLE_EQ(3.0 / v["bits_compared"].asDouble(),
                             v["bit_error_rate_upper_95"].asDouble());
        }
        EXPECT_TRUE(v["outages"]["longest_ms"].isDouble());
        EXPECT_TRUE(v["loss_percent"].isDouble());
    }
}

}  // namespace
