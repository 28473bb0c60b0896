#pragma once

namespace platform {

enum SystemMetric { SM_CXSCREEN = 0, SM_CYSCREEN = 1 };

// Primary screen size in pixels, unless tests set it.
int GetSystemMetrics(SystemMetric metric);
void SetScreenSizeForTesting(int width, int height);
void ResetScreenSizeForTesting();

}  // namespace platform
