#include "app/Startup.h"

#include <unistd.h>
#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/IcmpApi.h"
#include "platform/Privilege.h"

namespace {

constexpr const char* kNoDisplayAdvice =
    "The window needs an X11 or Wayland display; korvander-cli runs the same probes without "
    "one.";

// Qt's own variables that name a folder or a library it loads from: QT_PLUGIN_PATH (plugins of
// every kind), QT_QPA_PLATFORM_PLUGIN_PATH (the platform plugin), QT_QPA_FONTDIR (the fonts of
// the platforms without fontconfig), QT_VULKAN_LIB (the Vulkan library).
constexpr const char* kPathVariables[] = {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH",
                                          "QT_QPA_FONTDIR", "QT_VULKAN_LIB"};

bool IsOption(const char* arg, const char* name) {
    // Qt takes its options with one dash or two.
    if (arg[0] == '-' && arg[1] == '-') {
        ++arg;
    }
    return arg[0] == '-' && std::strcmp(arg + 1, name) == 0;
}

// What the platform Qt starts will be; empty when the user named none.
std::string ChosenPlatform(int argc, char** argv) {
    std::string chosen;
    if (const char* env = std::getenv("QT_QPA_PLATFORM")) {
        chosen = env;
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (IsOption(argv[i], "platform")) {
            chosen = argv[i + 1];
        }
    }
    return chosen.substr(0, chosen.find(':'));
}

bool Set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

bool displayUnreachable = false;
QtMessageHandler qtHandler = nullptr;

// Qt tells a display it cannot reach as a warning, then aborts for want of a platform.
void WatchForDisplay(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg && text.startsWith(QStringLiteral("could not connect to display"))) {
        displayUnreachable = true;
        std::fprintf(stderr, "korvander: %s.\n", qPrintable(text));
        return;
    }
    if (displayUnreachable && type != QtFatalMsg) {
        return;  // what Qt makes of it: the platform plugin that could not start
    }
    if (type == QtFatalMsg && displayUnreachable) {
        std::fprintf(stderr, "korvander: %s\n", kNoDisplayAdvice);
        std::fflush(stderr);
        _exit(1);
    }
    if (qtHandler != nullptr) {
        qtHandler(type, context, text);
    }
}

}  // namespace

void ScrubQtStartup(int& argc, char** argv) {
    if (!platform::SecureExecution()) {
        return;
    }
    for (const char* name : kPathVariables) {
        unsetenv(name);
    }
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (IsOption(argv[i], "platformpluginpath")) {
            ++i;  // and its folder
            continue;
        }
        argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    argc = kept;
}

bool DropLentCapabilities(std::string* reason) {
    if (platform::StartedByRoot() || !platform::HoldsCapabilities()) {
        return true;
    }
    platform::OpenEchoSocketsAhead();
    return platform::DropCapabilities(reason);
}

std::string MissingDisplay(int argc, char** argv) {
    qtHandler = qInstallMessageHandler(WatchForDisplay);
    const std::string platform = ChosenPlatform(argc, argv);
    // Another platform (offscreen, a framebuffer, VNC) needs no display server.
    if (!platform.empty() && platform != "xcb" && platform.rfind("wayland", 0) != 0) {
        return {};
    }
    if (Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("WAYLAND_SOCKET")) {
        return {};
    }
    return std::string("no display to show the window on (DISPLAY is not set). ") +
           kNoDisplayAdvice;
}

void StopWatchingForDisplay() {
    qInstallMessageHandler(qtHandler);
}
