#pragma once

#include <QChar>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QLabel>
#include <QPersistentModelIndex>
#include <QPushButton>
#include <QTabWidget>
#include <QWidget>

#include "settings/Settings.h"

class TfrmMain;
class TfrmLog;

// The modal "Settings" dialog. It edits a working copy and writes it back only on Apply.
class TfrmSettings : public QDialog {
    Q_OBJECT

  public:
    explicit TfrmSettings(QWidget* parent = nullptr);

    // The live record; set by whoever shows the dialog, before each showing.
    Settings* appSettings = nullptr;
    // The working copy, refreshed from appSettings at every showing.
    Settings tmpSettings;

    QFrame* pnlBottom;
    QPushButton* btnApply;
    QPushButton* btnCancel;
    QTabWidget* pages;
    QWidget* tsGeneral;
    QCheckBox* chbAlwaysOnTop;
    QWidget* tsLogging;
    QCheckBox* chbLogToFile;
    QLabel* lblUiCapacity;
    QComboBox* cmbMaxUiLogLines;

    void FormShow();
    void chbAlwaysOnTopClick();
    void cmbMaxUiLogLinesChange();
    void btnApplyClick();
    void btnCancelClick();
    void FormKeyPress(QChar key);

  protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void CentreOnScreen();
    void ListEntrySelected(const QPersistentModelIndex& entry);
};

// Configuration, Settings: shows the dialog on the live record, then, whichever way it was
// closed, re-applies stay-on-top to the main window, the logging options to the logger and the
// capacity to the log window (when there is one).
void ShowSettingsDialog(TfrmSettings* dialog, TfrmMain* mainWindow, TfrmLog* logWindow);
