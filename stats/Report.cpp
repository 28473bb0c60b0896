#include "stats/Report.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace stats {
namespace {

std::string EndedByText(engine::EndReason reason) {
    std::string text = engine::EndReasonName(reason);
    for (char& c : text) {
        if (c == '_') {
            c = ' ';
        }
    }
    return text;
}

__attribute__((format(printf, 2, 3))) void Append(std::string& out, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) {
        out.append(line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
    }
}

std::string Ms(bool has, double ms) {
    if (!has) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", ms);
    return text;
}

double Percent(uint64_t part, uint64_t whole) {
    return whole != 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
}

using ULL = unsigned long long;

Json::Value Number(uint64_t v) {
    return Json::Value(static_cast<Json::UInt64>(v));
}

Json::Value MsOrNull(bool has, double ms) {
    return has ? Json::Value(ms) : Json::Value(Json::nullValue);
}

// " 17 x3, 18 x2", or " -" for none.
std::string OffsetList(const std::vector<std::pair<uint32_t, uint64_t>>& offsets) {
    if (offsets.empty()) {
        return " -";
    }
    std::string out;
    for (size_t i = 0; i < offsets.size(); ++i) {
        out += (i == 0 ? " " : ", ") + std::to_string(offsets[i].first) + " x" +
               std::to_string(offsets[i].second);
    }
    return out;
}

// [[offset, count], ...]
Json::Value OffsetsJson(const std::vector<std::pair<uint32_t, uint64_t>>& offsets) {
    Json::Value list(Json::arrayValue);
    for (const auto& [offset, count] : offsets) {
        Json::Value pair(Json::arrayValue);
        pair.append(Json::Value(static_cast<Json::UInt>(offset)));
        pair.append(Number(count));
        list.append(pair);
    }
    return list;
}

}  // namespace

std::string FormatSummary(const ReportHeader& header, const Summary& s) {
    std::string out;
    out += "--- " + header.target + " (" + header.address + ") reliability statistics ---\n";
    const std::string ended =
        header.running ? std::string("running") : "ended by " + EndedByText(header.endedBy);
    Append(out, "%llu tries, %llu ok, %llu errors (%.2f %%), %s\n", ULL{s.tries}, ULL{s.ok},
           ULL{s.errors}, Percent(s.errors, s.tries), ended.c_str());
    Append(out, "failures: %llu timeout, %llu mismatch, %llu icmp error, %llu local\n",
           ULL{s.timeout}, ULL{s.mismatch}, ULL{s.icmpError}, ULL{s.local});
    Append(out, "loss %.2f %%, %llu late replies, %llu duplicates\n", s.lossPercent,
           ULL{s.lateReplies}, ULL{s.duplicates});
    out += "rtt min/avg/max/mdev = " + Ms(s.hasRtt, s.rttMinMs) + "/" + Ms(s.hasRtt, s.rttAvgMs) +
           "/" + Ms(s.hasRtt, s.rttMaxMs) + "/" + Ms(s.hasRtt, s.rttMdevMs) +
           " ms, p50/p90/p99 = " + Ms(s.hasRtt, s.rttP50Ms) + "/" + Ms(s.hasRtt, s.rttP90Ms) + "/" +
           Ms(s.hasRtt, s.rttP99Ms) + " ms, jitter " + Ms(s.hasJitter, s.jitterMs) + " ms\n";

    const Summary::Corruption& c = s.corruption;
    std::string failedSum;
    if (c.checksumFailed != 0) {
        failedSum = " (" + std::to_string(c.checksumFailed) + " failed their checksum)";
    }
    Append(out,
           "corruption: %llu replies%s, %llu size mismatch, %llu bytes, %llu bits (%llu 0->1, %llu "
           "1->0)\n",
           ULL{c.replies}, failedSum.c_str(), ULL{c.sizeMismatch}, ULL{c.bytes}, ULL{c.bits},
           ULL{c.zeroToOne}, ULL{c.oneToZero});
    out += "bit positions 0..7:";
    for (uint64_t n : c.bitPositions) {
        out += " " + std::to_string(n);
    }
    out += "\noffsets:" + OffsetList(c.offsets) + "\n";
    out += "offsets from end:" + OffsetList(c.offsetsFromEnd) + "\n";
    if (s.berMeasured) {
        Append(out, "bit error rate %.1e over %llu bits\n", s.bitErrorRate, ULL{s.bitsCompared});
    } else if (s.bitsCompared != 0) {
        Append(out, "bit error rate < %.1e (95 %%) over %llu bits\n", s.bitErrorRateUpper95,
               ULL{s.bitsCompared});
    } else {
        out += "bit error rate < - (95 %) over 0 bits\n";
    }
    Append(out, "outages: %llu, longest %llu tries (%.3f ms)\n", ULL{s.outages},
           ULL{s.longestOutageTries}, s.longestOutageMs);
    if (header.hostChecksumErrors.value_or(0) != 0) {
        Append(out, "host dropped %llu ICMP messages with bad checksums during the run%s\n",
               ULL{*header.hostChecksumErrors},
               header.datagramSocket
                   ? " (a datagram socket cannot see them; --socket raw shows their bytes)"
                   : "");
    }
    return out;
}

