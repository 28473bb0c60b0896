#pragma once

// The Statistics window's Path tab: where on the path to the run's target damage and loss
// happen, and which way. It shows what its owner's path run found, hop by hop, and the verdict;
// the run itself (on the run's thread, through the sockets the window opened at start) is its
// owner's, reached through hooks.
#include <QLabel>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTableView>
#include <QWidget>
#include <functional>
#include <vector>

#include "stats/PathStats.h"

namespace statsview {

struct PathTabHooks {
    // Starts a path run to the run's target; false with *why when it cannot now (a test run
    // goes on, no target). Its figures come back through PathTab::Show on the GUI thread.
    std::function<bool(QString* why)> start;
    // Starts a path MTU search to the same target; its table and verdict come back through
    // PathTab::ShowMtu.
    std::function<bool(QString* why)> findMtu;
    std::function<void()> stop;
    // Whether a test run goes on: the path's Start waits for its end.
    std::function<bool()> testRunning;
};

class PathTab : public QWidget {
    Q_OBJECT

  public:
    explicit PathTab(QWidget* parent = nullptr);
    void SetHooks(PathTabHooks hooks);

    // What the run found so far (`over` once it ended), with the payload note when the size
    // was clamped.
    void Show(const std::vector<stats::HopFigures>& hops, const stats::PathVerdict& verdict,
              bool over, const QString& note);
    // The buttons as the runs stand: Start while neither runs, Stop while the path's does.
    void UpdateButtons();
    bool Running() const { return running; }
    // The MTU search's table and verdict, once it ended.
    void ShowMtu(const QString& text);

    QPushButton* btnPathStart;
    QPushButton* btnPathStop;
    QPushButton* btnFindMtu;
    QLabel* lblMtu;
    QTableView* grdHops;
    QLabel* lblPathVerdict;
    QLabel* lblPathNote;

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void Start();
    void FollowFont();
    PathTabHooks hooks;
    QStandardItemModel* model;
    bool running = false;
};

}  // namespace statsview
