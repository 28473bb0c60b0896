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

// A scope names the link only of an address that needs one; any other keeps none, so that its
// replies (whose source carries none) are its own.
TEST(IpAddress, ScopeOnlyWhereTheAddressTakesOne) {
    using Use = IpAddress::ScopeUse;
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    const std::string index = std::to_string(lo);
    struct Case {
        std::string typed;
        Use use;
        uint32_t scope;
        const char* shown;  // nullptr: no address
    };
    const Case cases[] = {
        {"fd00:3::2", Use::None, 0, "fd00:3::2"},
        {"fd00:3::2%" + index, Use::Ignored, 0, "fd00:3::2"},
        {"fd00:3::2%lo", Use::Ignored, 0, "fd00:3::2"},  // a name the resolver turns down here
        {"::1%" + index, Use::Ignored, 0, "::1"},
        {"2001:db8::1%lo", Use::Ignored, 0, "2001:db8::1"},
        {"::ffff:192.0.2.1%lo", Use::Ignored, 0, "::ffff:192.0.2.1"},
        {"fe80::1%lo", Use::Kept, lo, "fe80::1%lo"},
        {"fe80::1%" + index, Use::Kept, lo, "fe80::1%lo"},
        {"febf::1%lo", Use::Kept, lo, "febf::1%lo"},  // the end of fe80::/10
        {"fec0::1%lo", Use::Ignored, 0, "fec0::1"},
        {"ff02::1%lo", Use::Kept, lo, "ff02::1%lo"},
        {"ff0e::1%" + index, Use::Kept, lo, "ff0e::1%lo"},
        // A scope naming no interface: for a number as for a name, whatever the address.
        {"fd00:3::2%99999", Use::NoSuchInterface, 0, nullptr},
        {"fd00:3::2%no-such-if", Use::NoSuchInterface, 0, nullptr},
        {"fe80::1%99999", Use::NoSuchInterface, 0, nullptr},
        {"fe80::1%0", Use::NoSuchInterface, 0, nullptr},
        {"fe80::1%4294967297", Use::NoSuchInterface, 0, nullptr},  // beyond 32 bits, not index 1
        {"fe80::1%a-name-far-too-long", Use::NoSuchInterface, 0, nullptr},
        // Not a scoped IPv6 address at all.
        {"fe80::1%", Use::None, 0, nullptr},
        {"127.0.0.1%lo", Use::None, 0, nullptr},
        {"%lo", Use::None, 0, nullptr},
        {"fe80::1%lo%lo", Use::NoSuchInterface, 0, nullptr},
    };
    for (const Case& c : cases) {
        Use use = Use::Kept;
        if (c.use == Use::None) {
            use = Use::Ignored;  // so that a Parse leaving it unset shows
        }
        const auto a = IpAddress::Parse(c.typed, &use);
        EXPECT_EQ(use, c.use) << c.typed;
        if (c.shown == nullptr) {
            EXPECT_FALSE(a.has_value()) << c.typed;
            continue;
        }
        ASSERT_TRUE(a.has_value()) << c.typed;
        EXPECT_EQ(a->Scope(), c.scope) << c.typed;
        EXPECT_EQ(a->Text(), c.shown) << c.typed;
        EXPECT_EQ(IpAddress::Parse(a->Text()), a) << c.typed;
    }
    // A reply's source address, as the kernel gives it, is the target's.
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fd00:3::2", &from.sin6_addr);
    from.sin6_scope_id = lo;
    EXPECT_EQ(IpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&from), sizeof from),
              *IpAddress::Parse("fd00:3::2%lo"));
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
