// korvander-cli --path at the end of the chain lab: the verdict must name the link and the way
// the fixture's fault was given (a router's forward chain damages or drops what it forwards, so
// router k's fault shows first at hop k + 1: the link after hop k), and its counts must be what
// the nftables rules counted. Each ctest entry runs one case under the fixture options it names;
// the case reads what it expects from its environment.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ChainSupport.h"
#include "CliTestSupport.h"

namespace {

using cli_test::ParseJson;
using cli_test::ReadFile;

using chain_test::Counters;
using chain_test::Env;

struct PathResult {
    int status = -1;
    Json::Value report;
    std::string err;
    std::map<std::string, double> samples;  // its --metrics-file at the end
    std::string metricsProblem;
};

PathResult PathRun(const std::string& socket, int family, const std::string& answers) {
    cli_test::TempDir dir;
    const std::string out = dir.path + "/out", err = dir.path + "/err";
    const std::string host = Env(family == 6 ? "CHAIN_TARGET6" : "CHAIN_TARGET4");
    PathResult r;
    const std::string metrics = dir.path + "/metrics.prom";
    r.status = cli_test::Run({KORVANDER_CLI_EXE, "--path", "--json", "--socket", socket, "-c",
                              answers, "-W", "500ms", "-s", "200", "--metrics-file", metrics, host},
                             out, err, nullptr, 120000);
    r.err = ReadFile(err);
    r.report = ParseJson(ReadFile(out));
    r.samples = cli_test::ParseSamples(ReadFile(metrics), &r.metricsProblem);
    return r;
}

// What the case expects, from its ctest entry: PATH_KIND, PATH_AFTER, PATH_BEFORE (empty: null),
// PATH_STATUS, PATH_SOCKETS (the kinds that can see the fault), PATH_COUNTER (the rule whose
// count the hops' figures must add up to, with PATH_FIGURE the figure).
class ChainPath : public testing::Test {
  protected:
    void SetUp() override {
        if (Env("CHAIN_COUNTERS").empty()) {
            GTEST_SKIP() << "runs only inside the chain lab (chain_fixture.sh)";
        }
    }
};

// The figures named (space-separated) summed over the hops from `fromHop` on.
uint64_t Sum(const Json::Value& hops, const std::string& figures, unsigned fromHop) {
    uint64_t sum = 0;
    std::istringstream names(figures);
    for (std::string figure; names >> figure;) {
        for (const Json::Value& h : hops) {
            if (h["hop"].asUInt() >= fromHop) {
                sum += h[figure].asUInt64();
            }
        }
    }
    return sum;
}

std::string TargetOf(int family) {
    return Env(family == 6 ? "CHAIN_TARGET6" : "CHAIN_TARGET4");
}

// The service's view of the same run: each hop's series hold what its JSON figures hold, and
// the verdict's kind is the one series of korvander_path_verdict at 1.
void ExpectMetricsMatch(const PathResult& r, const std::string& host) {
    ASSERT_TRUE(r.metricsProblem.empty()) << r.metricsProblem;
    const std::string family = r.report["family"].asString();
    const std::string prefix = "{target=\"" + host + "\",family=\"" + family + "\",";
    for (const Json::Value& h : r.report["path"]["hops"]) {
        SCOPED_TRACE("hop " + std::to_string(h["hop"].asUInt()));
        const std::string hop = "hop=\"" + std::to_string(h["hop"].asUInt()) + "\",address=\"" +
                                h["address"].asString() + "\"";
        const auto value = [&](const std::string& series) {
            const auto at = r.samples.find(series);
            EXPECT_NE(at, r.samples.end()) << series;
            return at == r.samples.end() ? -1.0 : at->second;
        };
        EXPECT_EQ(value("korvander_hop_probes_total" + prefix + hop + ",result=\"answered\"}"),
                  h["answered"].asDouble());
        EXPECT_EQ(value("korvander_hop_probes_total" + prefix + hop + ",result=\"lost\"}"),
                  h["lost"].asDouble());
        EXPECT_EQ(value("korvander_hop_forward_damage_total" + prefix + hop + "}"),
                  h["forward_damage"].asDouble());
        EXPECT_EQ(value("korvander_hop_return_damage_total" + prefix + hop + "}"),
                  h["return_damage"].asDouble());
    }
    unsigned set = 0;
    for (const auto& [series, v] : r.samples) {
        if (series.rfind("korvander_path_verdict{", 0) == 0 && v == 1) {
            ++set;
            EXPECT_NE(
                series.find("kind=\"" + r.report["path"]["verdict"]["kind"].asString() + "\""),
                std::string::npos)
                << series;
        }
    }
    EXPECT_EQ(set, 1u);
}

TEST_F(ChainPath, VerdictNamesTheLinkAndTheWay) {
    const std::string kind = Env("PATH_KIND"), after = Env("PATH_AFTER"),
                      before = Env("PATH_BEFORE"), counter = Env("PATH_COUNTER"),
                      figure = Env("PATH_FIGURE");
    const std::string answers = Env("PATH_ANSWERS").empty() ? "150" : Env("PATH_ANSWERS");
    std::istringstream sockets(Env("PATH_SOCKETS").empty() ? "raw dgram" : Env("PATH_SOCKETS"));
    for (std::string socket; sockets >> socket;) {
        for (int family :
             Env("PATH_FAMILIES") == "4" ? std::vector<int>{4} : std::vector<int>{4, 6}) {
            SCOPED_TRACE(socket + ", IPv" + std::to_string(family));
            const uint64_t before_count = Counters()[counter];
            const PathResult r = PathRun(socket, family, answers);
            const uint64_t counted = Counters()[counter] - before_count;
            ASSERT_TRUE(r.report.isObject()) << r.err;
            const Json::Value& path = r.report["path"];
            const Json::Value& verdict = path["verdict"];
            EXPECT_TRUE(r.report["reached"].asBool()) << r.err;
            EXPECT_EQ(r.report["distance"].asUInt(),
                      static_cast<unsigned>(std::atoi(Env("CHAIN_ROUTERS").c_str())) + 1);
            EXPECT_EQ(verdict["kind"].asString(), kind) << verdict["text"].asString();
            EXPECT_EQ(
                verdict["after_hop"].isNull() ? "" : std::to_string(verdict["after_hop"].asInt()),
                after)
                << verdict["text"].asString();
            EXPECT_EQ(
                verdict["before_hop"].isNull() ? "" : std::to_string(verdict["before_hop"].asInt()),
                before)
                << verdict["text"].asString();
            if (kind != "clean") {
                EXPECT_TRUE(verdict["sure"].asBool()) << verdict["text"].asString();
            }
            EXPECT_EQ(r.status, std::atoi(Env("PATH_STATUS").c_str())) << r.err;
            if (!counter.empty()) {
                // Every fault the rule made reached some hop's figure, and no figure counts more
                // than the rule did (a probe to a hop short of the router is never touched).
                const unsigned from = static_cast<unsigned>(std::atoi(before.c_str()));
                const uint64_t seen = Sum(path["hops"], figure, from);
                EXPECT_GT(counted, 0u);
                EXPECT_LE(seen, counted);
                EXPECT_GE(seen, counted * 8 / 10) << seen << " of " << counted;
            }
            for (const Json::Value& h : path["hops"]) {
                EXPECT_GE(h["answered"].asUInt64() + h["lost"].asUInt64(),
                          static_cast<uint64_t>(std::stoul(answers)))
                    << "hop " << h["hop"].asUInt();
            }
            ExpectMetricsMatch(r, TargetOf(family));
        }
    }
}

}  // namespace
