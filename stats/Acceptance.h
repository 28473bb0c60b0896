#pragma once

// Acceptance: a run judged against criteria a technician writes ("loss<=0.01%,p99<=5ms"). It
// reads the run's summary once it ended, and each interval's summary as it closes, so it costs
// a probe nothing.
#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ping/Run.h"
#include "stats/RunStats.h"

namespace stats {

enum class Verdict : uint8_t { Pass, Fail, Inconclusive };
const char* VerdictName(Verdict verdict);  // "PASS", "FAIL", "INCONCLUSIVE"

enum class CriterionOp : uint8_t { AtMost, Below, AtLeast, Above, Equal };  // <= < >= > =
// How a limit is written: a ratio as a percentage or a plain fraction; a duration in us, ms or
// s; a count as a whole number.
enum class CriterionUnit : uint8_t { Ratio, Duration, Count };

struct Criterion {
    std::string name;  // "loss", "p99", ... as the table of criteria names it
    std::string text;  // as written, spaces trimmed; a default's is "corrupt=0", "min-tries=1000"
    CriterionOp op = CriterionOp::AtMost;
    double limit = 0;  // in base units: a ratio, seconds, a count
    CriterionUnit unit = CriterionUnit::Ratio;
    bool byDefault = false;  // not written: corrupt=0 or min-tries=1000
};

constexpr uint64_t kDefaultMinTries = 1000;

// The criteria as written, then corrupt=0 and min-tries=1000 for those not written.
struct Criteria {
    std::vector<Criterion> items;
    uint64_t minTries = kDefaultMinTries;
};

// Comma-separated NAME OP VALUE items. nullopt with *error saying what is wrong: a name it does
// not know, a missing operator, a value without its unit or out of range, a name given twice,
// nothing given. The faces make the error a usage error.
std::optional<Criteria> ParseCriteria(std::string_view text, std::string* error);
// The same from a list of single criteria (a config file's list).
std::optional<Criteria> ParseCriteria(const std::vector<std::string>& list, std::string* error);
// The names it knows, for help texts: "loss, corrupt, p50, ..."
std::string CriteriaNames();

// The interval where a criterion's value was worst, [startS, endS) seconds from the run's start,
// and its value there (base units).
struct WorstInterval {
    double startS = 0, endS = 0, value = 0;
};

// One interval's summary (its outcomes only) with its span.
struct IntervalFigures {
    double startS = 0, endS = 0;
    Summary summary;
};

// For each criterion, the worst of the intervals added so far: a run keeps one value for each,
// however long it goes. Worst is the highest for <= and <, the lowest for >= and >, and for =
// the way the criterion passes less (the highest corrupt=0); the earliest on a tie. Intervals
// where the value cannot be measured (no reply for p99) are passed over; min-tries has none.
class WorstIntervals {
  public:
    explicit WorstIntervals(const Criteria& criteria);
    void Add(double startS, double endS, const Summary& interval);
    // By the index in Criteria::items.
    const std::optional<WorstInterval>& Of(size_t criterion) const { return worst.at(criterion); }

  private:
    std::vector<Criterion> criteria;
    std::vector<std::optional<WorstInterval>> worst;
};

struct CriterionResult {
    Criterion criterion;
    std::optional<double> value;  // base units; nullopt: the run cannot measure it (no reply)
    Verdict result = Verdict::Inconclusive;
    std::optional<WorstInterval> worst;
};

struct Acceptance {
    // FAIL when a criterion fails; else INCONCLUSIVE when one could not be measured, the run made
    // fewer tries than min-tries, no echo came back at all (then every criterion is), or the
    // run ended at its error limit; else PASS. A run ended by a signal is judged on what it
    // measured.
    Verdict verdict = Verdict::Inconclusive;
    std::string reason;  // why not PASS, as the verdict line gives it; empty for PASS
    std::vector<CriterionResult> criteria;
};

// endedBy nullopt: the run goes on, judged on what it measured so far. `worst` may be null (a
// face without intervals): then no criterion names one.
Acceptance Evaluate(const Criteria& criteria, const Summary& run,
                    std::optional<ping::EndReason> endedBy,
                    const WorstIntervals* worst = nullptr);
Acceptance Evaluate(const Criteria& criteria, const Summary& run,
                    std::optional<ping::EndReason> endedBy,
                    std::span<const IntervalFigures> intervals);

// "acceptance: FAIL (loss failed)", without a line end: the window's verdict row.
std::string VerdictLine(const Acceptance& acceptance);
// The report's lines, each ending in '\n':
//   acceptance: FAIL (loss failed)
//     loss<=0.01%: FAIL, 0.5 % (limit 0.01 %), worst 120-130 s: 2.1 %
//     corrupt=0: PASS, 0 (limit 0), worst 0-10 s: 0
//     p99<=5ms: INCONCLUSIVE, - (limit 5.000 ms)
//   a round trip cannot tell the direction: a PASS holds for both directions, a FAIL points at
//   neither
// (the last is one line).
std::string AcceptanceText(const Acceptance& acceptance);
// {verdict, criteria: [{name, text, limit, value, result, worst_interval}]}: limit and value in
// base units (value null when not measurable), worst_interval {start, end} as the intervals file
// gives its lines' (ISO 8601 from runStart), with start_s and end_s, or null.
Json::Value AcceptanceJson(const Acceptance& acceptance,
                           std::chrono::system_clock::time_point runStart);

// The tool's exit status under --accept: 0 PASS, 4 FAIL, 5 INCONCLUSIVE.
constexpr int kExitAcceptFail = 4;
constexpr int kExitAcceptInconclusive = 5;
int AcceptanceExitStatus(Verdict verdict);
// The metric korvander_acceptance{criterion="NAME"}: 1 pass, 0 fail, NaN inconclusive.
inline constexpr const char* kAcceptanceMetric = "korvander_acceptance";
double AcceptanceMetricValue(Verdict result);

}  // namespace stats
