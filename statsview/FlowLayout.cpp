/*
 * Lays items out in rows. Arrange does the work for two callers: heightForWidth runs it dry to
 * learn a height, setGeometry runs it with apply set to place the items. Gap supplies the spacing
 * between items and between rows.
 */
#include "statsview/FlowLayout.h"

#include <QStyle>
#include <QWidget>
#include <algorithm>

namespace statsview {
namespace {

int HeightAt(QLayoutItem* item, int width) {
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

}  // namespace

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), gap(spacing) {}

FlowLayout::FlowLayout(int spacing) : gap(spacing) {}

FlowLayout::~FlowLayout() {
    // takeAt gives null once the list is empty, which ends the loop. The layout owns the items,
    // while the widgets they hold belong to their parent widget.
    while (QLayoutItem* item = takeAt(0)) {
        delete item;
    }
}

void FlowLayout::addItem(QLayoutItem* item) {
    items.append(item);
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items.size() ? items.takeAt(index) : nullptr;
}

int FlowLayout::Gap() const {
    // A negative gap, the default, hands the choice to the parent widget's style.
    if (gap >= 0) {
        return gap;
    }
    const QWidget* w = parentWidget();
    return w != nullptr ? w->style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing, nullptr, w)
                        : 6;
}

int FlowLayout::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    return Arrange(QRect(0, 0, width, 0), false) + m.top() + m.bottom();
}

QSize FlowLayout::minimumSize() const {
    // As wide as the widest item: every item fits a row of its own.
    QSize size;
    for (const QLayoutItem* item : items) {
        size = size.expandedTo(item->minimumSize());
    }
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    int width = 0;
    for (const QLayoutItem* item : items) {
        width += item->sizeHint().width() + Gap();
    }
    const QMargins m = contentsMargins();
    width = std::max(0, width - Gap()) + m.left() + m.right();
    return {width, heightForWidth(width)};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    Arrange(rect.marginsRemoved(contentsMargins()), true);
}

int FlowLayout::Arrange(const QRect& rect, bool apply) const {
    const int space = Gap();
    int y = rect.y();
    for (qsizetype first = 0; first < items.size();) {
        // As many as fit the row, at least one.
        qsizetype end = first;
        int used = 0;
        while (end < items.size()) {
            const int w = items[end]->sizeHint().width();
            // The end > first test lets the first item in even when it is wider than the row;
            // without it the row would stay empty, n would be zero and first would never advance.
            if (end > first && used + space + w > rect.width()) {
                break;
            }
            used += (end > first ? space : 0) + w;
            ++end;
        }
        const int spare = stretchItems ? std::max(0, rect.width() - used) : 0;
        const auto n = static_cast<int>(end - first);
        int x = rect.x();
        int rowHeight = 0;
        for (qsizetype i = first; i < end; ++i) {
            // The pixels left over by the division go one each to the first items. At width 101,
            // gap 6 and three items of 40, two fit with 15 spare: they become 48 and 47, which
            // fills the row.
            const int share = spare / n + (static_cast<int>(i - first) < spare % n ? 1 : 0);
            const int w = std::min(items[i]->sizeHint().width() + share, rect.width());
            const int h = HeightAt(items[i], w);
            if (apply) {
                items[i]->setGeometry(QRect(x, y, w, h));
            }
            rowHeight = std::max(rowHeight, h);
            x += w + space;
        }
        y += rowHeight + (end < items.size() ? space : 0);
        first = end;
    }
    return y - rect.y();
}

}  // namespace statsview
