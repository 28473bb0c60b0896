// Whole runs of the tool against the scripted echo facility: exit statuses, what goes to which
// stream, the JSON summary's keys, the events file, the log file, interruption and the live
// status.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/Cli.h"
#include "support/FakeIcmpApi.h"

namespace {

using Answer = FakeIcmpApi::Answer;

std::string ReadAll(FILE* f) {
    std::string text(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    if (std::fread(text.data(), 1, text.size(), f) != text.size()) {
        ADD_FAILURE() << "cannot read back the captured stream";
    }
    std::fclose(f);
    return text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome RunTool(std::vector<std::string> args, bool liveStatus = false) {
    args.insert(args.begin(), "korvander-cli");
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    Outcome r;
    r.status = cli::Run(args, {out, err, liveStatus});
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
}

Json::Value ParseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << errors << "\n" << text;
    return v;
}

std::set<std::string> Keys(const Json::Value& v) {
    const auto names = v.getMemberNames();
    return {names.begin(), names.end()};
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class CliRun : public testing::Test {
  protected:
    FakeIcmpApi fake;
    ScopedFakeIcmp scoped{fake};
};

struct StatusCase {
    const char* name;
    std::vector<Answer> answers;  // then echoes
    uint32_t noReplyStatus;
    int status;
};

TEST_F(CliRun, ExitStatusTellsCorruptionFromLoss) {
    const StatusCase cases[] = {
        {"all echoed", {}, platform::IP_REQ_TIMED_OUT, cli::kExitClean},
        {"a timeout",
         {Answer::Echo, Answer::NoReply},
         platform::IP_REQ_TIMED_OUT,
         cli::kExitFailures},
        {"an ICMP error",
         {Answer::NoReply},
         platform::IP_DEST_HOST_UNREACHABLE,
         cli::kExitFailures},
        {"a corrupt echo", {Answer::Corrupt}, platform::IP_REQ_TIMED_OUT, cli::kExitCorrupt},
        {"a short echo", {Answer::Short}, platform::IP_REQ_TIMED_OUT, cli::kExitCorrupt},
        {"loss and corruption",
         {Answer::NoReply, Answer::Long, Answer::NoReply},
         platform::IP_REQ_TIMED_OUT,
         cli::kExitCorrupt},
    };
    for (const auto& c : cases) {
        fake.answers.assign(c.answers.begin(), c.answers.end());
        fake.noReplyStatus = c.noReplyStatus;
        const Outcome r = RunTool({"-c", "5", "-i", "0", "-s", "32", "127.0.0.1"});
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    }
    fake.failCreate = true;
    const Outcome r = RunTool({"-c", "5", "127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitUsage);
}

TEST_F(CliRun, NoSocketSaysHowToAllowIcmp) {
    fake.failCreate = true;
    fake.createFailureReason = "Operation not permitted";
    const Outcome r = RunTool({"127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot open an ICMP socket: Operation not permitted"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("net.ipv4.ping_group_range=\"0 2147483647\""), std::string::npos);
    EXPECT_NE(r.err.find("setcap cap_net_raw+ep /"), std::string::npos);
    EXPECT_EQ(fake.echoes, 0);
}

TEST_F(CliRun, FailureLinesAsTheWindowLogsThemThenTheSummaryLast) {
    fake.answers = {Answer::Echo, Answer::Corrupt, Answer::NoReply, Answer::Echo};
    const Outcome r = RunTool({"-c", "4", "-i", "0", "-s", "100", "127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitCorrupt);
    const auto lines = Lines(r.out);
    ASSERT_GE(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0], "PING error: echoed data mismatch");
    EXPECT_EQ(lines[1], "PING Error: icmpEcho.Status=11010 (requestSize = 100)");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "--- 127.0.0.1 (127.0.0.1) reliability statistics ---");
    EXPECT_EQ(lines[6], "4 tries, 2 ok, 2 errors (50.00 %), ended by count");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fake.lastDestination, fake.inet_addr("127.0.0.1"));
    EXPECT_EQ(fake.lastTimeoutMs, 1000u);
    EXPECT_EQ(fake.sentSizes, (std::vector<uint16_t>{100, 100, 100, 100}));
    EXPECT_EQ(fake.lastTtl, 255u);
    EXPECT_EQ(fake.lastFlags, 0u) << "Don't-Fragment is off unless asked for";
}

TEST_F(CliRun, PmtuDoSetsDontFragmentOnEveryRequest) {
    for (const char* mode : {"do", "dont"}) {
        fake.lastFlags = 0xEE;
        const Outcome r = RunTool({"-M", mode, "-c", "2", "-i", "0", "127.0.0.1"});
        EXPECT_EQ(r.status, cli::kExitClean) << r.err;
        EXPECT_EQ(fake.lastFlags, std::string(mode) == "do" ? platform::IP_FLAG_DF : 0u) << mode;
    }
}

TEST_F(CliRun, QuietPrintsOnlyTheSummaryAndTimestampsPrefixLines) {
    fake.defaultAnswer = Answer::NoReply;
    Outcome r = RunTool({"-q", "-c", "3", "-i", "0", "-W", "40", "127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitFailures);
    EXPECT_EQ(r.out.rfind("--- 127.0.0.1 (127.0.0.1) reliability statistics ---\n", 0), 0u)
        << r.out;
    EXPECT_EQ(fake.lastTimeoutMs, 40u);

    r = RunTool({"-D", "-c", "2", "-i", "0", "-s", "8", "127.0.0.1"});
    const auto lines = Lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    const std::regex stamped(
        R"(\[\d{10}\.\d{6}\] PING Error: icmpEcho\.Status=11010 \(requestSize = 8\))");
    EXPECT_TRUE(std::regex_match(lines[0], stamped)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], stamped)) << lines[1];
}

TEST_F(CliRun, ErrorLimitAndUnboundedCount) {
    fake.defaultAnswer = Answer::NoReply;
    Outcome r = RunTool({"-q", "-c", "0", "-e", "3", "-i", "0", "127.0.0.1"});
    EXPECT_EQ(fake.echoes, 3);
    EXPECT_NE(r.out.find("3 tries, 0 ok, 3 errors (100.00 %), ended by error limit"),
              std::string::npos)
        << r.out;
    // -e 0: no limit, the count ends it.
    fake.echoes = 0;
    r = RunTool({"-q", "-c", "150", "-e", "0", "-i", "0", "127.0.0.1"});
    EXPECT_EQ(fake.echoes, 150);
    EXPECT_NE(r.out.find("ended by count"), std::string::npos);
}

TEST_F(CliRun, JsonHasExactlyTheKeysAndLinesGoToStderr) {
    fake.answers = {Answer::Echo, Answer::Corrupt, Answer::NoReply};
    const Outcome r =
        RunTool({"--json", "-c", "3", "-i", "0", "-s", "100", "-p", "zeros", "127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitCorrupt);
    EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
    const Json::Value v = ParseJson(r.out);
    ASSERT_TRUE(v.isObject());
    const std::set<std::string> metadata = {"started_at", "ended_at", "duration_s", "version",
                                            "parameters", "seconds",  "y1540"};
    std::set<std::string> keys = metadata;
    keys.insert({"target", "address", "tries", "ok", "errors", "ended_by", "failures",
                 "status_codes", "loss_percent", "late_replies", "duplicates", "rtt_ms",
                 "jitter_ms", "corruption", "bits_compared", "bit_error_rate",
                 "bit_error_rate_upper_95", "outages"});
    EXPECT_EQ(Keys(v), keys);
    EXPECT_EQ(Keys(v["failures"]),
              (std::set<std::string>{"timeout", "mismatch", "icmp_error", "local"}));
    EXPECT_EQ(Keys(v["rtt_ms"]),
              (std::set<std::string>{"min", "avg", "max", "mdev", "p50", "p90", "p99"}));
    EXPECT_EQ(
        Keys(v["corruption"]),
        (std::set<std::string>{"replies", "size_mismatch", "bytes", "bits", "zero_to_one",
                               "one_to_zero", "damaged_duplicates", "bit_positions", "offsets"}));
    EXPECT_EQ(Keys(v["outages"]), (std::set<std::string>{"count", "longest_tries", "longest_ms"}));
    EXPECT_EQ(v["target"].asString(), "127.0.0.1");
    EXPECT_EQ(v["ended_by"].asString(), "count");
    EXPECT_EQ(v["tries"].asUInt64(), 3u);
    EXPECT_EQ(v["failures"]["timeout"].asUInt64(), 1u);
    EXPECT_EQ(v["failures"]["mismatch"].asUInt64(), 1u);
    EXPECT_EQ(v["status_codes"]["11010"].asUInt64(), 1u);
    // The fake flips bit 0 of the middle byte: a zero that came back as one.
    EXPECT_EQ(v["corruption"]["bits"].asUInt64(), 1u);
    EXPECT_EQ(v["corruption"]["zero_to_one"].asUInt64(), 1u);
    EXPECT_EQ(v["corruption"]["bit_positions"][0].asUInt64(), 1u);
    EXPECT_EQ(v["corruption"]["offsets"], ParseJson("[[50, 1]]"));
    EXPECT_TRUE(v["bit_error_rate"].isDouble());
    EXPECT_TRUE(v["bit_error_rate_upper_95"].isNull());
    EXPECT_EQ(v["bits_compared"].asUInt64(), 2u * 100u * 8u);
    EXPECT_EQ(Lines(r.err),
              (std::vector<std::string>{"PING error: echoed data mismatch",
                                        "PING Error: icmpEcho.Status=11010 (requestSize = 100)"}));
}

TEST_F(CliRun, JsonWithoutAnyReplyHasNullRoundTrips) {
    fake.defaultAnswer = Answer::NoReply;
    const Outcome r = RunTool({"--json", "-q", "-c", "2", "-i", "0", "127.0.0.1"});
    EXPECT_EQ(r.err, "");
    const Json::Value v = ParseJson(r.out);
    for (const char* key : {"min", "avg", "max", "mdev", "p50", "p90", "p99"}) {
        EXPECT_TRUE(v["rtt_ms"][key].isNull()) << key;
    }
    EXPECT_TRUE(v["jitter_ms"].isNull());
    EXPECT_EQ(v["loss_percent"].asDouble(), 100.0);
}

TEST_F(CliRun, EventsAndLogFilesAreAppended) {
    // A folder of this run's own: another user's or another run's files may lie in the shared one.
    std::string dir = testing::TempDir() + "/cli_run.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string events = dir + "/cli_events.jsonl";
    const std::string log = dir + "/cli_failures.log";
    std::ofstream(log) << "kept\n";
    fake.answers = {Answer::Echo, Answer::Corrupt, Answer::NoReply};
    Outcome r = RunTool({"-q", "-c", "3", "-i", "0", "-s", "100", "-p", "ones", "--events", events,
                         "--log", log, "127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitCorrupt);
    fake.answers = {Answer::NoReply};
    fake.noReplyStatus = platform::IP_DEST_HOST_UNREACHABLE;
    r = RunTool({"-q", "-c", "1", "-s", "7", "--events", events, "--log", log, "127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitFailures);

    EXPECT_EQ(ReadFile(log),
              "kept\nPING error: echoed data mismatch\n"
              "PING Error: icmpEcho.Status=11010 (requestSize = 100)\n"
              "PING Error: icmpEcho.Status=11003 (requestSize = 7)\n");

    const auto lines = Lines(ReadFile(events));
    ASSERT_EQ(lines.size(), 3u);
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    const Json::Value mismatch = ParseJson(lines[0]);
    EXPECT_EQ(Keys(mismatch), (std::set<std::string>{"time", "seq", "kind", "status", "size",
                                                     "rtt_us", "reply_size", "differing"}));
    EXPECT_TRUE(std::regex_match(mismatch["time"].asString(), iso)) << mismatch["time"];
    EXPECT_EQ(mismatch["seq"].asUInt64(), 2u);
    EXPECT_EQ(mismatch["kind"].asString(), "mismatch");
    EXPECT_EQ(mismatch["status"].asUInt(), 0u);
    EXPECT_EQ(mismatch["size"].asUInt(), 100u);
    EXPECT_EQ(mismatch["reply_size"].asUInt(), 100u);
    EXPECT_TRUE(mismatch["rtt_us"].isIntegral());
    EXPECT_EQ(mismatch["differing"], ParseJson("[[50, 255, 254]]"));

    const Json::Value timeout = ParseJson(lines[1]);
    EXPECT_EQ(Keys(timeout),
              (std::set<std::string>{"time", "seq", "kind", "status", "size", "rtt_us"}));
    EXPECT_EQ(timeout["seq"].asUInt64(), 3u);
    EXPECT_EQ(timeout["kind"].asString(), "timeout");
    EXPECT_EQ(timeout["status"].asUInt(), 11010u);
    EXPECT_TRUE(timeout["rtt_us"].isNull());

    const Json::Value icmp = ParseJson(lines[2]);
    EXPECT_EQ(Keys(icmp),
              (std::set<std::string>{"time", "seq", "kind", "status", "size", "rtt_us", "from"}));
    EXPECT_EQ(icmp["seq"].asUInt64(), 1u);
    EXPECT_EQ(icmp["kind"].asString(), "icmp_error");
    EXPECT_EQ(icmp["status"].asUInt(), 11003u);
    EXPECT_EQ(icmp["size"].asUInt(), 7u);
    EXPECT_TRUE(std::regex_match(icmp["from"].asString(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
    std::remove(events.c_str());
    std::remove(log.c_str());
    rmdir(dir.c_str());
}

TEST_F(CliRun, UnopenableFilesAreUsageErrors) {
    for (const char* option : {"--events", "--log"}) {
        const Outcome r = RunTool({option, "/nonexistent-dir/x", "127.0.0.1"});
        EXPECT_EQ(r.status, cli::kExitUsage) << option;
        EXPECT_NE(r.err.find(std::string("cannot open ") + option), std::string::npos) << r.err;
    }
    EXPECT_EQ(fake.echoes, 0);
}

TEST_F(CliRun, SigintStopsAfterTheProbeInProgress) {
    fake.onEcho = [this] {
        if (fake.echoes == 4) {
            std::raise(SIGINT);
        }
    };
    const Outcome r = RunTool({"-c", "0", "-i", "0", "127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitClean);
    EXPECT_EQ(fake.echoes, 4);
    EXPECT_NE(r.out.find("4 tries, 4 ok, 0 errors (0.00 %), ended by interrupt"), std::string::npos)
        << r.out;
    // The handler was put back: the default one would end this test program.
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(CliRun, SigtermDuringAWaitEndsTheRunWithItsFailures) {
    fake.defaultAnswer = Answer::NoReply;
    std::thread later;
    fake.onEcho = [&] {
        if (fake.echoes == 2) {
            later = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                kill(getpid(), SIGTERM);
            });
        }
    };
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = RunTool({"--json", "-q", "-c", "0", "-i", "1000", "127.0.0.1"});
    later.join();
    // Two probes and one pause begun, not the three pauses of 3 tries.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(r.status, cli::kExitFailures);
    const Json::Value v = ParseJson(r.out);
    EXPECT_EQ(v["ended_by"].asString(), "interrupt");
    EXPECT_EQ(v["tries"].asUInt64(), 2u);
}

TEST_F(CliRun, LiveStatusOnlyOnATerminalAtMostTenTimesASecondClearedBeforeTheSummary) {
    fake.onEcho = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    const auto start = std::chrono::steady_clock::now();
    Outcome r = RunTool({"-c", "400", "-i", "0", "127.0.0.1"}, true);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::regex update(R"(\r(\d+) tries, (\d+) errors, last rtt (-|\d+\.\d{3} ms)\x1b\[K)");
    size_t updates = 0;
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), update);
         it != std::sregex_iterator(); ++it) {
        ++updates;
    }
    EXPECT_GE(updates, 1u) << r.err;
    EXPECT_LE(static_cast<double>(updates), seconds * 10 + 1) << seconds << " s";
    ASSERT_GE(r.err.size(), 4u);
    EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\x1b[K");
    EXPECT_EQ(r.out.find('\r'), std::string::npos);

    r = RunTool({"-c", "50", "-i", "0", "127.0.0.1"}, false);
    EXPECT_EQ(r.err, "");
    r = RunTool({"-q", "-c", "50", "-i", "0", "127.0.0.1"}, true);
    EXPECT_EQ(r.err, "");
}

TEST_F(CliRun, PeriodicSummariesWhileTheRunGoesOn) {
    fake.onEcho = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    const Outcome r = RunTool({"-Q", "1", "-c", "250", "-i", "0", "127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitClean);
    const std::string header = "--- 127.0.0.1 (127.0.0.1) reliability statistics ---";
    size_t summaries = 0;
    for (size_t at = r.out.find(header); at != std::string::npos; at = r.out.find(header, at + 1)) {
        ++summaries;
    }
    EXPECT_GE(summaries, 2u) << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(\n\d+ tries, \d+ ok, 0 errors \(0\.00 %\), running\n)")))
        << r.out;
    EXPECT_NE(r.out.find("250 tries, 250 ok, 0 errors (0.00 %), ended by count"),
              std::string::npos);
}

}  // namespace
