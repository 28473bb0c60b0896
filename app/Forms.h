#pragma once

#include "app/FormMain.h"

class TfrmSettings;
class TfrmAbout;

extern TfrmSettings* frmSettings;
extern TfrmAbout* frmAbout;  // null until AboutWindow() first builds it

// The About window of the forms CreateForms made, built on first use; null without them.
TfrmAbout* AboutWindow();

// The program's forms in their order of creation; the first becomes the main window.
void CreateForms();
// In reverse order; the main window's destruction disposes of the logger.
void DestroyForms();
