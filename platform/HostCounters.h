#pragma once

// The host's own count of ICMP messages that it dropped for a bad checksum (InCsumErrors, kept
// per network namespace). A datagram socket never sees such a message, so this count is all a
// run on one can say of echoes damaged in the path; other traffic of the host adds to it too.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

// From the text of /proc/net/snmp ("Icmp:" header and value lines) or, for ICMPv6, of
// /proc/net/snmp6 ("Icmp6InCsumErrors" line); nothing when the counter is not in it.
std::optional<uint64_t> ParseIcmpChecksumErrors(const std::string& text, bool ipv6);

// The counter now; nothing when the host does not give it.
std::optional<uint64_t> ReadIcmpChecksumErrors(bool ipv6);

// The host's count of IP datagrams whose fragments it failed to reassemble (ReasmFails of the
// "Ip:" lines of /proc/net/snmp, Ip6ReasmFails of /proc/net/snmp6): among them replies whose
// fragments overflowed this host's reassembly memory, a loss that is ours, not the path's.
std::optional<uint64_t> ParseReassemblyFails(const std::string& text, bool ipv6);
std::optional<uint64_t> ReadReassemblyFails(bool ipv6);
// The bytes of fragments this host holds for reassembly at most (net.ipv4.ipfrag_high_thresh,
// net.ipv6.ip6frag_high_thresh); nothing when it does not say.
std::optional<uint64_t> ReadReassemblyLimit(bool ipv6);

// The counters' rise since the watch began: read once when it starts (one read of the table for
// both), and at each Rise() or Both(). A watch that many targets share may reuse a reading of
// Both() for reuseUs: the counters are the host's, and a thousand targets ending together
// would read the table a thousand times.
class ChecksumErrorWatch {
  public:
    explicit ChecksumErrorWatch(bool ipv6, int64_t reuseUs = 0);
    // Nothing when either reading failed.
    std::optional<uint64_t> Rise() const;
    struct Rises {
        std::optional<uint64_t> checksumErrors;
        std::optional<uint64_t> reassemblyFails;
    };
    Rises Both() const;
    bool Ipv6() const { return ipv6; }

  private:
    Rises Read() const;

    bool ipv6;
    int64_t reuseUs;
    std::optional<uint64_t> start;
    std::optional<uint64_t> reassemblyStart;
    mutable std::mutex mutex;
    mutable Rises last;                      // under mutex
    mutable int64_t lastUs = INT64_MIN / 2;  // under mutex: when `last` was read, steady µs
};

}  // namespace platform
