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
#include <set>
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

PathResult PathRun(const std::string& socket, int family, const std::string& answers,
                   const std::vector<std::string>& more = {}) {
    cli_test::TempDir dir;
    const std::string out = dir.path + "/out", err = dir.path + "/err";
    const std::string host = Env(family == 6 ? "CHAIN_TARGET6" : "CHAIN_TARGET4");
    PathResult r;
    const std::string metrics = dir.path + "/metrics.prom";
    std::vector<std::string> args{
        KORVANDER_CLI_EXE, "--path", "--json", "--socket",       socket, "-c", answers, "-W",
        "500ms",           "-s",     "200",    "--metrics-file", metrics};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(host);
    r.status = cli_test::Run(args, out, err, nullptr, 120000);
    r.err = ReadFile(err);
    r.report = ParseJson(ReadFile(out));
    r.samples = cli_test::ParseSamples(ReadFile(metrics), &r.metricsProblem);
    return r;
}

// What the case expects, from its ctest entry: PATH_KIND, PATH_AFTER, PATH_BEFORE (empty: null),
// PATH_STATUS, PATH_SOCKETS (the kinds that can see the fault), PATH_COUNTER (the rule whose
// count the hops' figures must add up to, with PATH_FIGURE the figure); PATH_FLOWS, the flows
// to ask over.
class ChainPath : public testing::Test {
  protected:
    void SetUp() override {
        if (Env("CHAIN_COUNTERS").empty()) {
            GTEST_SKIP() << "runs only inside the chain lab (chain_fixture.sh)";
        }
    }
};

// The figures named (space-separated) of one hop, summed.
uint64_t Figures(const Json::Value& hop, const std::string& figures) {
    uint64_t sum = 0;
    std::istringstream names(figures);
    for (std::string figure; names >> figure;) {
        sum += hop[figure].asUInt64();
    }
    return sum;
}

// The figures named summed over the hops from `fromHop` on.
uint64_t Sum(const Json::Value& hops, const std::string& figures, unsigned fromHop) {
    uint64_t sum = 0;
    for (const Json::Value& h : hops) {
        if (h["hop"].asUInt() >= fromHop) {
            sum += Figures(h, figures);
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
            const std::string flows = Env("PATH_FLOWS");
            const PathResult r =
                PathRun(socket, family, answers,
                        flows.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{"--flows", flows});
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

// Two links between router K and router K + 1, one of them faulty (--balance K with
// --damage-alt or --drop-alt). Which link a flow took shows in its hop K + 1's address, the
// second link's own; the flows that took it, and they alone, show the fault, the verdict names
// them and the link (as that hop's address on it), and their counts are the rule's. Over IPv6
// the kernel balances by flow label, so each flow must carry one of its own.
TEST_F(ChainPath, BalancedFlowsShowTheFaultyLink) {
    const std::string kind = Env("PATH_KIND"), counter = Env("PATH_COUNTER"),
                      figure = Env("PATH_FIGURE");
    const int after = std::atoi(Env("PATH_AFTER").c_str()),
              before = std::atoi(Env("PATH_BEFORE").c_str());
    const unsigned flows = 8;
    for (const char* socket : {"raw", "dgram"}) {
        for (int family : {4, 6}) {
            SCOPED_TRACE(std::string(socket) + ", IPv" + std::to_string(family));
            const std::string alt = Env(family == 6 ? "CHAIN_ALT_HOP6" : "CHAIN_ALT_HOP4");
            const uint64_t before_count = Counters()[counter];
            const PathResult r = PathRun(socket, family, "240", {"--flows", std::to_string(flows)});
            const uint64_t counted = Counters()[counter] - before_count;
            ASSERT_TRUE(r.report.isObject()) << r.err;
            const Json::Value& path = r.report["path"];
            ASSERT_EQ(path["flows"].size(), flows);
            std::set<uint32_t> labels;
            Json::Value crossed(Json::arrayValue);
            uint64_t seen = 0;
            for (const Json::Value& f : path["flows"]) {
                labels.insert(f["flow_label"].asUInt());
                EXPECT_EQ(f["flow_label"].isNull(), family == 4);
                bool tookAlt = false;
                for (const Json::Value& h : f["hops"]) {
                    tookAlt = tookAlt || (h["hop"].asInt() == before && h["address"] == alt);
                }
                uint64_t faults = 0;
                for (const Json::Value& h : f["hops"]) {
                    faults += h["forward_damage"].asUInt64() + h["return_damage"].asUInt64() +
                              h["lost"].asUInt64();
                    if (tookAlt && h["hop"].asInt() >= before) {
                        seen += Figures(h, figure);
                    }
                }
                EXPECT_EQ(f["kind"].asString(), tookAlt ? kind : "clean")
                    << "flow " << f["flow"].asUInt();
                if (!tookAlt) {
                    EXPECT_EQ(faults, 0u) << "flow " << f["flow"].asUInt();
                } else {
                    crossed.append(f["flow"]);
                }
            }
            if (family == 6) {
                EXPECT_EQ(labels.size(), flows) << "each flow its own label";
            }
            if (crossed.empty() || crossed.size() == flows) {
                GTEST_SKIP() << "all " << flows << " flows took one link (1 run in "
                             << (1u << (flows - 1)) << "): nothing to tell apart";
            }
            const Json::Value& verdict = path["verdict"];
            EXPECT_EQ(verdict["kind"].asString(), kind) << verdict["text"].asString();
            EXPECT_EQ(verdict["after_hop"].asInt(), after) << verdict["text"].asString();
            EXPECT_EQ(verdict["before_hop"].asInt(), before) << verdict["text"].asString();
            EXPECT_TRUE(verdict["sure"].asBool()) << verdict["text"].asString();
            EXPECT_NE(
                verdict["text"].asString().find("hop " + std::to_string(before) + " (" + alt + ")"),
                std::string::npos)
                << verdict["text"].asString();
            EXPECT_EQ(verdict["flows"], crossed);
            EXPECT_EQ(verdict["flow"], crossed.size() == 1 ? crossed[0] : Json::Value());
            EXPECT_GT(counted, 0u);
            EXPECT_LE(seen, counted);
            EXPECT_GE(seen, counted * 8 / 10) << seen << " of " << counted;
        }
    }
}

}  // namespace
