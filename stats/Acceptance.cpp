/*
 * Turns written criteria such as "loss<=0.1%,p99<=5ms" into limits in base units, judges a run's
 * summary by them and renders the outcome as text, JSON, an exit status or a metric value. One
 * table ties a criterion's name to its unit, its better direction and the function that reads it
 * from a summary, and both parsing and judging look names up there. Parsing also adds the defaults
 * that the text did not replace, so a parsed set holds more than what was typed. Judging gives
 * each criterion its own result first; a failed one decides the whole verdict, and only without
 * one are the reasons for leaving the run unjudged looked at. The worst intervals are gathered
 * alongside for the report and do not change the verdict.
 */
#include "stats/Acceptance.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "stats/Report.h"

namespace stats {
namespace {

using Reading = std::optional<double>;

// Needs `whole` other than 0; the loss row checks `tries` before it calls.
double Ratio(uint64_t part, uint64_t whole) {
    return static_cast<double>(part) / static_cast<double>(whole);
}

// A damaged echo still came back, so it counts as received and not as lost.
uint64_t Received(const Summary& s) {
    return s.ok + s.mismatch;
}

// What a criterion reads from a summary, in base units; nullopt when the summary cannot say.
struct Row {
    const char* name;
    // Decides how Limit parses the written limit and how ValueText prints it. `read` must return
    // the same base unit: a fraction for Ratio, seconds for Duration, a plain number for Count.
    CriterionUnit unit;
    bool lowerPasses;  // the way it passes more, for the worst interval under '='
    Reading (*read)(const Summary&);
};

// The summary holds milliseconds while limits are kept in seconds: 5 ms reads as 0.005. Without
// any round trip there is no reading, so a zero left in the field cannot pass as a fast one.
Reading Rtt(const Summary& s, double ms) {
    return s.hasRtt ? Reading(ms / 1000) : std::nullopt;
}

// With no second observed a count of 0 would satisfy "es=0" without evidence, so it is no reading
// instead.
Reading Seconds(const Summary& s, uint64_t count) {
    return s.seconds.observed != 0 ? Reading(static_cast<double>(count)) : std::nullopt;
}

// clang-format off
constexpr Row kRows[] = {
    {"loss", CriterionUnit::Ratio, true, [](const Summary& s) -> Reading {
         // With 1000 tries, 990 ok and 5 mismatched, 5 are lost and the reading is 0.005. The
         // subtraction is unsigned and needs Received to be no more than `tries`.
         return s.tries != 0 ? Reading(Ratio(s.tries - Received(s), s.tries)) : std::nullopt; }},
    // A damaged duplicate is an echo verified damaged too, though its probe's verdict stands.
    {"corrupt", CriterionUnit::Count, true, [](const Summary& s) -> Reading {
         // Without a single echo there was nothing to verify, and a 0 here would meet the default
         // corrupt=0.
         return Received(s) != 0 ? Reading(static_cast<double>(s.corruption.replies +
                                                               s.corruption.damagedDuplicates))
                                 : std::nullopt; }},
    {"p50", CriterionUnit::Duration, true, [](const Summary& s) { return Rtt(s, s.rttP50Ms); }},
    {"p90", CriterionUnit::Duration, true, [](const Summary& s) { return Rtt(s, s.rttP90Ms); }},
    {"p99", CriterionUnit::Duration, true, [](const Summary& s) { return Rtt(s, s.rttP99Ms); }},
    {"p99.9", CriterionUnit::Duration, true, [](const Summary& s) { return Rtt(s, s.rttP999Ms); }},
    {"rtt-avg", CriterionUnit::Duration, true, [](const Summary& s) { return Rtt(s, s.rttAvgMs); }},
    {"rtt-max", CriterionUnit::Duration, true, [](const Summary& s) { return Rtt(s, s.rttMaxMs); }},
    {"jitter", CriterionUnit::Duration, true, [](const Summary& s) -> Reading {
         return s.hasJitter ? Reading(s.jitterMs / 1000) : std::nullopt; }},
    {"iptd", CriterionUnit::Duration, true, [](const Summary& s) { return Rtt(s, s.y1540.iptdMs); }},
    {"ipdv", CriterionUnit::Duration, true, [](const Summary& s) { return Rtt(s, s.y1540.ipdvMs); }},
    {"iplr", CriterionUnit::Ratio, true, [](const Summary& s) -> Reading {
         return s.y1540.hasIplr ? Reading(s.y1540.iplr) : std::nullopt; }},
    {"iper", CriterionUnit::Ratio, true, [](const Summary& s) -> Reading {
         return s.y1540.hasIper ? Reading(s.y1540.iper) : std::nullopt; }},
    // The longest run of tries without an echo, in time.
    {"outage", CriterionUnit::Duration, true, [](const Summary& s) -> Reading {
         return s.tries != 0 ? Reading(s.longestOutageMs / 1000) : std::nullopt; }},
    {"availability", CriterionUnit::Ratio, false, [](const Summary& s) -> Reading {
         // Limits given in percent are stored as fractions, so 99.9 percent becomes 0.999 here to
         // be comparable.
         return s.seconds.hasAvailability ? Reading(s.seconds.availabilityPercent / 100)
                                          : std::nullopt; }},
    {"es", CriterionUnit::Count, true, [](const Summary& s) {
         return Seconds(s, s.seconds.errored); }},
    {"ses", CriterionUnit::Count, true, [](const Summary& s) {
         return Seconds(s, s.seconds.severelyErrored); }},
    {"uas", CriterionUnit::Count, true, [](const Summary& s) {
         return Seconds(s, s.seconds.unavailable); }},
    {"esr", CriterionUnit::Ratio, true, [](const Summary& s) -> Reading {
         return s.seconds.hasRatios ? Reading(s.seconds.esr) : std::nullopt; }},
    {"sesr", CriterionUnit::Ratio, true, [](const Summary& s) -> Reading {
         return s.seconds.hasRatios ? Reading(s.seconds.sesr) : std::nullopt; }},
    {"bber", CriterionUnit::Ratio, true, [](const Summary& s) -> Reading {
         return s.seconds.hasBber ? Reading(s.seconds.bber) : std::nullopt; }},
    // Not a figure of the path: a run shorter than this proves nothing either way.
    {"min-tries", CriterionUnit::Count, false, [](const Summary& s) -> Reading {
         // The one row that has a reading for any summary; a run without tries reads as 0.
         return static_cast<double>(s.tries); }},
};
// clang-format on

constexpr std::string_view kMinTries = "min-tries";
// This and kMinTries must match their names in kRows: Complete adds criteria under them, and Read
// uses the row it finds without a null check.
constexpr std::string_view kCorrupt = "corrupt";

// Matches the exact name, case included. ParseOne turns a null result into an error message; Read
// and Worse dereference it, so a Criterion must carry a name from kRows.
const Row* FindRow(std::string_view name) {
    for (const Row& row : kRows) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

// Strips spaces and tabs only. The result is a view into the same characters, so the text behind
// `s` must outlive it.
std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    // An empty or all-blank text ends here; substr would throw if given npos as its start.
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t");
    return s.substr(first, last - first + 1);
}

// The size is compared first because the subtraction is unsigned and would wrap for a tail longer
// than `s`.
bool EndsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A plain non-negative decimal ("0.01", "1e-9"); no sign, no inf or nan.
std::optional<double> Number(std::string_view s) {
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars accepts a minus sign, "inf" and "nan" and stops quietly at the first character it
    // cannot use. These checks turn all of that away: "-0" by its sign, "5x" because `end` is
    // short of the text's end, "1e999" by `ec`.
    if (s.empty() || s.front() == '-' || ec != std::errc() || end != s.data() + s.size() ||
        !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

// The limit in base units, or an error's words.
std::optional<double> Limit(CriterionUnit unit, std::string_view value, std::string* why) {
    switch (unit) {
        case CriterionUnit::Ratio: {
            // "0.1%" and "0.1 %" both give 0.1 / 100 = 0.001; the inner Trim takes the blank
            // before the sign.
            const bool percent = EndsWith(value, "%");
            const auto n = Number(Trim(percent ? value.substr(0, value.size() - 1) : value));
            // Number never returns a negative value, so -1 can stand for "not a number" and one
            // range test rejects both cases. A bare "1" means 100 %, while a bare "50" is refused
            // rather than taken as a percentage.
            const double ratio = n ? (percent ? *n / 100 : *n) : -1;
            if (ratio < 0 || ratio > 1) {
                *why = "a ratio is a percentage (0.01%) or a fraction from 0 to 1";
                return std::nullopt;
            }
            return ratio;
        }
        case CriterionUnit::Duration: {
            // "s" has to stay last: "5ms" and "5us" end in "s" too, and would be cut to "5m" and
            // "5u", which are not numbers.
            static constexpr std::pair<std::string_view, double> kUnits[] = {
                {"us", 1e-6}, {"ms", 1e-3}, {"s", 1}};
            for (const auto& [suffix, scale] : kUnits) {
                if (EndsWith(value, suffix)) {
                    // "5ms" leaves "5" and gives 5 * 1e-3 = 0.005 seconds. A number without a unit
                    // matches no suffix and ends in the error below.
                    const auto n = Number(Trim(value.substr(0, value.size() - suffix.size())));
                    if (n) {
                        return *n * scale;
                    }
                    break;
                }
            }
            *why = "a duration is a number with its unit: us, ms or s (5ms)";
            return std::nullopt;
        }
        case CriterionUnit::Count: {
            uint64_t n = 0;
            // Reading into an unsigned integer refuses a sign and reports overflow through `ec`;
            // "5.5" fails because parsing stops at the point.
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
                *why = "a count is a whole number";
                return std::nullopt;
            }
            return static_cast<double>(n);
        }
    }
    return std::nullopt;
}

// The operator at the start of `s` and its length; nullopt when there is none.
std::optional<std::pair<CriterionOp, size_t>> Operator(std::string_view s) {
    // The two-character operators come first: were "<" tried before "<=", "<=5" would leave "=5"
    // as the limit.
    static constexpr std::pair<std::string_view, CriterionOp> kOps[] = {
        {"<=", CriterionOp::AtMost},
        {">=", CriterionOp::AtLeast},
        {"<", CriterionOp::Below},
        {">", CriterionOp::Above},
        {"=", CriterionOp::Equal}};
    for (const auto& [text, op] : kOps) {
        // substr shortens itself to what is there, so a text shorter than the operator simply does
        // not match.
        if (s.substr(0, text.size()) == text) {
            return std::pair{op, text.size()};
        }
    }
    return std::nullopt;
}

// Splits at the first operator character. In "p99<=5ms" that is index 3: the name is "p99", the
// operator takes two characters, and "5ms" from index 5 becomes the limit 0.005. On failure
// `error` is set and nothing is returned.
std::optional<Criterion> ParseOne(std::string_view item, std::string* error) {
    const std::string quoted = "\"" + std::string(item) + "\": ";
    const auto at = item.find_first_of("<>=");
    if (at == std::string_view::npos) {
        *error = quoted + "no operator (<=, <, >=, >, =)";
        return std::nullopt;
    }
    const std::string_view name = Trim(item.substr(0, at));
    const Row* row = FindRow(name);
    if (row == nullptr) {
        *error = (name.empty() ? quoted + "no criterion named"
                               : "unknown criterion \"" + std::string(name) + "\"") +
                 " (known: " + CriteriaNames() + ")";
        return std::nullopt;
    }
    auto op = *Operator(item.substr(at));  // found: `at` is at one of its characters
    // Both "min-tries=100" and "min-tries>=100" are stored as AtLeast, so a longer run meets them
    // too; an upper bound or a strict one is refused.
    if (name == kMinTries) {
        if (op.first != CriterionOp::Equal && op.first != CriterionOp::AtLeast) {
            *error = quoted + "min-tries takes = (at least that many tries)";
            return std::nullopt;
        }
        op.first = CriterionOp::AtLeast;  // min-tries=N: at least N
    }
    std::string why;
    const auto limit = Limit(row->unit, Trim(item.substr(at + op.second)), &why);
    if (!limit) {
        *error = quoted + why;
        return std::nullopt;
    }
    // The text is kept as written for the reports, while the limit is in base units. The last
    // value is false for a written criterion and true for those Complete adds.
    return Criterion{row->name, std::string(item), op.first, *limit, row->unit, false};
}

bool Has(const Criteria& c, std::string_view name) {
    for (const Criterion& item : c.items) {
        if (item.name == name) {
            return true;
        }
    }
    return false;
}

// Appends one criterion, or returns false with `error` set and leaves `criteria` as it was.
bool Add(Criteria& criteria, std::string_view item, std::string* error) {
    item = Trim(item);
    if (item.empty()) {
        *error = "an empty criterion (two commas, or one at an end)";
        return false;
    }
    auto c = ParseOne(item, error);
    if (!c) {
        return false;
    }
    // Only the name is compared, so a range such as "p99>1ms,p99<5ms" is refused as well: a
    // criterion has one limit.
    if (Has(criteria, c->name)) {
        *error = c->name + " given twice";
        return false;
    }
    // The limit is also kept as a whole number, which Evaluate hands to Unjudged; the item itself
    // still joins the list and gets its own result.
    if (c->name == kMinTries) {
        criteria.minTries = static_cast<uint64_t>(c->limit);
    }
    criteria.items.push_back(std::move(*c));
    return true;
}

// The defaults the written criteria did not replace.
Criteria Complete(Criteria criteria) {
    // Someone who writes only "p99<=5ms" is thus also held to no damaged echo at all. A written
    // "corrupt<=3" takes the place of this default; defaults go after the written items.
    if (!Has(criteria, kCorrupt)) {
        criteria.items.push_back({std::string(kCorrupt), "corrupt=0", CriterionOp::Equal, 0,
                                  CriterionUnit::Count, true});
    }
    if (!Has(criteria, kMinTries)) {
        criteria.items.push_back({std::string(kMinTries),
                                  "min-tries=" + std::to_string(kDefaultMinTries),
                                  CriterionOp::AtLeast, static_cast<double>(kDefaultMinTries),
                                  CriterionUnit::Count, true});
    }
    return criteria;
}

// A decimal limit is rarely exact in binary: within a part in 10^9 of it counts as equal.
bool Near(double value, double limit) {
    // For a limit of 0.001 the tolerance is 1e-12. The floor of 1e-12 keeps it above zero for a
    // limit of 0, where it is 1e-21, so a count of 1 is still far from 0. For counts, neighbouring
    // whole numbers stay distinct as long as the limit is below 10^9.
    return std::fabs(value - limit) <= 1e-9 * std::max(std::fabs(limit), 1e-12);
}

// A value near the limit is treated as equal to it: it meets <=, >= and = but not < or >. A
// measured loss of 0.001 therefore passes "loss<=0.1%" and fails "loss<0.1%", whichever way binary
// rounding went.
bool Holds(CriterionOp op, double value, double limit) {
    const bool near = Near(value, limit);
    switch (op) {
        case CriterionOp::AtMost:
            return value < limit || near;
        case CriterionOp::Below:
            return value < limit && !near;
        case CriterionOp::AtLeast:
            return value > limit || near;
        case CriterionOp::Above:
            return value > limit && !near;
        case CriterionOp::Equal:
            return near;
    }
    return false;
}

// true when `a` is worse than `b` for the criterion.
bool Worse(const Criterion& c, double a, double b) {
    switch (c.op) {
        case CriterionOp::AtMost:
        case CriterionOp::Below:
            return a > b;
        case CriterionOp::AtLeast:
        case CriterionOp::Above:
            return a < b;
        // "=" does not say which side is bad, so the table does: for "corrupt=0" the higher count
        // is worse, for an availability the lower figure.
        case CriterionOp::Equal:
            return FindRow(c.name)->lowerPasses ? a > b : a < b;
    }
    return false;
}

Reading Read(const Criterion& c, const Summary& s) {
    return FindRow(c.name)->read(s);
}

// The verdict's reason when no criterion failed; empty when there is none.
std::string Unjudged(const Acceptance& a, const Summary& run,
                     std::optional<ping::EndReason> endedBy, uint64_t minTries) {
    // The first reason that applies is the one reported. No tries must come before no echoes,
    // since a run without tries has received nothing either.
    if (run.tries == 0) {
        return "no try was made";
    }
    if (Received(run) == 0) {
        return "no echo came back: nothing says the target answers echoes";
    }
    if (endedBy == ping::EndReason::ErrorLimit) {
        return "the run ended at its error limit";
    }
    if (run.tries < minTries) {
        return std::to_string(run.tries) + " tries, fewer than min-tries " +
               std::to_string(minTries);
    }
    // A criterion the summary had no reading for keeps the run from passing: without a jitter
    // figure the reason becomes "jitter not measured". Evaluate must have filled `a.criteria` by
    // now.
    std::string unmeasured;
    for (const CriterionResult& r : a.criteria) {
        if (r.result == Verdict::Inconclusive) {
            unmeasured += (unmeasured.empty() ? "" : ", ") + r.criterion.name;
        }
    }
    return unmeasured.empty() ? "" : unmeasured + " not measured";
}

std::string Trimmed(double v, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    std::string s = text;
    // Zeros are dropped only after a decimal point: "12.500" becomes "12.5" and "5.000" becomes
    // "5", while "100" keeps its zeros. A text with an exponent is left alone, as its last zeros
    // may belong to the exponent.
    if (s.find('.') != std::string::npos && s.find('e') == std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') {
            s.pop_back();
        }
    }
    return s;
}

// Goes back from base units to readable ones: 0.001 prints as "0.1 %" and 0.005 seconds as "5 ms".
std::string ValueText(CriterionUnit unit, double v) {
    switch (unit) {
        case CriterionUnit::Ratio:
            return Trimmed(v * 100, "%.7g") + " %";
        case CriterionUnit::Duration:
            return Trimmed(v * 1000, "%.3f") + " ms";
        case CriterionUnit::Count:
            return Trimmed(v, "%.0f");
    }
    return {};
}

// Gives, for example, "  p99<=5ms: PASS, 4.2 ms (limit 5 ms), worst 10-20 s: 4.8 ms". A dash
// stands for a missing reading, and the worst part is left out when no interval had one.
std::string CriterionLine(const CriterionResult& r) {
    const Criterion& c = r.criterion;
    std::string line = "  " + c.text + ": " + VerdictName(r.result) + ", " +
                       (r.value ? ValueText(c.unit, *r.value) : "-") + " (limit " +
                       ValueText(c.unit, c.limit) + ")";
    if (r.worst) {
        line += ", worst " + Trimmed(r.worst->startS, "%.3f") + "-" +
                Trimmed(r.worst->endS, "%.3f") + " s: " + ValueText(c.unit, r.worst->value);
    }
    return line + "\n";
}

Json::Value IntervalJson(const WorstInterval& w, std::chrono::system_clock::time_point runStart) {
    // Offsets are fractional seconds from the start of the run; the cast to whole microseconds
    // gives a duration that can be added to the clock's time point, and drops anything finer.
    auto at = [runStart](double offsetS) {
        return IsoTime(runStart + std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::duration<double>(offsetS)));
    };
    Json::Value v(Json::objectValue);
    v["start"] = at(w.startS);
    v["end"] = at(w.endS);
    v["start_s"] = w.startS;
    v["end_s"] = w.endS;
    return v;
}

}  // namespace

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass:
            return "PASS";
        case Verdict::Fail:
            return "FAIL";
        case Verdict::Inconclusive:
            return "INCONCLUSIVE";
    }
    // Reached only by a value outside the enumeration, which is reported as inconclusive rather
    // than as a pass.
    return "INCONCLUSIVE";
}

