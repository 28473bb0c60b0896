#pragma once

// View, Statistics: the engine's figures of the current or last run, its timeline and its
// failures, read from the run's statistics on the GUI thread at most every 250 ms.
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QString>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "stats/Acceptance.h"
#include "stats/FailureLog.h"
#include "stats/Report.h"
#include "stats/RunStats.h"
#include "statsview/PathTab.h"
#include "statsview/TimelineChart.h"

#include "settings/Settings.h"

class QBoxLayout;
class QFormLayout;
class QScrollArea;
namespace statsview {
class BitPositionBars;
class FailuresModel;

// A label whose text a neighbour already reads out: a figure's caption (the value reads
// "Tries: 1500"), a legend entry's text (its symbol reads "legend: timeout"). Screen readers
// skip it rather than read the text twice.
class SilentLabel : public QLabel {
    Q_OBJECT

  public:
    SilentLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}
};
}  // namespace statsview

// What the window needs to know about the run besides its statistics.
struct StatsRunInfo {
    // Target as typed; endedBy meaningful once the run ended; meta stamped when it was read.
    stats::ReportHeader header;
    bool started = false;  // a run has been started since the program began
    bool running = false;

    friend bool operator==(const StatsRunInfo&, const StatsRunInfo&) = default;
};

class TfrmStats : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kRefreshMs = 250;

    // `options` (the window's part of the settings) is read at construction and changed where
    // the user changes it; null keeps the choices to the window.
    TfrmStats(const stats::RunStats& runStats, const stats::FailureLog& failures,
              std::function<StatsRunInfo()> runInfo, Settings::Statistics* options = nullptr,
              QWidget* parent = nullptr);
    ~TfrmStats() override;

    QTabWidget* tabs;
    statsview::TimelineChart* chtTimeline;
    QCheckBox* chbLogScale;
    QComboBox* cmbXAxis;
    QTableView* grdFailures;
    QLabel* lblFailures;
    QPushButton* btnCopyFailures;
    QPushButton* btnSaveFailures;
    QPushButton* btnCopyReport;
    QPushButton* btnSaveReport;
    QPushButton* btnClose;
    QTimer* tmrRefresh;

    // Run the save dialogs and return the chosen path, empty when cancelled. Tests replace them.
    std::function<QString()> askSaveFileName;
    std::function<QString()> askFailuresFileName;

    void ShowAndRaise();
    // Reads the engine when something changed since the last reading, or always with `force`.
    void Refresh(bool force = false);
    // A figure's value as shown, by its name ("Tries"); empty for a name that is not a figure.
    QString FigureText(const QString& name) const;
    // What screen readers read for it: "Tries: 1500".
    QString FigureAccessibleText(const QString& name) const;
    QStringList FigureNames() const { return figures.keys(); }
    // The widget that shows it; null for a name that is not a figure.
    QWidget* FigureWidget(const QString& name) const { return figures.value(name); }
    statsview::FailuresModel* Failures() const { return failuresModel; }
    // The Path tab: where on the path damage and loss happen; its runs are the owner's.
    statsview::PathTab* Path() const { return pathTab; }
    void SetPathHooks(statsview::PathTabHooks hooks);

    // The criteria the run is judged by (the settings' "acceptance", the tool's --accept text);
    // empty or a text that does not parse: none, and the verdict row shows "-".
    void SetAcceptance(const std::string& criteria);
    // The run judged as it stands (on what it measured so far while it goes on); none without
    // criteria or before a run.
    std::optional<stats::Acceptance> Judge() const;

    // The report of the run as it stands now: the same text and JSON as the command-line tool's,
    // its end left open while the run goes on; with the acceptance when the run is judged.
    stats::ReportHeader ReportHeader() const;
    QString ReportText() const;
    // 0 on success; on failure a message says why and an existing file is left as it was.
    int SaveReport(const QString& fileName);
    // "korvander-<target>-<YYYYMMDD-HHMMSS>.json" of the run's target and start, the target made
    // safe for a file name; "korvander-report.json" before any run.
    QString ReportFileName() const;
    // The kept failures as JSON Lines, in the order they happened: the tool's --events objects.
    // 0 on success; on failure a message says why and an existing file is left as it was.
    int SaveFailures(const QString& fileName);
    // The selected failures (all when none is selected), a header line and one row a line,
    // tab-separated.
    QString FailuresText() const;

    void tmrRefreshTimer();
    void btnCopyReportClick();
    void btnSaveReportClick();
    void btnCopyFailuresClick();
    void btnSaveFailuresClick();
    void chbLogScaleClick();
    void cmbXAxisChange();

  protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // The window's parts, built once by the constructor (FormStatsLayout.cpp).
    QWidget* BuildFiguresTab();
    QWidget* BuildFigureColumns(QWidget* page);
    QLayout* BuildLegend(QWidget* page);
    QWidget* BuildFailuresTab();
    QLayout* BuildButtons();
    void SetTabOrder(QWidget* overview);
    void ConnectControls();
    // As small as the font lets it be with every figure readable: the widest group fits.
    void UpdateMinimumSize();
    // The groups' widths: the widest one's least width, or all of them side by side.
    int GroupsWidth(bool inOneRow) const;
    QSize FirstSize() const;
    QLabel* AddFigure(QFormLayout* form, const QString& label, const QString& name,
                      const QString& room);
    // `shown` is the label's text when it differs from the value read out.
    void SetFigure(const QString& name, const QString& value, const QString& shown = QString());
    // The table of figures' for the window (stats/Figures.h), then those the window composes.
    void ShowSummary(const stats::Summary& s, const StatsRunInfo& info);
    void ShowOwnShapes(const stats::Summary& s, const StatsRunInfo& info);
    void ShowDamageShapes(const stats::Summary& s, const StatsRunInfo& info);
    std::optional<stats::Acceptance> Judge(const stats::Summary& s, const StatsRunInfo& info) const;
    void ShowFailures();
    void PaintLegend();
    int WriteFile(const QString& fileName, const std::string& text, const QString& what);

    const stats::RunStats& runStats;
    const stats::FailureLog& failureLog;
    std::function<StatsRunInfo()> runInfo;
    Settings::Statistics ownOptions;
    Settings::Statistics* options;
    std::optional<stats::Criteria> criteria;
    QScrollArea* figuresArea = nullptr;
    QWidget* figureColumns = nullptr;
    // Each value label's room in characters, remade at a font change.
    QList<std::pair<QLabel*, QString>> valueRooms;
    QMap<QString, QWidget*> figures;
    QMap<QString, QString> figureValues;
    statsview::BitPositionBars* barsBitPositions;
    statsview::FailuresModel* failuresModel;
    statsview::PathTab* pathTab = nullptr;
    QLabel* lblHeadline;
    QList<std::pair<QLabel*, std::function<QPixmap()>>> legendIcons;

    bool shownAny = false;
    uint64_t shownResets = 0;
    uint64_t shownGeneration = 0;
    StatsRunInfo shownInfo;
    QString lastSaveDir;
};
