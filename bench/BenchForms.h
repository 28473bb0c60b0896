#pragma once

// The program's forms, made and shown as at start: a benchmark of the window measures the
// window a user has.
#include <QTest>
#include <iostream>

#include "app/FormMain.h"
#include "app/Forms.h"
#include "log/LogUnit.h"

namespace bench {

inline void ShowMainWindow() {
    CreateForms();
    frmMain->show();
    if (!QTest::qWaitForWindowExposed(frmMain)) {
        std::cout << "the main window was not exposed\n";
    }
    // The log window follows the main window's first paint.
    if (!QTest::qWaitFor([] { return frmLog != nullptr; }, 5000)) {
        std::cout << "the log window was not built\n";
    }
}

}  // namespace bench
