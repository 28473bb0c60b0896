#pragma once

// View, Statistics: the engine's figures of the current or last run and its timeline, read from
// the run's statistics on the GUI thread at most every 250 ms.
#include <QCheckBox>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>

#include "stats/Report.h"
#include "stats/RunStats.h"
#include "statsview/TimelineChart.h"

class QFormLayout;
namespace statsview {
class BitPositionBars;
}

// What the window needs to know about the run besides its statistics.
struct StatsRunInfo {
    stats::ReportHeader header;  // target as typed; endedBy meaningful once the run ended
    bool started = false;        // a run has been started since the program began
    bool running = false;

    friend bool operator==(const StatsRunInfo&, const StatsRunInfo&) = default;
};

class TfrmStats : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kRefreshMs = 250;

    TfrmStats(const stats::RunStats& runStats, std::function<StatsRunInfo()> runInfo,
              QWidget* parent = nullptr);
    ~TfrmStats() override;

    statsview::TimelineChart* chtTimeline;
    QCheckBox* chbLogScale;
    QPushButton* btnCopyReport;
    QPushButton* btnSaveReport;
    QPushButton* btnClose;
    QTimer* tmrRefresh;

    // Runs the save dialog and returns the chosen path, empty when cancelled. Tests replace it.
    std::function<QString()> askSaveFileName;

    void ShowAndRaise();
    // Reads the engine when something changed since the last reading, or always with `force`.
    void Refresh(bool force = false);
    // A figure's value as shown and as told to screen readers, by its accessible name; empty
    // for a name that is not a figure.
    QString FigureText(const QString& name) const;
    QStringList FigureNames() const { return figures.keys(); }

    // The report of the run as it stands now: the same text and JSON as the command-line tool's,
    // its end left open while the run goes on.
    stats::ReportHeader ReportHeader() const;
    QString ReportText() const;
    // 0 on success; on failure a message says why and an existing file is left as it was.
    int SaveReport(const QString& fileName);

    void tmrRefreshTimer();
    void btnCopyReportClick();
    void btnSaveReportClick();
    void chbLogScaleClick();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    QLabel* AddFigure(QFormLayout* form, const QString& label, const QString& name);
    // `shown` is the label's text when it differs from the value read out.
    void SetFigure(const QString& name, const QString& value, const QString& shown = QString());
    void ShowSummary(const stats::Summary& s, const StatsRunInfo& info);

    const stats::RunStats& runStats;
    std::function<StatsRunInfo()> runInfo;
    QMap<QString, QWidget*> figures;
    statsview::BitPositionBars* barsBitPositions;
    QLabel* lblHeadline;

    bool shownAny = false;
    uint64_t shownResets = 0;
    uint64_t shownGeneration = 0;
    StatsRunInfo shownInfo;
    QString lastSaveDir;
};
