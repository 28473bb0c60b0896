#pragma once

// The program's forms, made and shown as at start: a benchmark of the window measures the
// window a user has.
#include <QTest>
#include <iostream>

#include "app/FormMain.h"
#include "app/Forms.h"

namespace bench {

inline void ShowMainWindow() {
    CreateForms();
    frmMain->show();
    if (!QTest::qWaitForWindowExposed(frmMain)) {
        std::cout << "the main window was not exposed\n";
    }
}

}  // namespace bench
