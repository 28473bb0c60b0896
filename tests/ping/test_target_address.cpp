// What the window's run probes for its target text: a dotted address as typed, as the probe has
// always read it; an IPv6 address; a host name, resolved once. One line for the window to log,
// naming the text, exactly when the tries will fail unsent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "log/Log.h"
#include "ping/Ping.h"
#include "ping/TargetAddress.h"
#include "platform/Messages.h"
#include "support/FakeIcmpApi.h"
#include "support/LogCapture.h"

namespace {

struct Case {
    const char* text;
    bool asTyped;
    const char* address;  // what is probed, "" for nothing
    const char* line;     // the start of the one line logged, "" for none
    bool needsNames = false;
};

class TargetAddress : public testing::TestWithParam<Case> {};

TEST_P(TargetAddress, ProbesWhatTheTextNamesAndSaysWhenNothing) {
    const Case& c = GetParam();
    if (c.needsNames && std::getenv("KORVANDER_TEST_NETNS_HOSTS") == nullptr) {
        GTEST_SKIP() << "names resolve only inside the test's own namespace "
                        "(test_target_address_netns)";
    }
    FakeIcmpApi fake;
    ScopedFakeIcmp installed{fake};
    std::vector<std::string> messages;
    platform::SetShowMessageHook([&](const std::string& text) { messages.push_back(text); });
    ASSERT_EQ(PingInit(), 0);
    std::vector<std::string> lines;
    CaptureLog(&lines);

    const TargetChoice choice = ChooseTarget(c.text);
    EXPECT_EQ(choice.asTyped, c.asTyped);
    EXPECT_EQ(choice.address.Text(), c.address);
    EXPECT_TRUE(lines.empty()) << "the window logs the note, not the engine: " << lines.front();
    if (*c.line == '\0') {
        EXPECT_EQ(choice.note, "");
    } else {
        EXPECT_EQ(choice.note.rfind(c.line, 0), 0u) << choice.note;
        EXPECT_EQ(choice.note.back(), '\n');
        EXPECT_EQ(choice.note.find('\n'), choice.note.size() - 1) << "one line";
    }
    // A text that is no address fails at once, unsent and unlogged, as it always has.
    if (c.asTyped && *c.address == '\0') {
        lines.clear();
        EXPECT_EQ(Ping(c.text, 8), -1);
        EXPECT_EQ(fake.echoes, 0);
        EXPECT_TRUE(lines.empty());
    }
    PingCleanup();
    CLog::Destroy();
    platform::SetShowMessageHook({});
    EXPECT_TRUE(messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TargetAddress,
    testing::Values(
        Case{"127.0.0.1", true, "127.0.0.1", ""}, Case{"127.1", true, "127.0.0.1", ""},
        Case{"255.255.255.255", true, "",
             "Target IP \"255.255.255.255\" is the broadcast address: every try fails without "
             "sending\n"},
        Case{"::1", false, "::1", ""}, Case{"2001:DB8:0::1", false, "2001:db8::1", ""},
        Case{"fe80::1%lo", false, "fe80::1%lo", ""},
        // A scope only where the address takes one; one naming no interface fails every try.
        Case{"fd00:3::2%lo", false, "fd00:3::2", ""}, Case{"::1%1", false, "::1", ""},
        Case{"fd00:3::2%99999", true, "",
             "Target IP \"fd00:3::2%99999\" names no interface of this host: every try fails "
             "without sending\n"},
        Case{"fe80::1%99999", true, "", "Target IP \"fe80::1%99999\" names no interface"},
        Case{"korvander-v6.test", false, "::1", "", true},
        Case{"korvander-v4.test", false, "127.0.0.1", "", true},
        Case{"no-such-host.test", true, "",
             "Target \"no-such-host.test\" could not be resolved: ", true},
        Case{"127.0.0.1f", true, "", "Target \"127.0.0.1f\" could not be resolved: ", true},
        Case{"", true, "", "Target \"\" could not be resolved: ", true},
        Case{"%s%n", true, "", "Target \"%s%n\" could not be resolved: ", true}));

// Over IPv6 the probe goes through the ICMPv6 service; a facility without one says why.
TEST(TargetAddress, IPv6NeedsTheIcmpv6Service) {
    FakeIcmpApi fake;
    ScopedFakeIcmp installed{fake};
    std::vector<std::string> messages;
    platform::SetShowMessageHook([&](const std::string& text) { messages.push_back(text); });
    std::string why;
    EXPECT_FALSE(PingStart6(&why)) << "before PingInit";
    ASSERT_EQ(PingInit(), 0);
    EXPECT_FALSE(PingStart6(&why));
    EXPECT_NE(why, "");
    std::vector<std::string> lines;
    CaptureLog(&lines);
    ping::ProbeOutcome out;
    EXPECT_EQ(Ping(*platform::IpAddress::Parse("::1"), 8, &out), -1);
    EXPECT_EQ(fake.echoes, 0);
    EXPECT_EQ(out.kind, ping::OutcomeKind::Local);
    ASSERT_EQ(lines.size(), 1u);  // logged as any failed send
    EXPECT_EQ(lines[0], "PING Error: icmpEcho.Status=11050 (requestSize = 8)\n");
    PingCleanup();
    CLog::Destroy();
    platform::SetShowMessageHook({});
}

}  // namespace
