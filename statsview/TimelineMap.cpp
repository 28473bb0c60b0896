/*
 * Lays run statistics onto pixel columns and picks scales and tick steps for the axes. Both series
 * overloads hand their buckets to the vector one, which gives each bucket to the column under its
 * middle, then lends a bucket to each column left without one. The resulting Timeline feeds
 * ChooseYAxis, and YFor turns round trips into pixel rows on the axis that gives. No state is kept
 * between calls.
 */
#include "statsview/TimelineMap.h"

#include <algorithm>
#include <cmath>

namespace statsview {
namespace {

// Indexed like Column::marks, so the order must follow MarkKind; swapping two entries would count
// failures in the wrong lane.
constexpr ping::OutcomeKind kMarkOutcome[kMarkKinds] = {
    ping::OutcomeKind::Timeout, ping::OutcomeKind::Mismatch, ping::OutcomeKind::IcmpError,
    ping::OutcomeKind::Local};

// The first bucket overwrites the range: a fresh column starts at 0, and std::min would keep that
// 0.
void Take(Column& column, const stats::Bucket& b, double start, double end, bool first) {
    column.start = first ? start : std::min(column.start, start);
    column.end = first ? end : std::max(column.end, end);
    column.data.Add(b);
}

// A round step (1, 2 or 5 times a power of ten) at or above v.
double NiceStep(double v) {
    if (v <= 0) {
        return 1;
    }
    // The nudge keeps an exact power of ten in its own decade when log10 lands a hair below the
    // integer.
    const double decade = std::pow(10.0, std::floor(std::log10(v) + 1e-9));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * decade >= v * (1 - 1e-9)) {
            return m * decade;
        }
    }
    // For v = 7 the decade is 1 and even 5 is too small, so the step is 10.
    return 10 * decade;
}

}  // namespace

const char* MarkName(MarkKind kind) {
    switch (kind) {
        case MarkKind::Timeout:
            return "timeout";
        case MarkKind::Mismatch:
            return "mismatch";
        case MarkKind::IcmpError:
            return "ICMP error";
        case MarkKind::Local:
            break;
    }
    return "local";
}

double Column::FailedShare() const {
    const uint64_t total = data.Total();
    return total == 0 ? 0
                      : static_cast<double>(
                            total - data.counts[static_cast<int>(ping::OutcomeKind::Ok)]) /
                            static_cast<double>(total);
}

double Column::CorruptShare() const {
    const uint64_t total = data.Total();
    return total == 0
               ? 0
               : static_cast<double>(data.counts[static_cast<int>(ping::OutcomeKind::Mismatch)]) /
                     static_cast<double>(total);
}

Timeline MapBuckets(const stats::TimeSeries& series, int columns) {
    return MapBuckets(series.buckets, series.widthMs, XAxis::Time, columns);
}

Timeline MapBuckets(const stats::TrySeries& series, int columns) {
    return MapBuckets(series.buckets, static_cast<double>(series.width), XAxis::Try, columns);
}

Timeline MapBuckets(const std::vector<stats::Bucket>& buckets, double width, XAxis axis,
                    int columns) {
    Timeline t;
    t.axis = axis;
    if (columns <= 0) {
        return t;
    }
    const uint64_t n = buckets.size();
    const uint64_t w = static_cast<uint64_t>(columns);
    t.span = static_cast<double>(n) * width;
    t.columns.resize(static_cast<size_t>(columns));
    if (n == 0) {
        return t;
    }
    // Integer arithmetic: bucket i's middle lies in column floor((2i + 1) w / 2n).
    std::vector<bool> owned(t.columns.size(), false);
    for (uint64_t i = 0; i < n; ++i) {
        const stats::Bucket& b = buckets[i];
        // With 4 buckets on 2 columns, bucket 1 gives 3 * 2 / 8 = 0 and bucket 2 gives 5 * 2 / 8 =
        // 1. Since i < n, c stays below w.
        const auto c = static_cast<size_t>((2 * i + 1) * w / (2 * n));
        Column& column = t.columns[c];
        Take(column, b, static_cast<double>(i) * width, static_cast<double>(i + 1) * width,
             !owned[c]);
        owned[c] = true;
        for (int k = 0; k < kMarkKinds; ++k) {
            column.marks[k] += b.counts[static_cast<int>(kMarkOutcome[k])];
        }
    }
    for (uint64_t c = 0; c < w; ++c) {
        if (owned[c]) {
            continue;
        }
        // Buckets wider than a column: the bucket under the column's middle.
        const uint64_t i = (2 * c + 1) * n / (2 * w);
        // With 2 buckets on 5 columns, the buckets own columns 1 and 3; column 0 borrows bucket 0,
        // columns 2 and 4 borrow bucket 1. Marks are not added here, or a failure would be drawn
        // more than once.
        Take(t.columns[c], buckets[i], static_cast<double>(i) * width,
             static_cast<double>(i + 1) * width, true);
    }
    // A bucket lent to several columns is added several times, so only the extremes and the test
    // for replies are taken from this sum, not its counts.
    stats::Bucket all;
    for (const Column& column : t.columns) {
        all.Add(column.data);
    }
    t.hasRtt = all.replies != 0;
    t.rttMinMs = all.rttMinMs;
    t.rttMaxMs = all.rttMaxMs;
    return t;
}

