// The --accept verdict against the lab's host: korvander-cli --json --accept run as a process,
// each criterion's value, result and worst interval, the exit status and the metric checked
// against what the responder logged it did. The lab case names the loss limit, min-tries and
// the verdict it is there to show.
#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "CliTestSupport.h"
#include "LabEnv.h"

namespace {

using cli_test::ParseJson;
using cli_test::ReadFile;

// Both the tool's --metrics-listen argument and the scrape URL are built from this one string, so
// the test asks exactly where the tool serves.
constexpr const char* kListen = "127.0.0.1:9474";  // on the lab prober's own loopback

// An unset variable and an empty one both come back as "", so callers test with empty(). The null
// check matters because std::string must not be built from a null pointer.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

// The interval with the highest loss (the earliest on a tie), from the tool's intervals file,
// whose lines other lab tests hold against the host second by second.
struct Worst {
    // A loss of -1 lies below any real ratio, so the first interval with a try is taken even when
    // it lost nothing. If it is still -1 at the end, no interval had a try, and the caller asserts
    // on that.
    double startS = -1, endS = -1, loss = -1;
};
Worst WorstLoss(const std::string& intervalsText) {
    Worst w;
    std::istringstream in(intervalsText);
    for (std::string line; std::getline(in, line);) {
        const Json::Value l = ParseJson(line);
        const double tries = l["tries"].asDouble();
        // An interval without tries has no loss ratio, and the division below would be 0/0.
        if (tries == 0) {
            continue;
        }
        // A mismatch is left out: a reply did come back, so it is a failure but not a loss.
        // ScrapeWhileRunning splits the results the same way. With 10 tries, 2 timeouts and 1
        // icmp_error the loss is 0.3.
        const Json::Value& f = l["failures"];
        const double loss =
            (f["timeout"].asDouble() + f["icmp_error"].asDouble() + f["local"].asDouble()) / tries;
        // The strict comparison keeps the earlier of two equal intervals: losses 0.2, 0.5, 0.5
        // give the second one.
        if (loss > w.loss) {
            w = {l["start_s"].asDouble(), l["end_s"].asDouble(), loss};
        }
    }
    return w;
}

// The run's one target's series with the target's own labels left out, as one target's run
// named them before targets had labels.
std::map<std::string, double> Unlabelled(const std::map<std::string, double>& samples) {
    // The optional comma at the end is swallowed too, so
    // x{target="a",address="b",family="c",result="ok"} becomes x{result="ok"}. The three labels
    // must stand first and in this order; any other series keeps its name.
    static const std::regex kTarget(R"(\{target="[^"]*",address="[^"]*",family="[^"]*",?)");
    std::map<std::string, double> out;
    for (const auto& [series, value] : samples) {
        std::string name = std::regex_replace(series, kTarget, "{");
        // A series that had only the target's labels is now name{}, and is stored as plain name.
        if (name.size() >= 2 && name.compare(name.size() - 2, 2, "{}") == 0) {
            name.resize(name.size() - 2);
        }
        // Two targets would fall onto the same key here and the later one would win, so this suits
        // only runs with one target.
        out[name] = value;
    }
    return out;
}

// One scrape of the endpoint: its loss and min-tries verdicts against its own counters.
void ScrapeWhileRunning(double lossLimit, unsigned minimum, unsigned* judged) {
    long http = 0;
    const std::string text =
        cli_test::HttpGet(std::string("http://") + kListen + "/metrics", &http);
    std::string problem;
    const auto samples = Unlabelled(cli_test::ParseSamples(text, &problem));
    // A missing series reads as -1, which no verdict uses: those are 1, 0 or NaN.
    const auto at = [&samples](const std::string& series) {
        const auto it = samples.find(series);
        return it != samples.end() ? it->second : -1.0;
    };
    const double loss = at("korvander_acceptance{criterion=\"loss\"}");
    // NaN is a real verdict, inconclusive, and must not be taken for a missing series. A failed
    // scrape is no test failure here, as the process may not listen yet; the caller checks that
    // enough scrapes were judged.
    if (http != 200 || (loss < 0 && !std::isnan(loss))) {
        return;  // not serving yet, or already stopped
    }
    double tries = 0, lost = 0;
    for (const std::string result : {"ok", "timeout", "mismatch", "icmp_error", "local"}) {
        const double n = at("korvander_probes_total{result=\"" + result + "\"}");
        tries += n;
        lost += result == "ok" || result == "mismatch" ? 0 : n;
    }
    // This also covers a scrape before the first try, where both sums are 0. Such a scrape is
    // checked but not counted as judged.
    if (tries == lost) {
        EXPECT_TRUE(std::isnan(loss)) << "nothing came back yet: inconclusive\n" << text;
        return;
    }
    ++*judged;
    // A loss equal to the limit still passes. With a limit of 0.05, 3 lost of 40 is 0.075 and
    // gives 0, while 2 of 40 gives 1.
    EXPECT_EQ(loss, lost / tries > lossLimit ? 0.0 : 1.0) << text;
    const double enough = at("korvander_acceptance{criterion=\"min-tries\"}");
    if (tries >= minimum) {
        EXPECT_EQ(enough, 1.0) << text;
    } else {
        // NaN never equals itself, so inconclusive has to be tested with isnan and not with
        // EXPECT_EQ.
        EXPECT_TRUE(std::isnan(enough)) << text;
    }
}

// The pointer leads into the caller's JSON value and is good only as long as that value lives
// unchanged. It is null when no criterion has the name, so callers assert on it before they read
// through it.
const Json::Value* Criterion(const Json::Value& acceptance, const std::string& name) {
    for (const Json::Value& c : acceptance["criteria"]) {
        if (c["name"].asString() == name) {
            return &c;
        }
    }
    return nullptr;
}

// The responder's log is the reference: the verdict is worked out from it, then held against the
// lab case's expectation, the JSON report, the exit status and the metrics file.
TEST(EchoLabAccept, TheVerdictIsWhatTheHostDid) {
    const lab::Env env = lab::Env::FromEnvironment();
    if (!env.skipReason.empty()) {
        GTEST_SKIP() << env.skipReason;
    }
    if (Env("KORVANDER_LAB_VERDICT").empty() || !Env("KORVANDER_LAB_TEXT").empty()) {
        GTEST_SKIP() << "a lab case of its own runs this";
    }
    const std::string lossText = Env("KORVANDER_LAB_LOSS_PERCENT");
    // The limit is written in percent but compared as a fraction: "5" becomes 0.05. stod and stoul
    // throw on an empty string, so a case that sets the verdict must set both numbers as well.
    const double lossLimit = std::stod(lossText) / 100;
    const unsigned minTries = static_cast<unsigned>(std::stoul(Env("KORVANDER_LAB_MIN_TRIES")));
    const std::string expected = Env("KORVANDER_LAB_VERDICT");
    // min-tries 0: not written, so its default holds.
    const std::string criteria =
        "loss<=" + lossText + "%" + (minTries != 0 ? ",min-tries=" + std::to_string(minTries) : "");

    cli_test::TempDir dir;
    const std::string out = dir.path + "/report.json", err = dir.path + "/stderr";
    const std::string intervals = dir.path + "/intervals.jsonl", metrics = dir.path + "/m.prom";
    const std::string socket = env.pathName == "raw" ? "raw" : "dgram";
    // Spawn hands back the pid while the process runs, which is what lets the loop below scrape
    // it.
    const pid_t pid = cli_test::Spawn({KORVANDER_CLI_EXE,
                                       "--json",
                                       "-q",
                                       "--socket",
                                       socket,
                                       "-c",
                                       std::to_string(env.maxRequests),
                                       "-e",
                                       "0",
                                       "-i",
                                       "10",
                                       "-W",
                                       "100",
                                       "-s",
                                       "0-256",
                                       "-Q",
                                       "1",
                                       "--intervals",
                                       intervals,
                                       "--metrics-file",
                                       metrics,
                                       "--metrics-listen",
                                       kListen,
                                       "--accept",
                                       criteria,
                                       env.target},
                                      out, err);
    ASSERT_GT(pid, 0);
    // While the run goes on the endpoint judges what it measured so far: each scrape's verdicts
    // follow from the same scrape's counters.
    const unsigned minimum = minTries != 0 ? minTries : 1000;
    unsigned judgedScrapes = 0;
    int wait = 0;
    // waitpid gives 0 while the child runs. Once it exits, this call reaps it and leaves its
    // status in wait. 1200 rounds with 50 ms of sleep bound the loop at a minute or a little more.
    for (int round = 0; round < 1200 && waitpid(pid, &wait, WNOHANG) == 0; ++round) {
        ScrapeWhileRunning(lossLimit, minimum, &judgedScrapes);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // If the loop already reaped the child, this call fails with -1 and wait keeps the status.
    // Only a child that is still running gives 0; it is killed and then reaped.
    if (waitpid(pid, &wait, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &wait, 0);
    }
    // A child ended by a signal yields -1, which matches none of the exit statuses expected below.
    const int status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
    // A run of a second or more is scraped while it goes on however busy the machine.
    if (env.maxRequests >= 100) {
        EXPECT_GT(judgedScrapes, 0u) << "no scrape while the run went on judged it";
    }
    const Json::Value report = ParseJson(ReadFile(out));
    const std::string errText = ReadFile(err);
    ASSERT_TRUE(report.isObject()) << errText;

    // The log must hold one line per request, since its line count serves as the number of tries
    // from here on.
    const auto lines = lab::ReadResponderLog(env.responderLog, env.maxRequests, 3000);
    ASSERT_EQ(lines.size(), env.maxRequests);
    uint64_t drops = 0, corrupt = 0;
    for (const lab::ResponderLine& line : lines) {
        drops += line.action == "drop" ? 1 : 0;
        corrupt += line.bits != 0 ? 1 : 0;
    }
    const double tries = static_cast<double>(lines.size());
    const double loss = static_cast<double>(drops) / tries;
    // A failure outranks too few tries. With a 5 % limit and a minimum of 1000, 4 drops in 40
    // tries are FAIL, while 1 drop in 40 is INCONCLUSIVE.
    const bool fails = loss > lossLimit || corrupt != 0;
    const std::string verdict = fails ? "FAIL" : lines.size() < minimum ? "INCONCLUSIVE" : "PASS";
    // This stops the test before the tool is judged if the host's drops did not produce the
    // outcome the case is meant to show.
    ASSERT_EQ(verdict, expected) << "the case's host did not make what it is there for";

    const Json::Value& a = report["acceptance"];
    EXPECT_EQ(a["verdict"].asString(), verdict) << a.toStyledString();
    EXPECT_EQ(status, verdict == "PASS" ? 0 : verdict == "FAIL" ? 4 : 5) << errText;

    const Json::Value* l = Criterion(a, "loss");
    ASSERT_NE(l, nullptr) << a.toStyledString();
    EXPECT_EQ((*l)["text"].asString(), "loss<=" + lossText + "%");
    EXPECT_DOUBLE_EQ((*l)["limit"].asDouble(), lossLimit);
    EXPECT_DOUBLE_EQ((*l)["value"].asDouble(), loss);
    // The criterion is judged on loss alone, so it can be PASS while the whole verdict is
    // INCONCLUSIVE for want of tries.
    EXPECT_EQ((*l)["result"].asString(), loss > lossLimit ? "FAIL" : "PASS");
    const Worst worst = WorstLoss(ReadFile(intervals));
    ASSERT_GE(worst.loss, 0) << "no interval with a try";
    const Json::Value& w = (*l)["worst_interval"];
    ASSERT_TRUE(w.isObject()) << l->toStyledString();
    EXPECT_NEAR(w["start_s"].asDouble(), worst.startS, 1e-6) << ReadFile(intervals);
    EXPECT_NEAR(w["end_s"].asDouble(), worst.endS, 1e-6);
    EXPECT_TRUE(w["start"].isString() && w["end"].isString()) << w.toStyledString();
    // The worst interval cannot lose less than the run's average, so any drop must show in it.
    if (drops != 0) {
        EXPECT_GT(worst.loss, 0);
    }

    // The criteria passed in never name corrupt, yet the report must list it.
    const Json::Value* c = Criterion(a, "corrupt");
    ASSERT_NE(c, nullptr) << a.toStyledString();
    EXPECT_EQ((*c)["text"].asString(), "corrupt=0");
    EXPECT_EQ((*c)["value"].asDouble(), static_cast<double>(corrupt));
    const Json::Value* m = Criterion(a, "min-tries");
    ASSERT_NE(m, nullptr) << a.toStyledString();
    // When the case leaves min-tries out, the report must still show the criterion, with 1000 as
    // its limit.
    EXPECT_EQ((*m)["text"].asString(), "min-tries=" + std::to_string(minimum));
    EXPECT_EQ((*m)["value"].asDouble(), tries);
    const std::string triesResult = lines.size() < minimum ? "INCONCLUSIVE" : "PASS";
    EXPECT_EQ((*m)["result"].asString(), triesResult);
    EXPECT_TRUE((*m)["worst_interval"].isNull());

    // The metric, in the file's last write: 1 pass, 0 fail, NaN inconclusive.
    std::string problem;
    const auto samples = Unlabelled(cli_test::ParseSamples(ReadFile(metrics), &problem));
    EXPECT_EQ(problem, "");
    const auto metric = [&samples](const std::string& name) {
        const auto it = samples.find("korvander_acceptance{criterion=\"" + name + "\"}");
        return it != samples.end() ? it->second : -1.0;
    };
    EXPECT_EQ(metric("loss"), loss > lossLimit ? 0.0 : 1.0);
    EXPECT_EQ(metric("corrupt"), corrupt != 0 ? 0.0 : 1.0);
    // Too few tries are inconclusive and not a failure, so 0 is never expected for this metric.
    if (triesResult == "PASS") {
        EXPECT_EQ(metric("min-tries"), 1.0);
    } else {
        EXPECT_TRUE(std::isnan(metric("min-tries"))) << metric("min-tries");
    }
    std::printf("[lab accept] %s path, %s: %zu tries, %llu lost, %s\n", env.pathName.c_str(),
                std::getenv("LAB_OPTIONS"), lines.size(), static_cast<unsigned long long>(drops),
                verdict.c_str());
}

// The text summary's verdict and criterion lines, and the exit status, against the host's
// drops: a seeded loss over its limit. Only in the lab cases that set KORVANDER_LAB_TEXT.
TEST(EchoLabAccept, TheTextSummaryEndsWithTheVerdict) {
    const lab::Env env = lab::Env::FromEnvironment();
    if (!env.skipReason.empty()) {
        GTEST_SKIP() << env.skipReason;
    }
    if (Env("KORVANDER_LAB_TEXT").empty()) {
        GTEST_SKIP() << "a lab case of its own runs this";
    }
    cli_test::TempDir dir;
    const std::string out = dir.path + "/stdout", err = dir.path + "/stderr";
    // Run returns the exit status, so there is no scraping here. The criteria are fixed in the
    // call, with a space after the comma that the tool has to accept.
    const int status =
        cli_test::Run({KORVANDER_CLI_EXE, "-q", "--socket", env.pathName == "raw" ? "raw" : "dgram",
                       "-c", std::to_string(env.maxRequests), "-e", "0", "-i", "10", "-W", "100",
                       "-s", "32", "--accept", "loss<=5%, min-tries=50", env.target},
                      out, err, nullptr, 600000);
    const auto text = cli_test::Lines(ReadFile(out));
    const auto lines = lab::ReadResponderLog(env.responderLog, env.maxRequests, 3000);
    ASSERT_EQ(lines.size(), env.maxRequests);
    uint64_t drops = 0;
    for (const lab::ResponderLine& line : lines) {
        drops += line.action == "drop" ? 1 : 0;
    }
    // The test in whole numbers avoids rounding at the limit: 10 drops in 200 give 200 > 200,
    // which is not enough, and 11 give 220.
    ASSERT_GT(drops * 20, lines.size()) << "the case's loss must pass 5 %";
    EXPECT_EQ(status, 4) << ReadFile(err);
    // The criteria's lines follow the verdict line, the written ones first, then the default.
    size_t at = 0;
    // rfind with position 0 tests for a prefix. If no line matches, at ends at text.size() and the
    // assertion below stops the test before any indexing.
    while (at < text.size() && text[at].rfind("acceptance: ", 0) != 0) {
        ++at;
    }
    // Five lines are read from here: the verdict, three criteria and the closing remark.
    ASSERT_LE(at + 5, text.size()) << ReadFile(out);
    EXPECT_EQ(text[at], "acceptance: FAIL (loss failed)");
    char percent[32];
    // %.7g drops trailing zeros, so 11 drops in 200 print as 5.5 and 20 in 300 as 6.666667.
    std::snprintf(percent, sizeof percent, "%.7g",
                  100.0 * static_cast<double>(drops) / static_cast<double>(lines.size()));
    // Only the start of the line is compared, because what follows "worst " depends on the run.
    EXPECT_EQ(text[at + 1].rfind(
                  "  loss<=5%: FAIL, " + std::string(percent) + " % (limit 5 %), worst ", 0),
              0u)
        << text[at + 1];
    EXPECT_EQ(text[at + 2],
              "  min-tries=50: PASS, " + std::to_string(lines.size()) + " (limit 50)");
    // The case's host must not corrupt replies, as this line expects a count of 0.
    EXPECT_EQ(text[at + 3].rfind("  corrupt=0: PASS, 0 (limit 0), worst ", 0), 0u) << text[at + 3];
    EXPECT_EQ(text[at + 4].rfind("a round trip cannot tell the direction", 0), 0u);
}

}  // namespace
