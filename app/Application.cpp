#include "app/Application.h"

#include <unistd.h>

#include <QIcon>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/GuiPlatform.h"
#include "platform/Messages.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("korvander"));
    setApplicationDisplayName(QStringLiteral("Korvander"));
    setApplicationVersion(QStringLiteral(KORVANDER_VERSION));
    setWindowIcon(QIcon(QStringLiteral(":/korvander/korvander.svg")));
    // The main window's close ends the program; other windows only hide.
    setQuitOnLastWindowClosed(false);
    platform::InstallGuiPlatform();
    // Made once at start, before the forms: every face that shows them draws fresh payloads.
    SeedRandomGenerator();
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ShowException(&e);
    } catch (...) {
        ShowException(nullptr);
    }
    return false;
}

void TApplication::ShowException(const std::exception* error) {
    const std::string text = error != nullptr ? error->what() : std::string();
    if (QCoreApplication::instance() == nullptr) {
        std::fprintf(stderr, "korvander: %s\n", text.c_str());
        return;
    }
    platform::ShowMessage(text);
}

void SeedRandomGenerator() {
    unsigned int seed = 0;
    try {
        std::random_device source;
        seed = source();
    } catch (const std::exception&) {
        // No random source on this system: the clock and the process still differ per start.
        seed =
            static_cast<unsigned int>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            static_cast<unsigned int>(getpid());
    }
    std::srand(seed);
}
