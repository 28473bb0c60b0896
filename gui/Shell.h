#pragma once

#include <QString>
#include <QUrl>
#include <functional>

namespace gui {

enum class ShellVerb { Open, Explore };

// Opens an address with the desktop's default handler (a web page in the browser).
bool ShellOpen(const QUrl& url);
// Opens a folder in the file manager.
bool ShellExplore(const QString& folder);

// Tests see what would be opened instead of starting a browser or a file manager.
// An empty function restores the desktop service.
using ShellOpener = std::function<bool(ShellVerb verb, const QUrl& url)>;
void SetShellOpener(ShellOpener opener);

}  // namespace gui
