#include "platform/GuiPlatform.h"

#include <QApplication>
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

void MessageBox(const std::string& text) {
    QMessageBox::information(QApplication::activeWindow(), QApplication::applicationDisplayName(),
                             QString::fromStdString(text));
}

// Any program that links the forms gets them, whether or not it makes the application object.
[[maybe_unused]] const bool installedAtStart = (InstallGuiPlatform(), true);

}  // namespace

void InstallGuiPlatform() {
    SetScreenMetricsProvider(QtScreenMetric);
    SetMessagePresenter(MessageBox);
}

}  // namespace platform
