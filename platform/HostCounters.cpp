/*
 * Reads two of the kernel's error counters and one limit from /proc as text, and reports how far
 * the counters have risen since a watch was made. Text() fetches a whole file, SnmpValue() picks
 * one field out of it with Words() and Number(), and the Parse functions name the group and field
 * for each address family. A ChecksumErrorWatch takes its start values in its constructor, and
 * later readings are compared with those. Failure at any step travels up as an empty optional, so
 * an unknown count is never mistaken for zero.
 */
#include "platform/HostCounters.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string_view>
#include <vector>

namespace platform {
namespace {

// Plain reads and views rather than streams: this runs at the start and end of every run, and
// the streams' set-up (locale, buffers) costs a one-probe run more than the reading itself.
std::vector<std::string_view> Words(std::string_view line) {
    // The words are views into the caller's text, so that text must outlive them. Leading,
    // trailing and repeated blanks yield no empty words.
    std::vector<std::string_view> words;
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    for (size_t at = line.find_first_not_of(kSpace); at != std::string_view::npos;) {
        const size_t end = line.find_first_of(kSpace, at);
        words.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
        at = end == std::string_view::npos ? end : line.find_first_not_of(kSpace, end);
    }
    return words;
}

std::optional<uint64_t> Number(std::string_view text) {
    // Digits only, so a sign or a unit gives nothing. Nineteen digits are at most
    // 9999999999999999999, which fits in 64 bits; twenty might not.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos ||
        text.size() > 19) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// The value of `field` in /proc/net/snmp's lines led by `group` (a line of names, then one of
// values), or of the line `field6` in /proc/net/snmp6.
std::optional<uint64_t> SnmpValue(std::string_view text, bool ipv6, std::string_view group,
                                  std::string_view field, std::string_view field6) {
    std::vector<std::string_view> names;
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        // Only the view moves on, not the bytes, so the views kept in `names` stay valid. A last
        // line without a newline empties the text and ends the loop.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        const std::vector<std::string_view> words = Words(line);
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
        // The group's first line gives the names and its second the values.
        if (names.empty()) {
            names = words;
            continue;
        }
        // Names and values pair by position, from 1 because word 0 is the group: with "Ip: A B"
        // and "Ip: 4 7", B is 7. A short value line ends the search early.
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
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    // Reads until end of file instead of asking for a size first, since /proc files commonly
    // report a size of 0.
    for (;;) {
        const size_t had = text.size();
        text.resize(had + 4096);
        const ssize_t n = read(fd, text.data() + had, 4096);
        if (n < 0 && errno == EINTR) {
            text.resize(had);
            continue;
        }
        if (n <= 0) {
            // Cuts off the unused part of the last block. A read error discards what came before
            // it, so a partial table is never parsed.
            text.resize(had);
            close(fd);
            return n == 0 ? std::optional<std::string>(std::move(text)) : std::nullopt;
        }
        text.resize(had + static_cast<size_t>(n));
    }
}

std::optional<std::string> SnmpText(bool ipv6) {
    return Text(ipv6 ? "/proc/net/snmp6" : "/proc/net/snmp");
}

std::optional<uint64_t> RiseSince(const std::optional<uint64_t>& start,
                                  const std::optional<uint64_t>& now) {
    if (!start || !now) {
        return std::nullopt;
    }
    // A counter below its start gives 0, not a wrapped difference: from 10 to 7 the unsigned
    // subtraction would be close to 2^64.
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
    const std::vector<std::string_view> words = Words(*text);
    // Exactly one word is accepted.
    return words.size() == 1 ? Number(words[0]) : std::nullopt;
}

ChecksumErrorWatch::ChecksumErrorWatch(bool ipv6, int64_t reuseUs) : ipv6(ipv6), reuseUs(reuseUs) {
    // If this read fails, both starts stay empty and every later rise is nothing.
    if (const std::optional<std::string> text = SnmpText(ipv6)) {
        start = ParseIcmpChecksumErrors(*text, ipv6);
        reassemblyStart = ParseReassemblyFails(*text, ipv6);
    }
}

// Always reads the table afresh; reuseUs has no effect here.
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
    // Held during the read too, so callers arriving together wait for one reading and then share
    // it.
    const std::lock_guard<std::mutex> lock(mutex);
    // With reuseUs 1000 and a reading at 5000, a call at 6000 reuses it and one at 6001 reads
    // again. A failed reading is kept just as long.
    if (now - lastUs > reuseUs) {
        last = Read();
        lastUs = now;
    }
    return last;
}

}  // namespace platform
