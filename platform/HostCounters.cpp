/*
 * Turns the kernel's running count of ICMP checksum errors into a difference between two readings.
 * Parsing works on plain text apart from the file access, and a missing file, line or well-formed
 * number travels up as nullopt, so it stays distinct from a count of zero.
 */
#include "platform/HostCounters.h"

#include <fstream>
#include <sstream>
#include <vector>

namespace platform {
namespace {

std::vector<std::string> Words(const std::string& line) {
    std::istringstream s(line);
    std::vector<std::string> words;
    for (std::string w; s >> w;) {
        words.push_back(w);
    }
    return words;
}

std::optional<uint64_t> Number(const std::string& text) {
    // Nineteen digits always fit in 64 bits, so stoull cannot throw; a 20-digit count is refused
    // even where it would fit.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 19) {
        return std::nullopt;
    }
    return std::stoull(text);
}

}  // namespace

std::optional<uint64_t> ParseIcmpChecksumErrors(const std::string& text, bool ipv6) {
    std::istringstream in(text);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> words = Words(line);
        if (ipv6) {
            if (words.size() == 2 && words[0] == "Icmp6InCsumErrors") {
                return Number(words[1]);
            }
            continue;
        }
        // A line of names, then one of values, both led by "Icmp:" ("IcmpMsg:" is another).
        if (words.empty() || words[0] != "Icmp:") {
            continue;
        }
        if (names.empty()) {
            names = words;
            continue;
        }
        // Columns pair by position, index 0 being the prefix: names "Icmp: InMsgs InCsumErrors"
        // over values "Icmp: 90 4" give 4 at index 2.
        for (size_t i = 1; i < names.size() && i < words.size(); ++i) {
            if (names[i] == "InCsumErrors") {
                return Number(words[i]);
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<uint64_t> ReadIcmpChecksumErrors(bool ipv6) {
    std::ifstream in(ipv6 ? "/proc/net/snmp6" : "/proc/net/snmp");
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    return ParseIcmpChecksumErrors(text.str(), ipv6);
}

ChecksumErrorWatch::ChecksumErrorWatch(bool ipv6)
    : ipv6(ipv6), start(ReadIcmpChecksumErrors(ipv6)) {}

std::optional<uint64_t> ChecksumErrorWatch::Rise() const {
    const std::optional<uint64_t> now = ReadIcmpChecksumErrors(ipv6);
    if (!start || !now) {
        return std::nullopt;
    }
    // A counter now below its start counts as no rise; unsigned 5 - 7 would wrap to a huge number.
    return *now >= *start ? *now - *start : 0;
}

}  // namespace platform
