#pragma once

// Items left to right, onto the next row when the width runs out; each row's spare width
// shared out among its items, so a wide window widens them rather than leaving a gap.
#include <QLayout>
#include <QList>

namespace statsview {

class FlowLayout : public QLayout {
  public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = -1);
    explicit FlowLayout(int spacing);
    ~FlowLayout() override;

    // false: each item keeps its own width, the row's spare width left after it.
    void SetStretchItems(bool on) { stretchItems = on; }

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(items.size()); }
    QLayoutItem* itemAt(int index) const override { return items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

  private:
    int Arrange(const QRect& rect, bool apply) const;
    int Gap() const;

    QList<QLayoutItem*> items;
    bool stretchItems = true;
    int gap;
};

}  // namespace statsview
