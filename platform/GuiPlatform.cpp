#include "platform/GuiPlatform.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QRect>
#include <QScreen>
#include <QString>

#include "platform/Messages.h"
#include "platform/Screen.h"

namespace platform {
namespace {

int QtScreenMetric(SystemMetric metric) {
    // Without a GUI there is no screen: 0, so no stored window value can pass its range check.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
        return 0;
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return 0;
    }
    const QRect size = screen->geometry();
    return metric == SM_CXSCREEN ? size.width() : size.height();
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
    SetScreenMetricsProvider(QtScreenMetric);
    SetMessagePresenter(MessageBox);
}

void PressOnEnter(QAbstractButton* button) {
    button->installEventFilter(new EnterPresses(button));
}

}  // namespace platform