int ColumnAt(const Timeline& timeline, int x) {
    return x >= 0 && static_cast<size_t>(x) < timeline.columns.size() ? x : -1;
}

YAxis ChooseYAxis(const Timeline& timeline, bool log) {
    YAxis axis;
    axis.log = log;
    const double max = timeline.hasRtt ? timeline.rttMaxMs : 0;
    if (!log) {
        // A maximum of 37 ms gives NiceStep(9.25) = 10, a top of 40 and ticks at 0, 10, 20, 30 and
        // 40.
        const double step = max > 0 ? NiceStep(max / 4) : 0.25;
        axis.lowMs = 0;
        axis.highMs = max > 0 ? std::max(step, std::ceil(max / step - 1e-9) * step) : 1;
        for (int i = 0; i * step <= axis.highMs * (1 + 1e-9); ++i) {
            axis.ticksMs.push_back(i * step);
        }
        return axis;
    }
    // The smallest round trip above 0 sets the bottom decade; 1 us is the finest a reply has.
    double minPositive = 0;
    for (const Column& column : timeline.columns) {
        if (!column.HasRtt()) {
            continue;
        }
        // A minimum can be 0 while the mean or maximum is not, so all three are looked at.
        for (double v : {column.data.rttMinMs, column.data.RttMeanMs(), column.data.rttMaxMs}) {
            if (v > 0 && (minPositive == 0 || v < minPositive)) {
                minPositive = v;
            }
        }
    }
    if (minPositive <= 0) {
        minPositive = 0.001;
    }
    const double lowExp = std::floor(std::log10(minPositive) + 1e-9);
    double highExp = max > 0 ? std::ceil(std::log10(max) - 1e-9) : lowExp + 1;
    // Round trips of exactly 1 ms give 0 for both exponents; the extra decade keeps YFor from
    // dividing by zero.
    if (highExp <= lowExp) {
        highExp = lowExp + 1;
    }
    axis.lowMs = std::pow(10.0, lowExp);
    axis.highMs = std::pow(10.0, highExp);
    for (double e = lowExp; e <= highExp; e += 1) {
        axis.ticksMs.push_back(std::pow(10.0, e));
    }
    return axis;
}

double YFor(const YAxis& axis, double ms, double top, double bottom) {
    double frac = 0;
    if (axis.log) {
        // Also catches 0, whose logarithm is minus infinity.
        frac = ms <= axis.lowMs ? 0
                                : (std::log10(ms) - std::log10(axis.lowMs)) /
                                      (std::log10(axis.highMs) - std::log10(axis.lowMs));
    } else if (axis.highMs > axis.lowMs) {
        frac = (ms - axis.lowMs) / (axis.highMs - axis.lowMs);
    }
    frac = std::clamp(frac, 0.0, 1.0);
    return bottom - frac * (bottom - top);
}

double TryTickStep(double span, int maxTicks) {
    // A step below 1 would put ticks between whole tries.
    return std::max(1.0, NiceStep(span / std::max(1, maxTicks)));
}

double TimeTickStepMs(double spanMs, int maxTicks) {
    static constexpr double kStepsS[] = {0.1,  0.2,  0.5,  1,     2,     5,     10,
                                         15,   30,   60,   120,   300,   600,   900,
                                         1800, 3600, 7200, 10800, 21600, 43200, 86400};
    if (maxTicks < 1) {
        maxTicks = 1;
    }
    double stepMs = 0;
    for (double s : kStepsS) {
        stepMs = s * 1000;
        if (spanMs / stepMs <= maxTicks) {
            return stepMs;
        }
    }
    // Beyond days: whole days, doubled until they fit.
    while (spanMs / stepMs > maxTicks) {
        // Ten days in at most 4 intervals: 1 day gives 10, 2 days 5, 4 days 2.5, so the step is 4
        // days.
        stepMs *= 2;
    }
    return stepMs;
}

}  // namespace statsview
