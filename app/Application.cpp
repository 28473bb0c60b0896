/*
 * Sets up the application object: its identity, icon, GUI platform and random generator, in that
 * order, before any form exists. It also wraps event delivery, so an exception thrown by a handler
 * ends in a message instead of unwinding through Qt's event loop.
 */
#include "app/Application.h"

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <cstdio>

#include "ping/Payload.h"
#include "gui/GuiPlatform.h"
#include "platform/Messages.h"

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("korvander"));
    setApplicationDisplayName(QStringLiteral("Korvander"));
    setApplicationVersion(QStringLiteral(KORVANDER_VERSION));
    setWindowIcon(ProgramIcon());
    // The main window's close ends the program; other windows only hide.
    setQuitOnLastWindowClosed(false);
    gui::InstallGuiPlatform();
    // Made once at start, before the forms: every face that shows them draws fresh payloads.
    ping::SeedRandomGenerator();
}

QIcon TApplication::ProgramIcon() {
    // The stored images fit a ratio of 1 only; other screens get the scalable picture.
    if (qApp != nullptr && qApp->devicePixelRatio() != 1.0) {
        return QIcon(QStringLiteral(":/korvander/korvander.svg"));
    }
    QIcon icon;
    for (const int side : {KORVANDER_ICON_SIZES}) {
        QFile file(QStringLiteral(":/korvander/korvander-%1.argb").arg(side));
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        // Rows of 32-bit pixels have no padding, so side 16 needs exactly 1024 bytes. A missing or
        // short file just drops that size.
        if (!file.open(QIODevice::ReadOnly) ||
            file.read(reinterpret_cast<char*>(image.bits()), image.sizeInBytes()) !=
                image.sizeInBytes()) {
            continue;
        }
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        ShowException(&e);
    } catch (...) {
        ShowException(nullptr);
    }
    // After an exception the event counts as not handled.
    return false;
}

void TApplication::ShowException(const std::exception* error) {
    const std::string text = error != nullptr ? error->what() : std::string();
    // Without an application object no window can be shown, so stderr is used.
    if (QCoreApplication::instance() == nullptr) {
        std::fprintf(stderr, "korvander: %s\n", text.c_str());
        return;
    }
    platform::ShowMessage(text);
}
