#include "app/StatusLabel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFont>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>

namespace {

QAccessibleInterface* AnnouncementAccessible(const QString& /*className*/, QObject* object) {
    if (auto* announcement = qobject_cast<Announcement*>(object)) {
        return new QAccessibleWidget(announcement, QAccessible::Notification);
    }
    return nullptr;
}

}  // namespace

Announcement::Announcement(QWidget* parent) : QWidget(parent) {
    static const bool accessibleAsNotification =
        (QAccessible::installFactory(AnnouncementAccessible), true);
    Q_UNUSED(accessibleAsNotification);
    setObjectName(QStringLiteral("announcement"));
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, 0, 0);
    hide();
}

void Announcement::Announce(const QString& text) {
    setAccessibleName(text);
    // Hidden and shown again, so a text like the last one is spoken too.
    hide();
    show();
}

StatusLabel::StatusLabel(QWidget* parent) : QLabel(parent), announcement(new Announcement(this)) {
    setTextFormat(Qt::PlainText);
}

void StatusLabel::setText(const QString& text) {
    const QString previous = QLabel::text();
    QLabel::setText(text);
    TakeUp(previous);
}

void StatusLabel::TakeUp(const QString& previous) {
    shown = text();
    // The accessible name stays unset, so it is the text itself, whole.
    setToolTip(shown);
    Fit();
    if (shown == previous) {
        return;
    }
    // A screen reader speaks a name change only for the focused control, and a notification
    // that appears whatever has the focus; the result of a run is worth both.
    QAccessibleEvent nameChanged(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&nameChanged);
    if (shown.isEmpty()) {
        // Gone with its text, so that the window shown again does not repeat it.
        announcement->hide();
    } else {
        announcement->Announce(shown);
    }
}

bool StatusLabel::Fits() const {
    return fontMetrics().horizontalAdvance(shown) <= contentsRect().width();
}

void StatusLabel::Fit() {
    constexpr int kSmallestPixels = 8;
    QFont font = parentWidget() != nullptr ? parentWidget()->font() : QApplication::font();
    if (font.pixelSize() < 0) {
        font.setPixelSize(QFontInfo(font).pixelSize());
    }
    const int room = contentsRect().width();
    while (font.pixelSize() > kSmallestPixels &&
           QFontMetrics(font).horizontalAdvance(shown) > room) {
        font.setPixelSize(font.pixelSize() - 1);
    }
    if (font != this->font()) {
        setFont(font);
    }
}

void StatusLabel::paintEvent(QPaintEvent* event) {
    if (text() != shown) {
        TakeUp(shown);
    }
    if (Fits()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(),
                          QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                          isEnabled(), ShownText(), foregroundRole());
}

QString StatusLabel::ShownText() const {
    return Fits() ? shown : fontMetrics().elidedText(shown, Qt::ElideRight, contentsRect().width());
}

void StatusLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    Fit();
}
