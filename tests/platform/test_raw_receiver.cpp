// The run-wide raw receiver and its send-only sockets, on the loopback of a network namespace
// of the test's own: what its filter lets through (the run's identifiers, damaged echoes, the
// errors about our requests), where each message goes, and what it carries.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/EchoClassify6.h"
#include "platform/IcmpApi.h"
#include "platform/RawReceiver.h"

namespace {

using platform::RawMessage;
using platform::RawPass;
using platform::RawReceiver;

bool inNamespace = false;
std::string whyNot;

int64_t RealNowNs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What the sinks were handed, by identifier.
struct Got {
    uint16_t id;
    bool error;
    std::vector<uint8_t> icmp;
    std::string from;
    uint8_t ttl;
    int64_t stampNs;
    bool kernelStamp;
    bool checksumHolds;
    std::string to;
};

class RawReceiverTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) {
            whyNot = "raw sockets and a network namespace need root";
            return;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            whyNot = std::string("unshare: ") + std::strerror(errno);
            return;
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        inNamespace = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                      (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP),
                       ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
        close(fd);
        if (!inNamespace) {
            whyNot = "could not bring up the namespace's loopback";
        }
    }

    void SetUp() override {
        if (!inNamespace) {
            GTEST_SKIP() << whyNot;
        }
    }

    // Sinks for `ids` that note what they get.
    std::vector<std::pair<uint16_t, RawReceiver::Sink>> Sinks(const std::vector<uint16_t>& ids) {
        std::vector<std::pair<uint16_t, RawReceiver::Sink>> sinks;
        for (const uint16_t id : ids) {
            sinks.emplace_back(id, [this, id](const RawMessage& m) {
                EXPECT_EQ(m.identifier, id);
                got.push_back({id, m.error, std::vector<uint8_t>(m.icmp, m.icmp + m.icmpSize),
                               m.from.Text(), m.ttl, m.stampNs, m.kernelStamp,
                               platform::RawChecksumHolds(m), m.to.Text()});
            });
        }
        return sinks;
    }

    // Drains until `want` messages reached the sinks or a second passed; the messages read.
    unsigned DrainFor(RawReceiver& r, size_t want) {
        unsigned read = 0;
        for (int i = 0; i < 100 && got.size() < want; ++i) {
            read += r.Drain(10);
        }
        return read;
    }

    std::vector<Got> got;
};

sockaddr_storage To(int family) {
    sockaddr_storage a{};
    if (family == AF_INET6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&a);
        s->sin6_family = AF_INET6;
        s->sin6_addr = in6addr_loopback;
    } else {
        auto* s = reinterpret_cast<sockaddr_in*>(&a);
        s->sin_family = AF_INET;
        s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    return a;
}

// An ICMP(v6) echo message; the checksum filled for IPv4 (IPv6: the kernel's, or
// `checksum6` when the sending socket leaves it to us), then spoiled when `damage`.
std::vector<uint8_t> Echo(int family, uint8_t type, uint16_t id, uint16_t seq, size_t payload,
                          bool damage = false, bool checksum6 = false) {
    std::vector<uint8_t> m(8 + payload);
    m[0] = type;
    m[4] = static_cast<uint8_t>(id >> 8);
    m[5] = static_cast<uint8_t>(id);
    m[6] = static_cast<uint8_t>(seq >> 8);
    m[7] = static_cast<uint8_t>(seq);
    for (size_t i = 0; i < payload; ++i) {
        m[8 + i] = static_cast<uint8_t>(i * 7 + seq);
    }
    uint16_t sum = 0;
    if (family == AF_INET) {
        sum = platform::InternetChecksum(m.data(), m.size());
    } else if (checksum6) {
        sum = platform::Icmp6Checksum(in6addr_loopback, in6addr_loopback, m.data(), m.size());
    }
    std::memcpy(&m[2], &sum, 2);
    if (damage) {
        m[2] ^= 0x5A;
    }
    return m;
}

void SendTo(int fd, int family, const std::vector<uint8_t>& m) {
    const sockaddr_storage to = To(family);
    ASSERT_EQ(sendto(fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)),
              static_cast<ssize_t>(m.size()))
        << std::strerror(errno);
}

