#include "platform/HostCounters.h"

#include <chrono>
#include <climits>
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
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 19) {
        return std::nullopt;
    }
    return std::stoull(text);
}

// The value of `field` in /proc/net/snmp's lines led by `group` (a line of names, then one of
// values), or of the line `field6` in /proc/net/snmp6.
std::optional<uint64_t> SnmpValue(const std::string& text, bool ipv6, const std::string& group,
                                  const std::string& field, const std::string& field6) {
    std::istringstream in(text);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> words = Words(line);
        if (ipv6) {
            if (words.size() == 2 && words[0] == field6) {
                return Number(words[1]);
            }
            continue;
        }
        // "IcmpMsg:" is another group than "Icmp:".
        if (words.empty() || words[0] != group) {
            continue;
        }
        if (names.empty()) {
            names = words;
            continue;
        }
        for (size_t i = 1; i < names.size() && i < words.size(); ++i) {
            if (names[i] == field) {
                return Number(words[i]);
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> Text(const char* path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::string> SnmpText(bool ipv6) {
    return Text(ipv6 ? "/proc/net/snmp6" : "/proc/net/snmp");
}

std::optional<uint64_t> RiseSince(const std::optional<uint64_t>& start,
                                  const std::optional<uint64_t>& now) {
    if (!start || !now) {
        return std::nullopt;
    }
    return *now >= *start ? *now - *start : 0;
}

}  // namespace

std::optional<uint64_t> ParseIcmpChecksumErrors(const std::string& text, bool ipv6) {
    return SnmpValue(text, ipv6, "Icmp:", "InCsumErrors", "Icmp6InCsumErrors");
}

std::optional<uint64_t> ReadIcmpChecksumErrors(bool ipv6) {
    const std::optional<std::string> text = SnmpText(ipv6);
    return text ? ParseIcmpChecksumErrors(*text, ipv6) : std::nullopt;
}

std::optional<uint64_t> ParseReassemblyFails(const std::string& text, bool ipv6) {
    return SnmpValue(text, ipv6, "Ip:", "ReasmFails", "Ip6ReasmFails");
}

std::optional<uint64_t> ReadReassemblyFails(bool ipv6) {
    const std::optional<std::string> text = SnmpText(ipv6);
    return text ? ParseReassemblyFails(*text, ipv6) : std::nullopt;
}

std::optional<uint64_t> ReadReassemblyLimit(bool ipv6) {
    const std::optional<std::string> text = Text(ipv6 ? "/proc/sys/net/ipv6/ip6frag_high_thresh"
                                                      : "/proc/sys/net/ipv4/ipfrag_high_thresh");
    if (!text) {
        return std::nullopt;
    }
    const std::vector<std::string> words = Words(*text);
    return words.size() == 1 ? Number(words[0]) : std::nullopt;
}

ChecksumErrorWatch::ChecksumErrorWatch(bool ipv6, int64_t reuseUs) : ipv6(ipv6), reuseUs(reuseUs) {
    if (const std::optional<std::string> text = SnmpText(ipv6)) {
        start = ParseIcmpChecksumErrors(*text, ipv6);
        reassemblyStart = ParseReassemblyFails(*text, ipv6);
    }
}

std::optional<uint64_t> ChecksumErrorWatch::Rise() const {
    return RiseSince(start, ReadIcmpChecksumErrors(ipv6));
}

ChecksumErrorWatch::Rises ChecksumErrorWatch::Read() const {
    const std::optional<std::string> text = SnmpText(ipv6);
    if (!text) {
        return {};
    }
    return {RiseSince(start, ParseIcmpChecksumErrors(*text, ipv6)),
            RiseSince(reassemblyStart, ParseReassemblyFails(*text, ipv6))};
}

ChecksumErrorWatch::Rises ChecksumErrorWatch::Both() const {
    if (reuseUs <= 0) {
        return Read();
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    const std::lock_guard<std::mutex> lock(mutex);
    if (now - lastUs > reuseUs) {
        last = Read();
        lastUs = now;
    }
    return last;
}

}  // namespace platform
