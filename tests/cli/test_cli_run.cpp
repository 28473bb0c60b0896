// Whole runs of the tool against the scripted echo facility: exit statuses, what goes to which
// stream, the JSON summary's keys, the events file, the log file, interruption and the live
// status.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <unistd.h>
#include <algorithm>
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

#include "CliTestSupport.h"
#include "cli/Cli.h"
#include "stats/Report.h"
#include "support/FakeIcmpApi.h"
#include "support/FigureKeys.h"

namespace {

using Answer = FakeIcmpApi::Answer;
using cli_test::Lines;
using cli_test::ParseJson;
using cli_test::ReadFile;

// Takes over the stream and closes it, so the caller must not use it afterwards. The position
// after the last write gives the size, which means nothing may have moved the stream before this
// call.
std::string ReadAll(FILE* f) {
    std::string text(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    if (std::fread(text.data(), 1, text.size(), f) != text.size()) {
        // A plain failure is recorded here because the fatal assertions of GoogleTest return
        // without a value and so cannot stand in a function that returns a string.
        ADD_FAILURE() << "cannot read back the captured stream";
    }
    std::fclose(f);
    return text;
}

struct Outcome {
    // Stays -1 until a run has filled it in, so an outcome without a run does not look like a
    // clean exit.
    int status = -1;
    std::string out, err;
};

// Runs the tool inside the test process, so the fake echo facility, its callbacks and signals
// raised here all reach it. The arguments are taken by value because the program's name is put in
// front of them.
Outcome RunTool(std::vector<std::string> args, bool liveStatus = false, bool colour = false) {
    args.insert(args.begin(), "korvander-cli");
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    Outcome r;
    // The flags stand in for what a real start would find out about its terminal. The last one is
    // set only with both colour and live status, so a run may have coloured results without a
    // coloured status line.
    r.status = cli::Run(args, {out, err, liveStatus, colour, colour && liveStatus});
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
}

// Returns a set so that tests compare which keys an object has, a surplus one included, without
// depending on their order. Only the outermost names are listed.
std::set<std::string> Keys(const Json::Value& v) {
    const auto names = v.getMemberNames();
    return {names.begin(), names.end()};
}

class CliRun : public testing::Test {
  protected:
    FakeIcmpApi fake;
    // Declared after the fake it refers to: members are destroyed in reverse order, so the fake
    // outlives it. Swapping the two would bind it to an object that is not yet built.
    ScopedFakeIcmp scoped{fake};
};

struct StatusCase {
    const char* name;
    std::vector<Answer> answers;  // then echoes
    // The status the fake reports for a probe scripted as NoReply. It turns the same scripted
    // answer into a timeout in one case and an ICMP error in another.
    uint32_t noReplyStatus;
    int status;
};

// Each case sends five probes, the scripted answers first and good echoes after them. A reply that
// came back wrong, in content or in length, outranks loss: the last case has two probes lost and
// one echo too long, and still ends with the status for corruption.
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
        // The fake is shared by all cases, so its script and its status are set again for each
        // one.
        fake.answers.assign(c.answers.begin(), c.answers.end());
        fake.noReplyStatus = c.noReplyStatus;
        const Outcome r = RunTool({"-c", "5", "-i", "0", "-s", "32", "127.0.0.1"});
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out << r.err;
    }
    // Kept for the end, because from here on no run can open its socket. That is reported with the
    // usage status, since no probe was sent that could have failed.
    fake.failCreate = true;
    const Outcome r = RunTool({"-c", "5", "127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitUsage);
}

TEST_F(CliRun, NoSocketSaysHowToAllowIcmp) {
    fake.failCreate = true;
    fake.createFailureReason = "Operation not permitted";
    const Outcome r = RunTool({"127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitUsage);
    // The explanation belongs on stderr alone: a caller that reads the results from stdout must
    // find nothing there.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("cannot open an ICMP socket: Operation not permitted"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("net.ipv4.ping_group_range=\"0 2147483647\""), std::string::npos);
    // The slash at the end checks that an absolute path follows, so the command can be pasted as
    // it is printed.
    EXPECT_NE(r.err.find("setcap cap_net_raw+ep /"), std::string::npos);
    EXPECT_EQ(fake.echoes, 0);
}

// The advice follows the cause: permission, the descriptor limit, the system's file table.
TEST_F(CliRun, NoSocketAdviceFollowsTheCause) {
    struct Case {
        const char* reason;
        const char* advice;  // "" for none
    };
    // These are the system's own error texts. The second is the beginning of the third, so the
    // tool must tell them apart by more than how they start: one is about the process's limit, the
    // other about the whole system's file table.
    const Case cases[] = {
        {"Permission denied", "ping_group_range"},
        {"Too many open files", "(ulimit -n)"},
        {"Too many open files in system", "fs.file-max"},
        {"Address family not supported by protocol", ""},
    };
    for (const auto& c : cases) {
        fake.failCreate = true;
        fake.createFailureReason = c.reason;
        const Outcome r = RunTool({"127.0.0.1"});
        EXPECT_EQ(r.status, cli::kExitUsage) << c.reason;
        // Searching backwards from position 0 can match only at the very start, so this reads as
        // "starts with". The line break in the searched text makes sure the reason is given whole
        // and ends its line.
        EXPECT_EQ(
            r.err.rfind(
                std::string("korvander-cli: cannot open an ICMP socket: ") + c.reason + "\n", 0),
            0u)
            << r.err;
        if (*c.advice != '\0') {
            EXPECT_NE(r.err.find(c.advice), std::string::npos) << r.err;
        } else {
            // With no advice for the cause, the reason must be the only line.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        // The converse check: advice about permissions must not appear when permissions were not
        // the cause.
        if (std::string(c.advice) != "ping_group_range") {
            EXPECT_EQ(r.err.find("ping_group_range"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("setcap"), std::string::npos) << r.err;
        }
    }
}

TEST_F(CliRun, FailureLinesWithTheirSequenceThenTheSummaryLast) {
    // Sequence numbers start at 1, so the corrupt echo is number 2 and the missing reply number 3.
    // Both appear below in the order in which they happened.
    fake.answers = {Answer::Echo, Answer::Corrupt, Answer::NoReply, Answer::Echo};
    const Outcome r = RunTool({"-c", "4", "-i", "0", "-s", "100", "127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitCorrupt);
    const auto lines = Lines(r.out);
    // Fatal, because the checks below read up to index 6.
    ASSERT_GE(lines.size(), 7u) << r.out;
    EXPECT_EQ(lines[0], "PING error: echoed data mismatch icmp_seq=2");
    EXPECT_EQ(lines[1], "PING Error: icmpEcho.Status=11010 (requestSize = 100) icmp_seq=3");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "--- 127.0.0.1 (127.0.0.1) reliability statistics ---");
    EXPECT_EQ(lines[6], "4 tries, 2 ok, 2 errors (50.00 %), ended by count");
    // With neither JSON nor live status asked for, failure lines go to stdout with the summary and
    // stderr stays empty.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fake.lastDestination, fake.inet_addr("127.0.0.1"));
    // No -W was given, so this is the default timeout on its way to the socket layer, not just in
    // the options.
    EXPECT_EQ(fake.lastTimeoutMs, 1000u);
    EXPECT_EQ(fake.sentSizes, (std::vector<uint16_t>{100, 100, 100, 100}));
    EXPECT_EQ(fake.lastTtl, 255u);
    EXPECT_EQ(fake.lastFlags, 0u) << "Don't-Fragment is off unless asked for";
}

TEST_F(CliRun, PmtuDoSetsDontFragmentOnEveryRequest) {
    for (const char* mode : {"do", "dont"}) {
        // A value neither mode expects, so the check below passes only if the run has really
        // written the flags.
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
    // The header has to be at the very start of the output, which rules out failure lines and the
    // blank line that otherwise follows them.
    EXPECT_EQ(r.out.rfind("--- 127.0.0.1 (127.0.0.1) reliability statistics ---\n", 0), 0u)
        << r.out;
    EXPECT_EQ(fake.lastTimeoutMs, 40u);

    r = RunTool({"-D", "-c", "2", "-i", "0", "-s", "8", "127.0.0.1"});
    const auto lines = Lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    // Ten digits of seconds and six of microseconds in brackets. The pattern stops just before the
    // sequence number, which each check adds for its own line.
    const std::string stamped(
        R"(\[\d{10}\.\d{6}\] PING Error: icmpEcho\.Status=11010 \(requestSize = 8\) icmp_seq=)");
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamped + "1"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamped + "2"))) << lines[1];
}

TEST_F(CliRun, ErrorLimitAndUnboundedCount) {
    fake.defaultAnswer = Answer::NoReply;
    // The count is unbounded here, so only the error limit can end the run. It must stop right at
    // the third failure, with no further probe.
    Outcome r = RunTool({"-q", "-c", "0", "-e", "3", "-i", "0", "127.0.0.1"});
    EXPECT_EQ(fake.echoes, 3);
    EXPECT_NE(r.out.find("3 tries, 0 ok, 3 errors (100.00 %), ended by error limit"),
              std::string::npos)
        << r.out;
    // -e 0: no limit, the count ends it.
    fake.echoes = 0;
    // 150 failures lie above the default error limit of 100, so the run would stop early if -e 0
    // were ignored or left the default in place.
    r = RunTool({"-q", "-c", "150", "-e", "0", "-i", "0", "127.0.0.1"});
    EXPECT_EQ(fake.echoes, 150);
    EXPECT_NE(r.out.find("ended by count"), std::string::npos);
}

TEST_F(CliRun, JsonHasTheTablesKeysAndLinesGoToStderr) {
    fake.answers = {Answer::Echo, Answer::Corrupt, Answer::NoReply};
    const Outcome r =
        RunTool({"--json", "-c", "3", "-i", "0", "-s", "100", "-p", "zeros", "127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitCorrupt);
    // The whole summary stands on one line, so a reader can take it line by line.
    EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
    const Json::Value v = ParseJson(r.out);
    ASSERT_TRUE(v.isObject());
    // The keys the table of figures gives the JSON, and no other.
    const auto paths = figure_keys::TablePaths(stats::kJson);
    // Comparing both sets whole catches a figure missing from the output as well as one that the
    // table does not know.
    EXPECT_EQ(figure_keys::JsonPaths(v, paths), paths);
    EXPECT_EQ(v["target"].asString(), "127.0.0.1");
    EXPECT_EQ(v["ended_by"].asString(), "count");
    EXPECT_EQ(v["tries"].asUInt64(), 3u);
    EXPECT_EQ(v["failures"]["timeout"].asUInt64(), 1u);
    EXPECT_EQ(v["failures"]["mismatch"].asUInt64(), 1u);
    EXPECT_EQ(v["status_codes"]["11010"].asUInt64(), 1u);
    // The fake flips bit 0 of the middle byte: a zero that came back as one.
    EXPECT_EQ(v["corruption"]["bits"].asUInt64(), 1u);
    EXPECT_EQ(v["corruption"]["zero_to_one"].asUInt64(), 1u);
    // Bit 0 is the one the fake flips, so the first counter gets the hit.
    EXPECT_EQ(v["corruption"]["bit_positions"][0].asUInt64(), 1u);
    // Pairs of offset and number of hits. The middle of 100 bytes is offset 50, hit once.
    EXPECT_EQ(v["corruption"]["offsets"], ParseJson("[[50, 1]]"));
    EXPECT_TRUE(v["bit_error_rate"].isDouble());
    // One wrong bit was seen, so there is a measured rate and the upper bound is null.
    EXPECT_TRUE(v["bit_error_rate_upper_95"].isNull());
    // Two replies of 100 bytes at 8 bits each, 1600 in all. The corrupt echo counts because its
    // bytes were compared; the timeout brought none.
    EXPECT_EQ(v["bits_compared"].asUInt64(), 2u * 100u * 8u);
    // With --json the failure lines move to stderr, so that stdout can be parsed as it is.
    EXPECT_EQ(Lines(r.err),
              (std::vector<std::string>{
                  "PING error: echoed data mismatch icmp_seq=2",
                  "PING Error: icmpEcho.Status=11010 (requestSize = 100) icmp_seq=3"}));
}

TEST_F(CliRun, JsonWithoutAnyReplyHasNullRoundTrips) {
    fake.defaultAnswer = Answer::NoReply;
    const Outcome r = RunTool({"--json", "-q", "-c", "2", "-i", "0", "127.0.0.1"});
    // Quiet also holds for the lines that JSON mode would send to stderr.
    EXPECT_EQ(r.err, "");
    const Json::Value v = ParseJson(r.out);
    // Without one reply there is nothing to average, and null says so. A 0 here would read as a
    // perfect round trip.
    for (const char* key : {"min", "avg", "max", "mdev", "p50", "p90", "p99"}) {
        EXPECT_TRUE(v["rtt_ms"][key].isNull()) << key;
    }
    EXPECT_TRUE(v["jitter_ms"].isNull());
    EXPECT_EQ(v["loss_percent"].asDouble(), 100.0);
}

TEST_F(CliRun, EventsAndLogFilesAreAppended) {
    // A folder of this run's own: another user's or another run's files may lie in the shared one.
    std::string dir = testing::TempDir() + "/cli_run.XXXXXX";
    // The X's are replaced inside the string itself, so the paths below must be built after this
    // call.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string events = dir + "/cli_events.jsonl";
    const std::string log = dir + "/cli_failures.log";
    // The stream is a temporary that closes at the end of the statement, so the line is in the
    // file before the tool opens it.
    std::ofstream(log) << "kept\n";
    fake.answers = {Answer::Echo, Answer::Corrupt, Answer::NoReply};
    Outcome r = RunTool({"-q", "-c", "3", "-i", "0", "-s", "100", "-p", "ones", "--events", events,
                         "--log", log, "127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitCorrupt);
    fake.answers = {Answer::NoReply};
    fake.noReplyStatus = platform::IP_DEST_HOST_UNREACHABLE;
    // A second run on the same two files: its lines must follow those of the first. Its sequence
    // numbers begin at 1 again.
    r = RunTool({"-q", "-c", "1", "-s", "7", "--events", events, "--log", log, "127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitFailures);

    // The sender's address is taken from the third event, which ties the two files to each other
    // without fixing which address the fake reports.
    EXPECT_EQ(ReadFile(log),
              "kept\nPING error: echoed data mismatch icmp_seq=2\n"
              "PING Error: icmpEcho.Status=11010 (requestSize = 100) icmp_seq=3\n"
              "PING Error: icmpEcho.Status=11003 (requestSize = 7) icmp_seq=1 from " +
                  ParseJson(Lines(ReadFile(events)).at(2))["from"].asString() + "\n");

    const auto lines = Lines(ReadFile(events));
    ASSERT_EQ(lines.size(), 3u);
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    const Json::Value mismatch = ParseJson(lines[0]);
    // The exact set of keys: the reply's size, its differing bytes and the checksum's verdict come
    // with a mismatch. The timeout and the ICMP error below lack them, and the sender's address is
    // given for the ICMP error alone.
    EXPECT_EQ(Keys(mismatch),
              (std::set<std::string>{"time", "seq", "kind", "status", "size", "rtt_us",
                                     "reply_size", "differing", "checksum", "target"}));
    EXPECT_EQ(mismatch["target"].asString(), "127.0.0.1");
    EXPECT_TRUE(std::regex_match(mismatch["time"].asString(), iso)) << mismatch["time"];
    EXPECT_EQ(mismatch["seq"].asUInt64(), 2u);
    EXPECT_EQ(mismatch["kind"].asString(), "mismatch");
    // The echo itself succeeded, hence status 0; only the kind tells that its content was wrong.
    EXPECT_EQ(mismatch["status"].asUInt(), 0u);
    EXPECT_EQ(mismatch["size"].asUInt(), 100u);
    EXPECT_EQ(mismatch["reply_size"].asUInt(), 100u);
    EXPECT_TRUE(mismatch["rtt_us"].isIntegral());
    // Each entry is the offset, the byte sent and the byte received. The pattern of ones sends
    // 255, and with bit 0 flipped 254 comes back.
    EXPECT_EQ(mismatch["differing"], ParseJson("[[50, 255, 254]]"));
    EXPECT_EQ(mismatch["checksum"].asString(), "ok");

    const Json::Value timeout = ParseJson(lines[1]);
    EXPECT_EQ(Keys(timeout),
              (std::set<std::string>{"time", "seq", "kind", "status", "size", "rtt_us", "target"}));
    EXPECT_EQ(timeout["seq"].asUInt64(), 3u);
    EXPECT_EQ(timeout["kind"].asString(), "timeout");
    EXPECT_EQ(timeout["status"].asUInt(), 11010u);
    // Null and not 0, since no reply was there to time.
    EXPECT_TRUE(timeout["rtt_us"].isNull());

    const Json::Value icmp = ParseJson(lines[2]);
    EXPECT_EQ(Keys(icmp), (std::set<std::string>{"time", "seq", "kind", "status", "size", "rtt_us",
                                                 "from", "target"}));
    EXPECT_EQ(icmp["seq"].asUInt64(), 1u);
    EXPECT_EQ(icmp["kind"].asString(), "icmp_error");
    EXPECT_EQ(icmp["status"].asUInt(), 11003u);
    EXPECT_EQ(icmp["size"].asUInt(), 7u);
    EXPECT_TRUE(std::regex_match(icmp["from"].asString(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
    std::remove(events.c_str());
    std::remove(log.c_str());
    // A folder can be removed only when it is empty, so both files go first.
    rmdir(dir.c_str());
}

TEST_F(CliRun, UnopenableFilesAreUsageErrors) {
    for (const char* option : {"--events", "--log"}) {
        const Outcome r = RunTool({option, "/nonexistent-dir/x", "127.0.0.1"});
        EXPECT_EQ(r.status, cli::kExitUsage) << option;
        EXPECT_NE(r.err.find(std::string("cannot open ") + option), std::string::npos) << r.err;
    }
    // The files are opened before the first probe, so a wrong path costs no traffic.
    EXPECT_EQ(fake.echoes, 0);
}

TEST_F(CliRun, SigintStopsAfterTheProbeInProgress) {
    // The signal is raised from inside the fourth echo. raise returns only after the handler has
    // run, so the request to stop is there before the probe finishes, and the fourth must still be
    // counted.
    fake.onEcho = [this] {
        if (fake.echoes == 4) {
            std::raise(SIGINT);
        }
    };
    const Outcome r = RunTool({"-c", "0", "-i", "0", "127.0.0.1"});
    // Being interrupted is not a failure in itself: the status still follows from the probes, and
    // all four came back.
    EXPECT_EQ(r.status, cli::kExitClean);
    EXPECT_EQ(fake.echoes, 4);
    EXPECT_NE(r.out.find("4 tries, 4 ok, 0 errors (0.00 %), ended by interrupt"), std::string::npos)
        << r.out;
    // The handler was put back: the default one would end this test program.
    struct sigaction now {};
    // With no new action given, the call only reports the one in place.
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(CliRun, SigtermDuringAWaitEndsTheRunWithItsFailures) {
    fake.defaultAnswer = Answer::NoReply;
    // Declared outside the callback because the thread outlives the call that starts it. It has to
    // be joined before it goes out of scope, or the program would be terminated.
    std::thread later;
    fake.onEcho = [&] {
        if (fake.echoes == 2) {
            later = std::thread([] {
                // Lets the second probe finish, so that the signal falls into the pause after it.
                // The first probe leaves at about 0 ms, the second at about 1000 ms, and the
                // signal comes at about 1100 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // Sent to the process, so any thread that does not block the signal may run the
                // handler. The pause must therefore end even when the handler did not run on the
                // waiting thread.
                kill(getpid(), SIGTERM);
            });
        }
    };
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = RunTool({"--json", "-q", "-c", "0", "-i", "1000", "127.0.0.1"});
    later.join();
    // Two probes and one pause begun, not the three pauses of 3 tries.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    // The two lost probes decide the status, not the interruption.
    EXPECT_EQ(r.status, cli::kExitFailures);
    const Json::Value v = ParseJson(r.out);
    EXPECT_EQ(v["ended_by"].asString(), "interrupt");
    EXPECT_EQ(v["tries"].asUInt64(), 2u);
}

TEST_F(CliRun, LiveStatusOnlyOnATerminalAtMostTenTimesASecondClearedBeforeTheSummary) {
    // Slows each echo by at least 1 ms, so the 400 probes last 0.4 s or more. That is long enough
    // to show whether the updates are held back.
    fake.onEcho = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    const auto start = std::chrono::steady_clock::now();
    Outcome r = RunTool({"-c", "400", "-i", "0", "127.0.0.1"}, true);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // An update returns to the start of the line and ends by erasing what is left of it, so a
    // shorter text leaves no rest of a longer one. The round trip is a dash as long as there is
    // none to show.
    const std::regex update(
        R"(\r(\d+) of 400 tries, 0 errors, 0\.00 % loss, last rtt (-|\d+\.\d{3} ms)\x1b\[K)");
    size_t updates = 0;
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), update);
         it != std::sregex_iterator(); ++it) {
        ++updates;
    }
    EXPECT_GE(updates, 1u) << r.err;
    // Ten a second and one more for the first update, which need not wait. A run of 0.5 s may show
    // 6, where one for each probe would give 400.
    EXPECT_LE(static_cast<double>(updates), seconds * 10 + 1) << seconds << " s";
    ASSERT_GE(r.err.size(), 4u);
    // The last four bytes empty the status line, so the summary does not begin behind an old
    // status. The update pattern needs a number after the return, so this one is not counted
    // above.
    EXPECT_EQ(r.err.substr(r.err.size() - 4), "\r\x1b[K");
    EXPECT_EQ(r.out.find('\r'), std::string::npos);

    // The same run without a terminal, and then a quiet one with it: neither may write any status
    // at all.
    r = RunTool({"-c", "50", "-i", "0", "127.0.0.1"}, false);
    EXPECT_EQ(r.err, "");
    r = RunTool({"-q", "-c", "50", "-i", "0", "127.0.0.1"}, true);
    EXPECT_EQ(r.err, "");
}

// On a terminal: failure lines red (a damaged echo bold), the verdict in its colour, the status
// line's errors red; nothing of it when colours are off. A bare -W under 10 is noted.
TEST_F(CliRun, ColoursOnlyWhenAskedAndTheMillisecondsNote) {
    for (const bool colour : {true, false}) {
        fake.answers = {Answer::Echo, Answer::Corrupt, Answer::NoReply, Answer::Echo};
        // Four probes of 60 ms take about 240 ms. Status updates come at most ten times a second,
        // so the run must last that long for one of them to show the errors.
        fake.onEcho = [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); };
        const Outcome r =
            RunTool({"-c", "4", "-i", "0", "-s", "100", "-W", "5", "127.0.0.1"}, true, colour);
        SCOPED_TRACE(colour ? "colour" : "no colour");
        // The note comes before everything else on stderr, so the status line cannot overwrite it.
        EXPECT_EQ(
            r.err.rfind("korvander-cli: -W 5 is in milliseconds; for seconds write -W 5s\n", 0), 0u)
            << r.err;
        const std::string mismatch = "PING error: echoed data mismatch icmp_seq=2";
        const std::string timeout =
            "PING Error: icmpEcho.Status=11010 (requestSize = 100) icmp_seq=3";
        const std::string verdict = "4 tries, 2 ok, 2 errors (50.00 %), ended by count";
        if (colour) {
            EXPECT_NE(r.out.find("\x1b[1;31m" + mismatch + "\x1b[0m\n"), std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("\x1b[31m" + timeout + "\x1b[0m\n"), std::string::npos) << r.out;
            // The verdict is bold red like the damaged echo, because corruption is the worse of
            // the two failures in this run.
            EXPECT_NE(r.out.find("\n\x1b[1;31m" + verdict + "\x1b[0m\n"), std::string::npos)
                << r.out;
            EXPECT_TRUE(
                std::regex_search(r.err, std::regex("tries, \x1b\\[31m[12] errors\x1b\\[0m, ")))
                << r.err;
        } else {
            EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(mismatch + "\n" + timeout + "\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\n" + verdict + "\n"), std::string::npos) << r.out;
            // Looks for the beginnings of colour sequences, not for the escape character alone:
            // the status line still erases with an escape sequence when colours are off.
            EXPECT_EQ(r.err.find("\x1b[3"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("\x1b[1"), std::string::npos) << r.err;
        }
    }
    // Takes the delay and the script away again, so that the last run is quick and all its probes
    // come back.
    fake.onEcho = nullptr;
    fake.answers.clear();
    // Colour without live status: the verdict of a clean run is green.
    const Outcome clean = RunTool({"-c", "2", "-i", "0", "127.0.0.1"}, false, true);
    EXPECT_NE(clean.out.find("\n\x1b[32m2 tries, 2 ok, 0 errors (0.00 %), ended by count\x1b[0m\n"),
              std::string::npos)
        << clean.out;
}

TEST_F(CliRun, PeriodicSummariesWhileTheRunGoesOn) {
    fake.onEcho = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
    // 250 probes of at least 10 ms each take 2.5 s or more, so the one-second interval passes
    // twice before the end.
    const Outcome r = RunTool({"-Q", "1", "-c", "250", "-i", "0", "127.0.0.1"});
    EXPECT_EQ(r.status, cli::kExitClean);
    const std::string header = "--- 127.0.0.1 (127.0.0.1) reliability statistics ---";
    size_t summaries = 0;
    // Steps on by one character after each hit, which is enough to find the next header and not
    // the same one again.
    for (size_t at = r.out.find(header); at != std::string::npos; at = r.out.find(header, at + 1)) {
        ++summaries;
    }
    EXPECT_GE(summaries, 2u) << r.out;
    // A summary printed during the run says "running" where the last one gives the reason for the
    // end.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex(R"(\n\d+ tries, \d+ ok, 0 errors \(0\.00 %\), running\n)")))
        << r.out;
    EXPECT_NE(r.out.find("250 tries, 250 ok, 0 errors (0.00 %), ended by count"),
              std::string::npos);
}

}  // namespace

namespace {

// The report says when and with what; the figures in seconds and Y.1540's come last.
TEST_F(CliRun, HumanSummaryTellsWhenHowAndInSeconds) {
    fake.answers = {Answer::Echo, Answer::Corrupt, Answer::NoReply, Answer::Echo};
    // Taken right before and after the run to bracket its start. These times have a fixed width,
    // with the largest unit first, so comparing them as text also compares them in time.
    const std::string before = stats::IsoTime(std::chrono::system_clock::now());
    const Outcome r = RunTool({"-q", "-c", "4", "-i", "0", "-s", "100", "-p", "zeros", "-W", "300",
                               "--ses-threshold", "50", "127.0.0.1"});
    const std::string after = stats::IsoTime(std::chrono::system_clock::now());
    const auto lines = Lines(r.out);
    // An exact number, because the checks below go by line position. A new line in the summary
    // shifts them and has to be added here.
    ASSERT_EQ(lines.size(), 15u) << r.out;
    EXPECT_EQ(lines[0], "--- 127.0.0.1 (127.0.0.1) reliability statistics ---");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        lines[1], m,
        std::regex(R"(started (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z), \d+\.\d{3} s)")))
        << lines[1];
    EXPECT_LE(before, m[1].str());
    EXPECT_LE(m[1].str(), after);
    EXPECT_TRUE(std::regex_match(
        lines[2],
        std::regex("parameters: count 4, size 100, pattern zeros, pause 0 ms, timeout 300 ms, "
                   "ses threshold 50 %; socket (auto|dgram|raw), version " +
                   std::string(KORVANDER_VERSION))))
        << lines[2];
    EXPECT_EQ(lines[3], "4 tries, 2 ok, 2 errors (50.00 %), ended by count");
    // All four left in the first second: two of them errored, 50 % of its tries.
    EXPECT_EQ(lines[9], "offsets: 50 x1");
    // Counted from the last byte, which is 0: in 100 bytes, offset 50 lies 99 - 50 = 49 from the
    // end.
    EXPECT_EQ(lines[10], "offsets from end: 49 x1");
    // Two of four tries failed, exactly the 50 % given as threshold, so reaching the threshold is
    // enough for a second to count as severely errored.
    EXPECT_EQ(lines[13],
              "seconds: 1 observed, 0 error-free, 1 errored, 1 severely errored, 0 unavailable "
              "(availability 100.00 %)");
    // One of four probes was lost, which gives 2.5e-01. Three came back and one of them was
    // damaged, which gives 3.3e-01: the error ratio leaves the lost probe out. Tmax is the timeout
    // given with -W.
    EXPECT_TRUE(std::regex_match(
        lines[14], std::regex(R"(Y\.1540: IPLR 2\.5e-01, IPER 3\.3e-01, IPTD \d+\.\d{3} )"
                              R"(ms, IPDV \d+\.\d{3} ms \(p99\.9 - min\), Tmax 300 ms)")))
        << lines[14];
}

TEST_F(CliRun, JsonCarriesTheParametersAndTheFigures) {
    // One timeout among four tries, with no damaged reply: the loss figures below must move and
    // the error figures stay at 0.
    fake.answers = {Answer::Echo, Answer::NoReply, Answer::Echo, Answer::Echo};
    const Outcome r = RunTool({"--json", "-q", "-c", "4", "-e", "0", "-i", "0", "-s", "8-64", "-M",
                               "do", "-W", "250", "127.0.0.1"});
    const Json::Value v = ParseJson(r.out);
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    EXPECT_TRUE(std::regex_match(v["started_at"].asString(), iso)) << v["started_at"];
    EXPECT_TRUE(std::regex_match(v["ended_at"].asString(), iso)) << v["ended_at"];
    EXPECT_LE(v["started_at"].asString(), v["ended_at"].asString());
    EXPECT_GE(v["duration_s"].asDouble(), 0);
    EXPECT_EQ(v["version"].asString(), KORVANDER_VERSION);
    const Json::Value& p = v["parameters"];
    EXPECT_EQ(p["count"].asUInt64(), 4u);
    EXPECT_TRUE(p["error_limit"].isNull()) << "-e 0: no limit";
    EXPECT_EQ(p["size_min"].asUInt(), 8u);
    EXPECT_EQ(p["size_max"].asUInt(), 64u);
    EXPECT_EQ(p["pattern"].asString(), "random");
    EXPECT_EQ(p["pause_ms"].asUInt(), 0u);
    EXPECT_EQ(p["timeout_ms"].asUInt(), 250u);
    EXPECT_EQ(p["window"].asUInt(), 1u);
    // No rate was asked for, and null keeps that apart from a rate of 0.
    EXPECT_TRUE(p["rate"].isNull());
    EXPECT_TRUE(p["dont_fragment"].asBool());
    EXPECT_EQ(p["ttl"].asUInt(), 255u);
    EXPECT_EQ(p["ses_threshold_percent"].asDouble(), 30);
    // One try of four lost in the only second: errored, not severely.
    const Json::Value& s = v["seconds"];
    EXPECT_EQ(s["observed"].asUInt64(), 1u);
    EXPECT_EQ(s["errored"].asUInt64(), 1u);
    // One loss in four is 25 %, below the default threshold of 30 %.
    EXPECT_EQ(s["severely_errored"].asUInt64(), 0u);
    EXPECT_EQ(s["error_free"].asUInt64(), 0u);
    EXPECT_EQ(s["unavailable"].asUInt64(), 0u);
    EXPECT_EQ(s["availability_percent"].asDouble(), 100);
    // The only second observed was errored, so the ratio is 1 of 1.
    EXPECT_EQ(s["esr"].asDouble(), 1);
    EXPECT_EQ(s["sesr"].asDouble(), 0);
    // One failed try of the four in a second that was not severely errored.
    EXPECT_EQ(s["bber"].asDouble(), 0.25);
    const Json::Value& y = v["y1540"];
    // One of four was lost. The error ratio after it is 0 of the three that came back.
    EXPECT_EQ(y["iplr"].asDouble(), 0.25);
    EXPECT_EQ(y["iper"].asDouble(), 0);
    EXPECT_TRUE(y["iptd_ms"].isDouble());
    EXPECT_GE(y["ipdv_ms"].asDouble(), 0);
    EXPECT_EQ(y["tmax_ms"].asUInt(), 250u);
}

// Empty indentation makes the JSON writer leave out line breaks, so a whole interval fits on one
// line of a failure message.
std::string OneLineOf(const Json::Value& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, v);
}

// Reads a JSON Lines file.
std::vector<Json::Value> JsonLines(const std::string& path) {
    // Each line is parsed by itself, so a record spread over several lines would not pass as one
    // value.
    std::vector<Json::Value> values;
    for (const std::string& line : Lines(ReadFile(path))) {
        values.push_back(ParseJson(line));
    }
    return values;
}

// Intervals of -Q 1 over a run of about 2.4 s: one line a second, each by when its tries left,
// the last one ending with the run; a line that was in the file stays.
TEST_F(CliRun, IntervalsFileHasOneLinePerIntervalTheLastAtTheEnd) {
    std::string dir = testing::TempDir() + "/cli_intervals.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/intervals.jsonl";
    std::ofstream(path) << "{\"kept\":true}\n";
    fake.answers = {Answer::Echo, Answer::NoReply, Answer::Corrupt};
    // Twelve probes 200 ms apart last a little over two seconds. With one-second intervals that
    // gives two full lines and a shorter third.
    const Outcome r = RunTool({"--json", "-q", "-c", "12", "-i", "200", "-s", "100", "-Q", "1",
                               "--intervals", path, "127.0.0.1"});
    const Json::Value summary = ParseJson(r.out);
    std::vector<Json::Value> lines = JsonLines(path);
    ASSERT_GE(lines.size(), 4u) << ReadFile(path);
    EXPECT_EQ(lines.front(), ParseJson("{\"kept\":true}"));
    // From here on the index of a line is the number of its interval, which the checks of start
    // and end rely on.
    lines.erase(lines.begin());
    const double duration = summary["duration_s"].asDouble();
    // One line for each full second and one for the rest: a run of 2.4 s gives 2 + 1 = 3.
    EXPECT_EQ(lines.size(), static_cast<size_t>(duration) + 1) << duration;
    // The table's figures of an interval, its span and its target.
    auto keys = figure_keys::TablePaths(stats::kInterval);
    // The span and the target are not figures of the table, so they are added by hand. The
    // comparison below would otherwise report them as surplus.
    keys.insert({"start", "end", "start_s", "end_s", "target"});
    uint64_t tries = 0, timeouts = 0, mismatches = 0, bits = 0, errored = 0, observed = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
        const Json::Value& l = lines[k];
        SCOPED_TRACE("interval " + std::to_string(k) + ": " + OneLineOf(l));
        EXPECT_EQ(figure_keys::JsonPaths(l, keys), keys);
        EXPECT_EQ(l["start_s"].asDouble(), static_cast<double>(k));
        const bool last = k + 1 == lines.size();
        // Full intervals end on whole seconds; the last is cut off where the run ended, so no line
        // claims time that was not measured.
        EXPECT_EQ(l["end_s"].asDouble(), last ? duration : static_cast<double>(k + 1));
        // Each interval starts with the very time at which the one before it ended, and the first
        // with the start of the run, so there is neither gap nor overlap.
        EXPECT_EQ(l["start"].asString(),
                  k == 0 ? summary["started_at"].asString() : lines[k - 1]["end"].asString());
        tries += l["tries"].asUInt64();
        timeouts += l["failures"]["timeout"].asUInt64();
        mismatches += l["failures"]["mismatch"].asUInt64();
        bits += l["corrupt_bits"].asUInt64();
        errored += l["seconds"]["errored"].asUInt64();
        observed += l["seconds"]["observed"].asUInt64();
        EXPECT_EQ(l["seconds"]["observed"].asUInt64(),
                  l["seconds"]["error_free"].asUInt64() + l["seconds"]["errored"].asUInt64());
    }
    // The sums over all intervals must give the whole run. A try counted twice at a boundary, or
    // dropped there, would show here.
    EXPECT_EQ(tries, 12u);
    EXPECT_EQ(timeouts, 1u);
    EXPECT_EQ(mismatches, 1u);
    EXPECT_EQ(bits, 1u);
    // The second and third tries left in the first 0.6 s: the first interval has both failures.
    EXPECT_EQ(lines[0]["failures"]["timeout"].asUInt64(), 1u);
    // Both failures fall into the same second, so two failed tries make one errored second.
    EXPECT_EQ(lines[0]["seconds"]["errored"].asUInt64(), 1u);
    EXPECT_EQ(errored, summary["seconds"]["errored"].asUInt64());
    EXPECT_EQ(observed, summary["seconds"]["observed"].asUInt64());

    // Without -Q the interval is 10 s: a short run is one line, written at its end.
    std::remove(path.c_str());
    const Outcome shortRun =
        RunTool({"--json", "-q", "-c", "3", "-i", "0", "--intervals", path, "127.0.0.1"});
    lines = JsonLines(path);
    // Also shows that the file is created when it is missing: the line kept from before went with
    // the old file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["tries"].asUInt64(), 3u);
    EXPECT_EQ(lines[0]["end_s"].asDouble(), ParseJson(shortRun.out)["duration_s"].asDouble());
    std::remove(path.c_str());
    rmdir(dir.c_str());
}

// A scope naming no interface is a usage error before any send, for a number as for a name and
// whatever the address.
TEST_F(CliRun, ScopeNamingNoInterfaceIsAUsageError) {
    // Each kind of address is tried with a name and with a number, and the last entry with 0,
    // which is never the index of an interface.
    for (const char* host : {"fd00:3::2%no-such-if", "fd00:3::2%99999", "fe80::1%no-such-if",
                             "fe80::1%99999", "fe80::1%0"}) {
        const Outcome r = RunTool({"-c", "3", "-i", "0", host});
        EXPECT_EQ(r.status, cli::kExitUsage) << host;
        EXPECT_EQ(r.out, "") << host;
        // What follows the percent sign, which the message has to repeat as it was typed.
        const std::string scope = std::string(host).substr(std::string(host).find('%') + 1);
        EXPECT_NE(r.err.find("the scope '" + scope + "' names no interface of this host"),
                  std::string::npos)
            << host << ": " << r.err;
        // The reason alone, without the advice about sockets or permissions that other failures
        // bring.
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    }
    // Checked after all the hosts: not one of them may have led to a probe.
    EXPECT_EQ(fake.echoes, 0);
}

}  // namespace
