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

#include "platform/GuiPlatform.h"
#include "platform/Messages.h"
#include "settings/Settings.h"
#include "stats/Events.h"
#include "statsview/FailuresModel.h"

namespace statsview {

// The corrupted bits by position in the byte, as eight small bars, least significant first.
class BitPositionBars : public QWidget {
  public:
    explicit BitPositionBars(QWidget* parent) : QWidget(parent) {
        setMinimumSize(8 * 14, 44);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setFocusPolicy(Qt::TabFocus);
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
        const QColor bar = ChartColors::For(palette()).corrupt;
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
        if (hasFocus()) {
            p.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
            p.setBrush(Qt::NoBrush);
            p.drawRect(rect().adjusted(0, 0, -1, -1));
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

QPixmap MarkIcon(statsview::MarkKind kind, const statsview::ChartColors& colors) {
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, true);
    statsview::TimelineChart::DrawMark(p, kind, QPointF(6, 6), 9, colors);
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

// The strip's ramp: none failed on the left, all on the right.
QPixmap RampIcon(const statsview::ChartColors& colors) {
    QPixmap pixmap(32, 12);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    for (int x = 0; x < 32; ++x) {
        p.fillRect(QRect(x, 2, 1, 8), colors.Strip(x / 31.0, 0));
    }
    return pixmap;
}

// Screen readers skip a silent label: a neighbour's text already carries it.
class CaptionAccessible : public QAccessibleWidget {
  public:
    explicit CaptionAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::StaticText) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.invisible = true;
        return s;
    }
    QString text(QAccessible::Text) const override { return {}; }
};

QAccessibleInterface* StatsAccessible(const QString& className, QObject* object) {
    if (object == nullptr || !object->isWidgetType()) {
        return nullptr;
    }
    auto* w = static_cast<QWidget*>(object);
    if (className == QLatin1String("TfrmStats")) {
        return new QAccessibleWidget(w, QAccessible::Window);
    }
    if (className == QLatin1String("statsview::TimelineChart")) {
        return new QAccessibleWidget(w, QAccessible::Chart);
    }
    if (className == QLatin1String("statsview::SilentLabel")) {
        return new CaptionAccessible(w);
    }
    return nullptr;
}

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
        safe += keep && c.unicode() < 128 ? c : QLatin1Char('_');
    }
    return safe.isEmpty() ? QStringLiteral("target") : safe;
}

}  // namespace

