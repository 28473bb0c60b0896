// korvander-cli with several targets at once, each behind a faulty host of its own
// (targets_fixture.sh): one damages echoes, one loses requests, one is clean. Each target's
// figures, events and series are held against what its own host logged, and a real Prometheus
// server scraping the run stores for each target only what that target's host did.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CliTestSupport.h"
#include "LabEnv.h"

namespace {

using namespace cli_test;

// The same address goes to the tool's --metrics-listen, to the Prometheus server as what it
// scrapes, and into Scrape()'s URL, so the three cannot drift apart. Two tests that use it cannot
// run side by side on one loopback: the second tool would find the port taken.
constexpr const char* kToolListen = "127.0.0.1:9474";

// The words of an environment variable, split at any run of white space: "a  b c" gives three. An
// unset or blank variable gives an empty vector, which the tests turn into a skip.
std::vector<std::string> Words(const char* name) {
    const char* value = std::getenv(name);
    std::istringstream in(value != nullptr ? value : "");
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

// targets[i] and logs[i] belong together by index, and the tests also read a role into the index:
// in the counting tests target 0 damages, 1 loses and 2 does neither. Reordering one list without
// the other would hold a target against the wrong host's log. `requests` is the number of tries
// for one target, not for the run.
struct Lab {
    std::vector<std::string> targets, logs;
    std::string socket, work;
    unsigned requests = 0;
};

// Nothing fails here when a variable is missing: its field stays empty or 0, and the caller
// decides whether to skip.
Lab FromEnvironment() {
    Lab lab;
    lab.targets = Words("LAB_TARGETS");
    lab.logs = Words("LAB_LOGS");
    const char* path = std::getenv("LAB_PATH");
    // Anything but the exact word "raw", an unset LAB_PATH included, means the datagram socket.
    lab.socket = path != nullptr && std::string(path) == "raw" ? "raw" : "dgram";
    const char* work = std::getenv("LAB_WORK");
    lab.work = work != nullptr ? work : "";
    const char* requests = std::getenv("LAB_MAX_REQUESTS");
    lab.requests = requests != nullptr ? static_cast<unsigned>(std::atoi(requests)) : 0;
    return lab;
}

using lab::CountsOf;
using lab::HostCounts;

// Every sample Prometheus stored of one target's probe counts and bit errors, each against
// what that target's host had done to as many tries.
void ExpectStoredAsTheHostDid(const std::string& target,
                              const std::vector<lab::ResponderLine>& lines, bool damaging) {
    SCOPED_TRACE("Prometheus, target " + target);
    // Selector and range in one, appended to each metric name below: the series of this target
    // alone, over ten minutes.
    const std::string of = "{target=\"" + target + "\"}[10m]";
    const auto probes = RangeSamples("korvander_probes_total" + of, "result");
    const auto bitErrors = RangeSamples("korvander_payload_bit_errors_total" + of, "direction");
    // Grouped by the target label, so the one value of each time stamp is found under the target's
    // own name, where the two maps above have a result or a direction.
    const auto corrupt = RangeSamples("korvander_corrupt_replies_total" + of, "target");
    std::set<double> covered;
    // How many tries a sample covers is not stored; it is the sum over the results. A sample of 7
    // ok, 2 timeout and 1 mismatch covers 10 tries and is held against the host's first 10 log
    // lines. That needs the tries to be counted in the order the host logged them, so it does not
    // suit a run with several in flight.
    for (const auto& [time, byResult] : probes) {
        double tries = 0;
        for (const auto& [result, value] : byResult) {
            tries += value;
        }
        SCOPED_TRACE("the sample at " + std::to_string(time) + " of " + std::to_string(tries) +
                     " tries");
        // Past this bound there would be no log lines to compare with. A fatal failure here leaves
        // this function only; the calling test goes on with its next target.
        ASSERT_LE(tries, static_cast<double>(lines.size()));
        const HostCounts host = CountsOf(lines, static_cast<size_t>(tries));
        // at() throws when a label value is absent, so a sample has to carry every one of these
        // results, those still at zero too.
        EXPECT_EQ(byResult.at("ok"), host.ok);
        EXPECT_EQ(byResult.at("timeout"), host.timeout);
        EXPECT_EQ(byResult.at("mismatch"), host.mismatch);
        // Series of one scrape share its time stamp, so the time finds the partner exactly;
        // without a partner the at() below would throw.
        ASSERT_EQ(bitErrors.count(time), 1u);
        EXPECT_EQ(bitErrors.at(time).at("0to1") + bitErrors.at(time).at("1to0"), host.bits);
        ASSERT_EQ(corrupt.count(time), 1u);
        EXPECT_EQ(corrupt.at(time).at(target), host.mismatch);
        // A second check that does not lean on the log: where the host is not meant to damage
        // anything, the counter has to be zero in every sample.
        if (!damaging) {
            EXPECT_EQ(corrupt.at(time).at(target), 0);
        }
        covered.insert(tries);
    }
    std::printf("Prometheus stored %zu samples of %s, %zu different try counts\n", probes.size(),
                target.c_str(), covered.size());
    // Scrapes that found no new try add nothing to the set: samples of 4, 8, 8 and 12 tries make
    // three different counts. Many samples of the finished run alone would therefore not pass.
    EXPECT_GE(covered.size(), 3u) << "not scraped all along the run";
}

// What Grafana requires of an imported dashboard (packaging/grafana/README.md), by gtest
// expectations; its panels' queries.
std::vector<std::pair<std::string, std::string>> DashboardQueries(const Json::Value& d) {
    // The checks here are all EXPECT: gtest's ASSERT returns without a value and so does not
    // compile in a function that returns one. A dashboard with a fault still yields its queries.
    EXPECT_TRUE(d["title"].isString() && !d["title"].asString().empty());
    const std::string uid = d["uid"].asString();
    EXPECT_TRUE(!uid.empty() && uid.size() <= 40 &&
                uid.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789-_") == std::string::npos)
        << uid;
    EXPECT_TRUE(d["schemaVersion"].isNumeric() && d["version"].isNumeric());
    EXPECT_TRUE(d["time"]["from"].isString() && d["time"]["to"].isString());
    EXPECT_TRUE(d["templating"]["list"].isArray() && d["panels"].isArray());
    // One entry has to match in all three fields; a name from one entry and a type from another do
    // not add up.
    bool declared = false;
    for (const Json::Value& input : d["__inputs"]) {
        declared |= input["name"].asString() == "DS_PROMETHEUS" &&
                    input["type"].asString() == "datasource" &&
                    input["pluginId"].asString() == "prometheus";
    }
    EXPECT_TRUE(declared) << "no __inputs entry for DS_PROMETHEUS";
    // The data source has to be named by the import placeholder, which Grafana replaces with the
    // source chosen at import. A fixed uid would tie the dashboard to one installation.
    const auto source = [](const Json::Value& ds) {
        return ds["type"].asString() == "prometheus" && ds["uid"].asString() == "${DS_PROMETHEUS}";
    };
    for (const Json::Value& v : d["templating"]["list"]) {
        EXPECT_TRUE(v["name"].isString() && v["type"].isString());
        // Only a variable of type query asks a data source for its values, so the others are not
        // required to name one.
        if (v["type"].asString() == "query") {
            EXPECT_TRUE(source(v["datasource"]) && v.isMember("query")) << v["name"].asString();
        }
    }
    // insert().second is false for an id already taken. isIntegral() stands before asInt(), so
    // that an id given as text fails the expectation instead of throwing.
    std::set<int> ids;
    std::vector<std::array<int, 4>> boxes;
    std::vector<std::pair<std::string, std::string>> queries;
    for (const Json::Value& panel : d["panels"]) {
        const std::string title = panel["title"].asString();
        SCOPED_TRACE("panel " + title);
        EXPECT_FALSE(title.empty());
        EXPECT_TRUE(panel["id"].isIntegral() && ids.insert(panel["id"].asInt()).second);
        EXPECT_EQ(panel["type"].asString(), "timeseries");
        EXPECT_TRUE(source(panel["datasource"]));
        const Json::Value& g = panel["gridPos"];
        EXPECT_TRUE(g["x"].isIntegral() && g["y"].isIntegral() && g["w"].isIntegral() &&
                    g["h"].isIntegral());
        const std::array<int, 4> box{g["x"].asInt(), g["y"].asInt(), g["w"].asInt(),
                                     g["h"].asInt()};
        // Grafana's grid is 24 columns wide. A panel at x 12 with width 12 ends at 24 and fits;
        // with width 13 it does not.
        EXPECT_TRUE(box[0] >= 0 && box[2] >= 1 && box[3] >= 1 && box[0] + box[2] <= 24);
        for (const auto& other : boxes) {
            // Two boxes are apart when one ends at or before the other's start, across or down.
            // Touching edges are allowed: x 0 with width 12 beside x 12 gives 12 <= 12. Comparing
            // each box with those before it covers every pair once.
            const bool apart = box[0] + box[2] <= other[0] || other[0] + other[2] <= box[0] ||
                               box[1] + box[3] <= other[1] || other[1] + other[3] <= box[1];
            EXPECT_TRUE(apart) << "panels overlap";
        }
        boxes.push_back(box);
        // Declared inside the loop because a refId has to be unique within its panel only; the
        // next panel may use the same letter again.
        std::set<std::string> refIds;
        EXPECT_GE(panel["targets"].size(), 1u);
        for (const Json::Value& t : panel["targets"]) {
            EXPECT_TRUE(refIds.insert(t["refId"].asString()).second);
            EXPECT_TRUE(source(t["datasource"]));
            // A panel with two queries gives two entries under one title, so the caller's check
            // for that title is made on each of them.
            queries.emplace_back(title, t["expr"].asString());
        }
    }
    return queries;
}

// Each panel's queries over the run Prometheus stored, `$target` as every target: a series for
// each target, and what each target's host did where the panel shows it.
void ExpectPanelsShowTheHosts(const Lab& lab) {
    const Json::Value d = ParseJson(ReadFile(KORVANDER_DASHBOARD));
    const auto queries = DashboardQueries(d);
    // Counts queries, not panels. It has to change along with the dashboard, and a new title also
    // needs a branch below if its values are to be checked.
    EXPECT_EQ(queries.size(), 7u);
    // Taken by value, since expr is edited in place below.
    for (auto [title, expr] : queries) {
        // Does what Grafana does for a variable set to all: a matcher \"$target\" becomes \".*\".
        // The 7 is the length of `$target`; the loop ends because the replacement does not contain
        // the name again.
        for (size_t at; (at = expr.find("$target")) != std::string::npos;) {
            expr.replace(at, 7, ".*");
        }
        SCOPED_TRACE(title + ": " + expr);
        std::map<std::string, double> byTarget;
        // Prometheus gives an instant value as a pair of time and text, hence index 1 and stod. A
        // 0/0 in the query arrives as \"NaN\", which stod accepts and which then fails the
        // comparisons below. If a query has several series for one target, the last one stays in
        // the map.
        for (const Json::Value& series : Query(expr)) {
            byTarget[series["metric"]["target"].asString()] =
                std::stod(series["value"][1].asString());
        }
        // Has to come before the map is indexed below: operator[] inserts a zero for a target that
        // is absent, and the missing series would then look like a measured 0.
        for (const std::string& target : lab.targets) {
            EXPECT_EQ(byTarget.count(target), 1u) << "no series of " << target;
        }
        const double damaging = byTarget[lab.targets[0]], losing = byTarget[lab.targets[1]],
                     clean = byTarget[lab.targets[2]];
        // A damaged echo is not a lost one: the damaging target is expected at exactly 0 here, and
        // the losing one at exactly 0 in the bit error panels. Titles not named in this chain are
        // checked only for having a series of every target.
        if (title == "Loss ratio") {
            EXPECT_GT(losing, 0);
            EXPECT_EQ(damaging, 0);
            EXPECT_EQ(clean, 0);
        } else if (title == "Corrupt bits per second" || title == "Bit error rate") {
            EXPECT_GT(damaging, 0);
            EXPECT_EQ(losing, 0);
            EXPECT_EQ(clean, 0);
        } else if (title == "Round trip p50 and p99") {
            // 0.3 s is the -W 300 of the run that was stored; a reply slower than that would have
            // been a timeout and have no round trip.
            for (double v : {damaging, losing, clean}) {
                EXPECT_TRUE(v > 0 && v < 0.3) << v;
            }
        } else if (title == "Availability (last hour)") {
            // The losing target is held only to the range of a ratio, ends included, and the
            // damaging one is not judged here.
            EXPECT_EQ(clean, 1);
            EXPECT_TRUE(losing >= 0 && losing <= 1) << losing;
        }
    }
}

// Each target's host answering, with its log.
bool AtThreeHosts(const Lab& lab) {
    // The tests index logs by target number and write into the work directory, so all of these
    // have to be there before anything else is touched.
    return lab.targets.size() == 3 && lab.logs.size() == 3 && !lab.work.empty();
}

// The tool's JSON report of a run with `options` at the three hosts; *status its exit status.
Json::Value RunAtTheThreeHosts(const Lab& lab, const std::vector<std::string>& options,
                               int* status) {
    // Every run writes to the same two files in the work directory, so a report has to be read
    // before the next run, as is done here.
    const std::string out = lab.work + "/report.json", err = lab.work + "/stderr";
    std::vector<std::string> argv{KORVANDER_CLI_EXE,
                                  "--json",
                                  "--socket",
                                  lab.socket,
                                  "-c",
                                  std::to_string(lab.requests),
                                  "-e",
                                  "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), lab.targets.begin(), lab.targets.end());
    *status = cli_test::Run(argv, out, err);
    const Json::Value report = ParseJson(ReadFile(out));
    // Since ASSERT cannot be used in a function that returns a value, the failure is recorded with
    // both outputs and a null value returned; the callers' ASSERT on isObject() then ends the
    // test.
    if (report["targets"].size() != 3u) {
        ADD_FAILURE() << ReadFile(out) << ReadFile(err);
        return Json::Value();
    }
    return report;
}

// One run at three hosts is checked from every side the tool reports on: the JSON report, the
// events file, the metrics file and, where a server is installed, the samples Prometheus stored.
// Each is compared with the log of the target's own host, and the sums over all targets with what
// the three add up to.
TEST(EchoLabTargets, EachTargetIsCountedAsItsOwnHostDid) {
    const Lab lab = FromEnvironment();
    if (!AtThreeHosts(lab)) {
        GTEST_SKIP() << "runs only inside targets_fixture.sh with three targets";
    }
    const bool withPrometheus = access(kPrometheus, X_OK) == 0;
    if (!withPrometheus) {
        std::printf("no Prometheus server here (Debian package prometheus): not scraped\n");
    }
    std::unique_ptr<PrometheusServer> prometheus;
    if (withPrometheus) {
        // Started and ready before the tool, so that the run is scraped from its beginning. The
        // pointer lives to the end of the test because the queries are sent after the tool has
        // exited.
        prometheus =
            std::make_unique<PrometheusServer>(lab.work, std::vector{std::string(kToolListen)});
        ASSERT_TRUE(prometheus->Ready()) << prometheus->Log();
    }
    const std::string out = lab.work + "/report.json", err = lab.work + "/stderr";
    const std::string events = lab.work + "/events", metrics = lab.work + "/k.prom";
    std::vector<std::string> argv{KORVANDER_CLI_EXE,
                                  "--json",
                                  "--socket",
                                  lab.socket,
                                  "-c",
                                  std::to_string(lab.requests),
                                  "-e",
                                  "0",
                                  "-i",
                                  "250",
                                  "-W",
                                  "300",
                                  "--events",
                                  events,
                                  "--metrics-file",
                                  metrics,
                                  "--metrics-listen",
                                  kToolListen};
    argv.insert(argv.end(), lab.targets.begin(), lab.targets.end());
    const int status = cli_test::Run(argv, out, err, nullptr, 80000);
    // The worst target's: the damaging one's.
    EXPECT_EQ(status, 3) << ReadFile(err);
    const Json::Value report = ParseJson(ReadFile(out));
    ASSERT_EQ(report["targets"].size(), 3u) << ReadFile(out);

    // Try numbers run separately for each target, so try 5 can occur three times in the one events
    // file; grouping by target keeps them apart.
    std::map<std::string, std::set<uint64_t>> eventTries;
    for (const std::string& line : Lines(ReadFile(events))) {
        const Json::Value e = ParseJson(line);
        eventTries[e["target"].asString()].insert(e["seq"].asUInt64());
    }
    std::string problem;
    const auto final = ParseSamples(ReadFile(metrics), &problem);
    // Fatal, because samples from a text that did not parse would make every comparison with the
    // summary below meaningless.
    ASSERT_EQ(problem, "");

    // Summed over the targets for the report's `all` object. Whole numbers of this size are exact
    // in a double, so comparing for equality is sound.
    double tries = 0, ok = 0, bits = 0, compared = 0;
    for (size_t t = 0; t < 3; ++t) {
        const Json::Value& s = report["targets"][static_cast<Json::ArrayIndex>(t)];
        SCOPED_TRACE("target " + lab.targets[t]);
        // The report has to keep the order of the command line. With another order the index would
        // pick another host's log, and every comparison after this one would mislead.
        ASSERT_EQ(s["target"].asString(), lab.targets[t]);
        EXPECT_EQ(s["family"].asString(), "ipv4");
        const auto lines = lab::ReadResponderLog(lab.logs[t], lab.requests, 3000);
        ASSERT_EQ(lines.size(), lab.requests) << "one request per try, to its own host only";
        const HostCounts host = CountsOf(lines, lines.size());
        EXPECT_EQ(s["tries"].asUInt64(), lab.requests);
        EXPECT_EQ(s["ok"].asDouble(), host.ok);
        EXPECT_EQ(s["failures"]["timeout"].asDouble(), host.timeout);
        EXPECT_EQ(s["failures"]["mismatch"].asDouble(), host.mismatch);
        EXPECT_EQ(s["corruption"]["bits"].asDouble(), host.bits);
        EXPECT_EQ(eventTries[lab.targets[t]], host.failedTries);
        ExpectSamplesMatchSummary(final, s);
        // Which host does what: the first damages, the second loses, the third is clean.
        EXPECT_EQ(host.mismatch > 0, t == 0);
        EXPECT_EQ(host.timeout > 0, t == 1);
        tries += s["tries"].asDouble();
        ok += s["ok"].asDouble();
        bits += s["corruption"]["bits"].asDouble();
        compared += s["bits_compared"].asDouble();
        if (withPrometheus) {
            ExpectStoredAsTheHostDid(lab.targets[t], lines, t == 0);
        }
    }
    // Each target's times are its own run's: the clean one ended before the one that waited out
    // its timeouts.
    EXPECT_LT(report["targets"][2]["duration_s"].asDouble(),
              report["targets"][1]["duration_s"].asDouble() - 1);
    const Json::Value& all = report["all"];
    EXPECT_EQ(all["targets"].asUInt(), 3u);
    EXPECT_EQ(all["tries"].asDouble(), tries);
    EXPECT_EQ(all["ok"].asDouble(), ok);
    EXPECT_EQ(all["corruption"]["bits"].asDouble(), bits);
    EXPECT_EQ(all["bits_compared"].asDouble(), compared);
    EXPECT_FALSE(all.isMember("rtt_ms") || all.isMember("seconds")) << "nothing but sums";
    if (withPrometheus) {
        ExpectPanelsShowTheHosts(lab);
    }
}

// Several in flight at each target, all of them on the shared threads: each target's counts are
// what its own host did, try by try.
TEST(EchoLabTargets, ManyInFlightTargetsAreCountedAsTheirHostsDid) {
    const Lab lab = FromEnvironment();
    if (!AtThreeHosts(lab)) {
        GTEST_SKIP() << "runs only inside targets_fixture.sh with three targets";
    }
    // With eight in flight a reply may overtake another, so a prefix of the log says nothing about
    // a moment in the run. Only the finished run's totals are compared, and those do not depend on
    // order.
    int status = 0;
    const Json::Value report =
        RunAtTheThreeHosts(lab, {"-w", "8", "--rate", "200", "-W", "300"}, &status);
    ASSERT_TRUE(report.isObject());
    // Two of the hosts cause failures, and the damage at the first decides the exit status, as in
    // the run with one in flight.
    EXPECT_EQ(status, 3);
    for (Json::ArrayIndex t = 0; t < 3; ++t) {
        const Json::Value& s = report["targets"][t];
        SCOPED_TRACE("target " + lab.targets[t]);
        ASSERT_EQ(s["target"].asString(), lab.targets[t]);
        EXPECT_EQ(s["parameters"]["window"].asUInt(), 8u) << "run with many in flight";
        const auto lines = lab::ReadResponderLog(lab.logs[t], lab.requests, 3000);
        ASSERT_EQ(lines.size(), lab.requests) << "one request per try, to its own host only";
        const HostCounts host = CountsOf(lines, lines.size());
        EXPECT_EQ(s["tries"].asUInt64(), lab.requests);
        EXPECT_EQ(s["ok"].asDouble(), host.ok);
        EXPECT_EQ(s["failures"]["timeout"].asDouble(), host.timeout);
        EXPECT_EQ(s["failures"]["mismatch"].asDouble(), host.mismatch);
        EXPECT_EQ(s["corruption"]["bits"].asDouble(), host.bits);
        EXPECT_EQ(host.mismatch > 0, t == 0);
        EXPECT_EQ(host.timeout > 0, t == 1);
    }
}

// The requests of a host's log that it answered as `action` (an unreachable with its code:
// "unreachable/0").
double Logged(const std::vector<lab::ResponderLine>& lines, const std::string& action) {
    // The slash is part of the prefix, so \"unreachable/0\" counts for \"unreachable\" but a
    // longer word that merely begins the same way does not. The count is a double to compare
    // directly with the report's numbers.
    return static_cast<double>(std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
        return line.action == action || line.action.rfind(action + "/", 0) == 0;
    }));
}

// Hosts that refuse, copy and delay some echoes: each target's errors, duplicates and late
// replies are what its own host did, none counted at another target sharing the thread.
TEST(EchoLabTargets, EachTargetsErrorsCopiesAndLateRepliesAreItsOwn) {
    const Lab lab = FromEnvironment();
    if (!AtThreeHosts(lab)) {
        GTEST_SKIP() << "runs only inside targets_fixture.sh with three targets";
    }
    // This test needs other hosts than the two before it: target 0 refuses, 1 sends copies, 2
    // answers late. Started with other faults, it stops at the check that each fault occurred.
    int status = 0;
    const Json::Value report = RunAtTheThreeHosts(lab, {"-i", "100", "-W", "200"}, &status);
    ASSERT_TRUE(report.isObject());
    // Tries failed but no echo was damaged, hence 1 and not the 3 of the runs with a damaging
    // host.
    EXPECT_EQ(status, 1);
    std::vector<std::vector<lab::ResponderLine>> logs;
    for (size_t t = 0; t < 3; ++t) {
        logs.push_back(lab::ReadResponderLog(lab.logs[t], lab.requests, 3000));
        ASSERT_EQ(logs[t].size(), lab.requests) << "one request per try, to its own host only";
    }
    // Pointers into `report`, which is not changed after this and outlives them.
    const Json::Value* s[3];
    for (Json::ArrayIndex t = 0; t < 3; ++t) {
        s[t] = &report["targets"][t];
        ASSERT_EQ((*s[t])["target"].asString(), lab.targets[t]);
        EXPECT_EQ((*s[t])["tries"].asUInt(), lab.requests);
    }
    const double refused = Logged(logs[0], "unreachable");
    const double copied = Logged(logs[1], "duplicate");
    const double late = Logged(logs[2], "late");
    // The product is zero as soon as one of the three counts is, so a host that did nothing wrong
    // cannot let its checks pass as 0 == 0.
    ASSERT_GT(refused * copied * late, 0)
        << "each host did its fault: " << refused << " " << copied << " " << late;
    EXPECT_EQ((*s[0])["failures"]["icmp_error"].asDouble(), refused);
    // A refusal takes its try away from ok: 20 requests with 5 refused leave 15. A copy takes
    // nothing away, so target 1 still has every try ok.
    EXPECT_EQ((*s[0])["ok"].asDouble(), lab.requests - refused);
    EXPECT_EQ((*s[1])["duplicates"].asDouble(), copied);
    EXPECT_EQ((*s[1])["ok"].asDouble(), lab.requests);
    // Each late echo came after its try's deadline, in the pause before the next.
    EXPECT_EQ((*s[2])["failures"]["timeout"].asDouble(), late);
    // A late reply shows up twice: its try stays a timeout, and the echo is counted here as well.
    EXPECT_EQ((*s[2])["late_replies"].asDouble(), late);
    // The other half of the proof: each kind of count has to be zero at the two targets whose
    // hosts did not cause it.
    for (size_t t = 0; t < 3; ++t) {
        SCOPED_TRACE("target " + lab.targets[t]);
        EXPECT_EQ((*s[t])["duplicates"].asDouble(), t == 1 ? copied : 0);
        EXPECT_EQ((*s[t])["late_replies"].asDouble(), t == 2 ? late : 0);
        EXPECT_EQ((*s[t])["failures"]["icmp_error"].asDouble(), t == 0 ? refused : 0);
        EXPECT_EQ((*s[t])["failures"]["mismatch"].asDouble(), 0);
    }
}

// Writes a configuration for the targets in `which`. The site label comes from the target's number
// in the lab, not from its place in the file, so target 2 is s2 in {0, 1, 2} and in {0, 2} and its
// series keep their names over a reload. `broken` appends an entry with a label named target,
// which the tool refuses.
std::string Config(const Lab& lab, const std::vector<size_t>& which, bool broken = false) {
    std::string text =
        "defaults:\n  interval: 50ms\n  timeout: 300ms\n  socket: " + lab.socket + "\ntargets:\n";
    for (size_t t : which) {
        text +=
            "  - host: " + lab.targets[t] + "\n    labels: {site: s" + std::to_string(t) + "}\n";
    }
    return text + (broken ? "  - host: " + lab.targets[0] + "\n    labels: {target: x}\n" : "");
}

// One target's counts of a scrape: its series with the site label it was given.
double Tries(const std::string& scrape, const Lab& lab, size_t t) {
    std::string problem;
    const auto of =
        OfTarget(ParseSamples(scrape, &problem), lab.targets[t], lab.targets[t], "ipv4");
    double tries = 0;
    for (const char* result : {"ok", "timeout", "mismatch", "icmp_error", "local"}) {
        const auto found = of.find("korvander_probes_total{site=\"s" + std::to_string(t) +
                                   "\",result=\"" + result + "\"}");
        // A missing result adds nothing, but a missing ok series makes the whole answer -1. That
        // tells a target that is not in the scrape from one that is there and has counted 0 tries.
        tries += found == of.end() ? 0 : found->second;
    }
    return of.count("korvander_probes_total{site=\"s" + std::to_string(t) + "\",result=\"ok\"}") !=
                   0
               ? tries
               : -1;
}

// Samples Prometheus stored of a target's ok count; 0 without a server.
double Stored(const std::string& target) {
    if (access(kPrometheus, X_OK) != 0) {
        return 0;
    }
    // count_over_time gives how many samples are stored, not the value of the counter. Before the
    // first sample the result is empty, which is read as 0.
    const Json::Value r = Query("count_over_time(korvander_probes_total{target=\"" + target +
                                "\",result=\"ok\"}[10m])");
    return r.size() == 1 ? std::stod(r[0]["value"][1].asString()) : 0;
}

// With a server: waits up to 20 s for it to store `more` samples of the target beyond `seen`.
void AwaitStored(const std::string& target, double seen, double more) {
    // 200 rounds of 100 ms are the 20 s. Running out of time is not reported here; without a
    // server the loop ends at once.
    for (int i = 0; i < 200 && access(kPrometheus, X_OK) == 0 && Stored(target) < seen + more;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string Scrape() {
    // The HTTP status is dropped: callers judge the scrape by its text.
    long status = 0;
    return HttpGet(std::string("http://") + kToolListen + "/metrics", &status);
}

// Waits up to 10 s for `until` to hold of a scrape; the last scrape.
template <typename Until>
std::string ScrapeUntil(Until until) {
    std::string text;
    // 200 pauses of 50 ms, plus the time of the scrapes. The text is returned even if the
    // condition never held, so the callers check it again.
    for (int i = 0; i < 200; ++i) {
        text = Scrape();
        if (until(text)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
}

// --config and SIGHUP: a target added starts with its own series, the others keep counting
// where they were; a broken file changes nothing and says why; a target dropped leaves the
// scrape. At the end each target's count is every request its host logged, over all reloads.
TEST(EchoLabTargets, HangupReadsTheConfigurationAgainAndKeepsTheCounters) {
    const Lab lab = FromEnvironment();
    if (lab.targets.size() != 3 || lab.work.empty()) {
        GTEST_SKIP() << "runs only inside targets_fixture.sh with three targets";
    }
    const bool withPrometheus = access(kPrometheus, X_OK) == 0;
    std::unique_ptr<PrometheusServer> prometheus;
    if (withPrometheus) {
        prometheus =
            std::make_unique<PrometheusServer>(lab.work, std::vector{std::string(kToolListen)});
        ASSERT_TRUE(prometheus->Ready()) << prometheus->Log();
    }
    const std::string config = lab.work + "/korvander.yml";
    // The stream is a temporary, destroyed at the end of the statement, so the file is complete on
    // disk before the tool starts. The later rewrites rely on the same thing before they send
    // SIGHUP.
    std::ofstream(config) << Config(lab, {0, 1});
    const std::string out = lab.work + "/report.json", err = lab.work + "/stderr";
    // With -c 0 the run has no last try; it goes on until the SIGTERM near the end of the test.
    const pid_t pid = Spawn({KORVANDER_CLI_EXE, "--json", "-c", "0", "-e", "0", "--config", config,
                             "--metrics-listen", kToolListen},
                            out, err);
    ASSERT_GT(pid, 0);
    // At one try every 50 ms this takes about a second. The 20 give the later comparison its
    // force: a counter that restarted at the reload would be near 5 when the new target has 5
    // tries, well below 20.
    std::string before = ScrapeUntil([&](const std::string& s) { return Tries(s, lab, 0) >= 20; });
    ASSERT_GE(Tries(before, lab, 0), 20) << before << ReadFile(err);
    // Stored before the reloads, so that a counter that started over would show as a reset.
    AwaitStored(lab.targets[0], 0, 2);
    // Scraped again because the tool kept counting during the wait; the comparison after the
    // reload needs the newest values from before it.
    before = Scrape();
    EXPECT_EQ(Tries(before, lab, 2), -1) << "a target not yet configured";

    std::ofstream(config) << Config(lab, {0, 1, 2});
    kill(pid, SIGHUP);
    const std::string added =
        ScrapeUntil([&](const std::string& s) { return Tries(s, lab, 2) >= 5; });
    EXPECT_GE(Tries(added, lab, 2), 5) << ReadFile(err);
    for (size_t t : {0u, 1u}) {
        EXPECT_GT(Tries(added, lab, t), Tries(before, lab, t)) << "target " << t << " started over";
    }

    std::ofstream(config) << Config(lab, {0}, true);
    kill(pid, SIGHUP);
    // A refused file changes nothing in the scrape that could be waited for, so this is a fixed
    // pause. It also leaves room for about ten more tries of each target.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The refused entry is the second in the file just written, and the message calls it
    // targets[2].
    EXPECT_NE(
        ReadFile(err).find("SIGHUP: the configuration is kept as it was: --config file '" + config +
                           "': targets[2].labels: 'target' is a label of the "
                           "tool's own"),
        std::string::npos)
        << ReadFile(err);
    const std::string kept = Scrape();
    // The broken file names only target 0. Had it been applied even in part, targets 1 or 2 would
    // be gone from the scrape, give -1 and fail here.
    for (size_t t : {0u, 1u, 2u}) {
        EXPECT_GT(Tries(kept, lab, t), Tries(added, lab, t)) << "target " << t;
    }

    std::ofstream(config) << Config(lab, {0, 2});
    kill(pid, SIGHUP);
    const std::string dropped =
        ScrapeUntil([&](const std::string& s) { return Tries(s, lab, 1) < 0; });
    EXPECT_EQ(Tries(dropped, lab, 1), -1) << dropped;
    // Samples from after the last reload have to be stored before the tool ends; otherwise the
    // resets query below could not tell whether that reload restarted a counter.
    AwaitStored(lab.targets[2], Stored(lab.targets[2]), 2);
    AwaitStored(lab.targets[0], Stored(lab.targets[0]), 1);
    kill(pid, SIGTERM);
    ASSERT_EQ(WaitExit(pid, 10000), 0) << ReadFile(err);

    const Json::Value report = ParseJson(ReadFile(out));
    ASSERT_EQ(report["targets"].size(), 2u) << ReadFile(out);
    for (Json::ArrayIndex i = 0; i < 2; ++i) {
        const Json::Value& s = report["targets"][i];
        // The report lists the two targets still configured, so its second entry is the lab's
        // target 2.
        const size_t t = i == 0 ? 0 : 2;
        EXPECT_EQ(s["target"].asString(), lab.targets[t]);
        const auto lines = lab::ReadResponderLog(lab.logs[t], s["tries"].asUInt(), 3000);
        EXPECT_EQ(s["tries"].asUInt64(), lines.size()) << "target " << t;
        // Unlike the counting tests, this one needs hosts that answer every request intact.
        EXPECT_EQ(s["ok"].asUInt64(), s["tries"].asUInt64()) << "a clean host";
    }
    if (withPrometheus) {
        // Prometheus saw no counter of a staying target start over.
        for (size_t t : {0u, 2u}) {
            // A target has one series for each result; max() folds them into one, so a single
            // reset in any of them makes the answer differ from \"0\".
            const Json::Value r = Query("max(resets(korvander_probes_total{target=\"" +
                                        lab.targets[t] + "\"}[10m]))");
            ASSERT_EQ(r.size(), 1u) << lab.targets[t];
            EXPECT_EQ(r[0]["value"][1].asString(), "0") << lab.targets[t];
        }
    }
}

// The blackbox pattern: /probe?target=HOST runs a burst to any host, bounded in count and time,
// and answers that burst's series alone, each as the host's log has it.
TEST(EchoLabTargets, ProbeAnswersItsBurstWithinItsBound) {
    const Lab lab = FromEnvironment();
    if (lab.targets.size() != 3 || lab.work.empty()) {
        GTEST_SKIP() << "runs only inside targets_fixture.sh with three targets";
    }
    // Only target 2 is configured, while the bursts go to 0 and 1: this shows that a host need not
    // be in the file to be probed, and keeps those two logs free of anything but the burst. The
    // listen address is quoted because a bare [ would begin a list in YAML.
    const std::string config = lab.work + "/korvander.yml";
    std::ofstream(config) << "defaults: {socket: " << lab.socket
                          << "}\ntargets:\n  - host: " << lab.targets[2]
                          << "\nprobe: {count: 12, max_count: 50, interval: 20ms, timeout: 300ms, "
                             "max_seconds: 1}\nlisten: '[::1]:9474'\n";
    const std::string out = lab.work + "/out", err = lab.work + "/err";
    const pid_t pid =
        Spawn({KORVANDER_CLI_EXE, "-q", "-c", "0", "-i", "200", "--config", config}, out, err);
    ASSERT_GT(pid, 0);
    const std::string base = "http://[::1]:9474";
    long status = 0;
    // The tool opens its listener some time after it is spawned, so the landing page is asked for
    // up to 100 times, 50 ms apart, about 5 s.
    for (int i = 0; i < 100 && status != 200; ++i) {
        HttpGet(base + "/", &status);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(status, 200) << ReadFile(err);
    const std::string landing = HttpGet(base + "/", &status);
    EXPECT_NE(landing.find("/probe?target=" + lab.targets[2]), std::string::npos) << landing;

    struct Case {
        size_t target;
        bool damaging;
    };
    // Here target 1 is expected to damage nothing; its part differs from the counting tests, where
    // it loses requests.
    for (const Case c : {Case{0, true}, Case{1, false}}) {
        const std::string& target = lab.targets[c.target];
        SCOPED_TRACE("probe of " + target);
        double seconds = 0;
        const std::string text =
            HttpGet(base + "/probe?target=" + target + "&size=64", &status, &seconds);
        ASSERT_EQ(status, 200) << text << ReadFile(err);
        // Its bound: a second of sending, then the deadline of the probes still out.
        EXPECT_LT(seconds, 1 + 0.3 + 0.5) << text;
        std::string problem;
        const auto of = OfTarget(ParseSamples(text, &problem), target, target, "ipv4");
        ASSERT_EQ(problem, "");
        double tries = 0;
        for (const char* result : {"ok", "timeout", "mismatch", "icmp_error", "local"}) {
            // No site label in these names, unlike in Tries(): the burst's host has no entry in
            // the file that could give it one. at() throws if one of the five results is missing.
            tries += of.at(std::string("korvander_probes_total{result=\"") + result + "\"}");
        }
        ASSERT_GE(tries, 1);
        // 12 is the configured count. Fewer are allowed because max_seconds may end the burst
        // first: 12 timeouts of 300 ms one after another would take 3.6 s.
        ASSERT_LE(tries, 12);
        const auto lines =
            lab::ReadResponderLog(lab.logs[c.target], static_cast<size_t>(tries), 3000);
        ASSERT_EQ(lines.size(), static_cast<size_t>(tries)) << "the burst's requests alone";
        const HostCounts host = CountsOf(lines, lines.size());
        EXPECT_EQ(of.at("korvander_probes_total{result=\"ok\"}"), host.ok);
        EXPECT_EQ(of.at("korvander_probes_total{result=\"timeout\"}"), host.timeout);
        EXPECT_EQ(of.at("korvander_probes_total{result=\"mismatch\"}"), host.mismatch);
        EXPECT_EQ(of.at("korvander_payload_bit_errors_total{direction=\"0to1\"}") +
                      of.at("korvander_payload_bit_errors_total{direction=\"1to0\"}"),
                  host.bits);
        // Success means every try of the burst was ok: 12 of 12 gives 1, 11 of 12 gives 0.
        EXPECT_EQ(of.at("korvander_probe_success"), host.ok == tries ? 1 : 0);
        EXPECT_GT(of.at("korvander_probe_duration_seconds"), 0);
        EXPECT_EQ(host.mismatch > 0, c.damaging);
    }
    // One above max_count, the smallest count that has to be refused. The whole body is compared,
    // its line end included.
    const std::string refused =
        HttpGet(base + "/probe?target=" + lab.targets[0] + "&count=51", &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(refused, "count '51': 1 to 50\n");
    // Without a target there is nothing to probe; the status alone is checked.
    HttpGet(base + "/probe", &status);
    EXPECT_EQ(status, 400);
    kill(pid, SIGTERM);
    // The burst at target 0 met damage, yet the exit status is 0: what a probe request finds does
    // not count towards the tool's own run.
    EXPECT_EQ(WaitExit(pid, 10000), 0) << ReadFile(err);
}

}  // namespace
