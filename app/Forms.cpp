#include "app/Forms.h"

#include "about/FormAbout.h"
#include "log/LogUnit.h"
#include "settings/FormSettings.h"

TfrmSettings* frmSettings = nullptr;
TfrmAbout* frmAbout = nullptr;

void CreateForms() {
    frmMain = new TfrmMain();
    frmSettings = new TfrmSettings(nullptr);
    frmAbout = new TfrmAbout(nullptr);
    frmLog = new TfrmLog(nullptr);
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
}
