#include "stats/Figures.h"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace stats {
namespace {

using In = const FigureInput&;

Reading Count(uint64_t v) {
    Reading r;
    r.kind = Reading::Kind::Count;
    r.count = v;
    return r;
}

Reading CountIf(const std::optional<uint64_t>& v) {
    return v ? Count(*v) : Reading{};
}

Reading Real(double v) {
    Reading r;
    r.kind = Reading::Kind::Real;
    r.real = v;
    return r;
}

Reading RealIf(bool has, double v) {
    return has ? Real(v) : Reading{};
}

Reading Word(std::string v) {
    Reading r;
    r.kind = Reading::Kind::Word;
    r.word = std::move(v);
    return r;
}

Reading JsonOf(Json::Value v) {
    Reading r;
    r.kind = Reading::Kind::Json;
    r.json = std::move(v);
    return r;
}

Json::Value Number(uint64_t v) {
    return Json::Value(static_cast<Json::UInt64>(v));
}

Json::Value NumberOrNull(bool has, uint64_t value) {
    return has ? Number(value) : Json::Value(Json::nullValue);
}

bool Started(const ReportMeta& meta) {
    return meta.startedAt != ReportMeta::WallTime{};
}

std::string EndedByText(In in) {
    if (in.header.running) {
        return "running";
    }
    std::string text = ping::EndReasonName(in.header.endedBy);
    for (char& c : text) {
        if (c == '_') {
            c = ' ';
        }
    }
    return "ended by " + text;
}

std::string Bound(uint64_t value, const char* unbounded) {
    return value == ping::kUnbounded ? std::string(unbounded) : std::to_string(value);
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

std::string ParametersText(In in) {
    const RunParameters& p = in.header.meta.parameters;
    return NonDefaults(p) + "; socket " + p.socket;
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

Json::Value StatusCodesJson(const Summary& s) {
    Json::Value codes(Json::objectValue);
    for (const auto& [code, count] : s.statusCodes) {
        codes[std::to_string(code)] = Number(count);
    }
    return codes;
}

using Offsets = std::vector<std::pair<uint32_t, uint64_t>>;

// " 17 x3, 18 x2", or " -" for none.
std::string OffsetList(const Offsets& offsets) {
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
Json::Value OffsetsJson(const Offsets& offsets) {
    Json::Value list(Json::arrayValue);
    for (const auto& [offset, count] : offsets) {
        Json::Value pair(Json::arrayValue);
        pair.append(Json::Value(static_cast<Json::UInt>(offset)));
        pair.append(Number(count));
        list.append(pair);
    }
    return list;
}

Json::Value BitPositionsJson(const Summary::Corruption& c) {
    Json::Value positions(Json::arrayValue);
    for (uint64_t n : c.bitPositions) {
        positions.append(Number(n));
    }
    return positions;
}

std::string BitPositionsText(In in) {
    std::string out;
    for (uint64_t n : in.summary.corruption.bitPositions) {
        out += " " + std::to_string(n);
    }
    return out;
}

// Damage to our requests before the hop that answered, by hop: the form a path's forward damage
// takes too.
Json::Value QuotedDamageJson(const Summary::Corruption& c) {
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

// "3, as quoted by 198.51.100.10 (2, 2 bytes, 1 bits) 198.51.100.11 (1, 2 bytes, 9 bits)"
std::string QuotedDamageText(In in) {
    const Summary::Corruption& c = in.summary.corruption;
    std::string out = std::to_string(c.quotedDamage) + ", as quoted by";
    for (const Summary::Corruption::QuotedHop& h : c.quotedHops) {
        out += " " + h.address.Text() + " (" + std::to_string(h.count) + ", " +
               std::to_string(h.differingBytes) + " bytes, " + std::to_string(h.bits) + " bits)";
    }
    return out;
}

std::string Family(const std::string& address) {
    // The address is in its canonical text: only IPv6's has colons.
    return address.find(':') != std::string::npos ? "ipv6" : "ipv4";
}

double Percent(uint64_t part, uint64_t whole) {
    return whole != 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
}

constexpr unsigned kTJ = kText | kJson;
constexpr unsigned kTJW = kText | kJson | kWindow;
constexpr unsigned kAll = kText | kJson | kWindow | kMetrics;
constexpr unsigned kDamage = kText | kJson | kWindow | kAnatomy;

const Figure kFigures[] = {
    // The run: what was probed, when and how.
    {"target", Unit::Word, kTJW, [](In in) { return Word(in.header.target); }, "Target"},
    {"address", Unit::Word, kTJ, [](In in) { return Word(in.header.address); }},
    {"family", Unit::Word, kJson,
     [](In in) { return in.header.address.empty() ? Reading{} : Word(Family(in.header.address)); }},
    {"started_at", Unit::Time, kTJ,
     [](In in) {
         return Started(in.header.meta) ? Word(IsoTime(in.header.meta.startedAt)) : Reading{};
     }},
    {"ended_at", Unit::Time, kJson,
     [](In in) {
         return Started(in.header.meta) && !in.header.running
                    ? Word(IsoTime(in.header.meta.endedAt))
                    : Reading{};
     }},
    {"duration_s", Unit::Seconds, kTJ, [](In in) { return Real(in.header.meta.durationS); }},
    {"version", Unit::Word, kTJ, [](In in) { return Word(in.header.meta.version); }},
    {"parameters",
     Unit::Shape,
     kTJ,
     [](In in) { return JsonOf(ParametersJson(in.header.meta.parameters)); },
     nullptr,
     {},
     ParametersText},
    {"run_start_time_seconds",
     Unit::Time,
     kMetrics,
     nullptr,
     nullptr,
     {"korvander_run_start_time_seconds"}},
    {"last_reply_time_seconds",
     Unit::Time,
     kMetrics,
     nullptr,
     nullptr,
     {"korvander_last_reply_time_seconds"}},

    // The tries and what became of them.
    {"tries", Unit::Count, kTJW, [](In in) { return Count(in.summary.tries); }, "Tries"},
    {"ok",
     Unit::Count,
     kAll,
     [](In in) { return Count(in.summary.ok); },
     "Ok",
     {"korvander_probes_total", "result", "ok"}},
    {"errors", Unit::Count, kTJW, [](In in) { return Count(in.summary.errors); }, "Errors"},
    {"error_percent", Unit::Percent, kText | kWindow,
     [](In in) { return Real(Percent(in.summary.errors, in.summary.tries)); }, "Errors"},
    {"ended_by",
     Unit::Word,
     kTJW,
     [](In in) {
         return in.header.running ? Reading{} : Word(ping::EndReasonName(in.header.endedBy));
     },
     "State",
     {},
     EndedByText},
    {"failures.timeout",
     Unit::Count,
     kAll,
     [](In in) { return Count(in.summary.timeout); },
     "Timeout",
     {"korvander_probes_total", "result", "timeout"}},
    {"failures.mismatch",
     Unit::Count,
     kAll,
     [](In in) { return Count(in.summary.mismatch); },
     "Mismatch",
     {"korvander_probes_total", "result", "mismatch"}},
    {"failures.icmp_error",
     Unit::Count,
     kAll,
     [](In in) { return Count(in.summary.icmpError); },
     "ICMP error",
     {"korvander_probes_total", "result", "icmp_error"}},
    {"failures.local",
     Unit::Count,
     kAll,
     [](In in) { return Count(in.summary.local); },
     "Local",
     {"korvander_probes_total", "result", "local"}},
    {"status_codes", Unit::Shape, kJson | kWindow,
     [](In in) { return JsonOf(StatusCodesJson(in.summary)); }, "Status codes"},
    {"loss_percent", Unit::Percent, kTJW, [](In in) { return Real(in.summary.lossPercent); },
     "Loss"},
    {"late_replies",
     Unit::Count,
     kAll,
     [](In in) { return Count(in.summary.lateReplies); },
     "Late replies",
     {"korvander_late_replies_total"}},
    {"duplicates",
     Unit::Count,
     kAll,
     [](In in) { return Count(in.summary.duplicates); },
     "Duplicates",
     {"korvander_duplicate_replies_total"}},
    {"socket_drops", Unit::Count, kTJW, [](In in) { return Count(in.summary.socketDrops); },
     "Socket drops"},
    {"reassembly_drops", Unit::Count, kTJ,
     [](In in) { return CountIf(in.header.reassemblyDrops); }},

    // Round trips.
    {"rtt_ms.min", Unit::Ms, kTJW,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.rttMinMs); }, "Round trip min"},
    {"rtt_ms.avg", Unit::Ms, kTJW,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.rttAvgMs); }, "Round trip avg"},
    {"rtt_ms.max", Unit::Ms, kTJW,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.rttMaxMs); }, "Round trip max"},
    {"rtt_ms.mdev", Unit::Ms, kTJW,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.rttMdevMs); }, "Round trip mdev"},
    {"rtt_ms.p50", Unit::Ms, kTJW,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.rttP50Ms); }, "Round trip p50"},
    {"rtt_ms.p90", Unit::Ms, kTJW,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.rttP90Ms); }, "Round trip p90"},
    {"rtt_ms.p99", Unit::Ms, kTJW,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.rttP99Ms); }, "Round trip p99"},
    {"jitter_ms", Unit::Ms, kTJW,
     [](In in) { return RealIf(in.summary.hasJitter, in.summary.jitterMs); }, "Jitter"},
    // The accepted replies' round trips in buckets, which only the metrics show.
    {"rtt_seconds", Unit::Shape, kMetrics, nullptr, nullptr, {"korvander_rtt_seconds"}},

    // Damage: what came back other than was sent.
    {"corruption.replies",
     Unit::Count,
     kAll | kAnatomy,
     [](In in) { return Count(in.summary.corruption.replies); },
     "Corrupt replies",
     {"korvander_corrupt_replies_total"}},
    {"corruption.checksum_failed", Unit::Count, kDamage,
     [](In in) { return Count(in.summary.corruption.checksumFailed); }, "Checksum failed"},
    {"corruption.size_mismatch", Unit::Count, kDamage,
     [](In in) { return Count(in.summary.corruption.sizeMismatch); }, "Size mismatch"},
    {"corruption.bytes", Unit::Count, kDamage,
     [](In in) { return Count(in.summary.corruption.bytes); }, "Differing bytes"},
    {"corruption.bits", Unit::Count, kDamage,
     [](In in) { return Count(in.summary.corruption.bits); }, "Differing bits"},
    {"corruption.zero_to_one",
     Unit::Count,
     kAll | kAnatomy,
     [](In in) { return Count(in.summary.corruption.zeroToOne); },
     "Bits 0 to 1",
     {"korvander_payload_bit_errors_total", "direction", "0to1"}},
    {"corruption.one_to_zero",
     Unit::Count,
     kAll | kAnatomy,
     [](In in) { return Count(in.summary.corruption.oneToZero); },
     "Bits 1 to 0",
     {"korvander_payload_bit_errors_total", "direction", "1to0"}},
    {"corruption.bit_positions",
     Unit::Shape,
     kDamage,
     [](In in) { return JsonOf(BitPositionsJson(in.summary.corruption)); },
     "Bit positions",
     {},
     BitPositionsText},
    {"corruption.offsets",
     Unit::Shape,
     kDamage,
     [](In in) { return JsonOf(OffsetsJson(in.summary.corruption.offsets)); },
     "Offsets",
     {},
     [](In in) { return OffsetList(in.summary.corruption.offsets); }},
    {"corruption.offsets_from_end",
     Unit::Shape,
     kDamage,
     [](In in) { return JsonOf(OffsetsJson(in.summary.corruption.offsetsFromEnd)); },
     "Offsets from end",
     {},
     [](In in) { return OffsetList(in.summary.corruption.offsetsFromEnd); }},
    {"corruption.damaged_duplicates", Unit::Count, kDamage,
     [](In in) { return Count(in.summary.corruption.damagedDuplicates); }, "Damaged duplicates"},
    {"corruption.unmatched_damaged", Unit::Count, kTJ,
     [](In in) { return Count(in.summary.corruption.unmatchedDamaged); }},
    {"corruption.quoted_damage",
     Unit::Shape,
     kTJ,
     [](In in) { return JsonOf(QuotedDamageJson(in.summary.corruption)); },
     nullptr,
     {},
     QuotedDamageText},
    {"host_checksum_errors",
     Unit::Count,
     kAll,
     [](In in) { return CountIf(in.header.hostChecksumErrors); },
     "Host bad checksums",
     {"korvander_host_checksum_errors_total"}},
    {"bits_compared", Unit::Count, kTJW, [](In in) { return Count(in.summary.bitsCompared); },
     "Bit error rate"},
    // In bytes, the base unit Prometheus' conventions want; every compared bit is of a whole byte.
    {"payload_compared_bytes",
     Unit::Count,
     kMetrics,
     [](In in) { return Count(in.summary.bitsCompared / 8); },
     nullptr,
     {"korvander_payload_compared_bytes_total"}},
    {"bit_error_rate", Unit::Rate, kTJW,
     [](In in) { return RealIf(in.summary.berMeasured, in.summary.bitErrorRate); },
     "Bit error rate"},
    // No bound exists before a bit was compared, and JSON has no infinity.
    {"bit_error_rate_upper_95", Unit::Rate, kTJW,
     [](In in) {
         const Summary& s = in.summary;
         return RealIf(!s.berMeasured && s.bitsCompared != 0, s.bitErrorRateUpper95);
     },
     "Bit error rate"},

    // Outages: runs of tries without an echo.
    {"outages.count", Unit::Count, kTJW, [](In in) { return Count(in.summary.outages); },
     "Outages"},
    {"outages.longest_tries", Unit::Count, kTJW,
     [](In in) { return Count(in.summary.longestOutageTries); }, "Longest outage"},
    {"outages.longest_ms", Unit::Ms, kTJW, [](In in) { return Real(in.summary.longestOutageMs); },
     "Longest outage"},

    // Seconds as G.826 and Y.1540 count them.
    {"seconds.observed", Unit::Count, kTJW,
     [](In in) { return Count(in.summary.seconds.observed); }, "Seconds observed"},
    {"seconds.error_free",
     Unit::Count,
     kAll,
     [](In in) { return Count(in.summary.seconds.errorFree); },
     "Error-free seconds",
     {"korvander_seconds_total", "state", "error_free"}},
    {"seconds.errored",
     Unit::Count,
     kAll,
     [](In in) { return Count(in.summary.seconds.errored); },
     "Errored seconds",
     {"korvander_seconds_total", "state", "errored"}},
    {"seconds.severely_errored",
     Unit::Count,
     kAll,
     [](In in) { return Count(in.summary.seconds.severelyErrored); },
     "Severely errored seconds",
     {"korvander_seconds_total", "state", "severely_errored"}},
    {"seconds.unavailable",
     Unit::Count,
     kAll,
     [](In in) { return Count(in.summary.seconds.unavailable); },
     "Unavailable seconds",
     {"korvander_seconds_total", "state", "unavailable"}},
    {"seconds.availability_percent", Unit::Percent, kTJW,
     [](In in) {
         const SecondsFigures& f = in.summary.seconds;
         return RealIf(f.hasAvailability, f.availabilityPercent);
     },
     "Availability"},
    {"seconds.esr", Unit::Ratio, kJson | kWindow,
     [](In in) { return RealIf(in.summary.seconds.hasRatios, in.summary.seconds.esr); },
     "Errored second ratio"},
    {"seconds.sesr", Unit::Ratio, kJson | kWindow,
     [](In in) { return RealIf(in.summary.seconds.hasRatios, in.summary.seconds.sesr); },
     "Severely errored second ratio"},
    {"seconds.bber", Unit::Ratio, kJson,
     [](In in) { return RealIf(in.summary.seconds.hasBber, in.summary.seconds.bber); }},

    // ITU-T Y.1540's IP figures over round trips.
    {"y1540.iplr", Unit::Rate, kTJ,
     [](In in) { return RealIf(in.summary.y1540.hasIplr, in.summary.y1540.iplr); }},
    {"y1540.iper", Unit::Rate, kTJ,
     [](In in) { return RealIf(in.summary.y1540.hasIper, in.summary.y1540.iper); }},
    {"y1540.iptd_ms", Unit::Ms, kTJ,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.y1540.iptdMs); }},
    {"y1540.ipdv_ms", Unit::Ms, kTJ,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.y1540.ipdvMs); }},
    {"y1540.tmax_ms", Unit::Count, kTJ,
     [](In in) { return Count(in.header.meta.parameters.timeoutMs); }},
};

