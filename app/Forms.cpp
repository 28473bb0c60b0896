#include "app/Forms.h"

#include "about/FormAbout.h"
#include "log/LogUnit.h"
#include "settings/FormSettings.h"

TfrmSettings* frmSettings = nullptr;
TfrmAbout* frmAbout = nullptr;

namespace {
bool formsCreated = false;
}

void CreateForms() {
    frmMain = new TfrmMain();
    // The settings dialog and the About window are built on first use (SettingsWindow,
    // AboutWindow): nothing depends on when they exist, each showing of the dialog starts from
    // the live settings, and the About window's rendered icon and licence text are most of what
    // it costs.
    frmLog = new TfrmLog(nullptr);
    formsCreated = true;
}

TfrmSettings* SettingsWindow() {
    if (frmSettings == nullptr && formsCreated) {
        frmSettings = new TfrmSettings(nullptr);
    }
    return frmSettings;
}

TfrmAbout* AboutWindow() {
    if (frmAbout == nullptr && formsCreated) {
        frmAbout = new TfrmAbout(nullptr);
    }
    return frmAbout;
}

void DestroyForms() {
    // The main window goes first: it disposes of the logger, whose sink is the log window.
    delete frmMain;
    frmMain = nullptr;
    delete frmSettings;
    frmSettings = nullptr;
    delete frmAbout;
    frmAbout = nullptr;
    delete frmLog;
    frmLog = nullptr;
    formsCreated = false;
}
