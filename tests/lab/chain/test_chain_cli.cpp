// The command-line tool at the end of the chain lab (chain_fixture.sh): each case against the
// counters of the nftables rules that did the damage, the drop or the refusal. Each ctest entry
// runs one case, under the fixture options it names.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ChainSupport.h"
#include "CliTestSupport.h"

namespace {

using cli_test::Lines;
using cli_test::ParseJson;
using cli_test::ReadFile;

using chain_test::Counted;
using chain_test::Counters;
using chain_test::Env;

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

struct Result {
    int status = -1;
    Json::Value report;
    std::string err;
    std::vector<Json::Value> events;
};

Result RunTool(std::vector<std::string> args) {
    cli_test::TempDir dir;
    const std::string out = dir.path + "/out", err = dir.path + "/err";
    const std::string events = dir.path + "/events.jsonl";
    args.insert(args.begin(), {KORVANDER_CLI_EXE, "--json", "--events", events});
    Result r;
    r.status = cli_test::Run(args, out, err, nullptr, 60000);
    r.err = ReadFile(err);
    r.report = ParseJson(ReadFile(out));
    for (const std::string& line : Lines(ReadFile(events))) {
        r.events.push_back(ParseJson(line));
    }
    return r;
}

class ChainCli : public testing::Test {
  protected:
    void SetUp() override {
        if (Env("CHAIN_COUNTERS").empty()) {
            GTEST_SKIP() << "runs only inside the chain lab (chain_fixture.sh)";
        }
    }
    std::string Target(int family) const {
        return Env(family == 6 ? "CHAIN_TARGET6" : "CHAIN_TARGET4");
    }
    std::vector<std::string> Hops(int family) const {
        return Words(Env(family == 6 ? "CHAIN_HOPS6" : "CHAIN_HOPS4"));
    }
};

// The prober's own output chain drops half its requests: each refused send is a local failure
// at once, never tried again until one gets through (which would hide it). An ICMPv6 datagram
// socket's kernel reports no refusal (its sendmsg succeeds): there each is a timeout.
TEST_F(ChainCli, FirewallRefusalsAreLocalFailures) {
    for (const std::string socket : {"raw", "dgram"}) {
        for (int family : {4, 6}) {
            const bool unreported = socket == "dgram" && family == 6;
            const uint64_t count = unreported ? 20 : 200;  // each refusal waits out -W then
            for (const char* window : {"1", "64"}) {
                SCOPED_TRACE(socket + ", IPv" + std::to_string(family) + ", window " + window);
                Result r;
                const uint64_t dropped = Counted("p drop_out", [&] {
                    // Where no reply may be missing, a deadline no busy machine reaches.
                    r = RunTool({"--socket", socket, "-c", std::to_string(count), "-i", "0", "-W",
                                 unreported ? "300" : "2000", "-e", "0", "-w", window, "-s",
                                 "0-200", Target(family)});
                });
                ASSERT_TRUE(r.report.isObject()) << r.err;
                EXPECT_GT(dropped, 0u);
                const Json::Value& failures = r.report["failures"];
                EXPECT_EQ(r.report["tries"].asUInt64(), count);
                EXPECT_EQ(failures[unreported ? "timeout" : "local"].asUInt64(), dropped);
                EXPECT_EQ(failures[unreported ? "local" : "timeout"].asUInt64(), 0u);
                EXPECT_EQ(r.report["ok"].asUInt64(), count - dropped);
                EXPECT_EQ(r.events.size(), dropped);
                for (const Json::Value& e : r.events) {
                    EXPECT_EQ(e["kind"].asString(), unreported ? "timeout" : "local") << e;
                }
            }
        }
    }
}

// A scope on an address that takes none (a unique local address over the veth pair, loopback):
// ignored with one line on standard error, and every probe answered.
TEST_F(ChainCli, ScopeOnAnAddressThatTakesNoneIsIgnored) {
    const std::string link = Env("CHAIN_PROBER_IF");
    const std::string index = std::to_string(if_nametoindex(link.c_str()));
    ASSERT_NE(index, "0");
    for (const std::string& host : {Target(6) + "%" + link, Target(6) + "%" + index,
                                    Hops(6).at(0) + "%" + index, std::string("::1%1")}) {
        for (const char* socket : {"raw", "dgram"}) {
            SCOPED_TRACE(host + " over " + socket);
            const Result r = RunTool({"--socket", socket, "-c", "5", "-i", "0", host});
            ASSERT_TRUE(r.report.isObject()) << r.err;
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.report["ok"].asUInt64(), 5u) << r.err;
            EXPECT_EQ(r.report["address"].asString(), host.substr(0, host.find('%')));
            const auto lines = Lines(r.err);
            ASSERT_EQ(lines.size(), 1u) << r.err;
            EXPECT_NE(lines[0].find("the scope of '" + host + "' is ignored"), std::string::npos)
                << lines[0];
        }
    }
}