const MetricFamily kMetricFamilies[] = {
    {"korvander_run_start_time_seconds", MetricKind::Gauge,
     "When the run started, in seconds since the Unix epoch"},
    {"korvander_last_reply_time_seconds", MetricKind::Gauge,
     "When the last accepted echo reply came, in seconds since the Unix epoch"},
    {"korvander_probes_total", MetricKind::Counter, "Probes by their result"},
    {"korvander_seconds_total", MetricKind::Counter,
     "Seconds of the run with a try, by how they went (severely errored ones are errored too)"},
    {"korvander_late_replies_total", MetricKind::Counter,
     "Echo replies that came after their probe's deadline"},
    {"korvander_duplicate_replies_total", MetricKind::Counter,
     "Echo replies beyond the first to one request"},
    {"korvander_rtt_seconds", MetricKind::Histogram,
     "Round trips of the accepted echo replies (ok and mismatch)"},
    {"korvander_payload_compared_bytes_total", MetricKind::Counter,
     "Payload bytes of the echoes compared with what was sent"},
    {"korvander_payload_bit_errors_total", MetricKind::Counter,
     "Payload bits that came back flipped, by direction"},
    {"korvander_corrupt_replies_total", MetricKind::Counter,
     "Echo replies whose payload differed from the request's"},
    // Of the host, not of a target: other traffic adds to it.
    {"korvander_host_checksum_errors_total", MetricKind::Counter,
     "ICMP messages this host dropped for a bad checksum during the run (of all its traffic; a "
     "datagram socket's damaged echoes show only here)",
     false},
};

