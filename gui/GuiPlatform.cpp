#include "gui/GuiPlatform.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QMessageBox>
#include <QRect>
#include <QScreen>
#include <QString>

#include "platform/Messages.h"
#include "platform/Screen.h"

namespace gui {
namespace {

int QtScreenMetric(platform::SystemMetric metric) {
    // Without a GUI there is no screen: 0, so no stored window value can pass its range check.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return 0;
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return 0;
    }
    const QRect size = screen->geometry();
    return metric == platform::SM_CXSCREEN ? size.width() : size.height();
}

// Every message the program shows is a failure: the echo service that cannot start, a file that
// cannot be written, an exception.
void MessageBox(const std::string& text) {
    QMessageBox::warning(QApplication::activeWindow(), QApplication::applicationDisplayName(),
                         QString::fromStdString(text));
}

class EnterPresses : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        if (!enter || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
            return false;
        }
        // A held key presses once.
        auto* button = static_cast<QAbstractButton*>(watched);
        if (button->isEnabled() && !key->isAutoRepeat()) {
            button->click();
        }
        return true;
    }
};

// Any program that links the forms gets them, whether or not it makes the application object.
[[maybe_unused]] const bool installedAtStart = (InstallGuiPlatform(), true);

}  // namespace

void InstallGuiPlatform() {
    platform::SetScreenMetricsProvider(QtScreenMetric);
    platform::SetMessagePresenter(MessageBox);
}

void PressOnEnter(QAbstractButton* button) {
    button->installEventFilter(new EnterPresses(button));
}

}  // namespace gui

namespace {

constexpr const char* kCaption = "korvanderCaption";

// Qt's own list interface, but for its name: the list's entries and opening it stay the same.
// The entry shown is its value and, read-only, its text: Qt's bridge to AT-SPI carries no value
// of a list, so a reader that hears the caption as the name gets the value from the text.
class CaptionedList : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit CaptionedList(QComboBox* list) : QAccessibleWidget(list, QAccessible::ComboBox) {}
    QComboBox* List() const { return static_cast<QComboBox*>(widget()); }

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(t);
    }
    QString text(int start, int end) const override {
        return List()->currentText().mid(start, end < 0 ? -1 : end - start);
    }
    int characterCount() const override { return static_cast<int>(List()->currentText().size()); }
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return {};
    }

    QString text(QAccessible::Text t) const override {
        switch (t) {
            case QAccessible::Name:
                return List()->property(kCaption).toString();
            case QAccessible::Value:
                return List()->currentText();
            default:
                return QAccessibleWidget::text(t);
        }
    }
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(List()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child != nullptr && child->object() == List()->view() ? 0 : -1;
    }
    // Qt's widget actions (the focus, which AT-SPI's GrabFocus asks for) and the list's own.
    QStringList actionNames() const override {
        return QAccessibleWidget::actionNames() +
               QStringList{QAccessibleActionInterface::showMenuAction(),
                           QAccessibleActionInterface::pressAction()};
    }
    void doAction(const QString& action) override {
        if (action == QAccessibleActionInterface::showMenuAction() ||
            action == QAccessibleActionInterface::pressAction()) {
            if (List()->view()->isVisible()) {
                List()->hidePopup();
            } else {
                List()->showPopup();
            }
            return;
        }
        QAccessibleWidget::doAction(action);
    }
};

QAccessibleInterface* CaptionedListFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("QComboBox") && object != nullptr &&
        object->property(kCaption).isValid()) {
        return new CaptionedList(static_cast<QComboBox*>(object));
    }
    return nullptr;
}

}  // namespace

void gui::NameByCaption(QComboBox* list, const QString& caption) {
    // Installed after the application's own factories, so asked first.
    static const bool installed = [] {
        QAccessible::installFactory(CaptionedListFactory);
        return true;
    }();
    (void)installed;
    list->setProperty(kCaption, caption);
    list->setAccessibleName(caption);
    // A new entry is a new text: readers hear it as they hear an edit field change.
    QObject::connect(list, &QComboBox::currentTextChanged, list,
                     [list, shown = list->currentText()](const QString& now) mutable {
                         QAccessibleTextUpdateEvent changed(list, 0, shown, now);
                         QAccessible::updateAccessibility(&changed);
                         shown = now;
                     });
    // An interface Qt made already (filling the list announces its value) gives way to ours.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(list)) {
        if (dynamic_cast<CaptionedList*>(made) == nullptr) {
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
        }
    }
}
