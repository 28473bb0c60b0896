#include "gui/Shell.h"

#include <QDesktopServices>

namespace gui {
namespace {
ShellOpener& Opener() {
    static ShellOpener opener;
    return opener;
}

bool Dispatch(ShellVerb verb, const QUrl& url) {
    if (!url.isValid()) {
        return false;
    }
    if (Opener()) {
        return Opener()(verb, url);
    }
    return QDesktopServices::openUrl(url);
}
}  // namespace

bool ShellOpen(const QUrl& url) {
    return Dispatch(ShellVerb::Open, url);
}

bool ShellExplore(const QString& folder) {
    if (folder.isEmpty()) {
        return false;
    }
    // A folder's file URL makes the desktop open it in the file manager.
    return Dispatch(ShellVerb::Explore, QUrl::fromLocalFile(folder));
}

void SetShellOpener(ShellOpener opener) {
    Opener() = std::move(opener);
}

}  // namespace gui
