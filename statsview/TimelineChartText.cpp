// What the timeline tells in words: a column's span and counts for the tooltip and the cursor,
// and the whole chart for screen readers.
#include <cmath>

#include "statsview/TimelineChart.h"

namespace statsview {
namespace {

// "1 try", "2 tries".
QString Tries(uint64_t n) {
    return n == 1 ? QStringLiteral("1 try") : QStringLiteral("%1 tries").arg(n);
}

}  // namespace

// From one minute on the time is rounded to tenths before it is split, so a carry reaches the
// minutes: 119960 ms becomes 1200 tenths and reads "2:00.0", not "1:60.0". 245600 ms gives 2456
// tenths, 245 s, and so "4:05.6".
QString FormatSinceStart(double ms) {
    if (ms < 60000) {
        return QString::number(ms / 1000, 'f', 1) + QStringLiteral(" s");
    }
    const auto tenths = static_cast<int64_t>(std::llround(ms / 100));
    const int64_t s = tenths / 10;
    const int64_t h = s / 3600;
    // Minutes within the hour: 3723 s are 62 whole minutes, of which 2 remain beside 1 hour.
    const int64_t m = s / 60 % 60;
    const QString sec =
        QStringLiteral("%1.%2").arg(s % 60, 2, 10, QLatin1Char('0')).arg(tenths % 10);
    if (h == 0) {
        return QStringLiteral("%1:%2").arg(m).arg(sec);
    }
    return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(sec);
}

// On the try axis a column's start and end count tries from zero with the end left out, while the
// text counts from one: 10 to 20 reads "tries 11 to 20", and 0 to 1 reads "try 1".
QString TimelineChart::AxisSpan(const Column& c) const {
    if (xAxis == XAxis::Time) {
        return QStringLiteral("%1 to %2").arg(FormatSinceStart(c.start), FormatSinceStart(c.end));
    }
    const auto first = static_cast<qulonglong>(std::llround(c.start)) + 1;
    const auto last = static_cast<qulonglong>(std::llround(c.end));
    QString text = first == last ? QStringLiteral("try %1").arg(first)
                                 : QStringLiteral("tries %1 to %2").arg(first).arg(last);
    if (c.data.Total() != 0) {
        text += QStringLiteral(", sent %1 to %2")
                    .arg(FormatSinceStart(c.data.firstSentMs), FormatSinceStart(c.data.lastSentMs));
    }
    return text;
}

// Starts with a space, so it can follow AxisSpan directly, and is empty when there is no clock to
// tell. On the try axis start and end are try numbers, so the times come from the first and last
// try sent, and a column without tries has none.
QString TimelineChart::WallSpan(const Column& c) const {
    if (!wallStart.isValid()) {
        return {};
    }
    double from = c.start, to = c.end;
    if (xAxis == XAxis::Try) {
        if (c.data.Total() == 0) {
            return {};
        }
        from = c.data.firstSentMs;
        to = c.data.lastSentMs;
    }
    const QString format = QStringLiteral("HH:mm:ss.zzz");
    return QStringLiteral(" (%1 to %2)")
        .arg(wallStart.addMSecs(std::llround(from)).toString(format),
             wallStart.addMSecs(std::llround(to)).toString(format));
}

// Calls Remap itself, so tooltips, keys and UpdateDescription may ask right after new data or a
// resize, before the next paint.
QString TimelineChart::DescribeColumn(int column) {
    Remap();
    // Guards the index below, so a column outside the plot is answered with an empty text, which
    // callers take as nothing to show.
    if (ColumnAt(mapped, column) < 0 || mapped.span <= 0) {
        return {};
    }
    const Column& c = mapped.columns[static_cast<size_t>(column)];
    const auto count = [&](ping::OutcomeKind k) {
        return QString::number(c.data.counts[static_cast<int>(k)]);
    };
    if (c.data.Total() == 0) {
        // No try left in this span: the one before was waiting for its reply, or its timeout.
        return QStringLiteral("%1%2\nwaiting: no try was sent in this span")
            .arg(AxisSpan(c), WallSpan(c));
    }
    // The first arg() call fills %1 to %3 and the second %4 to %8, so the order of the arguments
    // must follow the numbers in the text.
    QString text =
        QStringLiteral(
            "%1%2\n%3: %4 ok, %5 timeout, %6 mismatch, "
            "%7 ICMP error, %8 local")
            .arg(AxisSpan(c), WallSpan(c), Tries(c.data.Total()))
            .arg(count(ping::OutcomeKind::Ok), count(ping::OutcomeKind::Timeout),
                 count(ping::OutcomeKind::Mismatch), count(ping::OutcomeKind::IcmpError),
                 count(ping::OutcomeKind::Local));
    if (c.HasRtt()) {
        text += QStringLiteral("\nround trip min %1, mean %2, max %3 ms")
                    .arg(c.data.rttMinMs, 0, 'f', 3)
                    .arg(c.data.RttMeanMs(), 0, 'f', 3)
                    .arg(c.data.rttMaxMs, 0, 'f', 3);
    } else {
        text += QStringLiteral("\nno reply");
    }
    return text;
}

// The totals come from the time series on either axis; only the cursor's line follows the axis on
// show. Every call works the text out in full, which is why Changed limits how often a live run
// gets here.
void TimelineChart::UpdateDescription() {
    // What the chart shows, for those who cannot see it; the arrow keys read the columns.
    stats::Bucket all;
    for (const stats::Bucket& b : series.buckets) {
        all.Add(b);
    }
    const uint64_t total = all.Total();
    const uint64_t* counts = all.counts;
    QString text;
    if (total == 0) {
        text = QStringLiteral("No probes yet");
    } else {
        // The time the buckets cover: 120 buckets of 500 ms make 60000 ms, told as "1:00.0".
        const double span = static_cast<double>(series.buckets.size()) * series.widthMs;
        text = QStringLiteral("%1 over %2").arg(Tries(total), FormatSinceStart(span));
        // The minimum and maximum are told only when at least one reply backs them.
        text += all.replies != 0 ? QStringLiteral(", round trip %1 to %2 ms")
                                       .arg(all.rttMinMs, 0, 'f', 3)
                                       .arg(all.rttMaxMs, 0, 'f', 3)
                                 : QStringLiteral(", no reply");
        text += QStringLiteral("; %1 timeout, %2 mismatch, %3 ICMP error, %4 local")
                    .arg(counts[static_cast<int>(ping::OutcomeKind::Timeout)])
                    .arg(counts[static_cast<int>(ping::OutcomeKind::Mismatch)])
                    .arg(counts[static_cast<int>(ping::OutcomeKind::IcmpError)])
                    .arg(counts[static_cast<int>(ping::OutcomeKind::Local)]);
        text += FailureRunsText();
        text += xAxis == XAxis::Time ? QStringLiteral("; by time") : QStringLiteral("; by try");
        if (cursor >= 0) {
            text += QStringLiteral("\nAt the cursor: ") + DescribeColumn(cursor);
        }
    }
    describedOnce = true;
    // Setting the description makes a screen reader speak, so an unchanged text is not set again
    // and describedAt keeps the time of the last real change.
    if (text != accessibleDescription()) {
        setAccessibleDescription(text);
        describedAt = clockMs();
    }
}

// Three cases: no failed run gives an empty text, failures without a burst say so, and otherwise
// the bursts are counted and the longest is described.
QString TimelineChart::FailureRunsText() const {
    const stats::Summary::FailureRun& run = longestFailureRun;
    if (run.tries == 0) {
        return {};
    }
    if (failureBursts == 0) {
        return QStringLiteral("; the failures spread, none in consecutive tries");
    }
    QString at = FormatSinceStart(run.startMs);
    // startMs counts from the start of the run, so it is added to the wall clock: a start at
    // 10:00:00 and 65000 ms give "10:01:05 (1:05.0 into the run)". Without a clock the time into
    // the run stands alone.
    if (wallStart.isValid()) {
        at = QStringLiteral("%1 (%2 into the run)")
                 .arg(wallStart.addMSecs(std::llround(run.startMs))
                          .toString(QStringLiteral("HH:mm:ss")),
                      at);
    }
    return QStringLiteral(
               "; failures in bursts (failures in consecutive tries): %1, the longest began at "
               "%2 with try %3 and lasted %4 (%5 ms)")
        .arg(failureBursts)
        .arg(at)
        .arg(run.firstTry)
        .arg(Tries(run.tries))
        .arg(run.spanMs, 0, 'f', 3);
}

}  // namespace statsview
