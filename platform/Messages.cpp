#include "platform/Messages.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

namespace platform {
namespace {
std::function<void(const std::string&)>& Hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}
}  // namespace

void ShowMessage(const std::string& text) {
    if (Hook()) {
        Hook()(text);
        return;
    }
    QMessageBox::information(QApplication::activeWindow(), QApplication::applicationDisplayName(),
                             QString::fromStdString(text));
}

void SetShowMessageHook(std::function<void(const std::string&)> hook) {
    Hook() = std::move(hook);
}

}  // namespace platform
