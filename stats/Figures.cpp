/*
 * Defines, as constant tables, the figures a run reports, the metric families and the lines of the
 * text report. A figure's row says which outputs carry it and how to read it from a FigureInput;
 * Read runs that reader and returns a Reading, left at its default where there is no value. The
 * tables refer to each other by string: a name in braces in a text line is a figure's name, and a
 * figure's metric names a family. Renaming a row therefore means changing those strings too, as
 * the compiler does not check them.
 */
#include "stats/Figures.h"

#include <string>
#include <utility>
#include <vector>

#include "stats/FigureShapes.h"

namespace stats {
namespace {

using In = const FigureInput&;

// The makers from here to JsonOf each set the kind together with the one member that belongs to
// it. A Reading must be interpreted by its kind, since the other members keep their defaults.
Reading Count(uint64_t v) {
    Reading r;
    r.kind = Reading::Kind::Count;
    r.count = v;
    return r;
}

// Keeps "not known" apart from zero: an optional holding 0 gives a count of 0, an empty one gives
// a default Reading. The reassembly drops and the host's checksum errors depend on this.
Reading CountIf(const std::optional<uint64_t>& v) {
    return v ? Count(*v) : Reading{};
}

// Takes the value as it is, in the unit the figure's row names; no scaling or rounding happens
// here.
Reading Real(double v) {
    Reading r;
    r.kind = Reading::Kind::Real;
    r.real = v;
    return r;
}

// The caller evaluates v even when has is false, so v may then be a meaningless leftover such as a
// round trip of 0 ms. It is dropped here, and a run without replies shows no round trip instead of
// a perfect one.
Reading RealIf(bool has, double v) {
    return has ? Real(v) : Reading{};
}

// Also carries times: IsoTime has already turned them into text, so started_at has Unit::Time and
// yet reads as a Word.
Reading Word(std::string v) {
    Reading r;
    r.kind = Reading::Kind::Word;
    r.word = std::move(v);
    return r;
}

// Carries the structured figures, those with Unit::Shape. The value is moved because offset lists
// and hop lists can be long.
Reading JsonOf(Json::Value v) {
    Reading r;
    r.kind = Reading::Kind::Json;
    r.json = std::move(v);
    return r;
}

// Expects a nonempty address: an empty string has no colon and would come out as "ipv4". The
// family row tests for that before it calls.
std::string Family(const std::string& address) {
    // The address is in its canonical text: only IPv6's has colons.
    return address.find(':') != std::string::npos ? "ipv6" : "ipv4";
}

// A whole of 0 gives 0 instead of a division by zero, so a run without tries shows 0 % errors.
// Multiplying by 100.0 first moves the arithmetic to double: 3 of 200 is 300.0 / 200, or 1.5,
// where integer division would give 0.
double Percent(uint64_t part, uint64_t whole) {
    return whole != 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0;
}

// Sets of output flags, combined with a bitwise or. Rows add kInterval or kAnatomy to a set where
// they need it.
constexpr unsigned kTJ = kText | kJson;
constexpr unsigned kTJW = kText | kJson | kWindow;
// Includes the metrics, so a row that uses it also has to name a metric family; kInterval and
// kAnatomy are not part of it.
constexpr unsigned kAll = kText | kJson | kWindow | kMetrics;
// Leaves out the metrics. The damage figures that are exported, such as corruption.replies, use
// kAll | kAnatomy instead.
constexpr unsigned kDamage = kText | kJson | kWindow | kAnatomy;

// One row per figure: name, unit, outputs, reader, window label, metric (family, label name, label
// value) and a text function for figures whose text is not simply their reading. Trailing fields
// may be left off, but a row that needs a later one has to fill those before it, hence the nullptr
// and {} entries. Names must be unique, because FindFigure returns the first match. Labels need
// not be: "Bit error rate" stands on three rows, "Errors" and "Longest outage" on two. Rows with a
// null reader are known by name and metric only, and Read gives nothing for them.
const Figure kFigures[] = {
    // The run: what was probed, when and how.
    {"target", Unit::Word, kTJW, [](In in) { return Word(in.header.target); }, "Target"},
    {"address", Unit::Word, kTJ, [](In in) { return Word(in.header.address); }},
    {"family", Unit::Word, kJson,
     [](In in) { return in.header.address.empty() ? Reading{} : Word(Family(in.header.address)); }},
    {"started_at", Unit::Time, kTJ,
     [](In in) {
         // Without this test a run that has not begun would show the clock's epoch as its start.
         return Started(in.header.meta) ? Word(IsoTime(in.header.meta.startedAt)) : Reading{};
     }},
    {"ended_at", Unit::Time, kJson,
     [](In in) {
         // Needs both a start and an end: while the run goes on, endedAt is not yet an end to
         // report.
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
    {"tries", Unit::Count, kTJW | kInterval, [](In in) { return Count(in.summary.tries); },
     "Tries"},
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
         // The reading is empty during the run, but the text is not: EndedByText, named in the
         // same row, works from the input itself and says "running".
         return in.header.running ? Reading{} : Word(ping::EndReasonName(in.header.endedBy));
     },
     "State",
     {},
     EndedByText},
    {"failures.timeout",
     Unit::Count,
     kAll | kInterval,
     [](In in) { return Count(in.summary.timeout); },
     "Timeout",
     {"korvander_probes_total", "result", "timeout"}},
    {"failures.mismatch",
     Unit::Count,
     kAll | kInterval,
     [](In in) { return Count(in.summary.mismatch); },
     "Mismatch",
     {"korvander_probes_total", "result", "mismatch"}},
    {"failures.icmp_error",
     Unit::Count,
     kAll | kInterval,
     [](In in) { return Count(in.summary.icmpError); },
     "ICMP error",
     {"korvander_probes_total", "result", "icmp_error"}},
    {"failures.local",
     Unit::Count,
     kAll | kInterval,
     [](In in) { return Count(in.summary.local); },
     "Local",
     {"korvander_probes_total", "result", "local"}},
    {"status_codes", Unit::Shape, kJson | kWindow,
     [](In in) { return JsonOf(StatusCodesJson(in.summary)); }, "Status codes"},
    {"loss_percent", Unit::Percent, kTJW | kInterval,
     [](In in) { return Real(in.summary.lossPercent); }, "Loss"},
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
    {"rtt_ms.min", Unit::Ms, kTJW | kInterval,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.rttMinMs); }, "Round trip min"},
    {"rtt_ms.avg", Unit::Ms, kTJW | kInterval,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.rttAvgMs); }, "Round trip avg"},
    {"rtt_ms.max", Unit::Ms, kTJW | kInterval,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.rttMaxMs); }, "Round trip max"},
    {"rtt_ms.mdev", Unit::Ms, kTJW,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.rttMdevMs); }, "Round trip mdev"},
    {"rtt_ms.p50", Unit::Ms, kTJW | kInterval,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.rttP50Ms); }, "Round trip p50"},
    {"rtt_ms.p90", Unit::Ms, kTJW,
     [](In in) { return RealIf(in.summary.hasRtt, in.summary.rttP90Ms); }, "Round trip p90"},
    {"rtt_ms.p99", Unit::Ms, kTJW | kInterval,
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
    // An interval's damage in one figure.
    {"corrupt_bits", Unit::Count, kInterval,
     [](In in) { return Count(in.summary.corruption.bits); }},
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
         // Together with the bit_error_rate row this leaves at most one of the two with a value. A
         // measured rate fills that row and empties this one; bits compared without a measured
         // rate fill only this one; with no bits compared both are empty. The three bit error rate
         // lines in kTextLines follow the same split.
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
    {"seconds.observed", Unit::Count, kTJW | kInterval,
     [](In in) { return Count(in.Seconds().observed); }, "Seconds observed"},
    {"seconds.error_free",
     Unit::Count,
     kAll | kInterval,
     [](In in) { return Count(in.Seconds().errorFree); },
     "Error-free seconds",
     {"korvander_seconds_total", "state", "error_free"}},
    {"seconds.errored",
     Unit::Count,
     kAll | kInterval,
     [](In in) { return Count(in.Seconds().errored); },
     "Errored seconds",
     {"korvander_seconds_total", "state", "errored"}},
    {"seconds.severely_errored",
     Unit::Count,
     kAll | kInterval,
     [](In in) { return Count(in.Seconds().severelyErrored); },
     "Severely errored seconds",
     {"korvander_seconds_total", "state", "severely_errored"}},
    {"seconds.unavailable",
     Unit::Count,
     kAll,
     [](In in) { return Count(in.Seconds().unavailable); },
     "Unavailable seconds",
     {"korvander_seconds_total", "state", "unavailable"}},
    {"seconds.availability_percent", Unit::Percent, kTJW,
     [](In in) {
         // Availability, the ratios and bber each have their own flag (hasAvailability, hasRatios,
         // hasBber), so one can be missing while another is shown. A new figure must test the flag
         // of the value it reads.
         const SecondsFigures& f = in.Seconds();
         return RealIf(f.hasAvailability, f.availabilityPercent);
     },
     "Availability"},
    {"seconds.esr", Unit::Ratio, kJson | kWindow,
     [](In in) { return RealIf(in.Seconds().hasRatios, in.Seconds().esr); },
     "Errored second ratio"},
    {"seconds.sesr", Unit::Ratio, kJson | kWindow,
     [](In in) { return RealIf(in.Seconds().hasRatios, in.Seconds().sesr); },
     "Severely errored second ratio"},
    {"seconds.bber", Unit::Ratio, kJson,
     [](In in) { return RealIf(in.Seconds().hasBber, in.Seconds().bber); }},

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

// Each family is described once, however many figures feed it: korvander_probes_total gets five
// rows of kFigures, told apart by their result label, and korvander_seconds_total four. The states
// of the latter overlap, so adding them up counts a severely errored second twice. By the
// Prometheus conventions a counter only rises and its name ends in _total, which the names here
// keep to. The trailing false is set only for the host's count; the other rows leave that field at
// its default.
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

// Has the signature of a line's condition, so kTextLines can name it directly as well as call it
// from a lambda.
bool Damaged(In in) {
    return in.summary.corruption.replies != 0;
}

// The report's lines in order, each a template with figure names in braces and, where it depends
// on the run, a condition. Lines that are alternatives have conditions that exclude each other.
// The two corruption lines split on checksumFailed, the two host lines on datagramSocket, and of
// the three bit error rate lines exactly one holds for any summary: 8000 bits compared without a
// measured rate picks the "<" line, 0 bits the "-" line. Changing one condition means checking its
// partners, or a line appears twice or not at all. A figure used here should carry kText in its
// row.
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
         // value_or(0) treats a count that is not known like a count of 0, so neither host line
         // appears in either case.
         return in.header.hostChecksumErrors.value_or(0) != 0 && in.header.datagramSocket;
     }},
    {"host dropped {host_checksum_errors} ICMP messages with bad checksums during the run",
     [](In in) {
         // The same test with the socket kind reversed: a raw socket sees damaged echoes itself,
         // so the hint to use one is left out.
         return in.header.hostChecksumErrors.value_or(0) != 0 && !in.header.datagramSocket;
     }},
};

}  // namespace

