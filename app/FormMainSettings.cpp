// The settings steps of the main window's creation and close query.
#include "app/FormMain.h"
#include "platform/Paths.h"
#include "settings/Settings.h"

void TfrmMain::ApplySettingsOnCreate() {
    // A missing or broken file leaves the defaults; the start goes on either way.
    appSettings.Read(platform::SettingsFileName());
    // The main window has a fixed size, so the stored width and height are not applied.
    // move() places the frame's corner, the same point pos() reports at close.
    move(appSettings.frmMain.positionX, appSettings.frmMain.positionY);
    SetStayOnTop(appSettings.frmMain.alwaysOnTop);
    if (appSettings.frmMain.maximized) {
        setWindowState(windowState() | Qt::WindowMaximized);
    }
    ApplyLogSettings(appSettings);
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
    // Nothing to tell the user at exit; a failed write has left the previous file intact.
    appSettings.Write(platform::SettingsFileName());
}
