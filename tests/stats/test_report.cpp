/*
 * Outcomes or hand-set figures are turned into a Summary, and the tests check how FormatSummary,
 * SummaryJson and IntervalJson present it together with a ReportHeader. ExampleSummary and
 * ExampleHeader feed the documented text, which most text tests change in one place through
 * Replace. Summarize instead runs real outcomes through RunStats, so those tests cover the
 * counting as well. A recurring rule is that a figure without a value shows as "-" in the text and
 * as null in the JSON, while a known zero stays a number. IsoTime and RunClock, which supply the
 * times, are tested at the end.
 */
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "Outcomes.h"
#include "stats/Report.h"

using ping::EndReason;
using ping::OutcomeKind;
using namespace testoutcomes;

namespace {

// Outcomes are added in the order listed, which matters for figures that depend on neighbours,
// such as the longest outage in tries.
stats::Summary Summarize(const std::vector<ping::ProbeOutcome>& run) {
    stats::RunStats s;
    for (const ping::ProbeOutcome& o : run) {
        s.Add(o);
    }
    return s.Snapshot();
}

// The figures of the documented example run, set by hand.
stats::Summary ExampleSummary() {
    // The figures must agree with each other, as nothing here computes them: 190 ok and 10 errors
    // make 200 tries, and 4 timeouts, 3 mismatches and 3 ICMP errors make the 10. When one is
    // changed, its partners and kExampleText have to follow.
    stats::Summary s;
    s.tries = 200;
    s.ok = 190;
    s.errors = 10;
    s.timeout = 4;
    s.mismatch = 3;
    s.icmpError = 3;
    // 7 of 200 tries: the 4 timeouts and the 3 ICMP errors. A mismatch did bring a reply, so it is
    // an error but no loss.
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
    // All 7 damaged bits sit at position 3, matching the 4 + 3 of the two directions above.
    s.corruption.bitPositions[3] = 7;
    // Pairs of offset and count: 3 bytes at offset 17 and 2 at offset 18 add up to the 5 damaged
    // bytes.
    s.corruption.offsets = {{17, 3}, {18, 2}};
    s.corruption.offsetsFromEnd = {{0, 5}};
    s.corruption.checksumFailed = 2;
    s.bitsCompared = 811520;
    s.berMeasured = true;
    // About 8.626e-06, which the text rounds to two significant digits, 8.6e-06.
    s.bitErrorRate = 7.0 / 811520;
    s.outages = 2;
    s.longestOutageTries = 3;
    s.longestOutageMs = 3002.117;
    s.seconds.observed = 120;
    s.seconds.errorFree = 117;
    s.seconds.errored = 3;
    s.seconds.severelyErrored = 1;
    s.seconds.hasAvailability = true;
    s.seconds.availabilityPercent = 100;
    s.y1540.hasIplr = true;
    s.y1540.iplr = 7.0 / 200;
    s.y1540.hasIper = true;
    s.y1540.iper = 3.0 / 190;
    s.y1540.iptdMs = 0.045;
    s.y1540.ipdvMs = 0.180;
    return s;
}

// A header whose metadata reads the same on every build.
stats::ReportHeader Header(const char* target, const char* address, EndReason reason,
                           bool running = false) {
    // The start time stays at its default, which the reports read as a run not yet started:
    // "started -" in the text, null in the JSON.
    stats::ReportHeader h{target, address, reason, running};
    h.meta.version = "1.0.0";
    return h;
}

// The documented example's: Christmas 2026, a minute; 200 tries, the rest as by default.
stats::ReportHeader ExampleHeader(EndReason reason = EndReason::Count, bool running = false) {
    stats::ReportHeader h = Header("HOST", "ADDRESS", reason, running);
    h.meta.startedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1798221600)) +
                       std::chrono::microseconds(123456);
    h.meta.durationS = 60.123;
    // The end is given on its own, so it must be kept in step with the duration: 18:00:00.123456
    // plus 60.123 s is 18:01:00.246456, the end that the JSON test expects.
    h.meta.endedAt = h.meta.startedAt + std::chrono::microseconds(60123000);
    h.meta.parameters.count = 200;
    // The host's count rose by 4 during a run on a datagram socket.
    h.hostChecksumErrors = 4;
    // Adds the parenthesis to the host's line, since such a socket does not show the damaged
    // messages themselves.
    h.datagramSocket = true;
    return h;
}