// A raw socket whose bytes go out as they are: IPv6 without the kernel's checksum.
int Forger(int family) {
    const int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC,
                          family == AF_INET6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
    if (family == AF_INET6) {
        const int off = -1;
        setsockopt(fd, SOL_RAW, IPV6_CHECKSUM, &off, sizeof off);
    }
    return fd;
}

uint8_t RequestType(int family) {
    return family == AF_INET6 ? 128 : 8;
}
uint8_t ReplyType(int family) {
    return family == AF_INET6 ? 129 : 0;
}

class BothFamilies : public RawReceiverTest, public ::testing::WithParamInterface<int> {};

// Replies to requests of the run's identifiers reach their own sink, with the kernel's stamp,
// the source and a hop count; a reply of any other identifier is not even read. Set sizes that
// make the filter's tree one leaf, two, and many.
TEST_P(BothFamilies, RepliesReachTheSinkOfTheirIdentifierAndNoOtherIdentifierIsRead) {
    const int family = GetParam();
    std::mt19937 random(7);
    for (const size_t setSize : {size_t{1}, size_t{9}, size_t{300}}) {
        SCOPED_TRACE(setSize);
        std::set<uint16_t> chosen;
        while (chosen.size() < 2 * setSize) {
            chosen.insert(static_cast<uint16_t>(random() % 65535 + 1));
        }
        std::vector<uint16_t> all(chosen.begin(), chosen.end());
        std::shuffle(all.begin(), all.end(), random);
        const std::vector<uint16_t> in(all.begin(), all.begin() + static_cast<long>(setSize));
        const std::vector<uint16_t> out(all.begin() + static_cast<long>(setSize), all.end());
        RawReceiver r;
        std::string why;
        ASSERT_TRUE(r.Open(family, RawPass::AllReplies, &why)) << why;
        ASSERT_TRUE(r.Assign(Sinks(in)));
        const int sender = platform::OpenSendOnlyRaw(family, &why);
        ASSERT_GE(sender, 0) << why;
        got.clear();
        const int64_t before = RealNowNs();
        // Outsiders first, each followed by one of ours, up to 40 of each.
        const size_t n = std::min<size_t>(setSize, 40);
        for (size_t i = 0; i < n; ++i) {
            SendTo(sender, family, Echo(family, RequestType(family), out[i], 1, 56));
            SendTo(sender, family, Echo(family, RequestType(family), in[i], 2, 56));
        }
        const unsigned read = DrainFor(r, n);
        ASSERT_EQ(got.size(), n);
        EXPECT_EQ(read, n) << "a reply of another identifier was read";
        std::map<uint16_t, int> perId;
        for (const Got& g : got) {
            ++perId[g.id];
            EXPECT_FALSE(g.error);
            EXPECT_EQ(g.icmp, Echo(family, ReplyType(family), g.id, 2, 56, false, true));
            EXPECT_EQ(g.from, family == AF_INET6 ? "::1" : "127.0.0.1");
            EXPECT_EQ(g.to, g.from);
            EXPECT_TRUE(g.checksumHolds);
            EXPECT_GT(g.ttl, 0);
            EXPECT_TRUE(g.kernelStamp);
            EXPECT_GE(g.stampNs, before);
            EXPECT_LE(g.stampNs, RealNowNs());
        }
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(perId[in[i]], 1) << in[i];
        }
        close(sender);
    }
}

// A new set replaces the old one at once: what the old set passed is kept out from then on,
// what the new one names comes in.
TEST_P(BothFamilies, ANewSetTakesEffect) {
    const int family = GetParam();
    RawReceiver r;
    std::string why;
    ASSERT_TRUE(r.Open(family, RawPass::AllReplies, &why)) << why;
    const int sender = platform::OpenSendOnlyRaw(family, &why);
    ASSERT_GE(sender, 0) << why;
    // Nothing passes before a set is given.
    SendTo(sender, family, Echo(family, RequestType(family), 0x1111, 1, 8));
    EXPECT_EQ(r.Drain(200), 0u);
    ASSERT_TRUE(r.Assign(Sinks({0x1111})));
    SendTo(sender, family, Echo(family, RequestType(family), 0x2222, 2, 8));
    SendTo(sender, family, Echo(family, RequestType(family), 0x1111, 3, 8));
    EXPECT_EQ(DrainFor(r, 1), 1u);
    ASSERT_TRUE(r.Assign(Sinks({0x2222, 0x3333})));
    got.clear();
    SendTo(sender, family, Echo(family, RequestType(family), 0x1111, 4, 8));
    SendTo(sender, family, Echo(family, RequestType(family), 0x3333, 5, 8));
    SendTo(sender, family, Echo(family, RequestType(family), 0x2222, 6, 8));
    EXPECT_EQ(DrainFor(r, 2), 2u);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, 0x3333);
    EXPECT_EQ(got[1].id, 0x2222);
    close(sender);
}

