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
    frmSettings = new TfrmSettings(nullptr);
    // The About window is built on first use (AboutWindow): its rendered icon and licence text
    // are most of what a start-up would spend on it, and nothing depends on when it exists.
    frmLog = new TfrmLog(nullptr);
    formsCreated = true;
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
