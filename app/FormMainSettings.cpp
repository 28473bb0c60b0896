// The settings steps of the main window's creation and close query.
#include "app/FormMain.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "settings/Settings.h"

void TfrmMain::ApplySettingsOnCreate() {
    // A missing or broken file leaves the defaults; the start goes on either way.
    for (const std::string& file : platform::SettingsFilesToRead()) {
        appSettings.Read(file);
    }
    // The main window has a fixed size, so the stored width and height are not applied.
    // move() places the frame's corner, the same point pos() reports at close.
    move(appSettings.frmMain.positionX, appSettings.frmMain.positionY);
    SetStayOnTop(appSettings.frmMain.alwaysOnTop);
    if (appSettings.frmMain.maximized) {
        setWindowState(windowState() | Qt::WindowMaximized);
    }
    ApplyLogSettings(appSettings);
    // Only a file that names a socket kind changes the one the echo service opens.
    if (!appSettings.echoSocket.isNull()) {
        platform::SetEchoSocketKind(EchoSocketSetting(appSettings));
    }
}

void TfrmMain::StoreSettingsOnClose() {
    appSettings.frmMain.maximized = isMaximized();
    // A maximised window's geometry is the screen's; keep the one to restore to.
    if (!appSettings.frmMain.maximized) {
        const QRect frame = frameGeometry();
        appSettings.frmMain.width = frame.width();
        appSettings.frmMain.height = frame.height();
        appSettings.frmMain.positionY = pos().y();
        appSettings.frmMain.positionX = pos().x();
    }
    // Settings that cannot be saved are lost without a word otherwise; the close goes on.
    const std::string file = platform::SettingsFileName();
    std::string reason;
    if (appSettings.Write(file, &reason) != 0) {
        platform::ShowMessage("Cannot save the settings to \"" + file + "\". " + reason);
    }
}
