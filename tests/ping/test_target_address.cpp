// A target text the probe cannot send to: one log line at the run's start, naming the text,
// exactly when the tries would fail unsent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/Log.h"
#include "ping/Ping.h"
#include "ping/TargetAddress.h"
#include "platform/Messages.h"
#include "support/FakeIcmpApi.h"
#include "support/LogCapture.h"

namespace {

TEST(TargetAddress, LogsOneLineExactlyWhenTheProbeRejectsTheText) {
    FakeIcmpApi fake;
    ScopedFakeIcmp installed{fake};
    std::vector<std::string> messages;
    platform::SetShowMessageHook([&](const std::string& text) { messages.push_back(text); });
    ASSERT_EQ(PingInit(), 0);

    struct Case {
        const char* text;
        bool usable;
        const char* why = "is not a dotted IPv4 address";
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.2", true},
        {"10.1", true},  // short dotted form
        {"127.0.0.1f", false},
        {" 127.0.0.1", false},
        {"localhost", false},
        {"::1", false},
        {"", false},
        {"127.0.0.256", false},
        {"1.2.3.4.5", false},
        {"%s%n", false},  // printed as text, never as a format
        {"255.255.255.255", false, "is the broadcast address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        std::vector<std::string> lines;
        CaptureLog(&lines);
        EXPECT_EQ(CheckTargetAddress(c.text), c.usable);
        if (c.usable) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], std::string("Target IP \"") + c.text + "\" " + c.why +
                                    ": every try fails without sending\n");
        }
        // The probe agrees: a rejected text fails at once and sends nothing, unlogged.
        const int echoesBefore = fake.echoes;
        lines.clear();
        const int result = Ping(c.text, 8);
        EXPECT_EQ(fake.echoes - echoesBefore, c.usable ? 1 : 0);
        if (!c.usable) {
            EXPECT_EQ(result, -1);
            EXPECT_TRUE(lines.empty());
        }
    }
    PingCleanup();
    CLog::Destroy();
    platform::SetShowMessageHook({});
    EXPECT_TRUE(messages.empty());
}

}  // namespace
