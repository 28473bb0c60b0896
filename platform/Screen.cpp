/*
 * Size queries take a test's forced value first, then ask the installed provider.
 */
#include "platform/Screen.h"

#include <atomic>

namespace platform {
namespace {
// Negative means not forced; a forced 0 is still returned.
std::atomic<int> testWidth{-1};
std::atomic<int> testHeight{-1};
std::atomic<ScreenMetricsProvider> provider{nullptr};
}  // namespace

int GetSystemMetrics(SystemMetric metric) {
    const int forced = metric == SM_CXSCREEN ? testWidth.load() : testHeight.load();
    if (forced >= 0) {
        return forced;
    }
    // One load, so the pointer checked is the one called, even during a swap.
    const ScreenMetricsProvider real = provider.load();
    return real != nullptr ? real(metric) : 0;
}

void SetScreenSizeForTesting(int width, int height) {
    testWidth = width;
    testHeight = height;
}

void ResetScreenSizeForTesting() {
    SetScreenSizeForTesting(-1, -1);
}

void SetScreenMetricsProvider(ScreenMetricsProvider real) {
    provider = real;
}

}  // namespace platform