// Lists the names in table order; ParseOne puts them into its message for an unknown name.
std::string CriteriaNames() {
    std::string names;
    for (const Row& row : kRows) {
        names += (names.empty() ? "" : ", ") + std::string(row.name);
    }
    return names;
}

std::optional<Criteria> ParseCriteria(std::string_view text, std::string* error) {
    std::vector<std::string> list;
    size_t from = 0;
    // Empty pieces are kept on purpose, so that Add can refuse "loss<=1%,,p99<=5ms". The piece
    // after the last comma is added below the loop.
    for (size_t comma; (comma = text.find(',', from)) != std::string_view::npos; from = comma + 1) {
        list.emplace_back(text.substr(from, comma - from));
    }
    list.emplace_back(text.substr(from));
    // A wholly blank text gets its own message; a lone comma gives two pieces and Add's message
    // instead.
    if (list.size() == 1 && Trim(list.front()).empty()) {
        *error = "no criterion given";
        return std::nullopt;
    }
    return ParseCriteria(list, error);
}

// Stops at the first bad item, whose message is the one in `error`. An empty list is an error and
// does not fall back to the defaults alone.
std::optional<Criteria> ParseCriteria(const std::vector<std::string>& list, std::string* error) {
    if (list.empty()) {
        *error = "no criterion given";
        return std::nullopt;
    }
    Criteria criteria;
    for (const std::string& item : list) {
        if (!Add(criteria, item, error)) {
            return std::nullopt;
        }
    }
    return Complete(std::move(criteria));
}

