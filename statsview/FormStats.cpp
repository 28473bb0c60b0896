#include "statsview/FormStats.h"

#include <json/writer.h>

#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPixmap>
#include <QSaveFile>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/GuiPlatform.h"
#include "platform/Messages.h"

namespace statsview {

// The corrupted bits by position in the byte, as eight small bars, least significant first.
class BitPositionBars : public QWidget {
  public:
    explicit BitPositionBars(QWidget* parent) : QWidget(parent) {
        setMinimumSize(8 * 14, 44);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    void SetCounts(const std::array<uint64_t, 8>& c) {
        if (c != counts) {
            counts = c;
            update();
        }
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QFontMetrics fm(font());
        const int labelH = fm.height();
        const int barW = width() / 8;
        const int maxH = height() - labelH - 2;
        const uint64_t max = *std::max_element(counts.begin(), counts.end());
        const QColor bar = TimelineChart::MarkColor(MarkKind::Mismatch);
        for (int i = 0; i < 8; ++i) {
            const QRect cell(i * barW, 0, barW, height());
            const int h = max == 0 ? 0
                                   : std::max(1, static_cast<int>(static_cast<double>(counts[i]) /
                                                                  static_cast<double>(max) * maxH));
            p.fillRect(QRect(cell.left() + 2, maxH - h, barW - 4, h), bar);
            p.setPen(palette().color(QPalette::Mid));
            p.drawLine(cell.left() + 1, maxH, cell.right() - 1, maxH);
            p.setPen(palette().color(QPalette::WindowText));
            p.drawText(QRect(cell.left(), maxH + 1, barW, labelH), Qt::AlignCenter,
                       QString::number(i));
        }
    }

  private:
    std::array<uint64_t, 8> counts{};
};

}  // namespace statsview

namespace {

QString Ms(bool has, double ms) {
    return has ? QString::asprintf("%.3f ms", ms) : QStringLiteral("-");
}

QString Percent(double p) {
    return QString::asprintf("%.2f %%", p);
}

QString EndText(engine::EndReason reason) {
    switch (reason) {
        case engine::EndReason::Count:
            return QStringLiteral("Ended by count");
        case engine::EndReason::ErrorLimit:
            return QStringLiteral("Ended by error limit");
        case engine::EndReason::Interrupt:
            break;
    }
    return QStringLiteral("Stopped");
}

QPixmap MarkIcon(statsview::MarkKind kind) {
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, true);
    statsview::TimelineChart::DrawMark(p, kind, QPointF(6, 6), 9);
    return pixmap;
}

QPixmap LineIcon(const QColor& color, int width) {
    QPixmap pixmap(16, 12);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setPen(QPen(color, width));
    p.drawLine(1, 6, 15, 6);
    return pixmap;
}

}  // namespace

