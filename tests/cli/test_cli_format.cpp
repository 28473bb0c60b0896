// The tool's own words for each outcome the engine returns, and its progress line.
#include <gtest/gtest.h>

#include "cli/Format.h"

namespace {

using ping::OutcomeKind;

ping::ProbeOutcome Outcome(OutcomeKind kind, uint32_t status, uint64_t seq, const char* from,
                             uint32_t mtu = 0) {
    ping::ProbeOutcome o;
    o.kind = kind;
    o.status = status;
    o.seq = seq;
    o.requestSize = 100;
    o.mtu = mtu;
    if (from != nullptr) {
        o.from = *platform::IpAddress::Parse(from);
    }
    return o;
}

TEST(CliFormat, EachOutcomeKindHasItsLine) {
    const struct {
        ping::ProbeOutcome outcome;
        const char* line;
    } cases[] = {
        {Outcome(OutcomeKind::Ok, platform::IP_SUCCESS, 1, "127.0.0.1"), ""},
        {Outcome(OutcomeKind::Mismatch, platform::IP_SUCCESS, 7, "127.0.0.1"),
         "PING error: echoed data mismatch icmp_seq=7\n"},
        {Outcome(OutcomeKind::Timeout, platform::IP_REQ_TIMED_OUT, 8, nullptr),
         "PING Error: icmpEcho.Status=11010 (requestSize = 100) icmp_seq=8\n"},
        // The sender of an ICMP error, as ping names it; the echo's own address says nothing.
        {Outcome(OutcomeKind::IcmpError, platform::IP_DEST_PORT_UNREACHABLE, 7, "198.18.2.2"),
         "PING Error: icmpEcho.Status=11005 (requestSize = 100) icmp_seq=7 from 198.18.2.2\n"},
        {Outcome(OutcomeKind::IcmpError, platform::IP_TTL_EXPIRED_TRANSIT, 12, "fd00::2"),
         "PING Error: icmpEcho.Status=11013 (requestSize = 100) icmp_seq=12 from fd00::2\n"},
        {Outcome(OutcomeKind::IcmpError, platform::IP_PACKET_TOO_BIG, 9, "fd00::1", 1280),
         "PING Error: icmpEcho.Status=11009 (requestSize = 100), MTU 1280 icmp_seq=9 from "
         "fd00::1\n"},
        {Outcome(OutcomeKind::IcmpError, platform::IP_DEST_HOST_UNREACHABLE, 3, nullptr),
         "PING Error: icmpEcho.Status=11003 (requestSize = 100) icmp_seq=3\n"},
        {Outcome(OutcomeKind::Local, platform::IP_GENERAL_FAILURE, 18446744073709551614u, nullptr),
         "PING Error: icmpEcho.Status=11050 (requestSize = 100) icmp_seq=18446744073709551614\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::FailureLine(c.outcome), c.line) << ping::KindName(c.outcome.kind);
    }
    EXPECT_EQ(cli::TimeStamp(timeval{1767225600, 4567}), "[1767225600.004567] ");
}

TEST(CliFormat, ProgressLineCountsOfTheRunAndItsLoss) {
    const struct {
        cli::Progress p;
        bool colour;
        const char* line;
    } cases[] = {
        {{92, 0, 0, 0, 5158}, false, "92 tries, 0 errors, 0.00 % loss, last rtt 5.158 ms"},
        {{92, 3, 100, 3.2608, 5158},
         false,
         "92 of 100 tries, 3 errors, 3.26 % loss, last rtt 5.158 ms"},
        {{1, 1, 100, 100, -1}, false, "1 of 100 tries, 1 errors, 100.00 % loss, last rtt -"},
        {{4, 2, 4, 50, 812},
         true,
         "4 of 4 tries, \x1b[31m2 errors\x1b[0m, 50.00 % loss, last rtt 0.812 ms"},
        {{4, 0, 4, 0, 812}, true, "4 of 4 tries, 0 errors, 0.00 % loss, last rtt 0.812 ms"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cli::ProgressLine(c.p, c.colour), c.line);
    }
}

TEST(CliFormat, VerdictLineInTheRunsColour) {
    const std::string text =
        "--- h (127.0.0.1) reliability statistics ---\nstarted -, 0.000 s\n"
        "3 tries, 2 ok, 1 errors (33.33 %), ended by count\nloss 0.00 %\n";
    stats::Summary s;
    s.tries = 3;
    s.errors = 1;
    EXPECT_EQ(cli::PaintVerdict(text, s, false), text);
    const std::string verdict = "3 tries, 2 ok, 1 errors (33.33 %), ended by count";
    for (const auto& [mismatch, code] : {std::pair{0, "\x1b[31m"}, {1, "\x1b[1;31m"}}) {
        s.mismatch = mismatch;
        std::string painted = text;
        painted.replace(text.find(verdict), verdict.size(), code + verdict + "\x1b[0m");
        EXPECT_EQ(cli::PaintVerdict(text, s, true), painted);
    }
}

}  // namespace
