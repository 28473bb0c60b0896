/*
 * Builds the application and its forms, runs the event loop, and destroys the forms even after a
 * caught exception.
 */
#include <exception>
#include <memory>

#include "app/Application.h"
#include "app/Forms.h"

int main(int argc, char** argv) {
    // Declared outside the try block so that the application is still alive during DestroyForms.
    std::unique_ptr<TApplication> app;
    try {
        app = std::make_unique<TApplication>(argc, argv);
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
