// The probe's verdicts and start-up, through a fake echo facility: no network needed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/Log.h"
#include "ping/Ping.h"
#include "platform/Messages.h"
#include "support/FakeIcmpApi.h"
#include "support/LogCapture.h"

namespace {

using Answer = FakeIcmpApi::Answer;

// Puts a fake echo facility behind the probe and collects the message texts and log lines a test
// causes. SetUp leaves PingInit to the tests, because some of them must first tell the fake which
// start-up step is to fail.
class PingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hook holds `this`, so TearDown has to remove it before the fixture dies; a later
        // message would otherwise be pushed into a destroyed vector.
        platform::SetShowMessageHook([this](const std::string& text) { messages.push_back(text); });
        CaptureLog(&logLines);
    }
    void TearDown() override {
        // Runs after each test, including those that never started the service or already stopped
        // it, so it relies on PingCleanup being harmless when repeated. The fake is still
        // installed here, since members are destroyed after TearDown.
        PingCleanup();
        CLog::Destroy();
        platform::SetShowMessageHook({});
    }

    FakeIcmpApi fake;
    // Refers to `fake`, so it must be declared after it: members are destroyed in reverse order,
    // and the installation ends before the fake does.
    ScopedFakeIcmp installed{fake};
    std::vector<std::string> messages;
    std::vector<std::string> logLines;
};

// One probe and what must come of it. `size` is what the caller asks for and `sentSize` what the
// facility receives; they differ above 1024 bytes, where 1500 is sent as 1024.
struct ProbeCase {
    const char* name;
    Answer answer;
    unsigned int size;
    int result;
    const char* logLine;  // nullptr: nothing logged
    uint16_t sentSize;
};

class ProbeOutcome : public PingTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeOutcome, ResultAndLogLine) {
    const ProbeCase& c = GetParam();
    ASSERT_EQ(PingInit(), 0);
    fake.answers = {c.answer};
    EXPECT_EQ(Ping("127.0.0.1", c.size), c.result);
    // Exactly one request per call: a failed probe is not retried. The assertion also guards the
    // index on the next line.
    ASSERT_EQ(fake.sentSizes.size(), 1u);
    EXPECT_EQ(fake.sentSizes[0], c.sentSize);
    EXPECT_EQ(fake.lastTtl, 255);
    EXPECT_EQ(fake.lastTimeoutMs, 1000u);
    if (c.logLine == nullptr) {
        EXPECT_TRUE(logLines.empty());
    } else {
        EXPECT_EQ(logLines, std::vector<std::string>{c.logLine});
    }
}

// The result is 0 for an intact echo, -1 when no reply came and -2 when the reply's data differs.
// Length counts as data: one byte more is a mismatch even for an empty payload. The clamped size,
// not the requested one, appears in the log line.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, ProbeOutcome,
    ::testing::Values(ProbeCase{"IdenticalEcho", Answer::Echo, 100, 0, nullptr, 100},
                      ProbeCase{"FlippedByte", Answer::Corrupt, 100, -2,
                                "PING error: echoed data mismatch\n", 100},
                      ProbeCase{"OneByteShort", Answer::Short, 100, -2,
                                "PING error: echoed data mismatch\n", 100},
                      ProbeCase{"OneByteLonger", Answer::Long, 100, -2,
                                "PING error: echoed data mismatch\n", 100},
                      ProbeCase{"EmptyPayloadEchoed", Answer::Echo, 0, 0, nullptr, 0},
                      ProbeCase{"EmptyPayloadAnsweredWithData", Answer::Long, 0, -2,
                                "PING error: echoed data mismatch\n", 0},
                      ProbeCase{"Timeout", Answer::NoReply, 100, -1,
                                "PING Error: icmpEcho.Status=11010 (requestSize = 100)\n", 100},
                      ProbeCase{"OversizeClampedInLogLine", Answer::NoReply, 1500, -1,
                                "PING Error: icmpEcho.Status=11010 (requestSize = 1024)\n", 1024},
                      ProbeCase{"OversizeClampedAndEchoed", Answer::Echo, 1500, 0, nullptr, 1024},
                      ProbeCase{"RecordPointingOutsideTheReplyArea", Answer::OutsideArea, 100, -2,
                                "PING error: echoed data mismatch\n", 100}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.name); });

TEST_F(PingTest, NoReplyStatusIsLoggedAsTheFacilityReportsIt) {
    ASSERT_EQ(PingInit(), 0);
    fake.defaultAnswer = Answer::NoReply;
    // Replaces the status 11010 seen in the timeout cases; the log line must then show 11003, the
    // number of this constant.
    fake.noReplyStatus = platform::IP_DEST_HOST_UNREACHABLE;
    EXPECT_EQ(Ping("127.0.0.1", 7), -1);
    EXPECT_EQ(logLines,
              std::vector<std::string>{"PING Error: icmpEcho.Status=11003 (requestSize = 7)\n"});
}

