/*
 * Builds the text a run shows its user: failure lines, time stamps, the live progress line and the
 * coloured verdict. These functions keep no state and return new strings, leaving the output to
 * the caller. Colour goes through Paint, with ToneOf choosing the tone for one try and VerdictTone
 * for a whole run.
 */
#include "cli/Format.h"

#include <cstdio>

namespace cli {

std::string FailureLine(const ping::ProbeOutcome& o) {
    char line[160];
    switch (o.kind) {
        case ping::OutcomeKind::Ok:
            return {};
        case ping::OutcomeKind::Mismatch:
            std::snprintf(line, sizeof line, "PING error: echoed data mismatch");
            break;
        default:
            std::snprintf(line, sizeof line, "PING Error: icmpEcho.Status=%ld (requestSize = %u)",
                          static_cast<long>(o.status), o.requestSize);
            break;
    }
    std::string text = line;
    // The MTU and the sender are added only for an ICMP error, and each only when it is known: an
    // MTU of 0 or an address that is not valid leaves its part out.
    if (o.kind == ping::OutcomeKind::IcmpError && o.mtu != 0) {
        text += ", MTU " + std::to_string(o.mtu);
    }
    text += " icmp_seq=" + std::to_string(o.seq);
    if (o.kind == ping::OutcomeKind::IcmpError && o.from.Valid()) {
        text += " from " + o.from.Text();
    }
    return text + "\n";
}

std::string TimeStamp(const timeval& tv) {
    char text[48];
    // The microseconds are padded to six digits, as 1234 us must read .001234 and not .1234.
    std::snprintf(text, sizeof text, "[%lld.%06ld] ", static_cast<long long>(tv.tv_sec),
                  static_cast<long>(tv.tv_usec));
    return text;
}

std::string ProgressLine(const Progress& p, bool colour) {
    std::string text = std::to_string(p.tries);
    if (p.count != 0) {
        text += " of " + std::to_string(p.count);
    }
    text += " tries, ";
    const std::string errors = std::to_string(p.errors) + " errors";
    text += p.errors != 0 ? Paint(errors, Tone::Failed, colour) : errors;
    char rest[96];
    std::snprintf(rest, sizeof rest, ", %.2f %% loss, last rtt ", p.lossPercent);
    text += rest;
    // Zero is a real round trip, so only a negative value prints the dash. 5158 us prints as 5.158
    // ms.
    if (p.lastRttUs >= 0) {
        std::snprintf(rest, sizeof rest, "%.3f ms", static_cast<double>(p.lastRttUs) / 1000.0);
        text += rest;
    } else {
        text += "-";
    }
    return text;
}

std::string Paint(std::string_view text, Tone tone, bool colour) {
    if (!colour) {
        return std::string(text);
    }
    // Green, red, and bold red for damage: what the run is for.
    const char* start = tone == Tone::Good     ? "\033[32m"
                        : tone == Tone::Failed ? "\033[31m"
                                               : "\033[1;31m";
    return start + std::string(text) + "\033[0m";
}

Tone ToneOf(ping::OutcomeKind kind) {
    return kind == ping::OutcomeKind::Mismatch ? Tone::Corrupt : Tone::Failed;
}

Tone VerdictTone(const stats::Summary& s) {
    // Damaged data outranks lost tries: a run with one mismatch and many errors is still shown as
    // Corrupt.
    return s.mismatch != 0 ? Tone::Corrupt : s.errors != 0 ? Tone::Failed : Tone::Good;
}

std::string PaintVerdict(const std::string& summaryText, const stats::Summary& s, bool colour) {
    if (!colour) {
        return summaryText;
    }
    const std::string head = std::to_string(s.tries) + " tries, ";
    // The verdict line is found by its text, so the head must match the summary's wording. The
    // leading newline ties it to the start of a line: with 92 tries, "192 tries, " does not match.
    // When nothing matches, the summary goes out uncoloured.
    size_t at = summaryText.rfind('\n' + head);
    if (at == std::string::npos) {
        return summaryText;
    }
    ++at;
    const size_t end = summaryText.find('\n', at);
    return summaryText.substr(0, at) +
           Paint(summaryText.substr(at, end - at), VerdictTone(s), true) + summaryText.substr(end);
}

}  // namespace cli
