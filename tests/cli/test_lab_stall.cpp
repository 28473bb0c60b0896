// The tool stopped (SIGSTOP) across its probe's deadline, against the lab's host: the kernel's
// receive stamp decides whether the reply came in time, not when the tool came to read it.
//   --mode late --late-ms 1500   stopped from 0.5 s to 2.0 s: the reply waits in the queue,
//                                stamped at 1.5 s, past the 1 s deadline: a timeout, and late.
//   --mode echo --slow-ms 300    stopped from 0.1 s to 1.5 s: the reply came at 0.3 s, in time,
//                                though read after the deadline: ok.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "CliTestSupport.h"
#include "LabEnv.h"

namespace {

using namespace std::chrono_literals;

TEST(EchoLabStall, TheKernelStampDecidesLateOrInTime) {
    const lab::Env env = lab::Env::FromEnvironment();
    if (!env.skipReason.empty()) {
        GTEST_SKIP() << env.skipReason;
    }
    const bool late = env.options.mode == lab::Fault::Late;
    ASSERT_TRUE(late || env.options.mode == lab::Fault::Echo) << std::getenv("LAB_OPTIONS");
    const char* windowText = std::getenv("KORVANDER_LAB_CLI_WINDOW");
    const std::string window = windowText != nullptr ? windowText : "1";

    std::string dir = testing::TempDir() + "/lab_stall.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string out = dir + "/report.json", err = dir + "/stderr";
    const auto start = std::chrono::steady_clock::now();
    const pid_t tool = cli_test::Spawn(
        {KORVANDER_CLI_EXE, "--json", "--socket", env.pathName == "raw" ? "raw" : "dgram", "-c",
         "1", "-W", "1000", "-w", window, "-s", "64", env.target},
        out, err);
    ASSERT_GT(tool, 0);
    std::this_thread::sleep_until(start + (late ? 500ms : 100ms));
    kill(tool, SIGSTOP);
    std::this_thread::sleep_until(start + (late ? 2000ms : 1500ms));
    kill(tool, SIGCONT);
    const int status = cli_test::WaitExit(tool, 10000);
    const Json::Value report = cli_test::ParseJson(cli_test::ReadFile(out));
    const std::string errText = cli_test::ReadFile(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    rmdir(dir.c_str());

    const auto lines = lab::ReadResponderLog(env.responderLog, 1, 3000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].action, late ? "late" : "echo");
    ASSERT_TRUE(report.isObject()) << errText;
    if (late) {
        EXPECT_EQ(status, 1) << errText;
        EXPECT_EQ(report["failures"]["timeout"].asUInt64(), 1u) << report.toStyledString();
        EXPECT_EQ(report["ok"].asUInt64(), 0u);
        if (window == "1") {
            // With many in flight the run stops listening once its one try is decided.
            EXPECT_EQ(report["late_replies"].asUInt64(), 1u)
                << "the reply came, after the deadline";
        }
    } else {
        EXPECT_EQ(status, 0) << errText;
        EXPECT_EQ(report["ok"].asUInt64(), 1u) << report.toStyledString();
        EXPECT_GE(report["rtt_ms"]["max"].asDouble(), 300);
        EXPECT_LT(report["rtt_ms"]["max"].asDouble(), 1000) << "the round trip is the kernel's";
    }
    std::printf("[lab stall] -w %s, %s path, %s: exit %d, %s\n", window.c_str(),
                env.pathName.c_str(), std::getenv("LAB_OPTIONS"), status,
                late ? "late reply after a stall" : "reply in time, read after the deadline");
}

}  // namespace
