/*
 * Keeps the window in step with the run and turns its figures into text for the clipboard and
 * files. showEvent starts a timer and hideEvent stops it; its handler calls Refresh, which reads
 * the statistics again only when the reset count, the generation or the run's details differ from
 * those last shown. Reports and saved failures take a fresh snapshot when asked for, while copied
 * failures come from the list's model as last refreshed. Both saves end in WriteFile, which also
 * tells the user of a failure.
 */
#include "statsview/FormStats.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QSaveFile>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/GuiPlatform.h"
#include "platform/Messages.h"
#include "settings/Settings.h"
#include "stats/Events.h"
#include "statsview/FailuresModel.h"

namespace {

// The local date and time of a wall-clock point.
QDateTime Local(std::chrono::system_clock::time_point t) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Letters, digits, '.', '-' and '_' stay; anything else (':' of IPv6, '%' of a scope, '/')
// becomes '_'.
QString FileNameSafe(const QString& text) {
    QString safe;
    for (const QChar c : text) {
        const bool keep = c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('-') ||
                          c == QLatin1Char('_');
        // The limit of 128 is needed because isLetterOrNumber also accepts letters outside ASCII.
        // "fe80::1%eth0" becomes "fe80__1_eth0".
        safe += keep && c.unicode() < 128 ? c : QLatin1Char('_');
    }
    return safe.isEmpty() ? QStringLiteral("target") : safe;
}

}  // namespace

void TfrmStats::SetPathHooks(statsview::PathTabHooks hooks) {
    pathTab->SetHooks(std::move(hooks));
}

void TfrmStats::Refresh(bool force) {
    // A Start that reaches the old run's count between two readings has the same generation
    // but one more reset.
    const uint64_t resets = runStats.Resets();
    // Both counters are read before the snapshot. A result arriving in between is then shown under
    // an older generation, and the next tick reads again; read afterwards, the counters could
    // vouch for results not yet shown.
    const uint64_t generation = runStats.Generation();
    // Without a runInfo callback the window acts as if no run had started.
    const StatsRunInfo info = runInfo ? runInfo() : StatsRunInfo{};
    // Ahead of the early return, so the Path tab's buttons are updated at each tick even when no
    // figure changed.
    pathTab->UpdateButtons();
    // The stamp of a run going on moves on every reading: no change to show by itself.
    StatsRunInfo unstamped = info;
    unstamped.header.meta.endedAt = {};
    unstamped.header.meta.durationS = 0;
    // shownAny lets the first reading through: until then the remembered counters are zero, which
    // a run without results may match.
    if (!force && shownAny && resets == shownResets && generation == shownGeneration &&
        unstamped == shownInfo) {
        return;
    }
    const stats::Summary summary = runStats.Snapshot();
    ShowSummary(summary, info);
    chtTimeline->SetFailureRuns(summary.failureBursts, summary.longestFailureRun);
    chtTimeline->SetWallStart(info.started ? Local(info.header.meta.startedAt) : QDateTime());
    chtTimeline->SetSeries(runStats.Series(), info.running);
    chtTimeline->SetTries(runStats.Tries(), info.running);
    ShowFailures();
    shownAny = true;
    shownResets = resets;
    shownGeneration = generation;
    // Kept without the stamp, like the copy it is compared with; storing info itself would make a
    // run going on look changed at each tick.
    shownInfo = unstamped;
}

void TfrmStats::ShowFailures() {
    failuresModel->Update(failureLog.Snapshot());
    const stats::FailureLog::View& v = failuresModel->View();
    QString text = QStringLiteral("%1 failures").arg(v.total);
    // first is the index of the oldest failure still kept, and so also the number of those dropped
    // before it.
    if (v.first != 0) {
        text += QStringLiteral(", the last %1 listed (%2 older ones counted, not kept)")
                    .arg(v.Kept())
                    .arg(v.first);
    }
    if (lblFailures->text() != text) {
        lblFailures->setText(text);
    }
}

void TfrmStats::tmrRefreshTimer() {
    Refresh(false);
}

void TfrmStats::ShowAndRaise() {
    if (!isVisible()) {
        show();
    }
    raise();
    activateWindow();
}

stats::ReportHeader TfrmStats::ReportHeader() const {
    const StatsRunInfo info = runInfo ? runInfo() : StatsRunInfo{};
    stats::ReportHeader header = info.header;
    header.running = info.running;
    return header;
}

QString TfrmStats::ReportText() const {
    return QString::fromStdString(stats::FormatSummary(ReportHeader(), runStats.Snapshot()));
}