// `worst` has one slot for each criterion at the same index, empty until an interval has a reading
// for it.
WorstIntervals::WorstIntervals(const Criteria& c) : criteria(c.items), worst(c.items.size()) {}

void WorstIntervals::Add(double startS, double endS, const Summary& interval) {
    for (size_t i = 0; i < criteria.size(); ++i) {
        // min-tries is about the length of the whole run, so no single interval is ranked by it.
        const Reading v =
            criteria[i].name == kMinTries ? std::nullopt : Read(criteria[i], interval);
        // Intervals without a reading are passed over. Worse is strict, so among equal readings
        // the one added first stays.
        if (v && (!worst[i] || Worse(criteria[i], *v, worst[i]->value))) {
            worst[i] = WorstInterval{startS, endS, *v};
        }
    }
}

Acceptance Evaluate(const Criteria& criteria, const Summary& run,
                    std::optional<ping::EndReason> endedBy, const WorstIntervals* worst) {
    Acceptance a;
    // An echo never came back: the target may not answer echoes at all, so nothing is judged.
    const bool dead = Received(run) == 0;
    std::string failed;
    for (size_t i = 0; i < criteria.items.size(); ++i) {
        // The slot is taken by index, so `worst` must have been built from these same criteria in
        // the same order. A null `worst` just leaves the intervals out.
        CriterionResult r{criteria.items[i], Read(criteria.items[i], run), Verdict::Inconclusive,
                          worst != nullptr ? worst->Of(i) : std::nullopt};
        const bool holds = r.value && Holds(r.criterion.op, *r.value, r.criterion.limit);
        // In a run without any echo the readings are still reported, a loss of 100 % for instance,
        // but their results stay inconclusive.
        if (r.value && !dead) {
            // Too few tries leaves a run unjudged, not failed.
            r.result =
                holds ? Verdict::Pass
                      : (r.criterion.name == kMinTries ? Verdict::Inconclusive : Verdict::Fail);
        }
        if (r.result == Verdict::Fail) {
            failed += (failed.empty() ? "" : ", ") + r.criterion.name;
        }
        a.criteria.push_back(std::move(r));
    }
    // A failure outweighs every reason in Unjudged: a run with half its tries lost fails
    // "loss<=1%" even when it is shorter than min-tries or ended at its error limit.
    if (!failed.empty()) {
        a.verdict = Verdict::Fail;
        a.reason = failed + " failed";
        return a;
    }
    a.reason = Unjudged(a, run, endedBy, criteria.minTries);
    a.verdict = a.reason.empty() ? Verdict::Pass : Verdict::Inconclusive;
    return a;
}

