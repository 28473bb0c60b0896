/*
 * Draws round trips and failures as a band, a mean line, mark lanes and a coloured strip, and lets
 * the keyboard or a tooltip read single pixel columns. Data arrives through SetSeries and
 * SetTries; Remap turns the one the current axis shows into one column per plot pixel, and
 * painting, tooltips and key handling all read that mapping. A mappedWidth of -1 marks the mapping
 * as stale, so whatever changes the shown data or the axis sets it and Remap rebuilds on next use.
 * Geometry comes from Layout, which depends on the font alone. Colours and mark pixmaps are cached
 * until the palette or font changes.
 */
#include "statsview/TimelineChart.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPixmap>
#include <QPolygonF>
#include <QToolTip>
#include <algorithm>
#include <cmath>
#include <vector>

namespace statsview {
namespace {

// In pixels. It is also the least distance between two marks drawn in a lane, and a floor for the
// lane height and the left margin.
constexpr int kMarkSize = 8;
constexpr double kLegible = 3.2;  // a little above 3:1, so rounding never drops below it

// The 'g' format drops trailing zeros, so 10000 gives "10000 ms" and 0.0025 gives "0.0025 ms", the
// two texts Layout measures for the left margin.
QString FormatMs(double ms) {
    return QString::number(ms, 'g', 6) + QStringLiteral(" ms");
}

// The unit follows the step, not the value, so all labels of one axis share it: 90000 ms reads "90
// s" with a step of 30000 and "1.5 min" with a step of 60000.
QString TimeTickLabel(double ms, double stepMs) {
    if (stepMs < 60000) {
        return QString::number(ms / 1000, 'g', 6) + QStringLiteral(" s");
    }
    if (stepMs < 3600000) {
        return QString::number(ms / 60000, 'g', 6) + QStringLiteral(" min");
    }
    return QString::number(ms / 3600000, 'g', 6) + QStringLiteral(" h");
}

// Linear per channel: t = 0 gives a, t = 1 gives b, and a t outside that range is clamped. With
// white as a, black as b and t = 0.15, each channel is 255 * 0.85 = 216.75, rounded to 217. The
// result is opaque, whatever the alpha of the inputs.
QColor Mix(const QColor& a, const QColor& b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    const auto m = [t](int x, int y) { return static_cast<int>(std::lround(x * (1 - t) + y * t)); };
    return {m(a.red(), b.red()), m(a.green(), b.green()), m(a.blue(), b.blue())};
}

// Relative luminance: the channels are made linear first, then weighted. The weights add up to 1,
// so black gives 0 and white gives 1.
double Luminance(const QColor& c) {
    const auto lin = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

// The hue made lighter on a dark base, darker on a light one, until it stands out enough.
QColor Legible(const QColor& hue, const QColor& base) {
    QColor c = hue.toHsl();
    // At a base luminance of 0.18 white reaches a contrast of 1.05 / 0.23, about 4.57, and black
    // 0.23 / 0.05 = 4.6. Moving towards white below that point and towards black from it on can
    // therefore reach kLegible on any base.
    const bool darkBase = Luminance(base) < 0.18;
    // 60 steps of 0.02 cover more than the whole lightness range of 0 to 1, so the colour can get
    // as far as black or white before the loop gives up. A hue that is legible already keeps its
    // lightness.
    for (int i = 0; i < 60 && Contrast(c, base) < kLegible; ++i) {
        const double l = std::clamp(c.lightnessF() + (darkBase ? 0.02 : -0.02), 0.0, 1.0);
        c.setHslF(c.hslHueF(), c.hslSaturationF(), l);
    }
    return QColor(c.toRgb().rgb());  // 8 bits a channel, as it lands in the pixels
}

}  // namespace

// The lighter colour goes on top of the fraction, so the order of the arguments does not matter
// and equal colours give 1.
double Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

ChartColors ChartColors::For(const QPalette& palette) {
    ChartColors c;
    c.base = palette.color(QPalette::Base);
    c.text = palette.color(QPalette::Text);
    c.grid = Mix(c.base, c.text, 0.15);
    c.frame = c.text;
    // Hues that stay apart for the common colour-blindnesses; the marks' shapes differ too.
    c.mean = Legible(QColor(0x00, 0x72, 0xb2), c.base);
    // Mixed from the mean's colour after that was made legible, so c.mean has to be set first.
    c.band = Mix(c.base, c.mean, 0.4);
    c.marks[static_cast<int>(MarkKind::Timeout)] = Legible(QColor(0xd5, 0x5e, 0x00), c.base);
    c.marks[static_cast<int>(MarkKind::Mismatch)] = Legible(QColor(0xcc, 0x79, 0xa7), c.base);
    c.marks[static_cast<int>(MarkKind::IcmpError)] = Legible(QColor(0xe6, 0x9f, 0x00), c.base);
    c.marks[static_cast<int>(MarkKind::Local)] = c.text;
    c.stripNone = Mix(c.base, c.text, 0.12);
    // The strip borrows the lanes' colours, so a failure has the same hue in both places. The
    // marks must be set before these two lines.
    c.loss = c.marks[static_cast<int>(MarkKind::Timeout)];
    c.corrupt = c.marks[static_cast<int>(MarkKind::Mismatch)];
    return c;
}

QColor ChartColors::Strip(double failed, double corruptShare) const {
    // Also keeps the division below from dividing by zero.
    if (failed <= 0) {
        return stripNone;
    }
    // The corrupt part of the failures, not of all tries, picks the hue: failed 0.5 with
    // corruptShare 0.25 lies halfway between loss and corrupt.
    const QColor hue = Mix(loss, corrupt, corruptShare / failed);
    // A single failure among many still shows; all failed is the full hue.
    return Mix(stripNone, hue, 0.3 + 0.7 * std::min(failed, 1.0));
}

TimelineChart::TimelineChart(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("chtTimeline"));
    setAccessibleName(QStringLiteral("Timeline chart of round trips and failures"));
    // The arrow keys move the cursor, so the chart has to take the focus by Tab as well as by
    // click.
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    // Qt no longer clears the background, so paintEvent must cover every pixel itself; its
    // fillRect over the whole widget does that.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The lambda's call operator is const, so it could not start a timer it held by value; through
    // the shared pointer it can, and copies of the function read the same timer. The clock starts
    // at its first call and counts from there.
    clockMs = [timer = std::make_shared<QElapsedTimer>()] {
        if (!timer->isValid()) {
            timer->start();
        }
        return timer->elapsed();
    };
    // Calls clockMs, so it must come after the assignment above: calling an empty std::function
    // throws.
    UpdateDescription();
}

// The mapping goes stale only when this series is the one on show; otherwise SetXAxis invalidates
// it on the switch. Changed runs either way, because the description sums up this series on both
// axes.
void TimelineChart::SetSeries(stats::TimeSeries s, bool live) {
    series = std::move(s);
    if (xAxis == XAxis::Time) {
        mappedWidth = -1;
        update();
    }
    Changed(live);
}

void TimelineChart::SetTries(stats::TrySeries t, bool live) {
    tries = std::move(t);
    if (xAxis == XAxis::Try) {
        mappedWidth = -1;
        update();
    }
    Changed(live);
}

// Nothing is scheduled for a change that is held back: it is told by the next call that gets
// through, with whatever the data is by then. UpdateDescription sets describedAt when the text
// really changes, so an update that leaves the text as it was does not restart the wait.
void TimelineChart::Changed(bool live) {
    // A screen reader announces every change of a focused object's description: while the run
    // goes on, at most one every kLiveDescriptionMs.
    if (!live || !describedOnce || clockMs() - describedAt >= kLiveDescriptionMs) {
        UpdateDescription();
    }
}

// The mapping holds values rather than heights, and the y axis is chosen anew at each paint, so a
// repaint is enough.
void TimelineChart::SetLogScale(bool on) {
    if (on != logScale) {
        logScale = on;
        update();
    }
}

// Both axes share the one mapping, so it has to be rebuilt. The cursor keeps its pixel column,
// which now stands for another span, and the description is therefore rewritten at once.
void TimelineChart::SetXAxis(XAxis axis) {
    if (axis != xAxis) {
        xAxis = axis;
        mappedWidth = -1;
        UpdateDescription();
        update();
    }
}

// Only stores the values, without a repaint or a new description. Call it before SetSeries or
// SetTries, so that the description those write already tells of these runs.
void TimelineChart::SetFailureRuns(uint64_t bursts, const stats::Summary::FailureRun& longest) {
    failureBursts = bursts;
    longestFailureRun = longest;
}

QSize TimelineChart::sizeHint() const {
    const QFontMetrics fm(font());
    return minimumSizeHint().expandedTo({800, fm.height() * 20});
}

// The 24 pixels beside each label are the same spacing XAxisLabels reckons with, so at this width
// its maxTicks comes to 4.
QSize TimelineChart::minimumSizeHint() const {
    const QFontMetrics fm(font());
    const Margins m = Layout();
    // A plot of five lines holds a few y labels; the x axis a few of its labels.
    return {m.left + m.right + 4 * (fm.horizontalAdvance(QStringLiteral("00:00:00")) + 24),
            m.top + m.bottom + 5 * fm.height()};
}

// Columns do not depend on the wall clock, so the mapping stays valid; the axis shows the new
// clock with the repaint, the description with its next rewrite.
void TimelineChart::SetWallStart(const QDateTime& start) {
    if (start != wallStart) {
        wallStart = start;
        update();
    }
}

// With a font 16 pixels high, lane is max(11, 12) = 12, strip is max(8, 10) = 10, labelsTop is
// max(16, 11) = 16 and bottom is 16 + 32 + 2 = 50. The widget's size must stay out of this, since
// minimumSizeHint builds on it.
TimelineChart::Margins TimelineChart::Layout() const {
    const QFontMetrics fm(font());
    Margins m{};
    m.lane = std::max(kMarkSize + 3, fm.height() * 3 / 4);
    // The widest y label an axis gives, and the lanes' own marks, which sit in the same margin.
    m.left = std::max({fm.horizontalAdvance(QStringLiteral("10000 ms")),
                       fm.horizontalAdvance(QStringLiteral("0.0025 ms")), kMarkSize + 4}) +
             10;
    // The top y label, centred on the plot's top line, stays below the lanes.
    m.top = 4 + kMarkKinds * m.lane + fm.height() / 2 + 3;
    // The last x label can be centred on the plot's right edge, so half of it needs room beyond.
    m.right = fm.horizontalAdvance(QStringLiteral("00:00:00")) / 2 + 4;
    m.strip = std::max(8, fm.height() * 2 / 3);
    // Under the plot: the strip, then the axis' labels and the wall clock's, clear of the
    // bottom y label.
    const int labelsTop = std::max(3 + m.strip + 3, fm.height() / 2 + 3);
    // Two rows of text: the axis' labels and, below them, the wall clock. The gaps of 3 pixels in
    // labelsTop are repeated in StripRect and XAxisLabels, and must change together with them.
    m.bottom = labelsTop + 2 * fm.height() + 2;
    return m;
}

// Never narrower or lower than one pixel, even in a widget smaller than its margins, so the column
// count asked of MapBuckets is at least 1.
QRect TimelineChart::PlotRect() const {
    const Margins m = Layout();
    return QRect(m.left, m.top, std::max(1, width() - m.left - m.right),
                 std::max(1, height() - m.top - m.bottom));
}

QRect TimelineChart::StripRect() const {
    const Margins m = Layout();
    const QRect plot = PlotRect();
    // QRect::bottom() is the last row inside the rectangle, so the 1 steps out of the plot and the
    // 3 is the gap.
    return QRect(plot.left(), plot.bottom() + 1 + 3, plot.width(), m.strip);
}

// Cheap to call when nothing changed, so each reader of the mapping calls it first. As the plot is
// at least one pixel wide, a mappedWidth of -1 never equals w and forces the rebuild.
void TimelineChart::Remap() {
    const int w = PlotRect().width();
    if (w != mappedWidth) {
        mapped = xAxis == XAxis::Time ? MapBuckets(series, w) : MapBuckets(tries, w);
        mappedWidth = w;
    }
}

const Timeline& TimelineChart::Mapped() {
    Remap();
    return mapped;
}

void TimelineChart::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    mappedWidth = -1;
    // Keeps the cursor inside a plot that got narrower. -1, meaning no cursor, passes through
    // unchanged because the width is at least 1.
    cursor = std::min(cursor, PlotRect().width() - 1);
}

