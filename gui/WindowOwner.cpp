/*
 * Links two native windows as transient parent and child, leaving QWidget parentage alone.
 */
#include "gui/WindowOwner.h"

#include <QWidget>
#include <QWindow>

namespace gui {

void KeepAboveOwner(QWidget* dialog, QWidget* owner) {
    if (dialog == nullptr || owner == nullptr || owner->windowHandle() == nullptr) {
        return;
    }
    // Called to create the native window; until then windowHandle() can be null.
    dialog->winId();
    dialog->windowHandle()->setTransientParent(owner->windowHandle());
}

}  // namespace gui