// A reply whose checksum fails still reaches its sink on a receiver of all replies; on one of
// damaged replies only, a sound reply is kept out and a damaged one let in, whatever the
// length (odd, even, at the end of what the filter sums), and a reply longer than that is left
// for the caller to check.
TEST_P(BothFamilies, DamagedRepliesReachTheSinkAndSoundOnesOnlyWhereAsked) {
    const int family = GetParam();
    const int forger = Forger(family);
    ASSERT_GE(forger, 0);
    struct Case {
        RawPass pass;
        size_t payload;
        bool damage;
        bool passes;
        uint32_t largest = platform::kChecksumCovered;  // the run's largest request
    };
    const size_t edge = platform::kChecksumCovered - 8;
    const Case cases[] = {
        {RawPass::AllReplies, 56, true, true},
        {RawPass::AllReplies, 56, false, true},
        {RawPass::DamagedOnly, 56, false, false},
        {RawPass::DamagedOnly, 56, true, true},
        {RawPass::DamagedOnly, 0, false, false},
        {RawPass::DamagedOnly, 0, true, true},
        {RawPass::DamagedOnly, 55, false, false},
        {RawPass::DamagedOnly, 55, true, true},
        {RawPass::DamagedOnly, 999, false, false},
        {RawPass::DamagedOnly, 999, true, true},
        {RawPass::DamagedOnly, edge, false, false},
        {RawPass::DamagedOnly, edge, true, true},
        {RawPass::DamagedOnly, edge + 1, false, true},
        // A program sized to a run of 56-byte payloads.
        {RawPass::DamagedOnly, 56, false, false, 64},
        {RawPass::DamagedOnly, 56, true, true, 64},
        {RawPass::DamagedOnly, 57, false, true, 64},
        {RawPass::DamagedOnly, 55, true, true, 63},
        {RawPass::DamagedOnly, 55, false, false, 63},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "payload " << c.payload << " damaged " << c.damage << " all "
                     << (c.pass == RawPass::AllReplies) << " largest " << c.largest);
        RawReceiver r;
        std::string why;
        ASSERT_TRUE(r.Open(family, c.pass, &why, c.largest)) << why;
        ASSERT_TRUE(r.Assign(Sinks({0x4242})));
        got.clear();
        const std::vector<uint8_t> reply =
            Echo(family, ReplyType(family), 0x4242, 9, c.payload, c.damage, true);
        SendTo(forger, family, reply);
        if (c.passes) {
            EXPECT_EQ(DrainFor(r, 1), 1u);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].icmp, reply);
            // What passed unsummed, the caller can judge.
            EXPECT_EQ(got[0].checksumHolds, !c.damage);
        } else {
            EXPECT_EQ(r.Drain(200), 0u);
        }
    }
    close(forger);
}

// Programs that sum the longest replies are too large for the kernel to hold two of on one
// socket while it swaps them: a new set still takes effect, damaged replies of the new
// identifier in, sound ones out.
TEST_P(BothFamilies, ANewSetTakesEffectAtTheLongestProgram) {
    const int family = GetParam();
    const int forger = Forger(family);
    ASSERT_GE(forger, 0);
    RawReceiver r;
    std::string why;
    ASSERT_TRUE(r.Open(family, RawPass::DamagedOnly, &why, platform::kChecksumCovered)) << why;
    ASSERT_TRUE(r.Assign(Sinks({0x5151})));
    ASSERT_TRUE(r.Assign(Sinks({0x5151, 0x5252})));
    ASSERT_TRUE(r.Assign(Sinks({0x5252})));
    SendTo(forger, family, Echo(family, ReplyType(family), 0x5252, 1, 999, false, true));
    SendTo(forger, family, Echo(family, ReplyType(family), 0x5151, 2, 999, true, true));
    SendTo(forger, family, Echo(family, ReplyType(family), 0x5252, 3, 999, true, true));
    EXPECT_EQ(DrainFor(r, 1), 1u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 0x5252);
    EXPECT_FALSE(got[0].checksumHolds);
    close(forger);
}