TfrmStats::TfrmStats(const stats::RunStats& stats, const stats::FailureLog& failures,
                     std::function<StatsRunInfo()> info, QWidget* parent)
    : QWidget(parent, Qt::Window), runStats(stats), failureLog(failures), runInfo(std::move(info)) {
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(StatsAccessible);
        return true;
    }();
    (void)accessibleInstalled;
    setObjectName(QStringLiteral("frmStats"));
    setWindowTitle(QStringLiteral("Statistics"));
    setAccessibleName(QStringLiteral("Statistics"));

    auto* root = new QVBoxLayout(this);
    // The window keeps the size it was given: longer figures during a run do not widen it.
    root->setSizeConstraint(QLayout::SetNoConstraint);
    tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("tabs"));
    root->addWidget(tabs, 1);

    auto* overview = new QWidget(tabs);
    overview->setObjectName(QStringLiteral("tsFigures"));
    auto* figuresPage = new QVBoxLayout(overview);
    tabs->addTab(overview, QStringLiteral("&Figures"));

    lblHeadline = new QLabel(overview);
    lblHeadline->setObjectName(QStringLiteral("lblHeadline"));
    QFont big = lblHeadline->font();
    big.setPointSizeF(big.pointSizeF() * 1.3);
    big.setBold(true);
    lblHeadline->setFont(big);
    lblHeadline->setFocusPolicy(Qt::TabFocus);
    figures.insert(QStringLiteral("Summary"), lblHeadline);
    figuresPage->addWidget(lblHeadline);

    auto* groups = new QHBoxLayout();
    figuresPage->addLayout(groups);
    QVBoxLayout* column = nullptr;  // a group under the one before
    auto group = [&](const QString& title, bool under = false) {
        auto* box = new QGroupBox(title, overview);
        auto* form = new QFormLayout(box);
        form->setLabelAlignment(Qt::AlignLeft);
        form->setHorizontalSpacing(10);
        form->setVerticalSpacing(2);
        if (!under) {
            column = new QVBoxLayout();
            groups->addLayout(column, 1);
        }
        column->addWidget(box);
        return form;
    };

    QFormLayout* run = group(QStringLiteral("Run"));
    for (const char* name : {"State", "Target", "Tries", "Ok", "Errors", "Loss", "Socket drops",
                             "Late replies", "Duplicates", "Outages", "Longest outage"}) {
        AddFigure(run, QString::fromLatin1(name), QString::fromLatin1(name));
    }
    QFormLayout* failureForm = group(QStringLiteral("Failures"));
    for (const char* name : {"Timeout", "Mismatch", "ICMP error", "Local"}) {
        AddFigure(failureForm, QString::fromLatin1(name), QString::fromLatin1(name));
    }
    AddFigure(failureForm, QStringLiteral("Status codes"), QStringLiteral("Status codes"));
    // Seconds as G.826 and Y.1540 count them, from the engine's account.
    QFormLayout* seconds = group(QStringLiteral("Seconds"), true);
    const std::pair<const char*, const char*> secondRows[] = {
        {"observed", "Seconds observed"},
        {"error-free", "Error-free seconds"},
        {"errored (ES)", "Errored seconds"},
        {"severely errored (SES)", "Severely errored seconds"},
        {"unavailable", "Unavailable seconds"},
        {"availability", "Availability"},
        {"ESR / SESR", "Errored second ratios"}};
    for (const auto& [caption, name] : secondRows) {
        AddFigure(seconds, QString::fromLatin1(caption), QString::fromLatin1(name));
    }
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
    barsBitPositions = new statsview::BitPositionBars(overview);
    barsBitPositions->setObjectName(QStringLiteral("barsBitPositions"));
    figures.insert(QStringLiteral("Bit positions"), barsBitPositions);
    corruption->addRow(new statsview::SilentLabel(QStringLiteral("Bit positions"), overview),
                       barsBitPositions);
    AddFigure(corruption, QStringLiteral("Offsets"), QStringLiteral("Offsets"));
    AddFigure(corruption, QStringLiteral("Offsets from end"), QStringLiteral("Offsets from end"));
    // What a datagram socket cannot see: damaged echoes its kernel dropped.
    AddFigure(corruption, QStringLiteral("Host bad checksums"),
              QStringLiteral("Host bad checksums"));

    chtTimeline = new statsview::TimelineChart(overview);
    figuresPage->addWidget(chtTimeline, 1);

    auto* legend = new QHBoxLayout();
    figuresPage->addLayout(legend);
    auto legendEntry = [&](std::function<QPixmap()> icon, const QString& text,
                           const QString& looks) {
        auto* iconLabel = new QLabel(overview);
        // The icon says what the text says, in the chart's own drawing.
        iconLabel->setAccessibleName(QStringLiteral("legend: ") + text);
        iconLabel->setAccessibleDescription(looks);
        legend->addWidget(iconLabel);
        legendIcons.append({iconLabel, std::move(icon)});
        auto* textLabel = new statsview::SilentLabel(text, overview);
        legend->addWidget(textLabel);
        legend->addSpacing(10);
    };
    // The window's palette: the chart takes it over only after the window heard of a change.
    const auto colors = [this] { return statsview::ChartColors::For(palette()); };
    legendEntry([=] { return LineIcon(colors().band, 6); }, QStringLiteral("round trip min..max"),
                QStringLiteral("a light band"));
    legendEntry([=] { return LineIcon(colors().mean, 2); }, QStringLiteral("mean"),
                QStringLiteral("a line"));
    static const char* const kShapes[statsview::kMarkKinds] = {"a triangle pointing down",
                                                               "a diamond", "a square", "a cross"};
    for (int k = 0; k < statsview::kMarkKinds; ++k) {
        const auto kind = static_cast<statsview::MarkKind>(k);
        legendEntry([=] { return MarkIcon(kind, colors()); },
                    QString::fromLatin1(statsview::MarkName(kind)),
                    QString::fromLatin1(kShapes[k]));
    }
    legendEntry([=] { return RampIcon(colors()); }, QStringLiteral("share failed"),
                QStringLiteral("the strip under the plot, from none failed to all"));
    PaintLegend();
    legend->addStretch(1);
    auto* axisLabel = new QLabel(QStringLiteral("&X axis:"), overview);
    cmbXAxis = new QComboBox(overview);
    cmbXAxis->setObjectName(QStringLiteral("cmbXAxis"));
    cmbXAxis->addItems({QStringLiteral("Time"), QStringLiteral("Try number")});
    cmbXAxis->setCurrentIndex(appSettings.statistics.timelineByTry ? 1 : 0);
    axisLabel->setBuddy(cmbXAxis);
    chtTimeline->SetXAxis(appSettings.statistics.timelineByTry ? statsview::XAxis::Try
                                                               : statsview::XAxis::Time);
    legend->addWidget(axisLabel);
    legend->addWidget(cmbXAxis);
    chbLogScale = new QCheckBox(QStringLiteral("Log scale"), overview);
    chbLogScale->setObjectName(QStringLiteral("chbLogScale"));
    legend->addWidget(chbLogScale);

    auto* failuresPage = new QWidget(tabs);
    failuresPage->setObjectName(QStringLiteral("tsFailures"));
    auto* failuresLayout = new QVBoxLayout(failuresPage);
    tabs->addTab(failuresPage, QStringLiteral("F&ailures"));
    lblFailures = new QLabel(failuresPage);
    lblFailures->setObjectName(QStringLiteral("lblFailures"));
    lblFailures->setFocusPolicy(Qt::TabFocus);
    failuresLayout->addWidget(lblFailures);
    failuresModel = new statsview::FailuresModel(this);
    grdFailures = new QTableView(failuresPage);
    grdFailures->setObjectName(QStringLiteral("grdFailures"));
    grdFailures->setAccessibleName(QStringLiteral("Failures"));
    grdFailures->setModel(failuresModel);
    grdFailures->setSortingEnabled(true);
    grdFailures->sortByColumn(statsview::FailuresModel::Try, Qt::AscendingOrder);
    grdFailures->setSelectionBehavior(QAbstractItemView::SelectRows);
    grdFailures->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grdFailures->setWordWrap(false);
    grdFailures->verticalHeader()->hide();
    // Fixed rows: 100,000 of them cost no measuring.
    grdFailures->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grdFailures->verticalHeader()->setDefaultSectionSize(grdFailures->fontMetrics().height() + 4);
    grdFailures->horizontalHeader()->setStretchLastSection(true);
    {
        const QFontMetrics fm = grdFailures->fontMetrics();
        const int widths[] = {fm.horizontalAdvance(QStringLiteral("0000-00-00 00:00:00.000")),
                              fm.horizontalAdvance(QStringLiteral("00000000")),
                              fm.horizontalAdvance(QStringLiteral("icmp_error")),
                              fm.horizontalAdvance(QStringLiteral("00000")),
                              fm.horizontalAdvance(QStringLiteral("00000 -> 00000")),
                              fm.horizontalAdvance(QStringLiteral("000.000.000.000"))};
        for (int c = 0; c < 6; ++c) {
            grdFailures->setColumnWidth(c, widths[c] + 16);
        }
    }
    grdFailures->installEventFilter(this);
    failuresLayout->addWidget(grdFailures, 1);
    auto* failureButtons = new QHBoxLayout();
    failuresLayout->addLayout(failureButtons);
    btnCopyFailures = new QPushButton(QStringLiteral("Copy failures"), failuresPage);
    btnCopyFailures->setObjectName(QStringLiteral("btnCopyFailures"));
    btnSaveFailures = new QPushButton(QStringLiteral("Save failures..."), failuresPage);
    btnSaveFailures->setObjectName(QStringLiteral("btnSaveFailures"));
    failureButtons->addWidget(btnCopyFailures);
    failureButtons->addWidget(btnSaveFailures);
    failureButtons->addStretch(1);

    auto* buttons = new QHBoxLayout();
    root->addLayout(buttons);
    btnCopyReport = new QPushButton(QStringLiteral("Copy report"), this);
    btnCopyReport->setObjectName(QStringLiteral("btnCopyReport"));
    btnSaveReport = new QPushButton(QStringLiteral("Save report..."), this);
    btnSaveReport->setObjectName(QStringLiteral("btnSaveReport"));
    btnClose = new QPushButton(QStringLiteral("Close"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    for (QPushButton* b :
         {btnCopyReport, btnSaveReport, btnClose, btnCopyFailures, btnSaveFailures}) {
        platform::PressOnEnter(b);
    }
    buttons->addWidget(btnCopyReport);
    buttons->addWidget(btnSaveReport);
    buttons->addStretch(1);
    buttons->addWidget(btnClose);

    // Tab walks the figures line by line, then the chart and its controls.
    QWidget* previous = tabs->tabBar();
    for (QWidget* w : overview->findChildren<QWidget*>()) {
        if (w->focusPolicy() & Qt::TabFocus) {
            setTabOrder(previous, w);
            previous = w;
        }
    }
    setTabOrder(previous, btnCopyReport);
    setTabOrder(lblFailures, grdFailures);
    setTabOrder(grdFailures, btnCopyFailures);
    setTabOrder(btnCopyFailures, btnSaveFailures);
    setTabOrder(btnSaveFailures, btnCopyReport);
    setTabOrder(btnCopyReport, btnSaveReport);
    setTabOrder(btnSaveReport, btnClose);

    tmrRefresh = new QTimer(this);
    tmrRefresh->setObjectName(QStringLiteral("tmrRefresh"));
    tmrRefresh->setInterval(kRefreshMs);

    const auto ask = [this](const QString& title, const QString& name, const QString& filter) {
        const QString dir =
            !lastSaveDir.isEmpty()
                ? lastSaveDir
                : QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        return QFileDialog::getSaveFileName(this, title, QDir(dir).filePath(name), filter);
    };
    askSaveFileName = [this, ask] {
        return ask(QStringLiteral("Save report"), ReportFileName(),
                   QStringLiteral("JSON files (*.json);;All files (*)"));
    };
    askFailuresFileName = [this, ask] {
        QString name = ReportFileName();
        name.replace(QStringLiteral(".json"), QStringLiteral("-failures.jsonl"));
        return ask(QStringLiteral("Save failures"), name,
                   QStringLiteral("JSON Lines files (*.jsonl);;All files (*)"));
    };

    connect(tmrRefresh, &QTimer::timeout, this, &TfrmStats::tmrRefreshTimer);
    connect(btnCopyReport, &QPushButton::clicked, this, &TfrmStats::btnCopyReportClick);
    connect(btnSaveReport, &QPushButton::clicked, this, &TfrmStats::btnSaveReportClick);
    connect(btnCopyFailures, &QPushButton::clicked, this, &TfrmStats::btnCopyFailuresClick);
    connect(btnSaveFailures, &QPushButton::clicked, this, &TfrmStats::btnSaveFailuresClick);
    connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
    connect(chbLogScale, &QCheckBox::toggled, this, &TfrmStats::chbLogScaleClick);
    connect(cmbXAxis, &QComboBox::currentIndexChanged, this, &TfrmStats::cmbXAxisChange);

    resize(1040, 700);
    Refresh(true);
}

TfrmStats::~TfrmStats() = default;

QLabel* TfrmStats::AddFigure(QFormLayout* form, const QString& label, const QString& name) {
    auto* value = new QLabel(QStringLiteral("-"), form->parentWidget());
    QFont bold = value->font();
    bold.setBold(true);
    value->setFont(bold);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    value->setFocusPolicy(Qt::TabFocus);
    // Wide values do not widen the window: they are clipped and read out whole.
    value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    value->setMinimumWidth(value->fontMetrics().horizontalAdvance(QStringLiteral("00000000")));
    figures.insert(name, value);
    form->addRow(new statsview::SilentLabel(label, form->parentWidget()), value);
    SetFigure(name, QStringLiteral("-"));
    return value;
}

void TfrmStats::SetFigure(const QString& name, const QString& value, const QString& shown) {
    QWidget* w = figures.value(name);
    if (w == nullptr) {
        return;
    }
    if (auto* label = qobject_cast<QLabel*>(w)) {
        const QString text = shown.isNull() ? value : shown;
        if (label->text() != text) {
            label->setText(text);
        }
        label->setToolTip(text.size() > 24 ? text : QString());
    }
    figureValues.insert(name, value);
    // One text a screen reader reads whole: the caption, then the value.
    const QString spoken = name + QStringLiteral(": ") + value;
    if (w->accessibleName() != spoken) {
        w->setAccessibleName(spoken);
    }
}

QString TfrmStats::FigureText(const QString& name) const {
    return figureValues.value(name);
}

QString TfrmStats::FigureAccessibleText(const QString& name) const {
    const QWidget* w = figures.value(name);
    return w != nullptr ? w->accessibleName() : QString();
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
    // Beside the loss: the host's own fault, not the path's.
    SetFigure(QStringLiteral("Socket drops"),
              s.socketDrops == 0 ? QStringLiteral("0")
                                 : QString::fromStdString(stats::SocketDropsText(s.socketDrops)));
    SetFigure(QStringLiteral("Late replies"), n(s.lateReplies));
    SetFigure(QStringLiteral("Duplicates"), n(s.duplicates));
    SetFigure(QStringLiteral("Outages"), n(s.outages));
    SetFigure(QStringLiteral("Longest outage"),
              s.outages == 0
                  ? QStringLiteral("-")
                  : QString::asprintf("%llu tries (%.3f ms)",
                                      static_cast<unsigned long long>(s.longestOutageTries),
                                      s.longestOutageMs));

    const stats::SecondsFigures& sec = s.seconds;
    SetFigure(QStringLiteral("Seconds observed"), n(sec.observed));
    SetFigure(QStringLiteral("Error-free seconds"), n(sec.errorFree));
    SetFigure(QStringLiteral("Errored seconds"), n(sec.errored));
    SetFigure(QStringLiteral("Severely errored seconds"), n(sec.severelyErrored));
    SetFigure(QStringLiteral("Unavailable seconds"),
              n(sec.unavailable) +
                  (sec.unavailableNow ? QStringLiteral(", unavailable now") : QString()));
    SetFigure(QStringLiteral("Availability"),
              sec.hasAvailability ? Percent(sec.availabilityPercent) : QStringLiteral("-"));
    SetFigure(
        QStringLiteral("Errored second ratios"),
        sec.hasRatios ? QString::asprintf("%.4f / %.4f", sec.esr, sec.sesr) : QStringLiteral("-"));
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
    // The stamp of a run going on moves on every reading: no change to show by itself.
    StatsRunInfo unstamped = info;
    unstamped.header.meta.endedAt = {};
    unstamped.header.meta.durationS = 0;
    if (!force && shownAny && resets == shownResets && generation == shownGeneration &&
        unstamped == shownInfo) {
        return;
    }
    ShowSummary(runStats.Snapshot(), info);
    chtTimeline->SetWallStart(info.started ? Local(info.header.meta.startedAt) : QDateTime());
    chtTimeline->SetSeries(runStats.Series(), info.running);
    chtTimeline->SetTries(runStats.Tries(), info.running);
    ShowFailures();
    shownAny = true;
    shownResets = resets;
    shownGeneration = generation;
    shownInfo = unstamped;
}

void TfrmStats::ShowFailures() {
    failuresModel->Update(failureLog.Snapshot());
    const stats::FailureLog::View& v = failuresModel->View();
    QString text = QStringLiteral("%1 failures").arg(v.total);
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
    const stats::FailureLog::View v = failureLog.Snapshot();
    std::string text;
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
    appSettings.statistics.timelineByTry = byTry;
    chtTimeline->SetXAxis(byTry ? statsview::XAxis::Try : statsview::XAxis::Time);
}

void TfrmStats::PaintLegend() {
    for (auto& [label, icon] : legendIcons) {
        label->setPixmap(icon());
    }
}

void TfrmStats::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        PaintLegend();
    }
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

bool TfrmStats::eventFilter(QObject* watched, QEvent* event) {
    // Ctrl+C in the list copies whole rows, not the one cell the view would.
    if (watched == grdFailures && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        btnCopyFailuresClick();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmStats::closeEvent(QCloseEvent* event) {
    // Only hidden: it comes back with the run as it stands.
    hide();
    event->accept();
}
