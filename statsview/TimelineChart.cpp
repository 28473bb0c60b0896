#include "statsview/TimelineChart.h"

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

constexpr int kLaneHeight = 11;
constexpr int kMarkSize = 8;
constexpr int kMarginTop = 4;
constexpr int kMarginRight = 12;
constexpr int kMarginBottom = 20;
// Wide enough for "1000 ms" in the chart's font.
constexpr int kMarginLeft = 56;

const QColor kGridColor(0xe4, 0xe4, 0xe4);

QString FormatMs(double ms) {
    return QString::number(ms, 'g', 6) + QStringLiteral(" ms");
}

QString TimeTickLabel(double ms, double stepMs) {
    if (stepMs < 60000) {
        return QString::number(ms / 1000, 'g', 6) + QStringLiteral(" s");
    }
    if (stepMs < 3600000) {
        return QString::number(ms / 60000, 'g', 6) + QStringLiteral(" min");
    }
    return QString::number(ms / 3600000, 'g', 6) + QStringLiteral(" h");
}

// Each kind's mark drawn once: a lane of marks is then a row of blits.
const QPixmap& MarkPixmap(MarkKind kind) {
    static QPixmap pixmaps[kMarkKinds];
    QPixmap& pm = pixmaps[static_cast<int>(kind)];
    if (pm.isNull()) {
        pm = QPixmap(kMarkSize + 2, kMarkSize + 2);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing, true);
        TimelineChart::DrawMark(p, kind, QPointF((kMarkSize + 2) / 2.0, (kMarkSize + 2) / 2.0),
                                kMarkSize);
    }
    return pm;
}

}  // namespace

QString FormatSinceStart(double ms) {
    if (ms < 60000) {
        return QString::number(ms / 1000, 'f', 1) + QStringLiteral(" s");
    }
    const auto tenths = static_cast<int64_t>(std::llround(ms / 100));
    const int64_t s = tenths / 10;
    const int64_t h = s / 3600;
    const int64_t m = s / 60 % 60;
    const QString sec =
        QStringLiteral("%1.%2").arg(s % 60, 2, 10, QLatin1Char('0')).arg(tenths % 10);
    if (h == 0) {
        return QStringLiteral("%1:%2").arg(m).arg(sec);
    }
    return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(sec);
}

TimelineChart::TimelineChart(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("chtTimeline"));
    setAccessibleName(QStringLiteral("Timeline"));
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    UpdateDescription();
}

void TimelineChart::SetSeries(stats::TimeSeries s) {
    series = std::move(s);
    mappedWidth = -1;
    UpdateDescription();
    update();
}

void TimelineChart::SetLogScale(bool on) {
    if (on != logScale) {
        logScale = on;
        update();
    }
}

QRect TimelineChart::PlotRect() const {
    const int top = kMarginTop + kMarkKinds * kLaneHeight + 4;
    return QRect(kMarginLeft, top, std::max(1, width() - kMarginLeft - kMarginRight),
                 std::max(1, height() - top - kMarginBottom));
}

