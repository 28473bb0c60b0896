// The echo facility against the kernel's own echo on loopback, through both socket kinds.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/Log.h"
#include "ping/Ping.h"
#include "platform/IcmpApi.h"
#include "platform/Messages.h"
#include "support/LogCapture.h"
#include "support/TestEnv.h"

namespace {

using platform::EchoSocketKind;

bool InOwnNamespace() {
    return std::getenv("KORVANDER_TEST_IN_NETNS") != nullptr;
}

class RealEcho : public ::testing::TestWithParam<EchoSocketKind> {
  protected:
    void SetUp() override {
        if (const std::string why = testenv::EchoSocketSkipReason(GetParam()); !why.empty()) {
            GTEST_SKIP() << why;
        }
        platform::SetShowMessageHook([this](const std::string& text) { messages.push_back(text); });
        CaptureLog(&logLines);
        platform::SetEchoSocketKind(GetParam());
        ASSERT_EQ(PingInit(), 0) << (messages.empty() ? "" : messages[0]);
        ASSERT_EQ(platform::LastOpenedEchoSocketKind(), GetParam());
    }
    void TearDown() override {
        PingCleanup();
        CLog::Destroy();
        platform::SetEchoSocketKind(EchoSocketKind::Automatic);
        platform::SetShowMessageHook({});
    }

    std::vector<std::string> messages;
    std::vector<std::string> logLines;
};

TEST_P(RealEcho, TwoHundredRandomProbesToLoopbackAllSucceed) {
    int failures = 0;
    for (int i = 0; i < 200; ++i) {
        const auto size = static_cast<unsigned int>(rand() % 1024);
        if (Ping("127.0.0.1", size) != 0) {
            ++failures;
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(logLines.empty()) << logLines.front();
}

TEST_P(RealEcho, EdgeSizesEchoIntact) {
    for (unsigned int size : {0u, 1u, 1023u, 1024u, 1500u}) {
        EXPECT_EQ(Ping("127.0.0.1", size), 0) << size;
    }
    EXPECT_TRUE(logLines.empty());
}

TEST_P(RealEcho, NoRouteIsCountedWithItsStatus) {
    if (!InOwnNamespace()) {
        GTEST_SKIP() << "probes an unrouted address: only inside the test's own namespace";
    }
    // The namespace has loopback only, so nothing leaves it.
    EXPECT_EQ(Ping("198.51.100.7", 33), -1);
    EXPECT_EQ(logLines,
              std::vector<std::string>{"PING Error: icmpEcho.Status=11002 (requestSize = 33)\n"});
}

// A late ICMP error for an earlier probe leaves an error pending on the socket; the next,
// healthy probe must not pay for it.
TEST_P(RealEcho, AStaleErrorOnTheSocketDoesNotFailTheNextProbe) {
    const int spy = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK, IPPROTO_ICMP);
    if (spy < 0) {
        GTEST_SKIP() << "forging the ICMP error needs a raw socket: " << testenv::RootSkipReason();
    }
    ASSERT_EQ(Ping("127.0.0.1", 16), 0);
    // Our own request, as loopback delivered it: its IP header and ICMP header get quoted.
    uint8_t request[2048];
    ssize_t n = -1;
    for (int i = 0; i < 100; ++i) {
        n = recv(spy, request, sizeof request, 0);
        if (n >= 28 && request[(request[0] & 0x0F) * 4] == 8) {
            break;
        }
        n = -1;
    }
    ASSERT_GE(n, 28) << "our echo request was not seen on loopback";
    const size_t ihl = static_cast<size_t>(request[0] & 0x0F) * 4;

    // Protocol unreachable is a hard error: both socket kinds keep it pending.
    uint8_t error[8 + 60 + 8] = {3, 2};
    std::memcpy(error + 8, request, ihl + 8);
    const size_t length = 8 + ihl + 8;
    uint32_t sum = 0;
    for (size_t i = 0; i < length; i += 2) {
        sum += static_cast<uint32_t>(error[i] << 8 | error[i + 1]);
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    error[2] = static_cast<uint8_t>(~sum >> 8);
    error[3] = static_cast<uint8_t>(~sum);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(spy, error, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(length));
    close(spy);
    usleep(50 * 1000);

    EXPECT_EQ(Ping("127.0.0.1", 16), 0);
    EXPECT_EQ(Ping("127.0.0.1", 16), 0);
    EXPECT_TRUE(logLines.empty()) << logLines.front();
}

INSTANTIATE_TEST_SUITE_P(Sockets, RealEcho,
                         ::testing::Values(EchoSocketKind::Raw, EchoSocketKind::Datagram),
                         [](const ::testing::TestParamInfo<EchoSocketKind>& info) {
                             return info.param == EchoSocketKind::Raw ? "Raw" : "Datagram";
                         });

// Only a raw socket sees echoes damaged in the path: the automatic choice takes one where the
// process may open it, and a datagram socket otherwise.
TEST(RealEchoChoice, PrefersTheRawSocketAndFallsBackToDatagram) {
    const bool raw = testenv::EchoSocketSkipReason(EchoSocketKind::Raw).empty();
    const bool datagram = testenv::EchoSocketSkipReason(EchoSocketKind::Datagram).empty();
    if (!raw && !datagram) {
        GTEST_SKIP() << "neither socket kind may be opened here: " << testenv::RootSkipReason();
    }
    // The kind Automatic opens, and whether a probe through it came back intact.
    const auto choose = [] {
        std::vector<std::string> messages;
        platform::SetShowMessageHook([&](const std::string& text) { messages.push_back(text); });
        platform::SetEchoSocketKind(EchoSocketKind::Automatic);
        EXPECT_EQ(PingInit(), 0) << (messages.empty() ? "" : messages[0]);
        const EchoSocketKind kind = platform::LastOpenedEchoSocketKind();
        const bool intact = Ping("127.0.0.1", 64) == 0;
        PingCleanup();
        platform::SetShowMessageHook({});
        return std::pair{kind, intact};
    };
    const auto [kind, intact] = choose();
    EXPECT_EQ(kind, raw ? EchoSocketKind::Raw : EchoSocketKind::Datagram);
    EXPECT_TRUE(intact);
    if (!raw || !datagram) {
        return;
    }
    // Without cap_net_raw (a child that gave it up), the datagram socket.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        bool dropped = syscall(SYS_capget, &header, data) == 0;
        data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
        data[CAP_NET_RAW / 32].permitted &= ~(1u << (CAP_NET_RAW % 32));
        dropped = dropped && syscall(SYS_capset, &header, data) == 0;
        const auto [unprivileged, ok] = choose();
        _exit(!dropped ? 2 : unprivileged == EchoSocketKind::Datagram && ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "could not give up cap_net_raw";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "without cap_net_raw no datagram socket, or no echo";
}

}  // namespace