// Shared by the two tests whose header leaves the parameters alone. The word "defaults" stands in
// for the list, while socket and version are still named.
const char* const kDefaultParameters = "parameters: defaults; socket auto, version 1.0.0\n";

// The host's line has to stay last: the test below takes everything from "host dropped" to the end
// of this text as that line.
const char* const kExampleText =
    "--- HOST (ADDRESS) reliability statistics ---\n"
    "started 2026-12-25T18:00:00.123456Z, 60.123 s\n"
    "parameters: count 200; socket auto, version 1.0.0\n"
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
    "seconds: 120 observed, 117 error-free, 3 errored, 1 severely errored, 0 unavailable "
    "(availability 100.00 %)\n"
    "Y.1540: IPLR 3.5e-02, IPER 1.6e-02, IPTD 0.045 ms, IPDV 0.180 ms (p99.9 - min), Tmax 1000 "
    "ms\n"
    "host dropped 4 ICMP messages with bad checksums during the run (a datagram socket cannot "
    "see them; --socket raw shows their bytes)\n";

// Changes the first match only. A missing `from` fails the test, so a reworded kExampleText can't
// quietly leave an expectation unchanged. An empty `to` removes the match.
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
        // A count that did not rise and one that could not be read look the same in the text: no
        // line. Only the JSON tells them apart, as 0 and null.
        stats::ReportHeader quiet = ExampleHeader();
        quiet.hostChecksumErrors = rise;
        EXPECT_EQ(Replace(kExampleText, hostLine, ""), stats::FormatSummary(quiet, s));
    }
    stats::Summary intact = s;
    // Only the parenthesis goes; the 3 damaged replies and the rest of their line stay.
    intact.corruption.checksumFailed = 0;
    EXPECT_EQ(Replace(kExampleText, " (2 failed their checksum)", ""),
              stats::FormatSummary(ExampleHeader(), intact));

    stats::Summary clean = s;
    // Without a measured rate the text gives the 95 % upper bound instead. It follows the rule of
    // three, 3 divided by the bits compared: 3 / 811520 is about 3.697e-06, printed as 3.7e-06.
    // The other corruption figures are left as they were, so that just this one line differs.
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

// Only what differs from the defaults, each as the options would set it; the socket as opened
// and the version always.
TEST(Report, ParametersLineNamesWhatDiffersFromTheDefaults) {
    stats::ReportHeader h = Header("h", "127.0.0.1", EndReason::Count);
    // A reference into the header, so each change to `p`, including the later reset to the
    // defaults, shows in the next FormatSummary(h, ...).
    stats::RunParameters& p = h.meta.parameters;
    // The same unbounded value is worded by its place: "until stopped" for the count, "none" for
    // the error limit.
    p.count = ping::kUnbounded;
    p.errorLimit = ping::kUnbounded;
    // Equal sizes print as one number, "size 100"; the second half of the test has different ones
    // and gets the range "size 64-1472".
    p.minSize = p.maxSize = 100;
    p.pattern = "zeros";
    p.pauseMs = 0.25;
    p.timeoutMs = 300;
    p.window = 64;
    p.rate = 5000;
    p.socket = "raw";
    p.dontFragment = true;
    p.ttl = 7;
    p.sesThresholdPercent = 12.5;
    const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        // `end` is set by the loop's condition before anything reads it. The loop stops when no
        // newline is left, so a last piece without one would be dropped.
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            out.push_back(text.substr(at, end - at));
        }
        return out;
    };
    // Index 2 is the third line, after the heading and the start time. The statistics come from an
    // empty run, as only the parameters matter here.
    EXPECT_EQ(lines(stats::FormatSummary(h, stats::RunStats().Snapshot()))[2],
              "parameters: count until stopped, error limit none, size 100, pattern zeros, "
              "pause 0.25 ms, timeout 300 ms, window 64, rate 5000/s, don't fragment on, ttl 7, "
              "ses threshold 12.5 %; socket raw, version 1.0.0");
    // Puts the socket back to "auto" too, since it is one of the parameters. The version is kept
    // outside them and stays.
    p = stats::RunParameters();
    p.minSize = 64;
    p.maxSize = 1472;
    EXPECT_EQ(lines(stats::FormatSummary(h, stats::RunStats().Snapshot()))[2],
              "parameters: size 64-1472; socket auto, version 1.0.0");
}

