#include "app/Forms.h"

#include "about/FormAbout.h"
#include "log/Log.h"
#include "log/LogUnit.h"
#include "settings/FormSettings.h"

TfrmSettings* frmSettings = nullptr;
TfrmAbout* frmAbout = nullptr;

namespace {
bool formsCreated = false;
// The logger's sink from the main window's first show until the log window is built.
LogWindowInbox logInbox;
bool logInboxConnected = false;
}  // namespace

void CreateForms() {
    frmMain = new TfrmMain();
    frmMain->SetSiblings({LogWindow, SettingsWindow, AboutWindow, ConnectLogWindow});
    // The settings dialog, the About window and the log window are built on first use
    // (SettingsWindow, AboutWindow, LogWindow): nothing depends on when they exist. Each showing
    // of the dialog starts from the live settings; the About window's rendered icon and licence
    // text are most of what it costs; the log window is hidden at start, and what is logged before
    // it exists waits for it as it would in its queue. The main window's first paint builds the
    // log window, so the window the user waits for is on the screen first.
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

TfrmLog* LogWindow() {
    if (frmLog == nullptr && formsCreated) {
        frmLog = new TfrmLog(nullptr);
        if (logInboxConnected) {
            frmLog->maxUiLogLines = logInbox.Capacity();
            logInbox.HandTo(frmLog);
            CLog::Instance()->SetCallback(TfrmLog::OnLog, frmLog);
            logInboxConnected = false;
        }
    }
    return frmLog;
}

void ConnectLogWindow(unsigned int capacity) {
    if (frmLog != nullptr) {
        frmLog->maxUiLogLines = capacity;
        CLog::Instance()->SetCallback(TfrmLog::OnLog, frmLog);
    } else if (formsCreated) {
        logInbox.SetCapacity(capacity);
        CLog::Instance()->SetCallback(LogWindowInbox::OnLog, &logInbox);
        logInboxConnected = true;
    }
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
    logInbox.Reset();
    logInboxConnected = false;
    formsCreated = false;
}