void TimelineChart::Remap() {
    const int w = PlotRect().width();
    if (w != mappedWidth) {
        mapped = MapBuckets(series, w);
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
    cursor = std::min(cursor, PlotRect().width() - 1);
}

QString TimelineChart::DescribeColumn(int column) {
    Remap();
    if (ColumnAt(mapped, column) < 0 || mapped.spanMs <= 0) {
        return {};
    }
    const Column& c = mapped.columns[static_cast<size_t>(column)];
    const auto count = [&](engine::OutcomeKind k) {
        return QString::number(c.data.counts[static_cast<int>(k)]);
    };
    QString text =
        QStringLiteral(
            "%1 to %2\n%3 tries: %4 ok, %5 timeout, %6 mismatch, "
            "%7 ICMP error, %8 local")
            .arg(FormatSinceStart(c.startMs), FormatSinceStart(c.endMs))
            .arg(c.data.Total())
            .arg(count(engine::OutcomeKind::Ok), count(engine::OutcomeKind::Timeout),
                 count(engine::OutcomeKind::Mismatch), count(engine::OutcomeKind::IcmpError),
                 count(engine::OutcomeKind::Local));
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

void TimelineChart::UpdateDescription() {
    // What the chart shows, for those who cannot see it; the arrow keys read the columns.
    stats::Bucket all;
    for (const stats::Bucket& b : series.buckets) {
        all.Add(b);
    }
    const uint64_t tries = all.Total();
    const uint64_t* counts = all.counts;
    if (tries == 0) {
        setAccessibleDescription(QStringLiteral("No probes yet"));
        return;
    }
    const double span = static_cast<double>(series.buckets.size()) * series.widthMs;
    QString text = QStringLiteral("%1 tries over %2").arg(tries).arg(FormatSinceStart(span));
    text += all.replies != 0 ? QStringLiteral(", round trip %1 to %2 ms")
                                   .arg(all.rttMinMs, 0, 'f', 3)
                                   .arg(all.rttMaxMs, 0, 'f', 3)
                             : QStringLiteral(", no reply");
    text += QStringLiteral("; %1 timeout, %2 mismatch, %3 ICMP error, %4 local")
                .arg(counts[static_cast<int>(engine::OutcomeKind::Timeout)])
                .arg(counts[static_cast<int>(engine::OutcomeKind::Mismatch)])
                .arg(counts[static_cast<int>(engine::OutcomeKind::IcmpError)])
                .arg(counts[static_cast<int>(engine::OutcomeKind::Local)]);
    if (cursor >= 0) {
        text += QStringLiteral("\nAt the cursor: ") + DescribeColumn(cursor);
    }
    if (text != accessibleDescription()) {
        setAccessibleDescription(text);
    }
}

QColor TimelineChart::MarkColor(MarkKind kind) {
    // A palette that stays apart for the common colour-blindnesses; the shapes differ too.
    switch (kind) {
        case MarkKind::Timeout:
            return QColor(0xd5, 0x5e, 0x00);
        case MarkKind::Mismatch:
            return QColor(0xcc, 0x79, 0xa7);
        case MarkKind::IcmpError:
            return QColor(0xe6, 0x9f, 0x00);
        case MarkKind::Local:
            break;
    }
    return QColor(0x30, 0x30, 0x30);
}

void TimelineChart::DrawMark(QPainter& painter, MarkKind kind, QPointF at, double size) {
    const double r = size / 2;
    const QColor color = MarkColor(kind);
    painter.setPen(QPen(color.darker(150), 1));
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
            painter.drawRect(QRectF(at.x() - r * 0.85, at.y() - r * 0.85, 1.7 * r, 1.7 * r));
            break;
        case MarkKind::Local:  // cross
            painter.setPen(QPen(color, 2));
            painter.drawLine(QPointF(at.x() - r, at.y() - r), QPointF(at.x() + r, at.y() + r));
            painter.drawLine(QPointF(at.x() - r, at.y() + r), QPointF(at.x() + r, at.y() - r));
            break;
    }
}

void TimelineChart::paintEvent(QPaintEvent*) {
    Remap();
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Base));
    const QRect plot = PlotRect();
    const QColor text = palette().color(QPalette::Text);
    const QFontMetrics fm(font());
    const YAxis axis = ChooseYAxis(mapped, logScale);
    const double top = plot.top();
    const double bottom = plot.bottom() + 1;

    // Grid and axis labels.
    p.setPen(kGridColor);
    for (double tick : axis.ticksMs) {
        const double y = std::round(YFor(axis, tick, top, bottom));
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    }
    p.setPen(text);
    for (double tick : axis.ticksMs) {
        const double y = YFor(axis, tick, top, bottom);
        p.drawText(QRectF(0, y - fm.height() / 2.0, kMarginLeft - 4, fm.height()),
                   Qt::AlignRight | Qt::AlignVCenter, FormatMs(tick));
    }
    if (mapped.spanMs > 0) {
        const double step = TimeTickStepMs(mapped.spanMs, std::max(1, plot.width() / 90));
        for (double t = 0; t <= mapped.spanMs * (1 + 1e-9); t += step) {
            const double x = plot.left() + t / mapped.spanMs * plot.width();
            p.setPen(kGridColor);
            p.drawLine(QPointF(x, top), QPointF(x, bottom));
            p.setPen(text);
            // The last label keeps inside the widget.
            const double left = std::min(x - 40, static_cast<double>(width()) - 80);
            p.drawText(QRectF(left, bottom + 2, 80, kMarginBottom - 2),
                       (left < x - 40 ? Qt::AlignRight : Qt::AlignHCenter) | Qt::AlignTop,
                       TimeTickLabel(t, step));
        }
    }

    // The band and the mean: one line per column, however many probes it stands for.
    std::vector<QRect> band;
    band.reserve(mapped.columns.size());
    std::vector<std::vector<QPointF>> means(1);
    for (size_t i = 0; i < mapped.columns.size(); ++i) {
        const Column& c = mapped.columns[i];
        if (!c.HasRtt()) {
            if (!means.back().empty()) {
                means.emplace_back();
            }
            continue;
        }
        const double x = plot.left() + static_cast<double>(i) + 0.5;
        const double yMax = YFor(axis, c.data.rttMaxMs, top, bottom);
        const double yMin = YFor(axis, c.data.rttMinMs, top, bottom);
        const int bandTop = static_cast<int>(std::floor(yMax));
        band.emplace_back(plot.left() + static_cast<int>(i), bandTop, 1,
                          std::max(1, static_cast<int>(std::ceil(yMin)) - bandTop));
        means.back().emplace_back(x, YFor(axis, c.data.RttMeanMs(), top, bottom));
    }
    // Solid one-pixel rectangles: the raster engine's cheapest fill.
    p.setPen(Qt::NoPen);
    p.setBrush(TimelineChart::BandColor());
    p.drawRects(band.data(), static_cast<int>(band.size()));
    p.setBrush(Qt::NoBrush);
    // Two thin lines a pixel apart rather than one wide or smoothed one: a thin line costs
    // the same however jagged the round trips are.
    p.setPen(QPen(TimelineChart::MeanColor(), 0));
    for (auto& run : means) {
        for (int pass = 0; pass < 2; ++pass) {
            if (run.size() == 1) {
                p.drawPoint(run.front());
            } else if (run.size() > 1) {
                p.drawPolyline(run.data(), static_cast<int>(run.size()));
            }
            for (QPointF& point : run) {
                point.ry() -= 1;
            }
        }
    }

    // Failure lanes: a mark where a column has failures of the lane's kind, thinned out so
    // neighbouring marks do not pile up into a bar.
    for (int k = 0; k < kMarkKinds; ++k) {
        const double y = kMarginTop + k * kLaneHeight + kLaneHeight / 2.0;
        // The lane's own mark in the margin says which lane it is.
        const QPixmap& own = MarkPixmap(static_cast<MarkKind>(k));
        p.drawPixmap(kMarginLeft - 24 - own.width() / 2, static_cast<int>(y) - own.height() / 2,
                     own);
        p.setPen(kGridColor);
        p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        double lastX = -1e9;
        for (size_t i = 0; i < mapped.columns.size(); ++i) {
            if (mapped.columns[i].marks[k] == 0) {
                continue;
            }
            const double x = plot.left() + static_cast<double>(i) + 0.5;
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
    p.setPen(text);
    p.drawRect(plot.adjusted(0, 0, -1, 0));
    if (mapped.spanMs <= 0) {
        p.drawText(plot, Qt::AlignCenter, QStringLiteral("No probes yet"));
    }
    if (cursor >= 0 && cursor < plot.width()) {
        p.setPen(QPen(text, 1, Qt::DashLine));
        p.drawLine(QPointF(plot.left() + cursor + 0.5, 0),
                   QPointF(plot.left() + cursor + 0.5, bottom));
    }
    if (hasFocus()) {
        p.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
        p.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

bool TimelineChart::event(QEvent* e) {
    if (e->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(e);
        const QString text = DescribeColumn(help->pos().x() - PlotRect().left());
        if (text.isEmpty()) {
            QToolTip::hideText();
            e->ignore();
        } else {
            QToolTip::showText(help->globalPos(), text, this);
        }
        return true;
    }
    return QWidget::event(e);
}

void TimelineChart::keyPressEvent(QKeyEvent* e) {
    const int w = PlotRect().width();
    int next = cursor;
    switch (e->key()) {
        case Qt::Key_Left:
            next = cursor < 0 ? w - 1
                              : std::max(0, cursor - (e->modifiers() & Qt::ShiftModifier ? 10 : 1));
            break;
        case Qt::Key_Right:
            next = std::min(w - 1, cursor + (e->modifiers() & Qt::ShiftModifier ? 10 : 1));
            break;
        case Qt::Key_Home:
            next = 0;
            break;
        case Qt::Key_End:
            next = w - 1;
            break;
        default:
            QWidget::keyPressEvent(e);
            return;
    }
    cursor = next;
    UpdateDescription();
    update();
    const QString text = DescribeColumn(cursor);
    if (!text.isEmpty()) {
        const QPoint at(PlotRect().left() + cursor, PlotRect().top());
        QToolTip::showText(mapToGlobal(at), text, this);
    }
}

}  // namespace statsview