// Without a damaged reply the corruption's lines are left out (the JSON keeps every key).
TEST(Report, EmptyRunLeavesOutTheCorruptionLines) {
    // With no tries, counts and the plain percentages print as zero, while figures that need a
    // reply or a second to exist, such as the round trip times, IPLR and the availability, print
    // "-".
    EXPECT_EQ(
        "--- localhost (127.0.0.1) reliability statistics ---\n"
        "started -, 0.000 s\n" +
            std::string(kDefaultParameters) +
            "0 tries, 0 ok, 0 errors (0.00 %), ended by interrupt\n"
            "failures: 0 timeout, 0 mismatch, 0 icmp error, 0 local\n"
            "loss 0.00 %, 0 late replies, 0 duplicates\n"
            "rtt min/avg/max/mdev = -/-/-/- ms, p50/p90/p99 = -/-/- ms, jitter - ms\n"
            "bit error rate -\n"
            "outages: 0, longest 0 tries (0.000 ms)\n"
            "seconds: 0 observed, 0 error-free, 0 errored, 0 severely errored, 0 unavailable "
            "(availability - %)\n"
            "Y.1540: IPLR -, IPER -, IPTD - ms, IPDV - ms (p99.9 - min), Tmax 1000 ms\n",
        stats::FormatSummary(Header("localhost", "127.0.0.1", EndReason::Interrupt),
                             stats::RunStats().Snapshot()));
}

TEST(Report, AccumulatedRunRoundsAsDocumented) {
    // The ratios have different bases. Loss is 4 of 8 tries, the 2 timeouts, the ICMP error and
    // the local failure. IPLR is 3 / 7, or 4.3e-01, which fits leaving the local failure out of
    // both parts. IPER is 2 mismatches among 4 replies, and the bit error rate is 3 / 2480, or
    // 1.2e-03. IPDV is 0.250 - 0.100 = 0.150 ms.
    EXPECT_EQ(
        "--- localhost (127.0.0.1) reliability statistics ---\n"
        "started -, 0.000 s\n" +
            std::string(kDefaultParameters) +
            "8 tries, 2 ok, 6 errors (75.00 %), ended by error limit\n"
            "failures: 2 timeout, 2 mismatch, 1 icmp error, 1 local\n"
            "loss 50.00 %, 1 late replies, 2 duplicates\n"
            "rtt min/avg/max/mdev = 0.100/0.175/0.250/0.056 ms, p50/p90/p99 = 0.150/0.250/0.250 "
            "ms, "
            "jitter 0.083 ms\n"
            "corruption: 2 replies, 1 size mismatch, 3 bytes, 3 bits (2 0->1, 1 1->0)\n"
            "bit positions 0..7: 0 0 0 3 0 0 0 0\n"
            "offsets: 17 x2, 18 x1\n"
            "offsets from end: 46 x1, 81 x1, 82 x1\n"
            "bit error rate 1.2e-03 over 2480 bits\n"
            "outages: 2, longest 3 tries (2003.117 ms)\n"
            "seconds: 3 observed, 0 error-free, 3 errored, 3 severely errored, 0 unavailable "
            "(availability 100.00 %)\n"
            "Y.1540: IPLR 4.3e-01, IPER 5.0e-01, IPTD 0.175 ms, IPDV 0.150 ms (p99.9 - min), Tmax "
            "1000 ms\n",
        stats::FormatSummary(Header("localhost", "127.0.0.1", EndReason::ErrorLimit),
                             Summarize(MixedRun())));
}

// A set, so that comparisons don't depend on the order of the members. It holds the names of one
// level only, not those of nested objects.
std::set<std::string> Keys(const Json::Value& object) {
    const auto names = object.getMemberNames();
    return {names.begin(), names.end()};
}

