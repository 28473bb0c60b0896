#pragma once

class QAbstractButton;
class QComboBox;
class QString;

namespace gui {

// Hands the engine the window program's message box and screen. Idempotent; the application
// object and the main window call it, so every face that shows forms has them.
void InstallGuiPlatform();

// Enter (either key) on the focused button presses it, as Space does. Dialog buttons stay
// non-default, so Enter in another control still presses nothing.
void PressOnEnter(QAbstractButton* button);

// Screen readers read the list by `caption`, its value after it. Qt names a list that cannot be
// edited by the entry it shows, so a reader would say "5000" and not what it is for.
void NameByCaption(QComboBox* list, const QString& caption);

}  // namespace gui
