/*
 * Makes the owner's native window the dialog's transient parent.
 */
#include "platform/WindowOwner.h"

#include <QWidget>
#include <QWindow>

namespace platform {

void KeepAboveOwner(QWidget* dialog, QWidget* owner) {
    if (dialog == nullptr || owner == nullptr || owner->windowHandle() == nullptr) {
        return;
    }
    // Creates the native window; before that windowHandle() can be null.
    dialog->winId();
    dialog->windowHandle()->setTransientParent(owner->windowHandle());
}

}  // namespace platform
