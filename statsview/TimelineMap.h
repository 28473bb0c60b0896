#pragma once

// The timeline's geometry without a window: the engine's time buckets laid onto pixel columns,
// and round trips onto a vertical axis. Costs depend on the bucket and column counts only,
// never on the number of probes.
#include <cstdint>
#include <vector>

#include "stats/RunStats.h"

namespace statsview {

// The failures the chart marks, each in its own lane along the top.
enum class MarkKind { Timeout, Mismatch, IcmpError, Local };
constexpr int kMarkKinds = 4;
const char* MarkName(MarkKind kind);  // "timeout", "mismatch", "ICMP error", "local"

// What the x axis counts: milliseconds since the run's start, or tries.
enum class XAxis { Time, Try };

struct Column {
    // The buckets this column stands for, merged: those whose middle falls in the column, or,
    // where buckets are wider than a column, the one bucket that covers the column's middle.
    // In the axis' unit: [start, end) ms since the start, or tries start + 1 .. end.
    double start = 0, end = 0;
    stats::Bucket data;
    // Failures drawn in this column. Every bucket's failures are drawn in exactly one column
    // (where its middle falls), so the marks add up to the run's failures.
    uint64_t marks[kMarkKinds] = {};
    bool HasRtt() const { return data.replies != 0; }
    // Of its tries, those that failed and those that came back corrupt; 0 without tries.
    double FailedShare() const;
    double CorruptShare() const;
};

struct Timeline {
    XAxis axis = XAxis::Time;
    double span = 0;  // the x axis runs from 0 to span: every bucket the run has reached
    std::vector<Column> columns;
    bool hasRtt = false;
    double rttMinMs = 0, rttMaxMs = 0;  // over all columns with replies
};

// One entry per column; an empty series gives empty columns over a span of 0. `width` is each
// bucket's, in the axis' unit.
Timeline MapBuckets(const std::vector<stats::Bucket>& buckets, double width, XAxis axis,
                    int columns);
Timeline MapBuckets(const stats::TimeSeries& series, int columns);
Timeline MapBuckets(const stats::TrySeries& series, int columns);

// The column under x (0 .. columns - 1), -1 outside.
int ColumnAt(const Timeline& timeline, int x);

struct YAxis {
    bool log = false;
    double lowMs = 0, highMs = 1;  // the bottom and the top of the axis
    std::vector<double> ticksMs;   // where to draw grid lines and labels, bottom to top
};

// Linear: 0 to a round value at or above the largest round trip. Log: whole decades around
// the round trips; a round trip of 0 (no resolution) sits on the bottom line.
YAxis ChooseYAxis(const Timeline& timeline, bool log);

// Pixel row of `ms` between top (the axis' high end) and bottom, clamped to them.
double YFor(const YAxis& axis, double ms, double top, double bottom);

// Steps for the time axis: a round step in seconds giving at most maxTicks intervals.
double TimeTickStepMs(double spanMs, int maxTicks);
// Steps for the try axis: a whole round number of tries (1, 2 or 5 times a power of ten).
double TryTickStep(double span, int maxTicks);

}  // namespace statsview
