/*
 * Checks how numeric IPv4 and IPv6 text becomes an address value and comes back out as text or as
 * a socket address. The tests make addresses with Parse, V4 or the default constructor and compare
 * them with ==, which tells apart families and the links of scoped addresses. Parse returns an
 * optional, empty for names and junk, while FromSockaddr reports failure through an address that
 * is not Valid().
 */
#include "platform/IpAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <string>

using platform::IpAddress;

namespace {

TEST(IpAddress, TextIsCanonical) {
    struct Case {
        const char* typed;
        const char* shown;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.1", "127.0.0.1"},  // as the resolver reads it
        {"::1", "::1"},
        {"::", "::"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // the longest run
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
        {"fd00:0:0:0:0:0:0:0", "fd00::"},
        {"::1:2", "::1:2"},                        // not dotted
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},  // IPv4-mapped: dotted tail
        {"0:0:0:0:0:ffff:c000:0201", "::ffff:192.0.2.1"},
    };
    for (const Case& c : cases) {
        const auto a = IpAddress::Parse(c.typed);
        ASSERT_TRUE(a.has_value()) << c.typed;
        EXPECT_EQ(a->Text(), c.shown) << c.typed;
        // The shown text must parse back to an equal address, so nothing is lost by storing it.
        EXPECT_EQ(IpAddress::Parse(a->Text()), a) << c.typed;
    }
}

TEST(IpAddress, NamesAndJunkAreNoNumericAddress) {
    for (const char* text : {"", "localhost", "example", "1.2.3.4.5", "::1::2", "2001:db8::g",
                             "fe80::1%no-such-interface", " ::1"}) {
        EXPECT_FALSE(IpAddress::Parse(text).has_value()) << text;
    }
}

TEST(IpAddress, ScopeOfLinkLocalAddress) {
    const unsigned lo = if_nametoindex("lo");
    // if_nametoindex gives 0 for an unknown interface; the checks below need a real index.
    ASSERT_NE(lo, 0u);
    const auto named = IpAddress::Parse("fe80::1%lo");
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->Scope(), lo);
    EXPECT_EQ(named->Text(), "fe80::1%lo");
    // A scope may also be given as an index: with lo at 1, "fe80::1%1" equals "fe80::1%lo".
    const auto numbered = IpAddress::Parse("fe80::1%" + std::to_string(lo));
    ASSERT_TRUE(numbered.has_value());
    EXPECT_EQ(numbered, named);
    // The same address on another link is another address.
    EXPECT_FALSE(*named == *IpAddress::Parse("fe80::1"));
}

TEST(IpAddress, FamiliesAndSocketAddresses) {
    const IpAddress none;
    EXPECT_FALSE(none.Valid());
    EXPECT_EQ(none.Text(), "");
    sockaddr_storage ss;
    // Length 0 says that there is no address to hand to a socket call.
    EXPECT_EQ(none.ToSockaddr(&ss), 0u);

    // V4 takes and ToV4 returns network byte order, hence htonl on both sides.
    const IpAddress v4 = IpAddress::V4(htonl(INADDR_LOOPBACK));
    EXPECT_TRUE(v4.IsV4());
    EXPECT_EQ(v4.ToV4(), htonl(INADDR_LOOPBACK));
    const socklen_t n4 = v4.ToSockaddr(&ss);
    EXPECT_EQ(n4, sizeof(sockaddr_in));
    EXPECT_EQ(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), n4), v4);
    // Too short a length is no address.
    EXPECT_FALSE(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), n4 - 1).Valid());

    const IpAddress v6 = *IpAddress::Parse("fd00::2");
    EXPECT_TRUE(v6.IsV6());
    EXPECT_EQ(v6.ToV4(), 0u);
    const socklen_t n6 = v6.ToSockaddr(&ss);
    EXPECT_EQ(n6, sizeof(sockaddr_in6));
    EXPECT_EQ(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), n6), v6);
    // ::ffff:127.0.0.1 is an IPv6 address, not 127.0.0.1.
    EXPECT_FALSE(*IpAddress::Parse("::ffff:127.0.0.1") == v4);
}

}  // namespace