TEST_F(PingTest, RejectedAddressTextsFailAtOnceWithoutLogOrTraffic) {
    ASSERT_EQ(PingInit(), 0);
    for (const char* text : {"gateway", "255.255.255.255", "", "1.2.3.4.5", "abc.def"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Ping(text, 10), -1);
    }
    EXPECT_EQ(fake.echoes, 0);
    EXPECT_TRUE(logLines.empty());
}

TEST_F(PingTest, PayloadIsRandomAndTheSameBytesAreCompared) {
    ASSERT_EQ(PingInit(), 0);
    // Corrupting the middle byte of two different payloads is seen each time.
    fake.answers = {Answer::Echo, Answer::Corrupt, Answer::Echo};
    // The scripted answers are used up in order, so the second call meets the corrupted one. The
    // third shows that a mismatch does not spoil the next probe.
    EXPECT_EQ(Ping("127.0.0.1", 1023), 0);
    EXPECT_EQ(Ping("127.0.0.1", 1023), -2);
    EXPECT_EQ(Ping("127.0.0.1", 1), 0);
}

TEST_F(PingTest, CleanupTwiceAndProbeAfterCleanup) {
    ASSERT_EQ(PingInit(), 0);
    EXPECT_TRUE(PingRunning());
    PingCleanup();
    PingCleanup();
    EXPECT_FALSE(PingRunning());
    // Each resource is released once although cleanup ran twice: the handle, the socket library
    // start-up and the loaded library.
    EXPECT_EQ(fake.closes, 1);
    EXPECT_EQ(fake.cleanups, 1);
    EXPECT_EQ(fake.frees, 1);
    EXPECT_EQ(Ping("127.0.0.1", 10), -1);
    EXPECT_EQ(fake.echoes, 0);
    // Without a service the try fails as a failed send does, and the log says so.
    EXPECT_EQ(logLines,
              std::vector<std::string>{"PING Error: icmpEcho.Status=11050 (requestSize = 10)\n"});
}

TEST_F(PingTest, ProbeBeforeInitSendsNothing) {
    EXPECT_EQ(Ping("127.0.0.1", 10), -1);
    EXPECT_EQ(fake.echoes, 0);
}

// A start-up step made to fail by `arrange`, with the releases that must follow. `arrange` is a
// plain function pointer, so the lambdas in the table cannot capture anything.
struct InitFailure {
    const char* name;
    void (*arrange)(FakeIcmpApi&);
    const char* message;
    int frees;
    int cleanups;
};

class PingInitFailure : public PingTest, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(PingInitFailure, ShowsItsMessageAndReleasesWhatItTook) {
    const InitFailure& c = GetParam();
    c.arrange(fake);
    EXPECT_EQ(PingInit(), -1);
    ASSERT_EQ(messages.size(), 1u);
    // Compares the first line only, as a reason may follow it. Without a newline, find returns
    // npos and substr yields the whole text.
    EXPECT_EQ(messages[0].substr(0, messages[0].find('\n')), c.message);
    EXPECT_FALSE(PingRunning());
    EXPECT_EQ(fake.frees, c.frees);
    EXPECT_EQ(fake.cleanups, c.cleanups);
    // Nothing to stop after a failed start.
    PingCleanup();
    // No handle was ever opened, so none may be closed, and the two counts below must stay as the
    // failed start left them.
    EXPECT_EQ(fake.closes, 0);
    EXPECT_EQ(fake.frees, c.frees);
    EXPECT_EQ(fake.cleanups, c.cleanups);
    EXPECT_EQ(Ping("127.0.0.1", 10), -1);
    EXPECT_EQ(fake.echoes, 0);
}

// Listed in start-up order, so the counts grow with what was already taken: a failed load leaves
// nothing to free, a failed startup frees the library, and a refused version also needs the
// cleanup because startup itself had succeeded.
INSTANTIATE_TEST_SUITE_P(
    Steps, PingInitFailure,
    ::testing::Values(InitFailure{"Load", [](FakeIcmpApi& f) { f.failLoad = true; },
                                  "Error loading ICMP.DLL", 0, 0},
                      InitFailure{"Resolve", [](FakeIcmpApi& f) { f.failResolve = true; },
                                  "Error getting ICMP function address", 1, 0},
                      InitFailure{"Startup", [](FakeIcmpApi& f) { f.failStartup = true; },
                                  "WSAStartup() error", 1, 0},
                      InitFailure{"Version", [](FakeIcmpApi& f) { f.grantedVersion = 0x0202; },
                                  "WinSock v 1.1 not supported", 1, 1},
                      InitFailure{"Create", [](FakeIcmpApi& f) { f.failCreate = true; },
                                  "Failed to create pIcmpFile", 1, 1}),
    [](const ::testing::TestParamInfo<InitFailure>& info) { return std::string(info.param.name); });

TEST_F(PingTest, SocketFailureSaysWhyAndHowToAllowIcmp) {
    fake.failCreate = true;
    fake.createFailureReason = "Permission denied. Allow ICMP echo for your group";
    EXPECT_EQ(PingInit(), -1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0],
              "Failed to create pIcmpFile\nPermission denied. Allow ICMP echo for your group");
}

}  // namespace
