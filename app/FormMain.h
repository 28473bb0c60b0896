#pragma once

#include <functional>

#include <QAction>
#include <QEventLoop>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/RunThread.h"
#include "app/StatusLabel.h"
#include "app/WindowPath.h"
#include "ping/Run.h"
#include "platform/HostCounters.h"
#include "stats/FailureLog.h"
#include "stats/Report.h"
#include "stats/RunStats.h"

class TfrmLog;
class TfrmSettings;
class TfrmAbout;
class TfrmStats;
struct SettingsDialogHooks;

// Disables a button for as long as it lives, so every way out of a run re-enables it.
class BtnController {
  public:
    explicit BtnController(QPushButton* button) : button(button) { button->setEnabled(false); }
    ~BtnController() { button->setEnabled(true); }
    BtnController(const BtnController&) = delete;
    BtnController& operator=(const BtnController&) = delete;

  private:
    QPushButton* button;
};

// Position of the progress bar before try i of count, 0 to 99.
int ProgressPosition(uint32_t i, uint32_t count);

// The main window's sibling windows as the program's forms make them, each built on first use;
// a hook that is not set (a window alone, in a test) has none.
struct SiblingWindows {
    std::function<TfrmLog*()> log;
    std::function<TfrmSettings*()> settings;
    std::function<TfrmAbout*()> about;
    // At the first show: the log window, built or not, becomes the logger's sink with this
    // capacity.
    std::function<void(unsigned int capacity)> connectLog;
};

class TfrmMain : public QMainWindow {
    Q_OBJECT

  public:
    explicit TfrmMain(QWidget* parent = nullptr);
    ~TfrmMain() override;

    QLabel* lblIp;
    QLineEdit* edIp;
    QLabel* Label1;
    QLineEdit* edPackets;
    QLabel* lblErrorLimit;
    QLineEdit* edErrorLimit;
    QPushButton* btnStart;
    QPushButton* btnStop;
    QProgressBar* pbar;
    StatusLabel* lblStatus;
    QStatusBar* StatusBar;

    QMenuBar* MainMenu;
    QMenu* miFile;
    QMenu* miView;
    QMenu* miSettings;
    QMenu* miHelp;
    QList<QIcon> imglistActions;
    QList<QAction*> ActionList;
    QAction* FileExit;
    QAction* actShowLog;
    QAction* actShowStats;
    QAction* actShowSettings;
    QAction* actShowAbout;
    QAction* Exit1;
    QAction* miViewLog;
    QAction* miCommonSettings;
    QAction* miAbout;

    // Set by Stop and by a close during a run; the run's thread reads it after each probe.
    std::atomic<bool> stopRequested{false};
    // Every outcome of the current run, or of the last one until the next Start.
    stats::RunStats runStats;
    // Its last failures, for the Statistics window's list.
    stats::FailureLog runFailures;
    // The current or last run's target as typed, its address and how it ended.
    stats::ReportHeader RunHeader() const;
    // Built on first use.
    TfrmStats* StatsWindow() const { return frmStats; }

    void btnStartClick();
    void btnStopClick();
    void actShowLogExecute();
    void actShowStatsExecute();
    void actShowSettingsExecute();
    void actShowAboutExecute();

    // Stay-on-top on or off; a visible window is shown again for the window manager to see it,
    // in place, and that re-show is not a show of the form.
    void SetStayOnTop(bool on);
    // What the settings dialog re-applies when it closes: this window's stay-on-top and the
    // capacity of `logWindow` (none when null).
    SettingsDialogHooks SettingsHooks(TfrmLog* logWindow);
    // Handed by the program's forms once they exist.
    void SetSiblings(SiblingWindows windows) { siblings = std::move(windows); }
    // What the Statistics window's Path tab asks of this window (FormMainPath.cpp).
    statsview::PathTabHooks PathHooks();

  protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    // The window's parts, built in this order by the constructor.
    void BuildControls();
    void BuildStatusBar();
    void BuildActions();
    void BuildMenu();
    void FormCreate();
    void FormShow();
    void FormCloseQuery();
    void FormDestroy();
    // The settings steps of creation and close query.
    void ApplySettingsOnCreate();
    void StoreSettingsOnClose();

    // Start's steps: the run's statistics, header and clock begun anew; then the run on its own
    // thread, what it shows reaching the widgets as queued calls.
    void BeginRunRecord(const std::string& address, uint32_t count, uint32_t limit);
    void StartRunThread(const std::string& address, uint32_t count, uint32_t limit);
    void RunEnded(const ping::RunResult& result);
    void ShowTally();
    bool running = false;
    bool closePending = false;
    TfrmStats* frmStats = nullptr;
    bool runStarted = false;
    // The run's target and address, read once at Start; endedBy set when the run ends.
    stats::ReportHeader runHeader;
    // When the run started and ended; reports are stamped from it.
    stats::RunClock runClock;
    // The host's count of ICMP messages dropped for a bad checksum, from the run's start.
    std::optional<platform::ChecksumErrorWatch> hostChecksums;
    GuiHandshake handshake{this};
    RunThread runThread;
    SiblingWindows siblings;
    TfrmLog* LogWindow() const { return siblings.log ? siblings.log() : nullptr; }
    TfrmSettings* SettingsWindow() const {
        return siblings.settings ? siblings.settings() : nullptr;
    }
    TfrmAbout* AboutWindow() const { return siblings.about ? siblings.about() : nullptr; }
    // The Statistics window's path run, on the same thread.
    void PathRunEnded();
    WindowPath windowPath{this, [this] { PathRunEnded(); }};
    QTimer* tallyTimer = nullptr;
    QEventLoop* runLoop = nullptr;
    uint64_t tallyCount = 0;
    QString probedAddress;  // as the run's thread worked it out; empty before, or without one
    bool firstShowDone = false;
    bool firstPaintDone = false;
    bool reShowing = false;
    bool closeQueryDone = false;
};

extern TfrmMain* frmMain;
