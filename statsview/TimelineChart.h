#pragma once

// The run's timeline: round trips over time as a min..max band with the mean line, and the
// failures as marks in lanes along the top, one lane, colour and shape per kind.
#include <QColor>
#include <QPainter>
#include <QPointF>
#include <QString>
#include <QWidget>

#include "stats/RunStats.h"
#include "statsview/TimelineMap.h"

namespace statsview {

class TimelineChart : public QWidget {
    Q_OBJECT

  public:
    explicit TimelineChart(QWidget* parent = nullptr);

    void SetSeries(stats::TimeSeries series);
    const stats::TimeSeries& Series() const { return series; }
    void SetLogScale(bool on);
    bool LogScale() const { return logScale; }

    // Where the columns are drawn: one column per pixel of its width.
    QRect PlotRect() const;
    // The series as drawn at the widget's current size.
    const Timeline& Mapped();
    // The tooltip text of a column: its time span and counts; empty outside the plot.
    QString DescribeColumn(int column);
    // The keyboard's column (arrow keys), -1 when none.
    int CursorColumn() const { return cursor; }

    static QColor MarkColor(MarkKind kind);
    static QColor BandColor() { return {0x9c, 0xd2, 0xf0}; }  // the min..max band
    static QColor MeanColor() { return {0x00, 0x72, 0xb2}; }
    // The kind's shape, about `size` pixels across, centred on `at`.
    static void DrawMark(QPainter& painter, MarkKind kind, QPointF at, double size);

    QSize sizeHint() const override { return {800, 300}; }
    QSize minimumSizeHint() const override { return {320, 160}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void Remap();
    void UpdateDescription();

    stats::TimeSeries series;
    Timeline mapped;
    int mappedWidth = -1;
    bool logScale = false;
    int cursor = -1;
};

// Time since the run's start as the chart labels it: "12.3 s", "4:05.6", "1:02:03".
QString FormatSinceStart(double ms);

}  // namespace statsview
