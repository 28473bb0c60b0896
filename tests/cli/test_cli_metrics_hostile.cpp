// korvander-cli's metrics endpoint against clients that try to shut it, inside a network
// namespace with only loopback (made by tests/support/in-netns.sh): hundreds of idle and
// slowloris connections held over IPv6 while scrapes come; a descriptor limit so low that the
// idle clients outnumber what it leaves, where the tool must neither spin nor stop answering
// for good.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CliTestSupport.h"
#include "HostileClients.h"

namespace {

using namespace cli_test;
using std::chrono::milliseconds;

constexpr uint16_t kPort = 9474;
constexpr auto kScrapeBound = milliseconds(5000);

bool WaitServing(const sockaddr_storage& at, pid_t pid) {
    for (int i = 0; i < 250 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
        if (hostile::Get(at, "/metrics", milliseconds(1000)).status == 200) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// The child's exit status and its CPU seconds, user and system, once it ended.
struct Exit {
    int status = -1;
    double cpuSeconds = 0;
};
Exit WaitWithUsage(pid_t pid, int timeoutMs) {
    Exit e;
    int status = 0;
    rusage usage{};
    pid_t got = 0;
    for (int i = 0; i < timeoutMs / 10 && (got = wait4(pid, &status, WNOHANG, &usage)) == 0; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    if (got != pid) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
        return e;
    }
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return e;
}

TEST(CliMetricsHostile, HeldConnectionsDoNotKeepScrapesWaiting) {
    constexpr int kIdle = 500, kSlow = 500;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    // The server keeps half of what the limit leaves, and half of that for one address.
    if (files.rlim_max < 4 * (kIdle + kSlow) + 200) {
        GTEST_SKIP() << "the hard descriptor limit " << files.rlim_max << " is too low for "
                     << kIdle + kSlow << " clients from one address";
    }
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    TempDir dir;
    const std::string out = dir.path + "/out", err = dir.path + "/err";
    // The tool's own soft limit as low as a default's: it raises it itself to serve.
    const rlim_t hard = files.rlim_max;
    const pid_t pid = Spawn({KORVANDER_CLI_EXE, "--json", "-i", "20", "-c", "400",
                             "--metrics-listen", "[::1]:9474", "::1"},
                            out, err, [hard] {
                                const rlimit low{256, hard};
                                setrlimit(RLIMIT_NOFILE, &low);
                            });
    ASSERT_GT(pid, 0);
    const sockaddr_storage at = hostile::Loopback(AF_INET6, kPort);
    ASSERT_TRUE(WaitServing(at, pid)) << ReadFile(err);
    {
        hostile::Clients clients(at, kIdle, kSlow);
        EXPECT_TRUE(clients.WaitHeld(kIdle + kSlow, milliseconds(5000)))
            << "only " << clients.Held() << " connections were accepted";
        for (int i = 0; i < 4; ++i) {
            const hostile::Scrape s = hostile::Get(at, "/metrics", kScrapeBound);
            EXPECT_EQ(s.status, 200) << "scrape " << i << " with " << clients.Held()
                                     << " connections held: nothing within " << s.ms << " ms";
            std::this_thread::sleep_for(milliseconds(300));
        }
        EXPECT_GE(clients.Held(), kIdle + kSlow) << "held connections were refused";
    }
    kill(pid, SIGINT);
    ASSERT_EQ(WaitExit(pid, 10000), 0) << ReadFile(err);
    const Json::Value summary = ParseJson(ReadFile(out));
    EXPECT_GT(summary["tries"].asUInt64(), 0u);
    EXPECT_EQ(summary["ok"], summary["tries"]) << "the run lost probes";
}

// Plain connections that send nothing; whether the server closed each within `bound`.
std::vector<bool> ClosedAtOnce(const std::vector<int>& fds, milliseconds bound) {
    std::this_thread::sleep_for(bound);
    std::vector<bool> closed;
    for (const int fd : fds) {
        char byte;
        closed.push_back(recv(fd, &byte, 1, MSG_DONTWAIT) == 0);
    }
    return closed;
}

TEST(CliMetricsHostile, AtALowDescriptorLimitItRefusesNeitherSpinsAndAnswersAgain) {
    TempDir dir;
    const std::string out = dir.path + "/out", err = dir.path + "/err";
    const auto limitTo = [](rlim_t n) {
        return [n] {
            const rlimit low{n, n};
            setrlimit(RLIMIT_NOFILE, &low);
        };
    };
    // The lowest limit the tool accepts for serving; below it, the up-front check says so.
    rlim_t limit = 0;
    for (rlim_t n = 8; n < 64 && limit == 0; ++n) {
        if (cli_test::Run({KORVANDER_CLI_EXE, "-q", "-c", "1", "--metrics-listen", "127.0.0.1:9474",
                           "127.0.0.1"},
                          out, err, limitTo(n)) == 0) {
            limit = n;
        } else {
            ASSERT_NE(ReadFile(err).find("for the metrics server and its connections"),
                      std::string::npos)
                << "at ulimit -n " << n << ": " << ReadFile(err);
        }
    }
    ASSERT_GT(limit, 0u) << ReadFile(err);

    const pid_t pid = Spawn({KORVANDER_CLI_EXE, "-q", "-i", "100", "-c", "0", "--metrics-listen",
                             "127.0.0.1:9474", "127.0.0.1"},
                            out, err, limitTo(limit));
    ASSERT_GT(pid, 0);
    const sockaddr_storage at = hostile::Loopback(AF_INET, kPort);
    ASSERT_TRUE(WaitServing(at, pid)) << ReadFile(err);
    // More idle clients than the limit leaves descriptors for.
    std::vector<int> idle;
    for (rlim_t i = 0; i < limit; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(sockaddr_in)), 0);
        idle.push_back(fd);
    }
    const std::vector<bool> closed = ClosedAtOnce(idle, milliseconds(2000));
    int refused = 0;
    for (const bool c : closed) {
        refused += c ? 1 : 0;
    }
    EXPECT_GT(refused, 0) << "connections past the cap were kept waiting, not refused";
    EXPECT_LT(refused, static_cast<int>(closed.size())) << "no connection was served";
    for (const int fd : idle) {
        close(fd);
    }
    // Answered as soon as the server has seen them go (a connection in the same instant may
    // still find the cap full).
    int status = 0;
    for (int i = 0; i < 30 && status != 200; ++i) {
        status = hostile::Get(at, "/metrics", kScrapeBound).status;
        std::this_thread::sleep_for(milliseconds(i == 0 ? 0 : 100));
    }
    EXPECT_EQ(status, 200) << "not answered once the idle clients went";
    kill(pid, SIGINT);
    const Exit exit = WaitWithUsage(pid, 10000);
    ASSERT_EQ(exit.status, 0) << ReadFile(err);
    // One probe every 100 ms, the clients held for two seconds: a server that spins on a
    // listener it cannot accept from takes both.
    EXPECT_LT(exit.cpuSeconds, 1.0) << "the tool spun with its descriptors taken";
}

}  // namespace
