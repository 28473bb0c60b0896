#pragma once

#include "app/FormMain.h"

class TfrmSettings;
class TfrmAbout;
class TfrmLog;

// Null until SettingsWindow() and AboutWindow() first build them; frmLog (log/LogUnit.h) until
// LogWindow() does.
extern TfrmSettings* frmSettings;
extern TfrmAbout* frmAbout;

// The settings dialog and the About window of the forms CreateForms made, built on first use;
// null without them.
TfrmSettings* SettingsWindow();
TfrmAbout* AboutWindow();
// The log window of the forms CreateForms made, built once the main window has been painted or
// when first asked for before; null without them. What the logger sent it before is in it.
TfrmLog* LogWindow();
// The main window's first show: the log window, built or not, becomes the logger's sink with this
// capacity.
void ConnectLogWindow(unsigned int capacity);

// The program's forms in their order of creation; the first becomes the main window.
void CreateForms();
// Each before what it uses: the main window first, whose destruction disposes of the logger
// that writes to the log window. Null again afterwards.
void DestroyForms();