// r1 zeroes a payload byte of every request it forwards; at TTL 2, r2's Time Exceeded quotes
// each damaged request: an error about our probe whose quote shows the damage, and where it
// was first seen.
TEST_F(ChainCli, QuotedDamageNamesTheHopThatSawIt) {
    for (int family : {4, 6}) {
        SCOPED_TRACE("IPv" + std::to_string(family));
        Result r;
        // All ones: zeroing the byte changes each request by 8 bits.
        const uint64_t damaged = Counted("r1 damage_requests", [&] {
            r = RunTool({"-c", "20", "-s", "100", "-p", "ones", "-t", "2", "-W", "300", "-e", "0",
                         Target(family)});
        });
        ASSERT_TRUE(r.report.isObject()) << r.err;
        ASSERT_EQ(damaged, 20u);
        const std::string r2 = Hops(family).at(1);
        EXPECT_EQ(r.status, 3) << "damage seen is corruption";
        EXPECT_EQ(r.report["status_codes"]["11013"].asUInt64(), 20u) << r.report["status_codes"];
        EXPECT_EQ(r.report["failures"]["timeout"].asUInt64(), 0u);
        const Json::Value& quoted = r.report["corruption"]["quoted_damage"];
        EXPECT_EQ(quoted["count"].asUInt64(), damaged) << quoted;
        EXPECT_EQ(quoted["hops"].size(), 1u) << quoted;
        const Json::Value& hop = quoted["hops"][0];
        EXPECT_EQ(hop["address"].asString(), r2) << quoted;
        EXPECT_EQ(hop["count"].asUInt64(), damaged);
        EXPECT_EQ(hop["differing_bytes"].asUInt64(), damaged) << "one byte in each";
        EXPECT_EQ(hop["bits"].asUInt64(), 8 * damaged);
        EXPECT_EQ(r.events.size(), 20u);
        for (const Json::Value& e : r.events) {
            EXPECT_EQ(e["status"].asUInt(), 11013u) << e;
            EXPECT_EQ(e["from"].asString(), r2) << e;
            EXPECT_EQ(e["quote"].asString(), "damaged") << e;
        }
    }
}

// r2 sets the low bit of the sequence of a share of the echo replies (those whose bit was 0),
// their checksum left wrong: each such reply is its own probe's corrupt echo, with no payload
// byte differing, and no probe times out, repeats or is wrongly blamed. A raw socket: a datagram
// socket's kernel drops them.
TEST_F(ChainCli, DamagedSequenceIsItsOwnProbesCorruptEcho) {
    for (int family : {4, 6}) {
        for (const char* window : {"1", "64"}) {
            SCOPED_TRACE("IPv" + std::to_string(family) + ", window " + window);
            const std::string count = std::string(window) == "1" ? "1000" : "3000";
            Result r;
            const uint64_t damaged = Counted("r2 damage_replies", [&] {
                r = RunTool({"--socket", "raw", "-c", count, "-s", "64", "-i", "0", "-W", "500",
                             "-e", "0", "-w", window, Target(family)});
            });
            ASSERT_TRUE(r.report.isObject()) << r.err;
            ASSERT_GT(damaged, 0u);
            const Json::Value& report = r.report;
            EXPECT_EQ(report["failures"]["mismatch"].asUInt64(), damaged);
            EXPECT_EQ(report["failures"]["timeout"].asUInt64(), 0u);
            EXPECT_EQ(report["failures"]["icmp_error"].asUInt64(), 0u);
            EXPECT_EQ(report["duplicates"].asUInt64(), 0u);
            EXPECT_EQ(report["late_replies"].asUInt64(), 0u);
            EXPECT_EQ(report["corruption"]["replies"].asUInt64(), damaged);
            EXPECT_EQ(report["corruption"]["checksum_failed"].asUInt64(), damaged);
            EXPECT_EQ(report["corruption"]["bytes"].asUInt64(), 0u);
            EXPECT_EQ(report["corruption"]["size_mismatch"].asUInt64(), 0u);
            EXPECT_EQ(report["corruption"]["damaged_duplicates"].asUInt64(), 0u);
            EXPECT_EQ(r.status, 3);
            ASSERT_EQ(r.events.size(), damaged);
            for (const Json::Value& e : r.events) {
                EXPECT_EQ(e["kind"].asString(), "mismatch") << e;
                EXPECT_EQ(e["checksum"].asString(), "bad") << e;
                EXPECT_EQ(e["differing"].size(), 0u) << e;
                // Only a reply to an even sequence had a bit to set: an odd one blamed would be
                // the next probe's.
                if (e.isMember("sequence")) {
                    EXPECT_EQ(e["sequence"].asUInt() % 2, 0u) << e;
                }
            }
        }
    }
}

}  // namespace

// r1 damages the replies longer than 1200 bytes on their way back: the MTU search finds every
// size crossing, and the damage above that size, which only a raw socket sees.
namespace {
TEST_F(ChainCli, MtuSearchTellsDamageAboveASize) {
    for (int family : {4, 6}) {
        SCOPED_TRACE("IPv" + std::to_string(family));
        cli_test::TempDir dir;
        const std::string out = dir.path + "/out", err = dir.path + "/err";
        uint64_t damaged = 0;
        int status = -1;
        damaged = Counted("r1 damage_replies", [&] {
            status = cli_test::Run(
                {KORVANDER_CLI_EXE, "--mtu", "--json", "--socket", "raw", Target(family)}, out, err,
                nullptr, 60000);
        });
        const Json::Value report = ParseJson(ReadFile(out));
        ASSERT_TRUE(report.isObject()) << ReadFile(err);
        EXPECT_EQ(report["mtu"]["verdict"].asString(), "damage above 1200 bytes");
        EXPECT_EQ(status, 3);
        EXPECT_GT(damaged, 0u);
        uint64_t seen = 0;
        for (const Json::Value& size : report["mtu"]["sizes"]) {
            seen += size["damaged"].asUInt64();
            if (size["size"].asUInt() <= 1200) {
                EXPECT_EQ(size["damaged"].asUInt64(), 0u) << size["size"].asUInt();
            }
        }
        EXPECT_EQ(seen, damaged);
    }
}
}  // namespace
