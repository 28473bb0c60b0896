#pragma once

class QAbstractButton;

namespace platform {

// Hands the engine the window program's message box and screen. Idempotent; the application
// object and the main window call it, so every face that shows forms has them.
void InstallGuiPlatform();

// Enter (either key) on the focused button presses it, as Space does. Dialog buttons stay
// non-default, so Enter in another control still presses nothing.
void PressOnEnter(QAbstractButton* button);

}  // namespace platform