const ChartColors& TimelineChart::Colors() const {
    if (!colors) {
        colors = ChartColors::For(palette());
    }
    return *colors;
}

// The mark pixmaps are painted with the palette's colours, so they must go together with the
// cached colours. A new font changes the margins, and with them the plot's width.
void TimelineChart::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) {
        colors.reset();
        for (QPixmap& pm : markPixmaps) {
            pm = QPixmap();
        }
        mappedWidth = -1;
        update();
    }
}

void TimelineChart::DrawMark(QPainter& painter, MarkKind kind, QPointF at, double size,
                             const ChartColors& colors) {
    const double r = size / 2;
    const QColor color = colors.marks[static_cast<int>(kind)];
    // Outlined in the text's colour, so the shape stands out from the base whatever its hue.
    painter.setPen(QPen(colors.text, 1));
    painter.setBrush(color);
    switch (kind) {
        case MarkKind::Timeout: {  // triangle pointing down: nothing came back
            const QPointF points[] = {
                {at.x() - r, at.y() - r}, {at.x() + r, at.y() - r}, {at.x(), at.y() + r}};
            painter.drawPolygon(points, 3);
            break;
        }
        case MarkKind::Mismatch: {  // diamond
            const QPointF points[] = {{at.x(), at.y() - r},
                                      {at.x() + r, at.y()},
                                      {at.x(), at.y() + r},
                                      {at.x() - r, at.y()}};
            painter.drawPolygon(points, 4);
            break;
        }
        case MarkKind::IcmpError:  // square
            // Drawn at 0.85 of the half size, as a full square would look larger than the other
            // shapes: for size 8 the side is 6.8.
            painter.drawRect(QRectF(at.x() - r * 0.85, at.y() - r * 0.85, 1.7 * r, 1.7 * r));
            break;
        case MarkKind::Local:  // cross
            // Replaces the outline pen: a cross has no area to fill, so its lines carry the kind's
            // colour themselves.
            painter.setPen(QPen(color, 2));
            painter.drawLine(QPointF(at.x() - r, at.y() - r), QPointF(at.x() + r, at.y() + r));
            painter.drawLine(QPointF(at.x() - r, at.y() + r), QPointF(at.x() + r, at.y() - r));
            break;
    }
}

