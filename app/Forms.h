#pragma once

#include "app/FormMain.h"

class TfrmSettings;
class TfrmAbout;

// Null until SettingsWindow() and AboutWindow() first build them.
extern TfrmSettings* frmSettings;
extern TfrmAbout* frmAbout;

// The settings dialog and the About window of the forms CreateForms made, built on first use;
// null without them.
TfrmSettings* SettingsWindow();
TfrmAbout* AboutWindow();

// The program's forms in their order of creation; the first becomes the main window.
void CreateForms();
// In reverse order; the main window's destruction disposes of the logger.
void DestroyForms();
