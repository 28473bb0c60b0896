// The host's count of ICMP messages dropped for a bad checksum, as the kernel's tables give it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/HostCounters.h"

namespace {

using platform::ParseIcmpChecksumErrors;

// In each group the first line names the columns and the second gives the values, so a figure is
// found by its position. InCsumErrors is the third name after "Icmp:", and the third value of 40
// 17 15 3 is 15. InErrors beside it differs, so reading one column off would show.
TEST(HostCounters, ReadsInCsumErrorsFromTheIcmpLines) {
    const std::string snmp =
        "Ip: Forwarding DefaultTTL InReceives\n"
        "Ip: 2 64 100\n"
        "Icmp: InMsgs InErrors InCsumErrors InDestUnreachs\n"
        "Icmp: 40 17 15 3\n"
        "IcmpMsg: InType0 InType3\n"
        "IcmpMsg: 37 3\n";
    EXPECT_EQ(ParseIcmpChecksumErrors(snmp, false), 15u);
    // Older kernels have no such column; a cut table tells nothing.
    EXPECT_EQ(ParseIcmpChecksumErrors("Icmp: InMsgs InErrors\nIcmp: 4 0\n", false), std::nullopt);
    // Names with no line of values under them give no figure, not a zero.
    EXPECT_EQ(ParseIcmpChecksumErrors("Icmp: InMsgs InErrors InCsumErrors\n", false), std::nullopt);
    // A negative value is refused; it must not wrap round into a huge unsigned count.
    EXPECT_EQ(ParseIcmpChecksumErrors("Icmp: InCsumErrors\nIcmp: -1\n", false), std::nullopt);

    // The IPv6 table is laid out otherwise: one name and its value on each line, with no line of
    // headings.
    const std::string snmp6 =
        "Icmp6InMsgs                     \t12\n"
        "Icmp6InErrors                   \t2\n"
        "Icmp6InCsumErrors               \t2\n";
    EXPECT_EQ(ParseIcmpChecksumErrors(snmp6, true), 2u);
    // The flag picks the layout to read. Text of the other family yields nothing, so a mix-up
    // cannot pass for a count of 0.
    EXPECT_EQ(ParseIcmpChecksumErrors(snmp, true), std::nullopt);
    EXPECT_EQ(ParseIcmpChecksumErrors(snmp6, false), std::nullopt);
}

// ReasmFails is the fifth name of the Ip group, and the fifth of 2 64 900 850 36 0 is 36.
TEST(HostCounters, ReadsReassemblyFailuresFromTheIpLines) {
    const std::string snmp =
        "Ip: Forwarding DefaultTTL ReasmReqds ReasmOKs ReasmFails FragOKs\n"
        "Ip: 2 64 900 850 36 0\n"
        "Icmp: InMsgs InErrors InCsumErrors\n"
        "Icmp: 40 17 15\n";
    EXPECT_EQ(platform::ParseReassemblyFails(snmp, false), 36u);
    EXPECT_EQ(ParseIcmpChecksumErrors(snmp, false), 15u) << "each group read on its own";
    const std::string snmp6 =
        "Ip6ReasmReqds                   \t10\n"
        "Ip6ReasmFails                   \t4\n"
        "Icmp6InCsumErrors               \t2\n";
    EXPECT_EQ(platform::ParseReassemblyFails(snmp6, true), 4u);
    EXPECT_EQ(platform::ParseReassemblyFails(snmp6, false), std::nullopt);
    EXPECT_EQ(platform::ParseReassemblyFails("Ip: ReasmFails\n", false), std::nullopt);
}

// A file that cannot be opened comes back as empty text, which the test below takes to mean that
// the table is absent.
std::string FileText(const char* path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The reader itself, on this host's own tables: the figures are those in the whole file.
TEST(HostCounters, ReadsTheKernelsTablesWhole) {
    // This copy only tells whether the table exists; the figures to compare with are read afresh
    // below.
    const std::string snmp = FileText("/proc/net/snmp");
    if (snmp.empty()) {
        GTEST_SKIP() << "no /proc/net/snmp here";
    }
    // The reader must run before the text it is compared with is fetched: the counter may rise in
    // between, and the bounds below rely on that order.
    const auto errors = platform::ReadIcmpChecksumErrors(false);
    const auto expected = ParseIcmpChecksumErrors(FileText("/proc/net/snmp"), false);
    ASSERT_TRUE(expected.has_value());
    ASSERT_TRUE(errors.has_value());
    EXPECT_LE(*errors, *expected);  // only rises, and the second read came later
    // Leaves room for up to 1000 more bad checksums counted between the two reads.
    EXPECT_GE(*errors + 1000, *expected);
    const std::string limit = FileText("/proc/sys/net/ipv4/ipfrag_high_thresh");
    ASSERT_FALSE(limit.empty());
    // The file's text ends in a newline, at which stoull stops.
    EXPECT_EQ(platform::ReadReassemblyLimit(false), std::stoull(limit));
    // A host without IPv6 has no such table. Where there is one, only the presence of a figure is
    // checked, not its size.
    if (const std::string snmp6 = FileText("/proc/net/snmp6"); !snmp6.empty()) {
        EXPECT_TRUE(platform::ReadIcmpChecksumErrors(true).has_value());
        EXPECT_TRUE(platform::ReadReassemblyFails(true).has_value());
    }
}

}  // namespace