// Each kind's mark drawn once: a lane of marks is then a row of blits.
const QPixmap& TimelineChart::MarkPixmap(MarkKind kind) {
    QPixmap& pm = markPixmaps[static_cast<int>(kind)];
    if (pm.isNull()) {
        // One pixel wider than the mark on each side, so the outline is not cut off. A null pixmap
        // means not drawn yet, which is the state changeEvent puts it back to.
        pm = QPixmap(kMarkSize + 2, kMarkSize + 2);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing, true);
        DrawMark(p, kind, QPointF((kMarkSize + 2) / 2.0, (kMarkSize + 2) / 2.0), kMarkSize,
                 Colors());
    }
    return pm;
}

void TimelineChart::paintEvent(QPaintEvent*) {
    // Must come first, as the axis, labels, band, strip and lanes below all read mapped.
    Remap();
    QPainter p(this);
    const ChartColors& colors = Colors();
    p.fillRect(rect(), colors.base);
    const Margins m = Layout();
    const QRect plot = PlotRect();
    const QRect strip = StripRect();
    const YAxis axis = ChooseYAxis(mapped, logScale);
    const double top = plot.top();
    // One past the last row, because QRect::bottom() lies inside the rectangle; YAxisLabels uses
    // the same edge, so labels and grid lines agree.
    const double bottom = plot.bottom() + 1;

    // Grid and axis labels.
    std::vector<AxisLabel> labels = YAxisLabels(axis);
    // Appends the x labels to the y labels and returns every tick, including those whose label was
    // dropped, so the grid stays even.
    const std::vector<double> xTicks = XAxisLabels(labels);
    p.setPen(colors.grid);
    for (double tick : axis.ticksMs) {
        const double y = std::round(YFor(axis, tick, top, bottom));
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    }
    for (double x : xTicks) {
        p.drawLine(QPointF(x, top), QPointF(x, bottom));
    }
    p.setPen(colors.text);
    for (const AxisLabel& label : labels) {
        p.drawText(label.rect, label.align, label.text);
    }

    // The band and the mean: one line per column, however many probes it stands for.
    std::vector<QRect> band;
    band.reserve(mapped.columns.size());
    // One run of points for each unbroken stretch of columns with a round trip, so the mean line
    // is not drawn across a gap.
    std::vector<std::vector<QPointF>> means(1);
    for (size_t i = 0; i < mapped.columns.size(); ++i) {
        const Column& c = mapped.columns[i];
        if (!c.HasRtt()) {
            // A long gap opens a single new run, not one per column. The last run may stay empty,
            // and the drawing below then skips it.
            if (!means.back().empty()) {
                means.emplace_back();
            }
            continue;
        }
        const double x = plot.left() + static_cast<double>(i) + 0.5;
        const double yMax = YFor(axis, c.data.rttMaxMs, top, bottom);
        const double yMin = YFor(axis, c.data.rttMinMs, top, bottom);
        // A longer round trip lies higher, at a smaller y. From yMax 40.2 and yMin 43.1 the band
        // starts at 40 and is 44 - 40 = 4 pixels high; when both are 40 the height would be 0 and
        // is raised to 1, so a lone reply still shows.
        const int bandTop = static_cast<int>(std::floor(yMax));
        band.emplace_back(plot.left() + static_cast<int>(i), bandTop, 1,
                          std::max(1, static_cast<int>(std::ceil(yMin)) - bandTop));
        means.back().emplace_back(x, YFor(axis, c.data.RttMeanMs(), top, bottom));
    }
    // Solid one-pixel rectangles: the raster engine's cheapest fill.
    p.setPen(Qt::NoPen);
    p.setBrush(colors.band);
    p.drawRects(band.data(), static_cast<int>(band.size()));
    p.setBrush(Qt::NoBrush);
    // Two thin lines a pixel apart rather than one wide or smoothed one: a thin line costs
    // the same however jagged the round trips are.
    p.setPen(QPen(colors.mean, 0));
    for (auto& run : means) {
        for (int pass = 0; pass < 2; ++pass) {
            // A polyline of one point has no segment to draw, so a column standing alone gets a
            // point.
            if (run.size() == 1) {
                p.drawPoint(run.front());
            } else if (run.size() > 1) {
                p.drawPolyline(run.data(), static_cast<int>(run.size()));
            }
            for (QPointF& point : run) {
                // Moves the run up a pixel for the second pass. The points are local to this
                // paint, so changing them in place is harmless.
                point.ry() -= 1;
            }
        }
    }

    // The strip: one pixel column per plot column, its colour the share of failed tries, so a
    // single failure, a dense stretch and a burst all show; one line of pixels, stretched.
    uint64_t tried = 0, replied = 0;
    const int columns = static_cast<int>(mapped.columns.size());
    if (stripLine.width() != columns) {
        // At least one pixel wide, since an image of width 0 is null and has no scan line to write
        // to.
        stripLine = QImage(std::max(1, columns), 1, QImage::Format_ARGB32_Premultiplied);
    }
    auto* line = reinterpret_cast<QRgb*>(stripLine.scanLine(0));
    for (int i = 0; i < columns; ++i) {
        const Column& c = mapped.columns[static_cast<size_t>(i)];
        // A column without tries takes the base colour and so looks empty, unlike one whose tries
        // all went through, which gets stripNone.
        line[i] = c.data.Total() == 0 ? colors.base.rgba()
                                      : colors.Strip(c.FailedShare(), c.CorruptShare()).rgba();
    }
    if (columns > 0) {
        p.drawImage(QRect(strip.left(), strip.top(), columns, strip.height()), stripLine);
    }
    // Counted from the buckets, so one that spans several columns counts once. The totals serve
    // the message drawn over the plot below.
    for (const stats::Bucket& b : (xAxis == XAxis::Time ? series.buckets : tries.buckets)) {
        tried += b.Total();
        replied += b.replies;
    }

    // Failure lanes: a mark where a column has failures of the lane's kind, thinned out so
    // neighbouring marks do not pile up into a bar.
    for (int k = 0; k < kMarkKinds; ++k) {
        // The 4 and the lane height match the top margin in Layout, which keeps the lanes above
        // the plot.
        const double y = 4 + k * m.lane + m.lane / 2.0;
        // The lane's own mark in the margin says which lane it is.
        const QPixmap& own = MarkPixmap(static_cast<MarkKind>(k));
        p.drawPixmap(m.left - 6 - own.width(), static_cast<int>(y) - own.height() / 2, own);
        p.setPen(colors.grid);
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        // Far enough left that the first failure of a lane is never thinned out.
        double lastX = -1e9;
        for (size_t i = 0; i < mapped.columns.size(); ++i) {
            if (mapped.columns[i].marks[k] == 0) {
                continue;
            }
            const double x = plot.left() + static_cast<double>(i) + 0.5;
            // Measured from the last mark drawn, not the last failure: failures in columns 0, 3, 8
            // and 10 give marks at 0 and 8.
            if (x - lastX < kMarkSize) {
                continue;
            }
            const QPixmap& mark = MarkPixmap(static_cast<MarkKind>(k));
            p.drawPixmap(static_cast<int>(x) - mark.width() / 2,
                         static_cast<int>(y) - mark.height() / 2, mark);
            lastX = x;
        }
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(colors.frame);
    p.drawRect(plot.adjusted(0, 0, -1, 0));
    if (mapped.span <= 0) {
        p.drawText(plot, Qt::AlignCenter, QStringLiteral("No probes yet"));
    } else if (tried != 0 && replied == 0) {
        p.drawText(plot, Qt::AlignCenter | Qt::TextWordWrap,
                   QStringLiteral("No reply from the host: all %1 tries failed").arg(tried));
    }
    // The cursor line runs from the widget's top through the lanes and the plot to the end of the
    // strip, so a column can be followed through all of them.
    if (cursor >= 0 && cursor < plot.width()) {
        p.setPen(QPen(colors.text, 1, Qt::DashLine));
        p.drawLine(QPointF(plot.left() + cursor + 0.5, 0),
                   QPointF(plot.left() + cursor + 0.5, strip.bottom() + 1));
    }
    if (hasFocus()) {
        p.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

// Goes through the same two functions as paintEvent, so the result matches what is drawn without
// needing a paint first.
std::vector<TimelineChart::AxisLabel> TimelineChart::AxisLabels(std::vector<double>* xTicks) {
    Remap();
    std::vector<AxisLabel> labels = YAxisLabels(ChooseYAxis(mapped, logScale));
    std::vector<double> ticks = XAxisLabels(labels);
    if (xTicks != nullptr) {
        *xTicks = std::move(ticks);
    }
    return labels;
}

std::vector<TimelineChart::AxisLabel> TimelineChart::YAxisLabels(const YAxis& axis) const {
    const Margins m = Layout();
    const QRect plot = PlotRect();
    const QFontMetrics fm(font());
    std::vector<AxisLabel> labels;
    // Bottom to top; the lowest always, then each clear of the last one kept.
    std::optional<QRectF> last;
    for (double tick : axis.ticksMs) {
        const double y = YFor(axis, tick, plot.top(), plot.bottom() + 1);
        const QRectF rect(0, y - fm.height() / 2.0, m.left - 6, fm.height());
        // Needs the ticks in ascending order, so each rectangle lies above the one before. With
        // labels 16 high and the last kept at y 200, its top is 192: a tick at 185 ends at 193 and
        // is dropped, one at 175 ends at 183 and stays.
        if (last && rect.bottom() > last->top() - 1) {
            continue;
        }
        labels.push_back({rect, FormatMs(tick), Qt::AlignRight | Qt::AlignVCenter});
        last = rect;
    }
    return labels;
}

// Reads mapped without refreshing it, so the caller must have called Remap. With no span there are
// no ticks, which also avoids dividing by zero below.
std::vector<double> TimelineChart::XAxisLabels(std::vector<AxisLabel>& labels) {
    std::vector<double> ticks;
    if (mapped.span <= 0) {
        return ticks;
    }
    const QRect plot = PlotRect();
    const QFontMetrics fm(font());
    const int labelsTop = StripRect().bottom() + 1 + 3;
    const bool byTime = xAxis == XAxis::Time;
    // A plot 800 pixels wide with a clock text of 56 gives 800 / 80 = 10 ticks at most; a very
    // narrow plot still asks for one.
    const int maxTicks =
        std::max(1, plot.width() / (fm.horizontalAdvance(QStringLiteral("00:00:00")) + 24));
    const double step =
        byTime ? TimeTickStepMs(mapped.span, maxTicks) : TryTickStep(mapped.span, maxTicks);
    std::optional<QRectF> last;
    // The small tolerance keeps the last tick when repeated adding has carried t just past the
    // span. The loop relies on a step above zero to end.
    for (double t = 0; t <= mapped.span * (1 + 1e-9); t += step) {
        const double x = plot.left() + t / mapped.span * plot.width();
        ticks.push_back(x);
        QString clock;
        if (wallStart.isValid()) {
            double at = t;
            if (!byTime) {
                // The clock of the tick's column: when its first try left.
                const int c = std::clamp(static_cast<int>(x) - plot.left(), 0,
                                         static_cast<int>(mapped.columns.size()) - 1);
                const Column& column = mapped.columns[static_cast<size_t>(c)];
                // -1 stands for no try in the column, and its tick then gets no clock text.
                at = column.data.Total() != 0 ? column.data.firstSentMs : -1;
            }
            if (at >= 0) {
                clock = wallStart.addMSecs(std::llround(at)).toString(QStringLiteral("HH:mm:ss"));
            }
        }
        const QString label = byTime ? TimeTickLabel(t, step) : QString::number(t, 'f', 0);
        // The wider of the two texts sets the width, so the label and the clock below it share one
        // centre and one overlap test.
        const int half = std::max(fm.horizontalAdvance(label), fm.horizontalAdvance(clock)) / 2 + 2;
        // The labels keep inside the widget, and clear of the one before.
        const double left = std::clamp(x - half, 0.0, static_cast<double>(width() - 2 * half));
        const QRectF row(left, labelsTop, 2 * half, fm.height());
        // Only the label is left out; its tick was already recorded and keeps its grid line.
        if (last && row.left() < last->right() + fm.horizontalAdvance(QLatin1Char(' '))) {
            continue;
        }
        last = row;
        labels.push_back({row, label, Qt::AlignHCenter | Qt::AlignTop});
        if (!clock.isEmpty()) {
            labels.push_back(
                {row.translated(0, fm.height()), clock, Qt::AlignHCenter | Qt::AlignTop});
        }
    }
    return ticks;
}

// Only the height is checked here, from the plot's top to the strip's bottom; DescribeColumn
// returns an empty text for an x outside the columns.
bool TimelineChart::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const QRect plot = PlotRect();
        const bool over = help->pos().y() >= plot.top() && help->pos().y() <= StripRect().bottom();
        const QString text = over ? DescribeColumn(help->pos().x() - plot.left()) : QString();
        if (text.isEmpty()) {
            QToolTip::hideText();
            // An ignored tooltip event is passed on to the parent widget, which may have a tooltip
            // of its own.
            e->ignore();
        } else {
            QToolTip::showText(help->globalPos(), text, this);
        }
        return true;
    }
    return QWidget::event(e);
}

// The search starts beside `from`, never on it, so `from` may lie just outside: -1 with step 1
// begins at column 0, and the column count with step -1 begins at the last one.
int TimelineChart::NextFailureColumn(int from, int step) {
    Remap();
    const int columns = static_cast<int>(mapped.columns.size());
    for (int c = from + step; c >= 0 && c < columns; c += step) {
        // Where the marks are: a bucket wider than a column marks one of them only.
        const uint64_t* marks = mapped.columns[static_cast<size_t>(c)].marks;
        if (std::any_of(marks, marks + kMarkKinds, [](uint64_t m) { return m != 0; })) {
            return c;
        }
    }
    return -1;
}

void TimelineChart::keyPressEvent(QKeyEvent* e) {
    const int w = PlotRect().width();
    int next = cursor;
    const bool toFailure = e->modifiers() & Qt::ControlModifier;
    switch (e->key()) {
        case Qt::Key_Left:
            if (toFailure) {
                // Without a cursor the search starts past the right end, so the last failure is
                // found first. When none is left, the cursor stays where it is.
                next = NextFailureColumn(cursor < 0 ? w : cursor, -1);
                next = next < 0 ? cursor : next;
                break;
            }
            next = cursor < 0 ? w - 1
                              : std::max(0, cursor - (e->modifiers() & Qt::ShiftModifier ? 10 : 1));
            break;
        case Qt::Key_Right:
            if (toFailure) {
                next = NextFailureColumn(cursor, 1);
                next = next < 0 ? cursor : next;
                break;
            }
            // Without a cursor the -1 works as the position before the first column, so a plain
            // Right lands on column 0.
            next = std::min(w - 1, cursor + (e->modifiers() & Qt::ShiftModifier ? 10 : 1));
            break;
        case Qt::Key_Home:
            next = 0;
            break;
        case Qt::Key_End:
            next = w - 1;
            break;
        default:
            // Keys not used here go to the base class, so they can still reach the parent widget.
            QWidget::keyPressEvent(e);
            return;
    }
    cursor = next;
    // Called directly instead of through Changed, so a screen reader hears the new column at once,
    // even during a live run. The cursor must be set first, as the text describes it.
    UpdateDescription();
    update();
    const QString text = DescribeColumn(cursor);
    if (!text.isEmpty()) {
        const QPoint at(PlotRect().left() + cursor, PlotRect().top());
        QToolTip::showText(mapToGlobal(at), text, this);
    }
}

}  // namespace statsview
