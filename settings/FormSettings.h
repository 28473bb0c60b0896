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
#include <functional>

#include "settings/Settings.h"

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

// What closing the dialog re-applies outside it, handed in by the main window, so that this
// module needs no other form's header. An empty hook is skipped.
struct SettingsDialogHooks {
    QWidget* owner = nullptr;                             // the dialog is kept above it
    std::function<void(bool on)> setStayOnTop;            // the main window's
    std::function<void(unsigned int lines)> setCapacity;  // the log window's
};

// Configuration, Settings: shows the dialog on the live record, then, whichever way it was
// closed, re-applies stay-on-top through the hooks, the logging options to the logger and the
// log window's capacity through the hooks.
void ShowSettingsDialog(TfrmSettings* dialog, const SettingsDialogHooks& hooks);