INSTANTIATE_TEST_SUITE_P(RawReceiver, BothFamilies, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "v4" : "v6"; });

// An ICMP error about one of our requests goes to the sink of the identifier it quotes.
TEST_F(RawReceiverTest, AnErrorGoesToTheSinkOfTheRequestItQuotes) {
    RawReceiver r;
    std::string why;
    ASSERT_TRUE(r.Open(AF_INET, RawPass::DamagedOnly, &why)) << why;
    ASSERT_TRUE(r.Assign(Sinks({0x0101, 0x0202})));
    const int forger = Forger(AF_INET);
    for (const uint16_t quoted : {uint16_t{0x0202}, uint16_t{0x0999}}) {
        // Destination unreachable, quoting an IP header and the first 8 bytes of the request.
        std::vector<uint8_t> m(8 + 20 + 8);
        m[0] = 3;
        m[1] = 1;
        m[8] = 0x45;
        m[8 + 9] = IPPROTO_ICMP;
        const std::vector<uint8_t> request = Echo(AF_INET, 8, quoted, 5, 0);
        std::memcpy(&m[28], request.data(), 8);
        const uint16_t sum = platform::InternetChecksum(m.data(), m.size());
        std::memcpy(&m[2], &sum, 2);
        SendTo(forger, AF_INET, m);
    }
    DrainFor(r, 1);
    r.Drain(100);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, 0x0202);
    EXPECT_TRUE(got[0].error);
    close(forger);
}

// A send-only socket is handed nothing: neither the replies to its own requests nor ICMP
// types that its type mask has no bit for.
TEST_F(RawReceiverTest, ASendOnlySocketQueuesNothing) {
    std::string why;
    const int sender = platform::OpenSendOnlyRaw(AF_INET, &why);
    ASSERT_GE(sender, 0) << why;
    RawReceiver r;
    ASSERT_TRUE(r.Open(AF_INET, RawPass::AllReplies, &why)) << why;
    ASSERT_TRUE(r.Assign(Sinks({0x7777})));
    const int forger = Forger(AF_INET);
    std::vector<uint8_t> unknownType = Echo(AF_INET, 40, 0x7777, 1, 8);
    SendTo(forger, AF_INET, unknownType);
    SendTo(sender, AF_INET, Echo(AF_INET, 8, 0x7777, 2, 8));
    ASSERT_EQ(DrainFor(r, 1), 1u);  // the reply has come back
    uint8_t byte;
    EXPECT_LT(recv(sender, &byte, 1, MSG_DONTWAIT), 0);
    EXPECT_EQ(errno, EAGAIN);
    close(forger);
    close(sender);
}

TEST(RawReceiveFilter, FitsTheKernelsLimitOrIsRefused) {
    std::vector<uint16_t> ids;
    for (uint16_t i = 1; ids.size() < platform::kMaxIdentifiers; ++i) {
        ids.push_back(static_cast<uint16_t>(i * 37));
    }
    for (const int family : {AF_INET, AF_INET6}) {
        const auto all = platform::BuildReceiveFilter(family, ids, RawPass::AllReplies);
        EXPECT_FALSE(all.empty());
        EXPECT_LE(all.size(), size_t{BPF_MAXINSNS});
        ids.push_back(9);
        EXPECT_TRUE(platform::BuildReceiveFilter(family, ids, RawPass::AllReplies).empty());
        ids.pop_back();
        // The checksum takes room: a set of 256 still fits beside it.
        const std::vector<uint16_t> some(ids.begin(), ids.begin() + 256);
        EXPECT_FALSE(platform::BuildReceiveFilter(family, some, RawPass::DamagedOnly).empty());
    }
}

}  // namespace