// This and the next two accessors return views of the constant tables. Nothing is copied, and the
// tables live as long as the program, so callers may keep the spans and pointers to their rows.
std::span<const Figure> Figures() {
    return kFigures;
}

// Gives the families themselves; which figures feed one is found through the metric named in the
// rows of Figures.
std::span<const MetricFamily> MetricFamilies() {
    return kMetricFamilies;
}

// Keeps the order of the table, which is the order the report reads in. The conditions are not
// applied here: alternatives are all in the span, and the caller has to test each line against its
// input.
std::span<const TextLine> TextLines() {
    return kTextLines;
}

// Compares the whole dotted name exactly, case included: "failures.timeout" is found, "failures"
// alone is not. The scan is linear, which suits a table of this size. Callers must check for null,
// the answer to an unknown name.
const Figure* FindFigure(std::string_view name) {
    for (const Figure& f : kFigures) {
        if (name == f.name) {
            return &f;
        }
    }
    return nullptr;
}

// Looks up by the bare family name, without labels: "korvander_probes_total" finds the row that
// all five results share. An unknown name gives null, as in FindFigure.
const MetricFamily* FindMetricFamily(std::string_view name) {
    for (const MetricFamily& f : kMetricFamilies) {
        if (name == f.name) {
            return &f;
        }
    }
    return nullptr;
}

Reading Read(const Figure& figure, const FigureInput& in) {
    // Three rows have no reader: the two metric-only times and rtt_seconds. They give the same
    // default Reading as a figure that could not be measured, such as rtt_ms.p99 without a reply,
    // so a caller that must tell the two cases apart has to look at figure.read.
    return figure.read != nullptr ? figure.read(in) : Reading{};
}

}  // namespace stats
