// Echo sockets that share one set of buffers, as a lane's sockets do: what one of them read
// ahead is handed out by that socket alone, before another of them reads, and goes with it when
// it closes; sockets with buffers of their own never wait on each other. Against the loopback of
// a network namespace of the test's own (in-netns.sh), on both socket kinds and both families.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "platform/EchoBuffers.h"
#include "platform/EchoSocket.h"

namespace {

using platform::EchoChannel;
using platform::EchoEvent;
using platform::EchoSocketKind;
using platform::IpAddress;

struct Case {
    const char* name;
    EchoSocketKind kind;
    const char* loopback;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

const Case kCases[] = {
    {"raw IPv4", EchoSocketKind::Raw, "127.0.0.1"},
    {"raw IPv6", EchoSocketKind::Raw, "::1"},
    {"datagram IPv4", EchoSocketKind::Datagram, "127.0.0.1"},
    {"datagram IPv6", EchoSocketKind::Datagram, "::1"},
};

class SharedBuffers : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (geteuid() != 0 || std::getenv("KORVANDER_TEST_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "needs root inside the test's own network namespace; CI runs it";
        }
        to = *IpAddress::Parse(GetParam().loopback);
    }

    void Open(EchoChannel& s) {
        std::string why;
        ASSERT_TRUE(s.Open(GetParam().kind, to.Family(), &why)) << why;
    }

    // `n` requests from sequence `first`, their replies queued on return.
    void Send(EchoChannel& s, uint16_t first, int n) {
        const uint8_t payload[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        for (int i = 0; i < n; ++i) {
            int64_t sentUs = 0;
            ASSERT_TRUE(
                s.Send(to, static_cast<uint16_t>(first + i), payload, sizeof payload, &sentUs));
        }
        pollfd pfd{s.Fd(), POLLIN, 0};
        ASSERT_GT(poll(&pfd, 1, 2000), 0);
        usleep(50000);  // the loopback's later replies
    }

    std::vector<uint16_t> Drain(EchoChannel& s) {
        std::vector<uint16_t> got;
        for (int i = 0; i < 16; ++i) {
            const EchoEvent e = s.ReadQueued(to, true, false);
            if (e.type == EchoEvent::Type::None) {
                break;
            }
            got.push_back(e.sequence);
        }
        return got;
    }

    IpAddress to;
};

TEST_P(SharedBuffers, WhatOneReadAheadIsHandedOutByItBeforeAnotherReads) {
    platform::EchoBuffers buffers;
    EchoChannel a(buffers);
    EchoChannel b(buffers);
    Open(a);
    Open(b);
    Send(a, 100, 3);
    Send(b, 200, 1);
    EXPECT_EQ(a.ReadQueued(to, true, false).sequence, 100);
    ASSERT_TRUE(a.HoldsReadAhead()) << "one read took all three";
    // b's read would take the slots that hold a's two.
    EXPECT_EQ(b.ReadQueued(to, true, false).type, EchoEvent::Type::None);
    EXPECT_FALSE(b.HoldsReadAhead());
    EXPECT_EQ(Drain(a), (std::vector<uint16_t>{101, 102}));
    EXPECT_EQ(Drain(b), (std::vector<uint16_t>{200}));
}

TEST_P(SharedBuffers, WhatASocketReadAheadGoesWithItWhenItCloses) {
    platform::EchoBuffers buffers;
    EchoChannel a(buffers);
    EchoChannel b(buffers);
    Open(a);
    Open(b);
    Send(a, 100, 3);
    Send(b, 200, 1);
    EXPECT_EQ(a.ReadQueued(to, true, false).sequence, 100);
    a.Close();
    EXPECT_FALSE(a.HoldsReadAhead());
    EXPECT_EQ(Drain(b), (std::vector<uint16_t>{200}));
}

TEST_P(SharedBuffers, SocketsWithBuffersOfTheirOwnReadAtOnce) {
    EchoChannel a;
    EchoChannel b;
    Open(a);
    Open(b);
    Send(a, 100, 3);
    Send(b, 200, 1);
    EXPECT_EQ(a.ReadQueued(to, true, false).sequence, 100);
    EXPECT_EQ(Drain(b), (std::vector<uint16_t>{200}));
    EXPECT_EQ(Drain(a), (std::vector<uint16_t>{101, 102}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SharedBuffers, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 c = c == ' ' ? '_' : c;
                             }
                             return name;
                         });

}  // namespace