Json::Value SummaryJson(const ReportHeader& header, const Summary& s) {
    Json::Value v(Json::objectValue);
    v["target"] = header.target;
    v["address"] = header.address;
    v["tries"] = Number(s.tries);
    v["ok"] = Number(s.ok);
    v["errors"] = Number(s.errors);
    v["ended_by"] = header.running ? Json::Value(Json::nullValue)
                                   : Json::Value(engine::EndReasonName(header.endedBy));

    Json::Value& failures = v["failures"] = Json::Value(Json::objectValue);
    failures["timeout"] = Number(s.timeout);
    failures["mismatch"] = Number(s.mismatch);
    failures["icmp_error"] = Number(s.icmpError);
    failures["local"] = Number(s.local);

    Json::Value& codes = v["status_codes"] = Json::Value(Json::objectValue);
    for (const auto& [code, count] : s.statusCodes) {
        codes[std::to_string(code)] = Number(count);
    }
    v["loss_percent"] = s.lossPercent;
    v["late_replies"] = Number(s.lateReplies);
    v["duplicates"] = Number(s.duplicates);

    Json::Value& rtt = v["rtt_ms"] = Json::Value(Json::objectValue);
    rtt["min"] = MsOrNull(s.hasRtt, s.rttMinMs);
    rtt["avg"] = MsOrNull(s.hasRtt, s.rttAvgMs);
    rtt["max"] = MsOrNull(s.hasRtt, s.rttMaxMs);
    rtt["mdev"] = MsOrNull(s.hasRtt, s.rttMdevMs);
    rtt["p50"] = MsOrNull(s.hasRtt, s.rttP50Ms);
    rtt["p90"] = MsOrNull(s.hasRtt, s.rttP90Ms);
    rtt["p99"] = MsOrNull(s.hasRtt, s.rttP99Ms);
    v["jitter_ms"] = MsOrNull(s.hasJitter, s.jitterMs);

    const Summary::Corruption& c = s.corruption;
    Json::Value& corruption = v["corruption"] = Json::Value(Json::objectValue);
    corruption["replies"] = Number(c.replies);
    corruption["size_mismatch"] = Number(c.sizeMismatch);
    corruption["bytes"] = Number(c.bytes);
    corruption["bits"] = Number(c.bits);
    corruption["zero_to_one"] = Number(c.zeroToOne);
    corruption["one_to_zero"] = Number(c.oneToZero);
    Json::Value& positions = corruption["bit_positions"] = Json::Value(Json::arrayValue);
    for (uint64_t n : c.bitPositions) {
        positions.append(Number(n));
    }
    corruption["offsets"] = OffsetsJson(c.offsets);
    corruption["offsets_from_end"] = OffsetsJson(c.offsetsFromEnd);
    corruption["checksum_failed"] = Number(c.checksumFailed);
    v["host_checksum_errors"] =
        header.hostChecksumErrors ? Number(*header.hostChecksumErrors) : Json::Value();

    v["bits_compared"] = Number(s.bitsCompared);
    // No bound exists before a bit was compared, and JSON has no infinity.
    v["bit_error_rate"] = s.berMeasured ? Json::Value(s.bitErrorRate) : Json::Value();
    v["bit_error_rate_upper_95"] =
        !s.berMeasured && s.bitsCompared != 0 ? Json::Value(s.bitErrorRateUpper95) : Json::Value();

    Json::Value& outages = v["outages"] = Json::Value(Json::objectValue);
    outages["count"] = Number(s.outages);
    outages["longest_tries"] = Number(s.longestOutageTries);
    outages["longest_ms"] = s.longestOutageMs;
    return v;
}

}  // namespace stats