TfrmStats::TfrmStats(const stats::RunStats& stats, std::function<StatsRunInfo()> info,
                     QWidget* parent)
    : QWidget(parent, Qt::Window), runStats(stats), runInfo(std::move(info)) {
    setObjectName(QStringLiteral("frmStats"));
    setWindowTitle(QStringLiteral("Statistics"));
    setAccessibleName(QStringLiteral("Statistics"));

    auto* root = new QVBoxLayout(this);
    lblHeadline = new QLabel(this);
    lblHeadline->setObjectName(QStringLiteral("lblHeadline"));
    QFont big = lblHeadline->font();
    big.setPointSizeF(big.pointSizeF() * 1.3);
    big.setBold(true);
    lblHeadline->setFont(big);
    lblHeadline->setAccessibleName(QStringLiteral("Summary"));
    figures.insert(QStringLiteral("Summary"), lblHeadline);
    root->addWidget(lblHeadline);

    auto* groups = new QHBoxLayout();
    root->addLayout(groups);
    auto group = [&](const QString& title) {
        auto* box = new QGroupBox(title, this);
        auto* form = new QFormLayout(box);
        form->setLabelAlignment(Qt::AlignLeft);
        form->setHorizontalSpacing(10);
        form->setVerticalSpacing(2);
        groups->addWidget(box, 1);
        return form;
    };

    QFormLayout* run = group(QStringLiteral("Run"));
    for (const char* name : {"State", "Target", "Tries", "Ok", "Errors", "Loss", "Late replies",
                             "Duplicates", "Outages", "Longest outage"}) {
        AddFigure(run, QString::fromLatin1(name), QString::fromLatin1(name));
    }
    QFormLayout* failures = group(QStringLiteral("Failures"));
    for (const char* name : {"Timeout", "Mismatch", "ICMP error", "Local"}) {
        AddFigure(failures, QString::fromLatin1(name), QString::fromLatin1(name));
    }
    AddFigure(failures, QStringLiteral("Status codes"), QStringLiteral("Status codes"));
    QFormLayout* rtt = group(QStringLiteral("Round trip"));
    for (const char* name : {"min", "avg", "max", "mdev", "p50", "p90", "p99"}) {
        AddFigure(rtt, QString::fromLatin1(name), QStringLiteral("Round trip ") + name);
    }
    AddFigure(rtt, QStringLiteral("jitter"), QStringLiteral("Jitter"));
    QFormLayout* corruption = group(QStringLiteral("Corruption"));
    for (const char* name :
         {"Corrupt replies", "Checksum failed", "Size mismatch", "Differing bytes",
          "Differing bits", "Bits 0 to 1", "Bits 1 to 0", "Damaged duplicates", "Bit error rate"}) {
        AddFigure(corruption, QString::fromLatin1(name), QString::fromLatin1(name));
    }
    figures.value(QStringLiteral("Bit error rate"))->setProperty("wordWrap", true);
    barsBitPositions = new statsview::BitPositionBars(this);
    barsBitPositions->setObjectName(QStringLiteral("barsBitPositions"));
    barsBitPositions->setAccessibleName(QStringLiteral("Bit positions"));
    figures.insert(QStringLiteral("Bit positions"), barsBitPositions);
    corruption->addRow(QStringLiteral("Bit positions"), barsBitPositions);
    AddFigure(corruption, QStringLiteral("Offsets"), QStringLiteral("Offsets"));
    AddFigure(corruption, QStringLiteral("Offsets from end"), QStringLiteral("Offsets from end"));
    // What a datagram socket cannot see: damaged echoes its kernel dropped.
    AddFigure(corruption, QStringLiteral("Host bad checksums"),
              QStringLiteral("Host bad checksums"));

    chtTimeline = new statsview::TimelineChart(this);
    root->addWidget(chtTimeline, 1);

    auto* legend = new QHBoxLayout();
    root->addLayout(legend);
    auto legendEntry = [&](const QPixmap& icon, const QString& text) {
        auto* iconLabel = new QLabel(this);
        iconLabel->setPixmap(icon);
        legend->addWidget(iconLabel);
        auto* textLabel = new QLabel(text, this);
        legend->addWidget(textLabel);
        legend->addSpacing(10);
    };
    legendEntry(LineIcon(statsview::TimelineChart::BandColor(), 6),
                QStringLiteral("round trip min..max"));
    legendEntry(LineIcon(statsview::TimelineChart::MeanColor(), 2), QStringLiteral("mean"));
    for (int k = 0; k < statsview::kMarkKinds; ++k) {
        const auto kind = static_cast<statsview::MarkKind>(k);
        legendEntry(MarkIcon(kind), QString::fromLatin1(statsview::MarkName(kind)));
    }
    legend->addStretch(1);
    chbLogScale = new QCheckBox(QStringLiteral("Log scale"), this);
    chbLogScale->setObjectName(QStringLiteral("chbLogScale"));
    legend->addWidget(chbLogScale);

    auto* buttons = new QHBoxLayout();
    root->addLayout(buttons);
    btnCopyReport = new QPushButton(QStringLiteral("Copy report"), this);
    btnCopyReport->setObjectName(QStringLiteral("btnCopyReport"));
    btnSaveReport = new QPushButton(QStringLiteral("Save report..."), this);
    btnSaveReport->setObjectName(QStringLiteral("btnSaveReport"));
    btnClose = new QPushButton(QStringLiteral("Close"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    for (QPushButton* b : {btnCopyReport, btnSaveReport, btnClose}) {
        platform::PressOnEnter(b);
    }
    buttons->addWidget(btnCopyReport);
    buttons->addWidget(btnSaveReport);
    buttons->addStretch(1);
    buttons->addWidget(btnClose);

    setTabOrder(chtTimeline, chbLogScale);
    setTabOrder(chbLogScale, btnCopyReport);
    setTabOrder(btnCopyReport, btnSaveReport);
    setTabOrder(btnSaveReport, btnClose);

    tmrRefresh = new QTimer(this);
    tmrRefresh->setObjectName(QStringLiteral("tmrRefresh"));
    tmrRefresh->setInterval(kRefreshMs);

    askSaveFileName = [this] {
        const QString dir =
            !lastSaveDir.isEmpty()
                ? lastSaveDir
                : QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        return QFileDialog::getSaveFileName(
            this, QStringLiteral("Save report"),
            QDir(dir).filePath(QStringLiteral("korvander-report.json")),
            QStringLiteral("JSON files (*.json);;All files (*)"));
    };

    connect(tmrRefresh, &QTimer::timeout, this, &TfrmStats::tmrRefreshTimer);
    connect(btnCopyReport, &QPushButton::clicked, this, &TfrmStats::btnCopyReportClick);
    connect(btnSaveReport, &QPushButton::clicked, this, &TfrmStats::btnSaveReportClick);
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
    connect(chbLogScale, &QCheckBox::toggled, this, &TfrmStats::chbLogScaleClick);

    resize(940, 660);
    Refresh(true);
}

TfrmStats::~TfrmStats() = default;

QLabel* TfrmStats::AddFigure(QFormLayout* form, const QString& label, const QString& name) {
    auto* value = new QLabel(QStringLiteral("-"), this);
    QFont bold = value->font();
    bold.setBold(true);
    value->setFont(bold);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setAccessibleName(name);
    value->setAccessibleDescription(value->text());
    figures.insert(name, value);
    form->addRow(label, value);
    return value;
}

void TfrmStats::SetFigure(const QString& name, const QString& value, const QString& shown) {
    QWidget* w = figures.value(name);
    if (w == nullptr) {
        return;
    }
    if (auto* label = qobject_cast<QLabel*>(w)) {
        label->setText(shown.isNull() ? value : shown);
    }
    // Screen readers read the figure's name, then its value.
    if (w->accessibleDescription() != value) {
        w->setAccessibleDescription(value);
    }
}

QString TfrmStats::FigureText(const QString& name) const {
    const QWidget* w = figures.value(name);
    return w != nullptr ? w->accessibleDescription() : QString();
}

void TfrmStats::ShowSummary(const stats::Summary& s, const StatsRunInfo& info) {
    const auto n = [](uint64_t v) { return QString::number(v); };
    const QString state =
        !info.started ? QStringLiteral("No run yet")
                      : (info.running ? QStringLiteral("Running") : EndText(info.header.endedBy));
    SetFigure(QStringLiteral("State"), state);
    SetFigure(QStringLiteral("Target"), info.started
                                            ? QString::fromLocal8Bit(info.header.target.c_str())
                                            : QStringLiteral("-"));
    SetFigure(QStringLiteral("Tries"), n(s.tries));
    SetFigure(QStringLiteral("Ok"), n(s.ok));
    const double errorPercent =
        s.tries != 0 ? 100.0 * static_cast<double>(s.errors) / static_cast<double>(s.tries) : 0;
    SetFigure(QStringLiteral("Errors"),
              n(s.errors) + QStringLiteral(" (") + Percent(errorPercent) + QStringLiteral(")"));
    SetFigure(QStringLiteral("Loss"), Percent(s.lossPercent));
    SetFigure(QStringLiteral("Late replies"), n(s.lateReplies));
    SetFigure(QStringLiteral("Duplicates"), n(s.duplicates));
    SetFigure(QStringLiteral("Outages"), n(s.outages));
    SetFigure(QStringLiteral("Longest outage"),
              s.outages == 0
                  ? QStringLiteral("-")
                  : QString::asprintf("%llu tries (%.3f ms)",
                                      static_cast<unsigned long long>(s.longestOutageTries),
                                      s.longestOutageMs));

    SetFigure(QStringLiteral("Timeout"), n(s.timeout));
    SetFigure(QStringLiteral("Mismatch"), n(s.mismatch));
    SetFigure(QStringLiteral("ICMP error"), n(s.icmpError));
    SetFigure(QStringLiteral("Local"), n(s.local));
    QStringList codes;
    for (const auto& [code, count] : s.statusCodes) {
        codes << QStringLiteral("%1 x%2").arg(code).arg(count);
    }
    // One code a line: they are long numbers.
    SetFigure(QStringLiteral("Status codes"),
              codes.isEmpty() ? QStringLiteral("-") : codes.join(QStringLiteral(", ")),
              codes.isEmpty() ? QStringLiteral("-") : codes.join(QLatin1Char('\n')));

    SetFigure(QStringLiteral("Round trip min"), Ms(s.hasRtt, s.rttMinMs));
    SetFigure(QStringLiteral("Round trip avg"), Ms(s.hasRtt, s.rttAvgMs));
    SetFigure(QStringLiteral("Round trip max"), Ms(s.hasRtt, s.rttMaxMs));
    SetFigure(QStringLiteral("Round trip mdev"), Ms(s.hasRtt, s.rttMdevMs));
    SetFigure(QStringLiteral("Round trip p50"), Ms(s.hasRtt, s.rttP50Ms));
    SetFigure(QStringLiteral("Round trip p90"), Ms(s.hasRtt, s.rttP90Ms));
    SetFigure(QStringLiteral("Round trip p99"), Ms(s.hasRtt, s.rttP99Ms));
    SetFigure(QStringLiteral("Jitter"), Ms(s.hasJitter, s.jitterMs));

    const auto& c = s.corruption;
    SetFigure(QStringLiteral("Corrupt replies"), n(c.replies));
    SetFigure(QStringLiteral("Checksum failed"), n(c.checksumFailed));
    SetFigure(QStringLiteral("Size mismatch"), n(c.sizeMismatch));
    SetFigure(QStringLiteral("Differing bytes"), n(c.bytes));
    SetFigure(QStringLiteral("Differing bits"), n(c.bits));
    SetFigure(QStringLiteral("Bits 0 to 1"), n(c.zeroToOne));
    SetFigure(QStringLiteral("Bits 1 to 0"), n(c.oneToZero));
    SetFigure(QStringLiteral("Damaged duplicates"), n(c.damagedDuplicates));
    QString ber = QStringLiteral("-");
    if (s.bitsCompared != 0) {
        ber = s.berMeasured ? QString::asprintf("%.1e", s.bitErrorRate)
                            : QString::asprintf("< %.1e (95 %%)", s.bitErrorRateUpper95);
        ber += QStringLiteral(" over %1 bits").arg(s.bitsCompared);
    }
    // Wrapped between its words only, never inside "< 4.7e-05" or "(95 %)".
    QString berShown = ber;
    berShown.replace(QStringLiteral("< "), QStringLiteral("<\u00a0"))
        .replace(QStringLiteral("95 %"), QStringLiteral("95\u00a0%"));
    SetFigure(QStringLiteral("Bit error rate"), ber, berShown);
    barsBitPositions->SetCounts(c.bitPositions);
    QStringList bits;
    for (int i = 0; i < 8; ++i) {
        bits << QStringLiteral("bit %1: %2").arg(i).arg(c.bitPositions[static_cast<size_t>(i)]);
    }
    SetFigure(QStringLiteral("Bit positions"), bits.join(QStringLiteral(", ")));
    // A short list: the most frequent offsets are what tells a stuck bit from noise.
    const auto offsetList = [](const std::vector<std::pair<uint32_t, uint64_t>>& list) {
        constexpr size_t kOffsetsShown = 6;
        QStringList shown;
        for (size_t i = 0; i < list.size() && i < kOffsetsShown; ++i) {
            shown << QStringLiteral("%1 x%2").arg(list[i].first).arg(list[i].second);
        }
        if (list.size() > kOffsetsShown) {
            shown << QStringLiteral("...");
        }
        return shown.isEmpty() ? QStringLiteral("-") : shown.join(QStringLiteral(", "));
    };
    SetFigure(QStringLiteral("Offsets"), offsetList(c.offsets));
    SetFigure(QStringLiteral("Offsets from end"), offsetList(c.offsetsFromEnd));
    const std::optional<uint64_t> host = info.header.hostChecksumErrors;
    QString hostText = host ? n(*host) : QStringLiteral("-");
    if (host.value_or(0) != 0 && info.header.datagramSocket) {
        hostText += QStringLiteral(" (counted as lost on this socket kind)");
    }
    SetFigure(QStringLiteral("Host bad checksums"), hostText);

    const QString headline =
        s.tries == 0 ? QStringLiteral("No probes yet")
                     : QStringLiteral("%1 of %2 ok, %3 errors, loss %4, %5 corrupt replies")
                           .arg(s.ok)
                           .arg(s.tries)
                           .arg(s.errors)
                           .arg(Percent(s.lossPercent))
                           .arg(c.replies);
    SetFigure(QStringLiteral("Summary"), headline);
}

void TfrmStats::Refresh(bool force) {
    // A Start that reaches the old run's count between two readings has the same generation
    // but one more reset.
    const uint64_t resets = runStats.Resets();
    const uint64_t generation = runStats.Generation();
    const StatsRunInfo info = runInfo ? runInfo() : StatsRunInfo{};
    if (!force && shownAny && resets == shownResets && generation == shownGeneration &&
        info == shownInfo) {
        return;
    }
    ShowSummary(runStats.Snapshot(), info);
    chtTimeline->SetSeries(runStats.Series());
    shownAny = true;
    shownResets = resets;
    shownGeneration = generation;
    shownInfo = info;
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

void TfrmStats::btnCopyReportClick() {
    QGuiApplication::clipboard()->setText(ReportText());
}

int TfrmStats::SaveReport(const QString& fileName) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    const std::string text =
        Json::writeString(builder, stats::SummaryJson(ReportHeader(), runStats.Snapshot())) + "\n";
    // Written aside and renamed, so a failed save leaves an existing file as it was.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) ||
        file.write(text.data(), static_cast<qint64>(text.size())) !=
            static_cast<qint64>(text.size()) ||
        !file.commit()) {
        platform::ShowMessage(QStringLiteral("Cannot save the report to \"%1\". %2")
                                  .arg(fileName, file.errorString())
                                  .toStdString());
        return -1;
    }
    return 0;
}

void TfrmStats::btnSaveReportClick() {
    const QString fileName = askSaveFileName ? askSaveFileName() : QString();
    if (fileName.isEmpty()) {
        return;
    }
    lastSaveDir = QFileInfo(fileName).absolutePath();
    SaveReport(fileName);
}

void TfrmStats::chbLogScaleClick() {
    chtTimeline->SetLogScale(chbLogScale->isChecked());
}

void TfrmStats::showEvent(QShowEvent* event) {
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
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void TfrmStats::closeEvent(QCloseEvent* event) {
    // Only hidden: it comes back with the run as it stands.
    hide();
    event->accept();
}
