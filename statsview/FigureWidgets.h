#pragma once

// The figures' own widgets.
#include <QLabel>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cstdint>

#include <QString>

#include "statsview/TimelineChart.h"

namespace statsview {

// A figure's value. A long one wraps onto more lines; one that may be shortened keeps to a line
// and ends in an ellipsis where its room is short, the whole of it in the tooltip.
class FigureLabel : public QLabel {
  public:
    FigureLabel(bool mayShorten, QWidget* parent);
    void SetWhole(const QString& text);
    const QString& Whole() const { return whole; }
    bool MayShorten() const { return mayShorten; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void Show();

    bool mayShorten;
    QString whole;
};

// The corrupted bits by position in the byte, as eight small bars, least significant first.
class BitPositionBars : public QWidget {
  public:
    explicit BitPositionBars(QWidget* parent) : QWidget(parent) {
        const QFontMetrics fm(font());
        setMinimumSize(8 * (fm.horizontalAdvance(QLatin1Char('0')) + 3), 3 * fm.height());
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setFocusPolicy(Qt::TabFocus);
    }
    void SetCounts(const std::array<uint64_t, 8>& c) {
        if (c != counts) {
            counts = c;
            update();
        }
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QFontMetrics fm(font());
        const int labelH = fm.height();
        const int barW = width() / 8;
        const int maxH = height() - labelH - 2;
        const uint64_t max = *std::max_element(counts.begin(), counts.end());
        const QColor bar = ChartColors::For(palette()).corrupt;
        for (int i = 0; i < 8; ++i) {
            const QRect cell(i * barW, 0, barW, height());
            const int h = max == 0 ? 0
                                   : std::max(1, static_cast<int>(static_cast<double>(counts[i]) /
                                                                  static_cast<double>(max) * maxH));
            p.fillRect(QRect(cell.left() + 2, maxH - h, barW - 4, h), bar);
            p.setPen(palette().color(QPalette::Mid));
            p.drawLine(cell.left() + 1, maxH, cell.right() - 1, maxH);
            p.setPen(palette().color(QPalette::WindowText));
            p.drawText(QRect(cell.left(), maxH + 1, barW, labelH), Qt::AlignCenter,
                       QString::number(i));
        }
        if (hasFocus()) {
            p.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
            p.setBrush(Qt::NoBrush);
            p.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }

  private:
    std::array<uint64_t, 8> counts{};
};

}  // namespace statsview
