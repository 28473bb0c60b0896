// The host's count of ICMP messages dropped for a bad checksum, as the kernel's tables give it.
#include <gtest/gtest.h>

#include "platform/HostCounters.h"

namespace {

using platform::ParseIcmpChecksumErrors;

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
    EXPECT_EQ(ParseIcmpChecksumErrors("Icmp: InMsgs InErrors InCsumErrors\n", false), std::nullopt);
    EXPECT_EQ(ParseIcmpChecksumErrors("Icmp: InCsumErrors\nIcmp: -1\n", false), std::nullopt);

    const std::string snmp6 =
        "Icmp6InMsgs                     \t12\n"
        "Icmp6InErrors                   \t2\n"
        "Icmp6InCsumErrors               \t2\n";
    EXPECT_EQ(ParseIcmpChecksumErrors(snmp6, true), 2u);
    EXPECT_EQ(ParseIcmpChecksumErrors(snmp, true), std::nullopt);
    EXPECT_EQ(ParseIcmpChecksumErrors(snmp6, false), std::nullopt);
}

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

}  // namespace
