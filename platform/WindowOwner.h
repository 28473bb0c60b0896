#pragma once

class QWidget;

namespace platform {

// Keeps a parentless dialog above its owner, also when the owner stays on top.
void KeepAboveOwner(QWidget* dialog, QWidget* owner);

}  // namespace platform
