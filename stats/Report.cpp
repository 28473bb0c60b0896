#include "stats/Report.h"

#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace stats {
namespace {

std::string EndedByText(ping::EndReason reason) {
    std::string text = ping::EndReasonName(reason);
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

Json::Value OrNull(bool has, double ms) {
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

std::string Exp(bool has, double value) {
    if (!has) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1e", value);
    return text;
}

std::string Bound(uint64_t value, const char* unbounded) {
    return value == ping::kUnbounded ? std::string(unbounded) : std::to_string(value);
}

Json::Value NumberOrNull(bool has, uint64_t value) {
    return has ? Number(value) : Json::Value(Json::nullValue);
}

bool Started(const ReportMeta& meta) {
    return meta.startedAt != ReportMeta::WallTime{};
}

// 0.25, 2, 12.5: as few digits as say the value.
std::string Shortest(double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

// "count 4, size 100, pause 0 ms": the parameters that are not at their defaults.
std::string NonDefaults(const RunParameters& p) {
    const RunParameters d;
    std::vector<std::string> items;
    auto add = [&items](bool differs, std::string text) {
        if (differs) {
            items.push_back(std::move(text));
        }
    };
    add(p.count != d.count, "count " + Bound(p.count, "until stopped"));
    add(p.errorLimit != d.errorLimit, "error limit " + Bound(p.errorLimit, "none"));
    add(p.minSize != d.minSize || p.maxSize != d.maxSize,
        "size " + std::to_string(p.minSize) +
            (p.minSize != p.maxSize ? "-" + std::to_string(p.maxSize) : std::string()));
    add(p.pattern != d.pattern, "pattern " + p.pattern);
    add(p.pauseMs != d.pauseMs, "pause " + Shortest(p.pauseMs) + " ms");
    add(p.timeoutMs != d.timeoutMs, "timeout " + std::to_string(p.timeoutMs) + " ms");
    add(p.window != d.window, "window " + std::to_string(p.window));
    add(p.rate != d.rate, "rate " + std::to_string(p.rate) + "/s");
    add(p.dontFragment != d.dontFragment, "don't fragment on");
    add(p.ttl != d.ttl, "ttl " + std::to_string(p.ttl));
    add(p.sesThresholdPercent != d.sesThresholdPercent,
        "ses threshold " + Shortest(p.sesThresholdPercent) + " %");
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text.empty() ? std::string("defaults") : text;
}

void AppendMeta(std::string& out, const ReportMeta& m) {
    Append(out, "started %s, %.3f s\n", Started(m) ? IsoTime(m.startedAt).c_str() : "-",
           m.durationS);
    out += "parameters: " + NonDefaults(m.parameters) + "; socket " + m.parameters.socket +
           ", version " + m.version + "\n";
}

// The corruption's lines, only when some reply came back damaged.
void AppendCorruption(std::string& out, const Summary::Corruption& c) {
    if (c.replies == 0) {
        return;
    }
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
}

void AppendSeconds(std::string& out, const Summary& s, uint32_t tmaxMs) {
    const SecondsFigures& f = s.seconds;
    char availability[32] = "-";
    if (f.hasAvailability) {
        std::snprintf(availability, sizeof availability, "%.2f", f.availabilityPercent);
    }
    Append(out,
           "seconds: %llu observed, %llu error-free, %llu errored, %llu severely errored, %llu "
           "unavailable (availability %s %%)\n",
           ULL{f.observed}, ULL{f.errorFree}, ULL{f.errored}, ULL{f.severelyErrored},
           ULL{f.unavailable}, availability);
    const Summary::Y1540& y = s.y1540;
    out += "Y.1540: IPLR " + Exp(y.hasIplr, y.iplr) + ", IPER " + Exp(y.hasIper, y.iper) +
           ", IPTD " + Ms(s.hasRtt, y.iptdMs) + " ms, IPDV " + Ms(s.hasRtt, y.ipdvMs) +
           " ms (p99.9 - min), Tmax " + std::to_string(tmaxMs) + " ms\n";
}

Json::Value ParametersJson(const RunParameters& p) {
    Json::Value v(Json::objectValue);
    v["count"] = NumberOrNull(p.count != ping::kUnbounded, p.count);
    v["error_limit"] = NumberOrNull(p.errorLimit != ping::kUnbounded, p.errorLimit);
    v["size_min"] = Json::UInt(p.minSize);
    v["size_max"] = Json::UInt(p.maxSize);
    v["pattern"] = p.pattern;
    // Whole milliseconds as the count they were before a pause could be a part of one.
    v["pause_ms"] = p.pauseMs == static_cast<double>(static_cast<uint32_t>(p.pauseMs))
                        ? Json::Value(Json::UInt(p.pauseMs))
                        : Json::Value(p.pauseMs);
    v["timeout_ms"] = Json::UInt(p.timeoutMs);
    v["window"] = Json::UInt(p.window);
    v["rate"] = NumberOrNull(p.rate != 0, p.rate);
    v["socket"] = p.socket;
    v["dont_fragment"] = p.dontFragment;
    v["ttl"] = Json::UInt(p.ttl);
    v["ses_threshold_percent"] = p.sesThresholdPercent;
    return v;
}

// The summary's round trips; an interval's leave out the spread and the 90th percentile.
Json::Value RttJson(const Summary& s, bool all) {
    Json::Value rtt(Json::objectValue);
    rtt["min"] = OrNull(s.hasRtt, s.rttMinMs);
    rtt["avg"] = OrNull(s.hasRtt, s.rttAvgMs);
    rtt["max"] = OrNull(s.hasRtt, s.rttMaxMs);
    if (all) {
        rtt["mdev"] = OrNull(s.hasRtt, s.rttMdevMs);
    }
    rtt["p50"] = OrNull(s.hasRtt, s.rttP50Ms);
    if (all) {
        rtt["p90"] = OrNull(s.hasRtt, s.rttP90Ms);
    }
    rtt["p99"] = OrNull(s.hasRtt, s.rttP99Ms);
    return rtt;
}

Json::Value FailuresJson(const Summary& s) {
    Json::Value failures(Json::objectValue);
    failures["timeout"] = Number(s.timeout);
    failures["mismatch"] = Number(s.mismatch);
    failures["icmp_error"] = Number(s.icmpError);
    failures["local"] = Number(s.local);
    return failures;
}

}  // namespace

std::string SocketDropsText(uint64_t drops) {
    return std::to_string(drops) +
           " replies dropped by this host's receive buffer: the loss figure includes them";
}

void RunClock::Start() {
    wallStart = std::chrono::system_clock::now();
    steadyStart = std::chrono::steady_clock::now();
    started = true;
    stopped = false;
}

void RunClock::Stop() {
    steadyStop = std::chrono::steady_clock::now();
    stopped = true;
}

void RunClock::Stamp(ReportMeta* meta) const {
    if (!started) {
        meta->startedAt = meta->endedAt = {};
        meta->durationS = 0;
        return;
    }
    // The end from the start and the steady duration: a wall clock step during the run moves
    // neither the duration nor the end away from the start.
    const auto took = (stopped ? steadyStop : std::chrono::steady_clock::now()) - steadyStart;
    meta->startedAt = wallStart;
    meta->endedAt = wallStart + std::chrono::duration_cast<std::chrono::microseconds>(took);
    meta->durationS = std::chrono::duration<double>(took).count();
}

std::string IsoTime(std::chrono::system_clock::time_point t) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    // Floor division, so a time before the epoch still has microseconds in 0..999999.
    const long long seconds = us / 1000000 - (us % 1000000 < 0 ? 1 : 0);
    const long long micros = us - seconds * 1000000;
    const time_t whole = static_cast<time_t>(seconds);
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(text + n, sizeof text - n, ".%06lldZ", micros);
    return text;
}

std::string FormatSummary(const ReportHeader& header, const Summary& s) {
    std::string out;
    out += "--- " + header.target + " (" + header.address + ") reliability statistics ---\n";
    AppendMeta(out, header.meta);
    const std::string ended =
        header.running ? std::string("running") : "ended by " + EndedByText(header.endedBy);
    Append(out, "%llu tries, %llu ok, %llu errors (%.2f %%), %s\n", ULL{s.tries}, ULL{s.ok},
           ULL{s.errors}, Percent(s.errors, s.tries), ended.c_str());
    Append(out, "failures: %llu timeout, %llu mismatch, %llu icmp error, %llu local\n",
           ULL{s.timeout}, ULL{s.mismatch}, ULL{s.icmpError}, ULL{s.local});
    Append(out, "loss %.2f %%, %llu late replies, %llu duplicates\n", s.lossPercent,
           ULL{s.lateReplies}, ULL{s.duplicates});
    if (s.socketDrops != 0) {
        Append(out, "%s\n", SocketDropsText(s.socketDrops).c_str());
    }
    if (header.reassemblyDrops.value_or(0) != 0) {
        Append(out,
               "%llu replies lost in this host's fragment reassembly: the loss figure includes "
               "them\n",
               ULL{*header.reassemblyDrops});
    }
    out += "rtt min/avg/max/mdev = " + Ms(s.hasRtt, s.rttMinMs) + "/" + Ms(s.hasRtt, s.rttAvgMs) +
           "/" + Ms(s.hasRtt, s.rttMaxMs) + "/" + Ms(s.hasRtt, s.rttMdevMs) +
           " ms, p50/p90/p99 = " + Ms(s.hasRtt, s.rttP50Ms) + "/" + Ms(s.hasRtt, s.rttP90Ms) + "/" +
           Ms(s.hasRtt, s.rttP99Ms) + " ms, jitter " + Ms(s.hasJitter, s.jitterMs) + " ms\n";

    const Summary::Corruption& c = s.corruption;
    AppendCorruption(out, c);
    if (c.damagedDuplicates != 0) {
        Append(out, "damaged duplicates: %llu (the first reply decided each verdict)\n",
               ULL{c.damagedDuplicates});
    }
    if (c.unmatchedDamaged != 0) {
        Append(out, "damaged replies that fitted no probe: %llu (no verdict changed)\n",
               ULL{c.unmatchedDamaged});
    }
    if (c.quotedDamage != 0) {
        Append(out, "requests damaged on their way out: %llu, as quoted by", ULL{c.quotedDamage});
        for (const Summary::Corruption::QuotedHop& h : c.quotedHops) {
            Append(out, " %s (%llu, %llu bytes, %llu bits)", h.address.Text().c_str(), ULL{h.count},
                   ULL{h.differingBytes}, ULL{h.bits});
        }
        out += "\n";
    }
    if (s.berMeasured) {
        Append(out, "bit error rate %.1e over %llu bits\n", s.bitErrorRate, ULL{s.bitsCompared});
    } else if (s.bitsCompared != 0) {
        Append(out, "bit error rate < %.1e (95 %%) over %llu bits\n", s.bitErrorRateUpper95,
               ULL{s.bitsCompared});
    } else {
        out += "bit error rate -\n";
    }
    Append(out, "outages: %llu, longest %llu tries (%.3f ms)\n", ULL{s.outages},
           ULL{s.longestOutageTries}, s.longestOutageMs);
    AppendSeconds(out, s, header.meta.parameters.timeoutMs);
    if (header.hostChecksumErrors.value_or(0) != 0) {
        Append(out, "host dropped %llu ICMP messages with bad checksums during the run%s\n",
               ULL{*header.hostChecksumErrors},
               header.datagramSocket
                   ? " (a datagram socket cannot see them; --socket raw shows their bytes)"
                   : "");
    }
    return out;
}

Json::Value CorruptionJson(const Summary::Corruption& c) {
    Json::Value corruption(Json::objectValue);
    corruption["replies"] = Number(c.replies);
    corruption["size_mismatch"] = Number(c.sizeMismatch);
    corruption["bytes"] = Number(c.bytes);
    corruption["bits"] = Number(c.bits);
    corruption["zero_to_one"] = Number(c.zeroToOne);
    corruption["one_to_zero"] = Number(c.oneToZero);
    corruption["damaged_duplicates"] = Number(c.damagedDuplicates);
    Json::Value& positions = corruption["bit_positions"] = Json::Value(Json::arrayValue);
    for (uint64_t n : c.bitPositions) {
        positions.append(Number(n));
    }
    corruption["offsets"] = OffsetsJson(c.offsets);
    corruption["offsets_from_end"] = OffsetsJson(c.offsetsFromEnd);
    corruption["checksum_failed"] = Number(c.checksumFailed);
    return corruption;
}

// Damage to our requests before the hop that answered, by hop: the form a path's forward damage
// takes too.
static Json::Value QuotedDamageJson(const Summary::Corruption& c) {
    Json::Value q(Json::objectValue);
    q["count"] = Number(c.quotedDamage);
    Json::Value& hops = q["hops"] = Json::Value(Json::arrayValue);
    for (const Summary::Corruption::QuotedHop& h : c.quotedHops) {
        Json::Value hop(Json::objectValue);
        hop["address"] = h.address.Text();
        hop["count"] = Number(h.count);
        hop["differing_bytes"] = Number(h.differingBytes);
        hop["bits"] = Number(h.bits);
        hops.append(std::move(hop));
    }
    return q;
}

Json::Value SummaryJson(const ReportHeader& header, const Summary& s) {
    Json::Value v(Json::objectValue);
    v["target"] = header.target;
    v["address"] = header.address;
    // The address is in its canonical text: only IPv6's has colons.
    v["family"] = header.address.empty()                          ? Json::Value(Json::nullValue)
                  : header.address.find(':') != std::string::npos ? Json::Value("ipv6")
                                                                  : Json::Value("ipv4");
    v["tries"] = Number(s.tries);
    v["ok"] = Number(s.ok);
    v["errors"] = Number(s.errors);
    v["ended_by"] = header.running ? Json::Value(Json::nullValue)
                                   : Json::Value(ping::EndReasonName(header.endedBy));

    v["failures"] = FailuresJson(s);

    Json::Value& codes = v["status_codes"] = Json::Value(Json::objectValue);
    for (const auto& [code, count] : s.statusCodes) {
        codes[std::to_string(code)] = Number(count);
    }
    v["loss_percent"] = s.lossPercent;
    v["late_replies"] = Number(s.lateReplies);
    v["duplicates"] = Number(s.duplicates);
    v["socket_drops"] = Number(s.socketDrops);
    v["reassembly_drops"] =
        header.reassemblyDrops ? Number(*header.reassemblyDrops) : Json::Value();

    v["rtt_ms"] = RttJson(s, true);
    v["jitter_ms"] = OrNull(s.hasJitter, s.jitterMs);

    const Summary::Corruption& c = s.corruption;
    Json::Value& corruption = v["corruption"] = CorruptionJson(c);
    corruption["unmatched_damaged"] = Number(c.unmatchedDamaged);
    corruption["quoted_damage"] = QuotedDamageJson(c);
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

    const ReportMeta& m = header.meta;
    const bool started = Started(m);
    v["started_at"] = started ? Json::Value(IsoTime(m.startedAt)) : Json::Value();
    v["ended_at"] = started && !header.running ? Json::Value(IsoTime(m.endedAt)) : Json::Value();
    v["duration_s"] = m.durationS;
    v["version"] = m.version;
    v["parameters"] = ParametersJson(m.parameters);

    const SecondsFigures& f = s.seconds;
    Json::Value& seconds = v["seconds"] = Json::Value(Json::objectValue);
    seconds["observed"] = Number(f.observed);
    seconds["errored"] = Number(f.errored);
    seconds["severely_errored"] = Number(f.severelyErrored);
    seconds["error_free"] = Number(f.errorFree);
    seconds["unavailable"] = Number(f.unavailable);
    seconds["availability_percent"] = OrNull(f.hasAvailability, f.availabilityPercent);
    seconds["esr"] = OrNull(f.hasRatios, f.esr);
    seconds["sesr"] = OrNull(f.hasRatios, f.sesr);
    seconds["bber"] = OrNull(f.hasBber, f.bber);

    const Summary::Y1540& y = s.y1540;
    Json::Value& y1540 = v["y1540"] = Json::Value(Json::objectValue);
    y1540["iplr"] = OrNull(y.hasIplr, y.iplr);
    y1540["iper"] = OrNull(y.hasIper, y.iper);
    y1540["iptd_ms"] = OrNull(s.hasRtt, y.iptdMs);
    y1540["ipdv_ms"] = OrNull(s.hasRtt, y.ipdvMs);
    y1540["tmax_ms"] = Json::UInt(m.parameters.timeoutMs);
    return v;
}

Json::Value IntervalJson(const IntervalSpan& span, const Summary& s) {
    Json::Value v(Json::objectValue);
    auto at = [&span](double offsetS) {
        return IsoTime(span.runStart + std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::duration<double>(offsetS)));
    };
    v["start"] = at(span.startS);
    v["end"] = at(span.endS);
    v["start_s"] = span.startS;
    v["end_s"] = span.endS;
    v["tries"] = Number(s.tries);
    v["failures"] = FailuresJson(s);
    v["loss_percent"] = s.lossPercent;
    v["rtt_ms"] = RttJson(s, false);
    v["corrupt_bits"] = Number(s.corruption.bits);
    Json::Value& seconds = v["seconds"] = Json::Value(Json::objectValue);
    seconds["observed"] = Number(s.seconds.observed);
    seconds["error_free"] = Number(s.seconds.errorFree);
    seconds["errored"] = Number(s.seconds.errored);
    seconds["severely_errored"] = Number(s.seconds.severelyErrored);
    return v;
}

}  // namespace stats
