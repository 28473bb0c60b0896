#pragma once

namespace platform {

enum SystemMetric { SM_CXSCREEN = 0, SM_CYSCREEN = 1 };

// Primary screen size in pixels, unless tests set it. Without a window program (no screen
// provider installed) it is 0, so no stored window value passes its range check.
int GetSystemMetrics(SystemMetric metric);
void SetScreenSizeForTesting(int width, int height);
void ResetScreenSizeForTesting();

// The window program installs the real screen here (InstallGuiPlatform).
using ScreenMetricsProvider = int (*)(SystemMetric metric);
void SetScreenMetricsProvider(ScreenMetricsProvider provider);

}  // namespace platform
