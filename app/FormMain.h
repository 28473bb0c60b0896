#pragma once

#include <QAction>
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
#include <cstdint>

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

// The run's result line. It keeps to one line in the room it has, with a smaller font for a long
// text and the end elided only past the smallest; the tooltip and the accessible name always
// carry the whole text, and each change is announced to screen readers.
class StatusLabel : public QLabel {
    Q_OBJECT

  public:
    explicit StatusLabel(QWidget* parent = nullptr);

  public Q_SLOTS:
    // Hides QLabel's own; a text set past it is taken up at the next paint.
    void setText(const QString& text);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void TakeUp(const QString& previous);
    void Fit();
    bool Fits() const;

    QString shown;
};

// Position of the progress bar before try i of count, 0 to 99.
int ProgressPosition(uint32_t i, uint32_t count);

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
    QAction* actShowSettings;
    QAction* actShowAbout;
    QAction* Exit1;
    QAction* miViewLog;
    QAction* miCommonSettings;
    QAction* miAbout;

    bool stopRequested = false;

    void btnStartClick();
    void btnStopClick();
    void actShowLogExecute();
    void actShowSettingsExecute();
    void actShowAboutExecute();

    // Stay-on-top on or off; a visible window is shown again for the window manager to see it,
    // in place, and that re-show is not a show of the form.
    void SetStayOnTop(bool on);

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void FormCreate();
    void FormShow();
    void FormCloseQuery();
    void FormDestroy();
    // The settings steps of creation and close query.
    void ApplySettingsOnCreate();
    void StoreSettingsOnClose();

    bool running = false;
    bool firstShowDone = false;
    bool reShowing = false;
    bool closeQueryDone = false;
};

extern TfrmMain* frmMain;
