// korvander-cli unattended against the lab's faulty host: a real Prometheus server, started
// here inside the lab's prober namespace on loopback, scrapes the tool's --metrics-listen every
// second during a run with seeded loss and bit flips, and every sample it stored is held against
// what the responder logged it did to the tries that sample covered; the metrics file's last
// writing is the run's summary. And logrotate's SIGHUP: the events, log and intervals files
// moved away mid-run are left whole, and the rest goes to new ones.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliTestSupport.h"
#include "LabEnv.h"

namespace {

using namespace cli_test;

constexpr const char* kToolListen = "127.0.0.1:9474";

using lab::CountsOf;
using lab::HostCounts;

TEST(EchoLabMetrics, PrometheusStoredWhatTheHostDid) {
    const lab::Env env = lab::Env::FromEnvironment();
    if (!env.skipReason.empty()) {
        GTEST_SKIP() << env.skipReason;
    }
    if (access(kPrometheus, X_OK) != 0) {
        GTEST_SKIP() << "no Prometheus server here (Debian package prometheus)";
    }
    TempDir dir;
    PrometheusServer prometheus(dir.path, {kToolListen});
    ASSERT_TRUE(prometheus.Ready()) << prometheus.Log();

    // One in flight, so that the first M tries any sample covers are the host's first M lines.
    const std::string out = dir.path + "/report.json", err = dir.path + "/stderr";
    const int status = cli_test::Run(
        {KORVANDER_CLI_EXE, "--json", "--socket", env.pathName == "raw" ? "raw" : "dgram", "-c",
         std::to_string(env.maxRequests), "-e", "0", "-i", "100", "-W", "400", "--metrics-listen",
         kToolListen, "--metrics-file", dir.path + "/korvander.prom", env.target},
        out, err, nullptr, 80000);
    const Json::Value report = ParseJson(ReadFile(out));
    ASSERT_TRUE(status == 1 || status == 3) << ReadFile(err);
    ASSERT_EQ(report["tries"].asUInt64(), env.maxRequests);
    const auto lines = lab::ReadResponderLog(env.responderLog, env.maxRequests, 3000);
    ASSERT_EQ(lines.size(), env.maxRequests);
    // The file's last writing is the summary, failures and all.
    std::string problem;
    const auto final = ParseSamples(ReadFile(dir.path + "/korvander.prom"), &problem);
    ASSERT_EQ(problem, "");
    ExpectSamplesMatchSummary(final, report);

    const auto probes = RangeSamples("korvander_probes_total[10m]", "result");
    const auto bitErrors = RangeSamples("korvander_payload_bit_errors_total[10m]", "direction");
    std::set<double> covered;
    for (const auto& [time, byResult] : probes) {
        double tries = 0;
        for (const auto& [result, value] : byResult) {
            tries += value;
        }
        SCOPED_TRACE("the sample at " + std::to_string(time) + " of " + std::to_string(tries) +
                     " tries");
        ASSERT_LE(tries, static_cast<double>(env.maxRequests));
        const HostCounts host = CountsOf(lines, static_cast<size_t>(tries));
        EXPECT_EQ(byResult.at("ok"), host.ok);
        EXPECT_EQ(byResult.at("timeout"), host.timeout);
        EXPECT_EQ(byResult.at("mismatch"), host.mismatch);
        EXPECT_EQ(byResult.at("icmp_error"), 0);
        EXPECT_EQ(byResult.at("local"), 0);
        // The same scrape's bit errors, by the same time stamp.
        ASSERT_EQ(bitErrors.count(time), 1u);
        EXPECT_EQ(bitErrors.at(time).at("0to1") + bitErrors.at(time).at("1to0"), host.bits);
        covered.insert(tries);
    }
    std::printf(
        "Prometheus stored %zu samples of the run, covering %zu different try counts up "
        "to %.0f of %u\n",
        probes.size(), covered.size(), covered.empty() ? 0.0 : *covered.rbegin(), env.maxRequests);
    // Scraped all along the run: several points on the way, loss and flips among them.
    EXPECT_GE(covered.size(), 4u) << prometheus.Log();
    const HostCounts all = CountsOf(lines, lines.size());
    ASSERT_GT(all.timeout, 0) << "the host lost nothing: the case does not test loss";
    ASSERT_GT(all.bits, 0) << "the host flipped nothing";

    // The README's panel queries, as Grafana would send them, over the run just stored.
    struct Panel {
        const char* query;
        double min, max;
    };
    const Panel panels[] = {
        {"sum without(result) (rate(korvander_probes_total{result=~\"timeout|icmp_error|local\"}"
         "[5m])) / sum without(result) (rate(korvander_probes_total[5m]))",
         0.01, 0.99},
        {"histogram_quantile(0.99, rate(korvander_rtt_seconds_bucket[5m]))", 1e-6, 0.4},
        {"sum without(direction) (rate(korvander_payload_bit_errors_total[5m]))", 1e-6, 1e6},
        {"sum without(direction) (rate(korvander_payload_bit_errors_total[5m])) / (8 * "
         "rate(korvander_payload_compared_bytes_total[5m]))",
         1e-9, 1},
    };
    for (const Panel& panel : panels) {
        const Json::Value result = Query(panel.query);
        ASSERT_EQ(result.size(), 1u) << panel.query << ": " << result.toStyledString();
        const double value = std::stod(result[0]["value"][1].asString());
        EXPECT_GE(value, panel.min) << panel.query;
        EXPECT_LE(value, panel.max) << panel.query;
    }
}

TEST(EchoLabMetrics, HangupReopensTheOutputFiles) {
    const lab::Env env = lab::Env::FromEnvironment();
    if (!env.skipReason.empty()) {
        GTEST_SKIP() << env.skipReason;
    }
    TempDir dir;
    const std::string events = dir.path + "/events.jsonl", log = dir.path + "/failures.log";
    const std::string intervals = dir.path + "/intervals.jsonl";
    const std::string out = dir.path + "/report.json", err = dir.path + "/stderr";
    // Spawned and not run to its end, because the files are moved and the signal is sent while it
    // works.
    const pid_t pid = Spawn({KORVANDER_CLI_EXE,
                             "--json",
                             "--socket",
                             env.pathName == "raw" ? "raw" : "dgram",
                             "-c",
                             std::to_string(env.maxRequests),
                             "-e",
                             "0",
                             "-i",
                             "20",
                             "-W",
                             "200",
                             "--events",
                             events,
                             "--log",
                             log,
                             "--intervals",
                             intervals,
                             "-Q",
                             "1",
                             env.target},
                            out, err);
    ASSERT_GT(pid, 0);
    // As logrotate does: move both away, then SIGHUP; the tool goes on.
    bool rotated = false;
    // Waits for three failures and one interval, so that the moved events and intervals files are
    // not empty, as the checks below demand. It polls for at least 30 s.
    for (int i = 0; i < 3000 && !rotated; ++i) {
        if (Lines(ReadFile(events)).size() >= 3 && !Lines(ReadFile(intervals)).empty()) {
            for (const std::string& file : {events, log, intervals}) {
                // A rename leaves open descriptors alone, so lines written between here and the
                // signal still go to the moved file. Signalling first could let the tool reopen
                // the old name and have its new file moved away.
                ASSERT_EQ(std::rename(file.c_str(), (file + ".1").c_str()), 0);
            }
            // Left unhandled, SIGHUP ends a process, so the exit status checked below also shows
            // that the tool caught it.
            ASSERT_EQ(kill(pid, SIGHUP), 0);
            rotated = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(rotated) << "no three failures to rotate after";
    const int status = WaitExit(pid, 60000);
    ASSERT_EQ(status, 1) << "a hang-up ended the run, or it went wrong: " << ReadFile(err);

    const auto lines = lab::ReadResponderLog(env.responderLog, env.maxRequests, 3000);
    std::set<uint64_t> dropped;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].action == "drop") {
            // Sequence numbers start at 1 and the index at 0: a drop on the log's first line is
            // seq 1.
            dropped.insert(i + 1);
        }
    }
    // Every failure once, in one file or the other; both in use.
    std::multiset<uint64_t> seen;
    for (const std::string& file : {events + ".1", events}) {
        const auto jsonLines = Lines(ReadFile(file));
        EXPECT_FALSE(jsonLines.empty()) << file << " holds no failure";
        for (const std::string& line : jsonLines) {
            const Json::Value e = ParseJson(line);
            EXPECT_EQ(e["kind"].asString(), "timeout") << line;
            seen.insert(e["seq"].asUInt64());
        }
    }
    EXPECT_EQ(seen, std::multiset<uint64_t>(dropped.begin(), dropped.end()));
    // The failures log is compared by number of lines only: one per dropped request, over both
    // files together.
    const size_t logged = Lines(ReadFile(log + ".1")).size(), after = Lines(ReadFile(log)).size();
    EXPECT_GT(after, 0u) << "nothing logged after the hang-up";
    EXPECT_EQ(logged + after, dropped.size());
    const Json::Value report = ParseJson(ReadFile(out));
    EXPECT_EQ(report["failures"]["timeout"].asUInt64(), dropped.size());
    // The intervals go on from one file into the other: back to back, every try once.
    double end = 0;
    uint64_t tries = 0;
    for (const std::string& file : {intervals + ".1", intervals}) {
        const auto jsonLines = Lines(ReadFile(file));
        EXPECT_FALSE(jsonLines.empty()) << file << " holds no interval";
        for (const std::string& line : jsonLines) {
            const Json::Value interval = ParseJson(line);
            // Each interval must start where the last ended, the first at 0, so the moved file has
            // to be read first: 0 to 1 and 1 to 2 there, then 2 to 3 in the new one.
            EXPECT_DOUBLE_EQ(interval["start_s"].asDouble(), end) << line;
            end = interval["end_s"].asDouble();
            tries += interval["tries"].asUInt64();
        }
    }
    EXPECT_EQ(tries, report["tries"].asUInt64());
}

}  // namespace
