#pragma once

namespace platform {

// Hands the engine the window program's message box and screen. Idempotent; the application
// object and the main window call it, so every face that shows forms has them.
void InstallGuiPlatform();

}  // namespace platform
