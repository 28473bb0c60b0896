// The settings steps of the main window's creation and close query.
#include "app/FormMain.h"
#include "platform/Paths.h"
#include "settings/Settings.h"

void TfrmMain::ApplySettingsOnCreate() {
    appSettings.Read(platform::SettingsFileName());
    // The main window has a fixed size, so the stored width and height are not applied.
    move(appSettings.frmMain.positionX, appSettings.frmMain.positionY);
    SetStayOnTop(appSettings.frmMain.alwaysOnTop);
    if (appSettings.frmMain.maximized) {
        setWindowState(windowState() | Qt::WindowMaximized);
    }
    ApplyLogSettings(appSettings);
}

void TfrmMain::StoreSettingsOnClose() {
    appSettings.frmMain.maximized = isMaximized();
    if (!appSettings.frmMain.maximized) {
        appSettings.frmMain.width = frameGeometry().width();
        appSettings.frmMain.height = frameGeometry().height();
        appSettings.frmMain.positionY = pos().y();
        appSettings.frmMain.positionX = pos().x();
    }
    appSettings.Write(platform::SettingsFileName());
}
