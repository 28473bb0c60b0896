/*
 * Starts the window program in a fixed order: the environment, capabilities and display are dealt
 * with before the application object exists, and a failure there exits with 1.
 */
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/Application.h"
#include "app/Forms.h"
#include "app/Startup.h"

int main(int argc, char** argv) {
    // Before Qt reads its environment or loads anything.
    ScrubQtStartup(argc, argv);
    std::string why;
    if (!DropLentCapabilities(&why)) {
        std::fprintf(stderr, "korvander: %s\n", why.c_str());
        return 1;
    }
    if (const std::string missing = MissingDisplay(argc, argv); !missing.empty()) {
        std::fprintf(stderr, "korvander: %s\n", missing.c_str());
        return 1;
    }
    // Declared outside the try, so the application object still exists when DestroyForms runs,
    // even after an exception.
    std::unique_ptr<TApplication> app;
    try {
        app = std::make_unique<TApplication>(argc, argv);
        StopWatchingForDisplay();
        CreateForms();
        frmMain->show();
        app->exec();
    } catch (const std::exception& e) {
        TApplication::ShowException(&e);
    } catch (...) {
        TApplication::ShowException(nullptr);
    }
    DestroyForms();
    return 0;
}