// Its keys are the table of figures' (test_figures); here its values, as written and read back.
TEST(Report, JsonValuesReadBack) {
    const Json::Value v =
        stats::SummaryJson({"localhost", "127.0.0.1", EndReason::Interrupt}, Summarize(MixedRun()));
    using Set = std::set<std::string>;
    // The values, as JSON numbers, through a writer and back.
    std::istringstream in(Json::writeString(Json::StreamWriterBuilder(), v));
    Json::Value back;
    std::string errors;
    // Everything below reads `back`, so a failed parse ends the test here instead of causing a
    // string of misleading failures.
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &back, &errors)) << errors;
    EXPECT_EQ("localhost", back["target"].asString());
    EXPECT_EQ("127.0.0.1", back["address"].asString());
    EXPECT_EQ("ipv4", back["family"].asString());
    // The family comes from the form of the address alone; no other field of the header gives it.
    EXPECT_EQ("ipv6", stats::SummaryJson({"h", "fd00::2"}, {})["family"].asString());
    EXPECT_TRUE(stats::SummaryJson({"h", ""}, {})["family"].isNull());
    EXPECT_EQ("interrupt", back["ended_by"].asString());
    // The same keys while the run goes on, without an end.
    const Json::Value running = stats::SummaryJson(
        {"localhost", "127.0.0.1", EndReason::Interrupt, true}, Summarize(MixedRun()));
    EXPECT_EQ(Keys(v), Keys(running));
    // The header still holds a reason, Interrupt, but `running` overrides it.
    EXPECT_TRUE(running["ended_by"].isNull());
    EXPECT_EQ(8u, back["tries"].asUInt64());
    EXPECT_EQ(2u, back["ok"].asUInt64());
    EXPECT_EQ(6u, back["errors"].asUInt64());
    EXPECT_EQ(1u, back["failures"]["icmp_error"].asUInt64());
    // JSON member names are strings, so the numeric status codes become decimal text.
    EXPECT_EQ((Set{"0", "11003", "11010", "11050"}), Keys(back["status_codes"]));
    EXPECT_EQ(2u, back["status_codes"]["11010"].asUInt64());
    EXPECT_DOUBLE_EQ(50, back["loss_percent"].asDouble());
    EXPECT_EQ(1u, back["late_replies"].asUInt64());
    EXPECT_EQ(2u, back["duplicates"].asUInt64());
    EXPECT_DOUBLE_EQ(0.1, back["rtt_ms"]["min"].asDouble());
    EXPECT_DOUBLE_EQ(0.15, back["rtt_ms"]["p50"].asDouble());
    // The full value is kept here, while the text rounds the same jitter to 0.083 ms.
    EXPECT_DOUBLE_EQ(0.25 / 3, back["jitter_ms"].asDouble());
    const Json::Value& c = back["corruption"];
    EXPECT_EQ(1u, c["size_mismatch"].asUInt64());
    EXPECT_EQ(2u, c["zero_to_one"].asUInt64());
    EXPECT_EQ(1u, c["one_to_zero"].asUInt64());
    // The size is asserted before the elements are read: in jsoncpp a const index past the end
    // gives null, which converts to 0 and would make a missing entry look like a zero count.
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
    stats::ReportHeader counted = Header("localhost", "127.0.0.1", EndReason::Interrupt);
    // A counter that was read and did not rise is a known zero, so it must come out as a number
    // and not as null.
    counted.hostChecksumErrors = 0;
    const Json::Value countedJson = stats::SummaryJson(counted, Summarize(MixedRun()));
    EXPECT_TRUE(countedJson["host_checksum_errors"].isUInt64());
    EXPECT_EQ(0u, countedJson["host_checksum_errors"].asUInt64());
    EXPECT_EQ(2480u, back["bits_compared"].asUInt64());
    // A measured rate and the upper bound exclude each other: with 3 damaged bits the rate is a
    // number and the bound on the next line is null.
    EXPECT_DOUBLE_EQ(3.0 / 2480, back["bit_error_rate"].asDouble());
    EXPECT_TRUE(back["bit_error_rate_upper_95"].isNull());
    EXPECT_EQ(2u, back["outages"]["count"].asUInt64());
    EXPECT_EQ(3u, back["outages"]["longest_tries"].asUInt64());
    EXPECT_DOUBLE_EQ(2003.117, back["outages"]["longest_ms"].asDouble());
}