bool Damaged(In in) {
    return in.summary.corruption.replies != 0;
}

const TextLine kTextLines[] = {
    {"--- {target} ({address}) reliability statistics ---"},
    {"started {started_at}, {duration_s} s"},
    {"parameters: {parameters}, version {version}"},
    {"{tries} tries, {ok} ok, {errors} errors ({error_percent} %), {ended_by}"},
    {"failures: {failures.timeout} timeout, {failures.mismatch} mismatch, {failures.icmp_error} "
     "icmp error, {failures.local} local"},
    {"loss {loss_percent} %, {late_replies} late replies, {duplicates} duplicates"},
    {"{socket_drops} replies dropped by this host's receive buffer: the loss figure includes them",
     [](In in) { return in.summary.socketDrops != 0; }},
    {"{reassembly_drops} replies lost in this host's fragment reassembly: the loss figure "
     "includes them",
     [](In in) { return in.header.reassemblyDrops.value_or(0) != 0; }},
    {"rtt min/avg/max/mdev = {rtt_ms.min}/{rtt_ms.avg}/{rtt_ms.max}/{rtt_ms.mdev} ms, "
     "p50/p90/p99 = {rtt_ms.p50}/{rtt_ms.p90}/{rtt_ms.p99} ms, jitter {jitter_ms} ms"},
    // The damage's anatomy only when some reply came back damaged (the JSON keeps every key).
    {"corruption: {corruption.replies} replies ({corruption.checksum_failed} failed their "
     "checksum), {corruption.size_mismatch} size mismatch, {corruption.bytes} bytes, "
     "{corruption.bits} bits ({corruption.zero_to_one} 0->1, {corruption.one_to_zero} 1->0)",
     [](In in) { return Damaged(in) && in.summary.corruption.checksumFailed != 0; }},
    {"corruption: {corruption.replies} replies, {corruption.size_mismatch} size mismatch, "
     "{corruption.bytes} bytes, {corruption.bits} bits ({corruption.zero_to_one} 0->1, "
     "{corruption.one_to_zero} 1->0)",
     [](In in) { return Damaged(in) && in.summary.corruption.checksumFailed == 0; }},
    {"bit positions 0..7:{corruption.bit_positions}", Damaged},
    {"offsets:{corruption.offsets}", Damaged},
    {"offsets from end:{corruption.offsets_from_end}", Damaged},
    {"damaged duplicates: {corruption.damaged_duplicates} (the first reply decided each verdict)",
     [](In in) { return in.summary.corruption.damagedDuplicates != 0; }},
    {"damaged replies that fitted no probe: {corruption.unmatched_damaged} (no verdict changed)",
     [](In in) { return in.summary.corruption.unmatchedDamaged != 0; }},
    {"requests damaged on their way out: {corruption.quoted_damage}",
     [](In in) { return in.summary.corruption.quotedDamage != 0; }},
    {"bit error rate {bit_error_rate} over {bits_compared} bits",
     [](In in) { return in.summary.berMeasured; }},
    {"bit error rate < {bit_error_rate_upper_95} (95 %) over {bits_compared} bits",
     [](In in) { return !in.summary.berMeasured && in.summary.bitsCompared != 0; }},
    {"bit error rate -",
     [](In in) { return !in.summary.berMeasured && in.summary.bitsCompared == 0; }},
    {"outages: {outages.count}, longest {outages.longest_tries} tries ({outages.longest_ms} ms)"},
    {"seconds: {seconds.observed} observed, {seconds.error_free} error-free, {seconds.errored} "
     "errored, {seconds.severely_errored} severely errored, {seconds.unavailable} unavailable "
     "(availability {seconds.availability_percent} %)"},
    {"Y.1540: IPLR {y1540.iplr}, IPER {y1540.iper}, IPTD {y1540.iptd_ms} ms, IPDV "
     "{y1540.ipdv_ms} ms (p99.9 - min), Tmax {y1540.tmax_ms} ms"},
    // Only when the host's count rose during the run; the parenthesis on a datagram socket.
    {"host dropped {host_checksum_errors} ICMP messages with bad checksums during the run (a "
     "datagram socket cannot see them; --socket raw shows their bytes)",
     [](In in) {
         return in.header.hostChecksumErrors.value_or(0) != 0 && in.header.datagramSocket;
     }},
    {"host dropped {host_checksum_errors} ICMP messages with bad checksums during the run",
     [](In in) {
         return in.header.hostChecksumErrors.value_or(0) != 0 && !in.header.datagramSocket;
     }},
};

}  // namespace

std::span<const Figure> Figures() {
    return kFigures;
}

std::span<const MetricFamily> MetricFamilies() {
    return kMetricFamilies;
}

std::span<const TextLine> TextLines() {
    return kTextLines;
}

const Figure* FindFigure(std::string_view name) {
    for (const Figure& f : kFigures) {
        if (name == f.name) {
            return &f;
        }
    }
    return nullptr;
}

const MetricFamily* FindMetricFamily(std::string_view name) {
    for (const MetricFamily& f : kMetricFamilies) {
        if (name == f.name) {
            return &f;
        }
    }
    return nullptr;
}

Reading Read(const Figure& figure, const FigureInput& in) {
    return figure.read != nullptr ? figure.read(in) : Reading{};
}

}  // namespace stats
