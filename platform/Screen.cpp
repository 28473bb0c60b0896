#include "platform/Screen.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <atomic>

namespace platform {
namespace {
std::atomic<int> testWidth{-1};
std::atomic<int> testHeight{-1};
}  // namespace

int GetSystemMetrics(SystemMetric metric) {
    const int forced = metric == SM_CXSCREEN ? testWidth.load() : testHeight.load();
    if (forced >= 0) {
        return forced;
    }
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

void SetScreenSizeForTesting(int width, int height) {
    testWidth = width;
    testHeight = height;
}

void ResetScreenSizeForTesting() {
    SetScreenSizeForTesting(-1, -1);
}

}  // namespace platform
