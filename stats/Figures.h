#pragma once

// A run's figures, one row each: what it measures, how it is read from the statistics and
// where each face shows it. The text summary, the JSON, the Statistics window and the metrics
// draw from this table, so that a figure is added in one place and a test can hold every face
// to it.
#include <json/value.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "stats/Report.h"
#include "stats/RunStats.h"

namespace stats {

enum Face : unsigned {
    kText = 1u << 0,      // FormatSummary's lines
    kJson = 1u << 1,      // SummaryJson: the tool's --json, the window's saved report
    kWindow = 1u << 2,    // the Statistics window's figures
    kMetrics = 1u << 3,   // the tool's Prometheus series
    kAnatomy = 1u << 4,   // CorruptionJson: the damage's anatomy, also each hop's of a path run
    kInterval = 1u << 5,  // IntervalJson: a line of the tool's --intervals, of its tries alone
};

// What a figure measures, which says how each face writes it.
enum class Unit {
    Count,    // 42
    Ms,       // 0.045; the window adds " ms"
    Seconds,  // a duration: 60.123
    Percent,  // 5.00; the window adds " %"
    Rate,     // a small ratio: 3.5e-02
    Ratio,    // a ratio of seconds: 0.0123
    Time,     // a moment: ISO 8601 in text and JSON, Unix seconds in the metrics
    Word,     // a name or a text
    Shape,    // a list or an object, in a shape each face gives it
};

struct FigureInput {
    const ReportHeader& header;
    const Summary& summary;
    // The seconds to read in place of the summary's: the metrics' counters show only the
    // settled ones while the run goes on.
    const SecondsFigures* seconds = nullptr;

    const SecondsFigures& Seconds() const {
        return seconds != nullptr ? *seconds : summary.seconds;
    }
};

// A figure as read: nothing ("-", null), a count, a real number, a word, or a Shape's JSON.
struct Reading {
    enum class Kind { None, Count, Real, Word, Json };
    Kind kind = Kind::None;
    uint64_t count = 0;
    double real = 0;
    std::string word;
    Json::Value json;

    bool Has() const { return kind != Kind::None; }
    double Number() const { return kind == Kind::Count ? static_cast<double>(count) : real; }
};

enum class MetricKind { Counter, Gauge, Histogram };

// A Prometheus family, in the order the metrics list them.
struct MetricFamily {
    const char* name;
    MetricKind kind;
    const char* help;
    bool perTarget = true;  // false: the host's, once and without a target's labels
};

// A figure's series: its family, and the label that tells it from the family's others.
struct MetricSeries {
    const char* family = nullptr;  // null: no series
    const char* label = nullptr;   // null: the family's only series
    const char* value = nullptr;
};

struct Figure {
    // As tests and docs call it; the key's path in the JSON ("failures.timeout") where it has
    // one, and in the anatomy after "corruption.".
    const char* name;
    Unit unit;
    unsigned faces;  // Face bits
    // Null where the face that shows it knows the value, not the statistics (the metrics' times).
    Reading (*read)(const FigureInput&) = nullptr;
    // The window's name for the figure it shows this one in; several figures may share one.
    const char* window = nullptr;
    MetricSeries metric = {};
    // The summary's words where its unit does not give them: a Shape's, the run's end.
    std::string (*text)(const FigureInput&) = nullptr;
};

// A line of the text summary: figures' names in braces, each replaced by its text; shown
// when `shows` says so, always without it.
struct TextLine {
    const char* format;
    bool (*shows)(const FigureInput&) = nullptr;
};

std::span<const Figure> Figures();
std::span<const MetricFamily> MetricFamilies();
std::span<const TextLine> TextLines();
// Null for a name that is not in the table.
const Figure* FindFigure(std::string_view name);
const MetricFamily* FindMetricFamily(std::string_view name);

// A figure's reading; nothing for one without a reader.
Reading Read(const Figure& figure, const FigureInput& in);

}  // namespace stats