TEST(Report, JsonNullsWhereThereIsNoValue) {
    // Each flag says whether that figure has a value after the run. A round trip time needs one
    // reply and jitter needs two; the rate needs a damaged bit, and the bound needs bits compared
    // without any damage.
    struct Case {
        const char* name;
        std::vector<ping::ProbeOutcome> run;
        bool rtt, jitter, rate, upper;  // which are numbers rather than null
    };
    // In the last row the byte goes from 1 to 3, which is a single flipped bit. That is enough to
    // turn the bound into a measured rate, while one reply alone still gives no jitter.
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
        // The round trip figures have values or lack them together, so one flag covers every
        // member.
        for (const std::string& key : v["rtt_ms"].getMemberNames()) {
            // Both sides are checked, here and below, so that a value of some other type, such as
            // the text "-", fails as well.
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
        // These two are numbers even for the empty run: no outage has a length of zero, and no
        // tries means no loss.
        EXPECT_TRUE(v["outages"]["longest_ms"].isDouble());
        EXPECT_TRUE(v["loss_percent"].isDouble());
    }
}

}  // namespace

namespace {

TEST(Report, ReceiveBufferDropsStandBesideTheLossAsThisHostsFault) {
    // Only the tries and the drops are set, so that nothing but the drops can bring up the line
    // looked for below.
    stats::Summary s;
    s.tries = 10;
    const stats::ReportHeader header = ExampleHeader();
    EXPECT_EQ(stats::FormatSummary(header, s).find("receive buffer"), std::string::npos)
        << "no line without drops";
    // The key is there without drops too, as a plain 0; only the text leaves out a zero.
    EXPECT_EQ(stats::SummaryJson(header, s)["socket_drops"].asUInt64(), 0u);
    s.socketDrops = 3;
    // The newline at the start of the search text makes sure that the sentence begins a line of
    // its own rather than ending another.
    EXPECT_NE(stats::FormatSummary(header, s).find(
                  "\n3 replies dropped by this host's receive buffer: the loss figure "
                  "includes them\n"),
              std::string::npos);
    EXPECT_EQ(stats::SummaryJson(header, s)["socket_drops"].asUInt64(), 3u);
    // Replies this host's fragment reassembly dropped: beside them, also this host's.
    stats::ReportHeader reassembled = header;
    // This count belongs to the header, while the socket's drops belong to the summary. Until it
    // is set the JSON has null, not 0.
    EXPECT_TRUE(stats::SummaryJson(reassembled, s)["reassembly_drops"].isNull())
        << "nothing known without the host's count";
    // Now the count is known to be zero: the text still says nothing about it.
    reassembled.reassemblyDrops = 0;
    EXPECT_EQ(stats::FormatSummary(reassembled, s).find("reassembly"), std::string::npos);
    reassembled.reassemblyDrops = 36;
    EXPECT_NE(stats::FormatSummary(reassembled, s)
                  .find("\n36 replies lost in this host's fragment reassembly: the loss figure "
                        "includes them\n"),
              std::string::npos);
    EXPECT_EQ(stats::SummaryJson(reassembled, s)["reassembly_drops"].asUInt64(), 36u);
}

// Errors quoting our request with damaged bytes, by the hop that answered: one ICMP error each,
// their status as sent; damaged replies that fitted no probe counted beside.
TEST(Report, QuotedDamageByHopAndUnmatchedDamagedReplies) {
    // Builds an error as the hop at `address` would send it. The number holds the first part of
    // the dotted address in its low byte: 0x0A6433C6 ends in C6, which is 198, and begins with 0A,
    // the closing 10.
    const auto hop = [](uint32_t address, std::vector<ping::ByteDiff> quoted) {
        ping::ProbeOutcome o =
            Fail(OutcomeKind::IcmpError, platform::IP_TTL_EXPIRED_TRANSIT, 0, 100);
        o.from = platform::IpAddress::V4(address);
        // Has to come before the move on the next line, after which `quoted` can no longer be
        // relied on to hold its bytes.
        o.quoteDamaged = !quoted.empty();
        o.differing = std::move(quoted);
        return o;
    };
    // The first hop has two damaged quotes with one byte each: 0 bits, and 1 bit for 0x01 to 0x03.
    // The second has one quote with two bytes: 1 bit for 0x0F to 0x0E and 8 for 0xFF to 0x00, 9
    // together. The fourth error has no damage, so it adds to the ICMP errors but not to the 3
    // damaged quotes.
    std::vector<ping::ProbeOutcome> run = {
        hop(0x0A6433C6, {{12, 0x00, 0x00}}),  // bits 0 yet differing: counted as given
        hop(0x0B6433C6, {{0, 0x0F, 0x0E}, {5, 0xFF, 0x00}}),
        hop(0x0A6433C6, {{3, 0x01, 0x03}}),
        hop(0x0A6433C6, {}),  // an error that quoted our request as sent
        Ok(10, 5),
    };
    // Set on the outcome of a good reply, to show that such strays are counted without turning
    // that try into an error.
    run.back().unmatchedDamaged = 2;
    const stats::Summary s = Summarize(run);
    const Json::Value q = stats::SummaryJson(ExampleHeader(), s)["corruption"];
    EXPECT_EQ(q["unmatched_damaged"].asUInt64(), 2u);
    EXPECT_EQ(q["quoted_damage"]["count"].asUInt64(), 3u);
    const Json::Value& hops = q["quoted_damage"]["hops"];
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[0]["address"].asString(), "198.51.100.10");
    EXPECT_EQ(hops[0]["count"].asUInt64(), 2u);
    EXPECT_EQ(hops[0]["differing_bytes"].asUInt64(), 2u);
    EXPECT_EQ(hops[0]["bits"].asUInt64(), 1u);
    EXPECT_EQ(hops[1]["address"].asString(), "198.51.100.11");
    EXPECT_EQ(hops[1]["differing_bytes"].asUInt64(), 2u);
    EXPECT_EQ(hops[1]["bits"].asUInt64(), 9u);
    // All four errors, the one with an intact quote included: damage in a quote is reported beside
    // the verdict and does not replace it.
    EXPECT_EQ(s.icmpError, 4u) << "the verdicts stay the errors'";
    const std::string text = stats::FormatSummary(ExampleHeader(), s);
    // In each parenthesis stand the errors, then the differing bytes, then the bits, the same
    // figures as in the JSON above.
    EXPECT_NE(
        text.find("requests damaged on their way out: 3, as quoted by 198.51.100.10 (2, 2 bytes, "
                  "1 bits) 198.51.100.11 (1, 2 bytes, 9 bits)\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("damaged replies that fitted no probe: 2 (no verdict changed)\n"),
              std::string::npos);
}

TEST(Report, JsonCarriesWhenAndHow) {
    stats::ReportHeader h = ExampleHeader();
    // Replaces the example's 200: a run without a limit must show null in the JSON, not the large
    // number that may stand for it inside.
    h.meta.parameters.count = ping::kUnbounded;
    h.meta.parameters.rate = 500;
    h.meta.parameters.timeoutMs = 250;
    h.meta.parameters.sesThresholdPercent = 12.5;
    const Json::Value v = stats::SummaryJson(h, ExampleSummary());
    EXPECT_EQ("2026-12-25T18:00:00.123456Z", v["started_at"].asString());
    EXPECT_EQ("2026-12-25T18:01:00.246456Z", v["ended_at"].asString());
    EXPECT_DOUBLE_EQ(60.123, v["duration_s"].asDouble());
    EXPECT_EQ("1.0.0", v["version"].asString());
    const Json::Value& p = v["parameters"];
    EXPECT_TRUE(p["count"].isNull());
    // Not set by this test or by ExampleHeader, so this and the pattern, socket and fragment
    // checks below pin the defaults.
    EXPECT_EQ(100u, p["error_limit"].asUInt64());
    EXPECT_EQ(500u, p["rate"].asUInt());
    EXPECT_EQ("random", p["pattern"].asString());
    EXPECT_EQ("auto", p["socket"].asString());
    EXPECT_FALSE(p["dont_fragment"].asBool());
    EXPECT_DOUBLE_EQ(12.5, p["ses_threshold_percent"].asDouble());
    EXPECT_EQ(120u, v["seconds"]["observed"].asUInt64());
    EXPECT_EQ(117u, v["seconds"]["error_free"].asUInt64());
    EXPECT_DOUBLE_EQ(100, v["seconds"]["availability_percent"].asDouble());
    EXPECT_TRUE(v["seconds"]["esr"].isNull());  // no available second was counted
    EXPECT_DOUBLE_EQ(7.0 / 200, v["y1540"]["iplr"].asDouble());
    EXPECT_DOUBLE_EQ(0.180, v["y1540"]["ipdv_ms"].asDouble());
    // Tmax follows the run's timeout, set to 250 above; with the default timeout the text tests
    // show 1000 ms.
    EXPECT_EQ(250u, v["y1540"]["tmax_ms"].asUInt());

    // A run going on has no end yet; one not started has neither.
    EXPECT_TRUE(
        stats::SummaryJson(ExampleHeader(EndReason::Count, true), ExampleSummary())["ended_at"]
            .isNull());
    // A header with no start time and a summary with no tries: times and ratios must be null, not
    // the epoch or a zero that looks measured.
    const Json::Value unstarted =
        stats::SummaryJson(Header("h", "127.0.0.1", EndReason::Count), stats::Summary{});
    EXPECT_TRUE(unstarted["started_at"].isNull());
    EXPECT_TRUE(unstarted["ended_at"].isNull());
    EXPECT_TRUE(unstarted["seconds"]["availability_percent"].isNull());
    EXPECT_TRUE(unstarted["y1540"]["iplr"].isNull());
    EXPECT_TRUE(unstarted["y1540"]["iptd_ms"].isNull());
}

TEST(Report, IsoTimeInUtcWithMicroseconds) {
    using std::chrono::microseconds;
    using std::chrono::system_clock;
    // The epoch is formatted like any other time. That a run not started gets null is therefore
    // decided by the report and not in IsoTime.
    EXPECT_EQ("1970-01-01T00:00:00.000000Z", stats::IsoTime(system_clock::time_point{}));
    // One microsecond keeps its leading zeros; without the padding the fraction would read as a
    // tenth of a second.
    EXPECT_EQ("2026-12-25T18:00:00.000001Z",
              stats::IsoTime(system_clock::time_point(microseconds(1798221600000001))));
    // Times before 1970 must round down to the whole second: -1 microsecond is second -1 plus
    // 999999 microseconds. Rounding towards zero would give second 0 and a negative fraction.
    EXPECT_EQ("1969-12-31T23:59:59.999999Z",
              stats::IsoTime(system_clock::time_point(microseconds(-1))));
}

TEST(Report, IntervalJsonHasItsSpanAndFigures) {
    stats::RunStats rs;
    for (const ping::ProbeOutcome& o : MixedRun()) {
        rs.Add(o);
    }
    stats::IntervalSpan span;
    // The span is given in seconds from the run's start, so 10 and 20 become 18:00:10 and 18:00:20
    // on the wall clock.
    span.runStart = std::chrono::system_clock::time_point(std::chrono::seconds(1798221600));
    span.startS = 10;
    span.endS = 20;
    // Its keys are the table of figures' (test_figures); here its span and some of its figures.
    const Json::Value v = stats::IntervalJson(span, rs.Snapshot());
    EXPECT_EQ("2026-12-25T18:00:10.000000Z", v["start"].asString());
    EXPECT_EQ("2026-12-25T18:00:20.000000Z", v["end"].asString());
    EXPECT_EQ(8u, v["tries"].asUInt64());
    // An interval has the damaged bits under a name of its own at the top level, where the
    // summary's JSON has a whole corruption object.
    EXPECT_EQ(3u, v["corrupt_bits"].asUInt64());
    EXPECT_EQ(3u, v["seconds"]["severely_errored"].asUInt64());
    EXPECT_DOUBLE_EQ(0.25, v["rtt_ms"]["max"].asDouble());
}

TEST(Report, RunClockStampsTheRunsTimes) {
    stats::RunClock clock;
    stats::ReportMeta meta;
    // Stamping before Start must leave the start time at its default, so that a report made that
    // early still shows the run as not started.
    clock.Stamp(&meta);
    EXPECT_EQ(stats::ReportMeta::WallTime{}, meta.startedAt);
    // Taken before Start to give the start time a lower bound. The comparisons below allow
    // equality, as the clock may not advance between calls this close together.
    const auto before = std::chrono::system_clock::now();
    clock.Start();
    clock.Stop();
    clock.Stamp(&meta);
    EXPECT_LE(before, meta.startedAt);
    EXPECT_LE(meta.startedAt, meta.endedAt);
    EXPECT_GE(meta.durationS, 0);
    // A copy to compare with: the second Stamp writes into the same `meta` and must change
    // nothing, however much later it comes.
    const stats::ReportMeta first = meta;
    clock.Stamp(&meta);  // once stopped, the times stay
    EXPECT_EQ(first, meta);
}

}  // namespace
