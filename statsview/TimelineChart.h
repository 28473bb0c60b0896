#pragma once

// The run's timeline: round trips over time or over tries as a min..max band with the mean
// line, the failures as marks in lanes along the top, and under the plot a strip coloured by
// the share of each column's tries that failed.
#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPointF>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "stats/RunStats.h"
#include "statsview/TimelineMap.h"

namespace statsview {

// Every colour the chart draws, from the palette it is drawn with: the neutral ones are the
// palette's, the hues are made legible against its base (a contrast of at least 3:1).
struct ChartColors {
    QColor base, text, grid, frame;
    QColor band, mean;
    QColor marks[kMarkKinds];
    QColor stripNone;  // the strip where tries went through
    QColor loss;       // the strip where every try failed without an echo
    QColor corrupt;    // the strip where every try came back corrupt

    static ChartColors For(const QPalette& palette);
    // The strip's colour for a column whose tries failed in `failed` (0..1) of cases, of which
    // `corrupt` came back corrupt.
    QColor Strip(double failed, double corrupt) const;
};

// WCAG's contrast ratio of two colours, 1 to 21.
double Contrast(const QColor& a, const QColor& b);

class TimelineChart : public QWidget {
    Q_OBJECT

  public:
    static constexpr qint64 kLiveDescriptionMs = 10000;

    explicit TimelineChart(QWidget* parent = nullptr);

    // `live`: the run goes on, and a changed description waits until kLiveDescriptionMs have
    // passed since the last one. Not live (the run ended, a new one), it changes at once.
    void SetSeries(stats::TimeSeries series, bool live = false);
    void SetTries(stats::TrySeries tries, bool live = false);
    const stats::TimeSeries& Series() const { return series; }
    void SetLogScale(bool on);
    bool LogScale() const { return logScale; }
    void SetXAxis(XAxis axis);
    XAxis Axis() const { return xAxis; }
    // When the run started on the wall clock; an invalid time leaves the clock out.
    void SetWallStart(const QDateTime& start);
    // How the run's failures lie: runs of two or more in consecutive tries, and the longest.
    void SetFailureRuns(uint64_t bursts, const stats::Summary::FailureRun& longest);

    struct AxisLabel {
        QRectF rect;
        QString text;
        Qt::Alignment align;
    };
    // The axes' labels as drawn at the widget's current size: a label that would overlap the
    // one before it on its axis is left out.
    // `xTicks`, when given, gets where the x axis' grid lines go.
    std::vector<AxisLabel> AxisLabels(std::vector<double>* xTicks = nullptr);

    // Where the columns are drawn: one column per pixel of its width.
    QRect PlotRect() const;
    // The loss strip under the plot, as wide as it.
    QRect StripRect() const;
    // The series as drawn at the widget's current size and axis.
    const Timeline& Mapped();
    // The tooltip text of a column: its span and counts; empty outside the plot.
    QString DescribeColumn(int column);
    // The keyboard's column (arrow keys), -1 when none.
    int CursorColumn() const { return cursor; }

    // Worked out once per palette.
    const ChartColors& Colors() const;
    // The kind's shape, about `size` pixels across, centred on `at`.
    static void DrawMark(QPainter& painter, MarkKind kind, QPointF at, double size,
                         const ChartColors& colors);

    // Milliseconds of a steady clock; tests replace it.
    std::function<qint64()> clockMs;

    QSize sizeHint() const override;
    // Room for the lanes, the labels and a plot of a few lines of text, whatever the font.
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    struct Margins {
        int left, top, right, bottom, lane, strip;
    };
    Margins Layout() const;
    void Remap();
    void Changed(bool live);
    void UpdateDescription();
    QString WallSpan(const Column& c) const;
    QString FailureRunsText() const;
    // The next column after `from` (before it with `step` -1) that holds a failure; -1 when none.
    int NextFailureColumn(int from, int step);
    // Appends the x axis' labels; returns where its ticks' grid lines go.
    std::vector<double> XAxisLabels(std::vector<AxisLabel>& labels);
    std::vector<AxisLabel> YAxisLabels(const YAxis& axis) const;
    QString AxisSpan(const Column& c) const;
    const QPixmap& MarkPixmap(MarkKind kind);

    stats::TimeSeries series;
    stats::TrySeries tries;
    Timeline mapped;
    int mappedWidth = -1;
    bool logScale = false;
    XAxis xAxis = XAxis::Time;
    QDateTime wallStart;
    uint64_t failureBursts = 0;
    stats::Summary::FailureRun longestFailureRun;
    int cursor = -1;
    qint64 describedAt = 0;
    bool describedOnce = false;
    QPixmap markPixmaps[kMarkKinds];
    mutable std::optional<ChartColors> colors;
    QImage stripLine;  // one pixel high, a pixel per column
};

// Time since the run's start as the chart labels it: "12.3 s", "4:05.6", "1:02:03".
QString FormatSinceStart(double ms);

}  // namespace statsview
