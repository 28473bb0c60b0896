#pragma once

class QWidget;

namespace gui {

// Keeps a parentless dialog above its owner, also when the owner stays on top.
void KeepAboveOwner(QWidget* dialog, QWidget* owner);

}  // namespace gui
