// korvander-cli --mtu over the routed lab path of mtu_path_lab.sh: the verdict, the MTU, who
// told it and the exit status are what the lab set up (the router's 1400-byte link, its Packet
// Too Big said or dropped by its filter).
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CliTestSupport.h"

namespace {

using cli_test::ParseJson;
using cli_test::ReadFile;

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

struct Lab {
    std::string target, router, mode;
    unsigned mtu = 0;
};

// The tool's status, its standard output in *out.
int RunTool(std::vector<std::string> args, std::string* out, std::string* errText) {
    cli_test::TempDir dir;
    args.insert(args.begin(), KORVANDER_CLI_EXE);
    const int status = cli_test::Run(args, dir.path + "/out", dir.path + "/err");
    *out = ReadFile(dir.path + "/out");
    *errText = ReadFile(dir.path + "/err");
    return status;
}

class LabCliMtu : public testing::Test {
  protected:
    void SetUp() override {
        lab = {Env("MTU_LAB_TARGET"), Env("MTU_LAB_ROUTER"), Env("MTU_LAB_MODE"), 0};
        if (lab.target.empty()) {
            GTEST_SKIP() << "runs inside mtu_path_lab.sh";
        }
        lab.mtu = static_cast<unsigned>(std::stoul(Env("MTU_LAB_MTU")));
    }
    std::string Verdict() const {
        return lab.mode == "told"
                   ? "path MTU " + std::to_string(lab.mtu) + " (told by " + lab.router + ")"
                   : "path MTU " + std::to_string(lab.mtu) + " (inferred: ";
    }
    Lab lab;
};

TEST_F(LabCliMtu, JsonOnEachSocketKindIsWhatTheLabSet) {
    for (const char* socket : {"raw", "dgram"}) {
        SCOPED_TRACE(socket);
        std::string out, err;
        const int status =
            RunTool({"--mtu", "--json", "-W", "300", "--socket", socket, lab.target}, &out, &err);
        EXPECT_EQ(status, 0) << err << out;
        const Json::Value report = ParseJson(out);
        ASSERT_TRUE(report.isObject()) << out << err;
        EXPECT_EQ(report["address"].asString(), lab.target);
        const Json::Value& m = report["mtu"];
        EXPECT_EQ(m["mtu"].asUInt(), lab.mtu) << out;
        EXPECT_EQ(m["verdict"].asString().rfind(Verdict(), 0), 0u) << m["verdict"].asString();
        if (lab.mode == "told") {
            EXPECT_EQ(m["told_by"].asString(), lab.router);
        } else {
            EXPECT_TRUE(m["told_by"].isNull()) << out;
        }
        EXPECT_EQ(m["hop"].asUInt(), 1u);
        EXPECT_EQ(m["hop_address"].asString(), lab.router);
        EXPECT_FALSE(m.isMember("largest_fragmented"));
        // The sizes tried: the lab's MTU crossed intact, none above it did.
        bool crossed = false, above = false;
        for (const Json::Value& s : m["sizes"]) {
            const unsigned size = s["size"].asUInt();
            EXPECT_EQ(s["damaged"].asUInt(), 0u) << s.toStyledString();
            crossed = crossed || (size == lab.mtu && s["ok"].asUInt() == s["sent"].asUInt());
            if (size > lab.mtu) {
                above = true;
                EXPECT_EQ(s["ok"].asUInt(), 0u) << s.toStyledString();
            }
        }
        EXPECT_TRUE(crossed && above) << out;
    }
}

// The table and its verdict; -c as probes per size; --mtu-frag adds the fragmented search.
TEST_F(LabCliMtu, TextAndFragmentedSearch) {
    std::string out, err;
    int status = RunTool({"--mtu", "-c", "2", "-W", "300", lab.target}, &out, &err);
    EXPECT_EQ(status, 0) << err;
    const auto lines = cli_test::Lines(out);
    ASSERT_GE(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0],
              "path MTU to " + lab.target + " (" + lab.target + "), IP packet sizes in bytes");
    EXPECT_EQ(lines[1].rfind(" size  df  sent", 0), 0u) << out;
    bool verdict = false;
    for (const std::string& line : lines) {
        verdict = verdict || line.rfind(Verdict(), 0) == 0;
        // A row: size, df, sent (2 a size; the controls may be sent more often).
        unsigned size = 0, sent = 0;
        char df[4] = {};
        if (std::sscanf(line.c_str(), "%u %3s %u", &size, df, &sent) == 3 &&
            line.find("control") == std::string::npos) {
            EXPECT_EQ(sent, 2u) << line;
        }
    }
    EXPECT_TRUE(verdict) << out;

    status = RunTool({"--mtu-frag", "--json", "-W", "300", lab.target}, &out, &err);
    EXPECT_EQ(status, 0) << err;
    const Json::Value m = ParseJson(out)["mtu"];
    EXPECT_EQ(m["mtu"].asUInt(), lab.mtu) << out;
    // The largest packet there is crosses in fragments; but over IPv6 only the sender
    // fragments, to the 1500 it knows: through the hole no Packet Too Big tells it better.
    const bool v6 = lab.target.find(':') != std::string::npos;
    const unsigned largest = v6 && lab.mode == "hole" ? lab.mtu : v6 ? 65575 : 65535;
    ASSERT_TRUE(m.isMember("largest_fragmented")) << out;
    EXPECT_EQ(m["largest_fragmented"].asUInt(), largest) << out;
    std::printf("[lab cli mtu] %s: largest fragmented %u\n", lab.mode.c_str(),
                m["largest_fragmented"].asUInt());
}

}  // namespace
