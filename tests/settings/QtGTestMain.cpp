// GoogleTest entry with the application object the program would have: widgets need it, and
// the per-user folders are named after the application.
#include <gtest/gtest.h>

#include <QApplication>

#include "gui/GuiPlatform.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvander"));
    gui::InstallGuiPlatform();
    return RUN_ALL_TESTS();
}
