#pragma once

#include "app/FormMain.h"

// The program's forms in their order of creation; the first becomes the main window.
void CreateForms();
// In reverse order; the main window's destruction disposes of the logger.
void DestroyForms();