// For a caller that has all the intervals at hand; one that gets them one by one can feed a
// WorstIntervals itself and pass it to the overload above.
Acceptance Evaluate(const Criteria& criteria, const Summary& run,
                    std::optional<ping::EndReason> endedBy,
                    std::span<const IntervalFigures> intervals) {
    WorstIntervals worst(criteria);
    for (const IntervalFigures& i : intervals) {
        worst.Add(i.startS, i.endS, i.summary);
    }
    return Evaluate(criteria, run, endedBy, &worst);
}

// Has no line end, so that it can stand alone; AcceptanceText adds one.
std::string VerdictLine(const Acceptance& a) {
    std::string line = std::string("acceptance: ") + VerdictName(a.verdict);
    return a.reason.empty() ? line : line + " (" + a.reason + ")";
}

std::string AcceptanceText(const Acceptance& a) {
    std::string out = VerdictLine(a) + "\n";
    for (const CriterionResult& r : a.criteria) {
        out += CriterionLine(r);
    }
    return out +
           "a round trip cannot tell the direction: a PASS holds for both directions, a FAIL "
           "points at neither\n";
}

Json::Value AcceptanceJson(const Acceptance& a, std::chrono::system_clock::time_point runStart) {
    Json::Value v(Json::objectValue);
    v["verdict"] = VerdictName(a.verdict);
    // `list` refers to the array inside `v`, so appending to it fills the result directly.
    Json::Value& list = v["criteria"] = Json::Value(Json::arrayValue);
    for (const CriterionResult& r : a.criteria) {
        Json::Value c(Json::objectValue);
        c["name"] = r.criterion.name;
        c["text"] = r.criterion.text;
        c["limit"] = r.criterion.limit;
        // Null marks a criterion that could not be read, which a 0 would hide. Limit and value
        // share the base unit: fractions, seconds or counts.
        c["value"] = r.value ? Json::Value(*r.value) : Json::Value(Json::nullValue);
        c["result"] = VerdictName(r.result);
        c["worst_interval"] =
            r.worst ? IntervalJson(*r.worst, runStart) : Json::Value(Json::nullValue);
        list.append(c);
    }
    return v;
}

int AcceptanceExitStatus(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass:
            return 0;
        case Verdict::Fail:
            return kExitAcceptFail;
        case Verdict::Inconclusive:
            return kExitAcceptInconclusive;
    }
    return kExitAcceptInconclusive;
}

double AcceptanceMetricValue(Verdict result) {
    switch (result) {
        case Verdict::Pass:
            return 1;
        case Verdict::Fail:
            return 0;
        case Verdict::Inconclusive:
            // NaN keeps an unjudged result apart from both 1 and 0; it compares unequal to
            // everything, itself included, so test for it with isnan.
            return std::numeric_limits<double>::quiet_NaN();
    }
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace stats