QString TfrmStats::ReportFileName() const {
    const StatsRunInfo info = runInfo ? runInfo() : StatsRunInfo{};
    if (!info.started) {
        return QStringLiteral("korvander-report.json");
    }
    // The local start time, down to the second, keeps the names of successive runs against one
    // target apart.
    return QStringLiteral("korvander-%1-%2.json")
        .arg(FileNameSafe(QString::fromLocal8Bit(info.header.target.c_str())),
             Local(info.header.meta.startedAt).toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

void TfrmStats::btnCopyReportClick() {
    QGuiApplication::clipboard()->setText(ReportText());
}

int TfrmStats::WriteFile(const QString& fileName, const std::string& text, const QString& what) {
    // Written aside and renamed, so a failed save leaves an existing file as it was.
    QSaveFile file(fileName);
    // The steps stop at the first that fails. After a short write commit is not reached, and the
    // destructor of QSaveFile drops the temporary file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) ||
        file.write(text.data(), static_cast<qint64>(text.size())) !=
            static_cast<qint64>(text.size()) ||
        !file.commit()) {
        platform::ShowMessage(QStringLiteral("Cannot save the %1 to \"%2\". %3")
                                  .arg(what, fileName, file.errorString())
                                  .toStdString());
        return -1;
    }
    return 0;
}

int TfrmStats::SaveReport(const QString& fileName) {
    const std::string text =
        stats::Indented(stats::SummaryJson(ReportHeader(), runStats.Snapshot()), "  ") + "\n";
    return WriteFile(fileName, text, QStringLiteral("report"));
}

int TfrmStats::SaveFailures(const QString& fileName) {
    // Taken from the log itself, so failures newer than the list's last refresh are included.
    const stats::FailureLog::View v = failureLog.Snapshot();
    std::string text;
    // With first 500 and total 1500 this writes indexes 500 to 1499, a thousand lines.
    for (uint64_t i = v.first; i < v.total; ++i) {
        const stats::KeptFailure& f = v.At(i);
        text += stats::OneLine(stats::EventJson(f.outcome, v.start, f.differingOmitted));
        text += '\n';
    }
    return WriteFile(fileName, text, QStringLiteral("failures"));
}

QString TfrmStats::FailuresText() const {
    QStringList lines{failuresModel->HeaderText()};
    const QModelIndexList rows = grdFailures->selectionModel()->selectedRows();
    std::vector<int> chosen;
    for (const QModelIndex& i : rows) {
        chosen.push_back(i.row());
    }
    // The selection gives its rows in no promised order; sorted, they are copied as they stand in
    // the list.
    std::sort(chosen.begin(), chosen.end());
    if (chosen.empty()) {
        for (int r = 0; r < failuresModel->rowCount(); ++r) {
            chosen.push_back(r);
        }
    }
    for (int r : chosen) {
        lines << failuresModel->RowText(r);
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void TfrmStats::btnSaveReportClick() {
    const QString fileName = askSaveFileName ? askSaveFileName() : QString();
    if (fileName.isEmpty()) {
        return;
    }
    // Remembered by both save buttons before the outcome is known, so a failed save moves it too.
    lastSaveDir = QFileInfo(fileName).absolutePath();
    SaveReport(fileName);
}

void TfrmStats::btnCopyFailuresClick() {
    QGuiApplication::clipboard()->setText(FailuresText());
}

void TfrmStats::btnSaveFailuresClick() {
    const QString fileName = askFailuresFileName ? askFailuresFileName() : QString();
    if (fileName.isEmpty()) {
        return;
    }
    lastSaveDir = QFileInfo(fileName).absolutePath();
    SaveFailures(fileName);
}

void TfrmStats::chbLogScaleClick() {
    chtTimeline->SetLogScale(chbLogScale->isChecked());
}

void TfrmStats::cmbXAxisChange() {
    const bool byTry = cmbXAxis->currentIndex() == 1;
    options->timelineByTry = byTry;
    chtTimeline->SetXAxis(byTry ? statsview::XAxis::Try : statsview::XAxis::Time);
}

void TfrmStats::PaintLegend() {
    for (auto& [label, icon] : legendIcons) {
        // Each entry keeps the function that draws its symbol rather than a finished pixmap, so a
        // palette change can have it drawn anew.
        label->setPixmap(icon());
    }
}

void TfrmStats::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        PaintLegend();
    } else if (event->type() == QEvent::FontChange) {
        UpdateMinimumSize();
    }
}

void TfrmStats::showEvent(QShowEvent* event) {
    // Measured with the fonts as shown.
    UpdateMinimumSize();
    QWidget::showEvent(event);
    // Hidden, the window reads nothing; shown, it catches up at once.
    Refresh(true);
    tmrRefresh->start();
}

void TfrmStats::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    tmrRefresh->stop();
}

void TfrmStats::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // Goes through closeEvent, so Escape hides the window just as closing it does.
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool TfrmStats::eventFilter(QObject* watched, QEvent* event) {
    // Ctrl+C in the list copies whole rows, not the one cell the view would.
    if (watched == grdFailures && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        btnCopyFailuresClick();
        // True ends the event here; otherwise the view would go on to copy its own cell over the
        // rows on the clipboard.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmStats::closeEvent(QCloseEvent* event) {
    // Only hidden: it comes back with the run as it stands.
    hide();
    event->accept();
}
