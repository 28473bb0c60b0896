#include "app/Forms.h"

void CreateForms() {
    frmMain = new TfrmMain();
}

void DestroyForms() {
    delete frmMain;
    frmMain = nullptr;
}
