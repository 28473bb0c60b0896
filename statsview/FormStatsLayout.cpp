// The Statistics window's parts: the figures in groups that flow onto more rows as the font
// grows, the chart and its legend, the failures list and the buttons.
#include <QAccessible>
#include <QAccessibleWidget>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "gui/GuiPlatform.h"
#include "statsview/FailuresModel.h"
#include "statsview/FigureWidgets.h"
#include "statsview/FlowLayout.h"
#include "statsview/FormStats.h"

namespace statsview {

// A value label works in one of two ways, fixed when it is made: it wraps, and its height then
// depends on its width, or it is shortened to one line with an ellipsis. Since the Ignored policy
// takes the text out of the width, the minimum width set in UpdateMinimumSize is what keeps room
// for the usual values.
FigureLabel::FigureLabel(bool shorten, QWidget* parent) : QLabel(parent), mayShorten(shorten) {
    QFont bold = font();
    bold.setBold(true);
    setFont(bold);
    setTextFormat(Qt::PlainText);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Must follow setTextInteractionFlags, which sets the focus policy itself and would otherwise
    // leave selectable text reachable by click but not by Tab.
    setFocusPolicy(Qt::TabFocus);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Its room is the column's, not its text's: a longer value wraps rather than widening it.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(!mayShorten);
    setSizePolicy(policy);
    setWordWrap(!mayShorten);
}

// Keeps the full value apart from the text on display, which may be cut. A refresh that brings the
// same value stops here, without measuring or laying out anything.
void FigureLabel::SetWhole(const QString& text) {
    if (text != whole) {
        whole = text;
        Show();
    }
}

// Works out the display from `whole`, never from the text now shown, so a label that was cut gets
// its end back when it grows. SetWhole, a resize and a font change all come through here.
void FigureLabel::Show() {
    QString shown = whole;
    if (mayShorten) {
        shown = fontMetrics().elidedText(whole, Qt::ElideRight, contentsRect().width());
    }
    // Setting a text asks for a new layout, and this also runs inside a resize, so an unchanged
    // text is left alone.
    if (shown != text()) {
        setText(shown);
    }
    // The whole text where the eye may not get it: long, or shortened.
    const QString tip = shown != whole || whole.size() > 24 ? whole : QString();
    // An empty tip clears the old one. A wrapped value of 24 characters gets no tip and one of 25
    // does; a shortened value gets one at any length.
    if (toolTip() != tip) {
        setToolTip(tip);
    }
}

// A new width can cut more or less of the text. For a wrapping label this changes nothing, as its
// text is shown whole at any width.
void FigureLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    Show();
}

void FigureLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        Show();
    }
}

}  // namespace statsview

namespace {

QPixmap MarkIcon(statsview::MarkKind kind, const statsview::ChartColors& colors) {
    QPixmap pixmap(12, 12);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing, true);
    statsview::TimelineChart::DrawMark(p, kind, QPointF(6, 6), 9, colors);
    return pixmap;
}

// Serves both line entries of the legend: around y = 6 a pen 6 wide fills about y 3 to 9 of the 12
// pixels, which reads as a band, and a pen 2 wide leaves a thin line.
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
    // Dividing by 31, not 32, makes the last column exactly 1: x = 0 gives 0, x = 15 about 0.48, x
    // = 31 gives 1. It has to be 31.0, since whole-number division would give 0 for each column
    // but the last.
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
    // Empty whichever text is asked for, name or description, so a reader that ignores the
    // invisible state still has nothing to speak.
    QString text(QAccessible::Text) const override { return {}; }
};

// Qt calls this with the class names of an object's meta-object chain when it needs an accessible
// interface. The names are compared as text, namespace included, so renaming or moving one of
// these classes silently loses its role here. Null means "not mine" and leaves the object to Qt's
// other factories.
QAccessibleInterface* StatsAccessible(const QString& className, QObject* object) {
    // The factory is asked about objects of all kinds, and the cast below is valid only for
    // widgets.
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

}  // namespace

// Builds the window in an order the steps depend on: the tabs before the buttons, since
// BuildButtons also sets up the two buttons of the failures tab; the tab order once both exist;
// the timer before ConnectControls, which connects it. `chosen` may be null, and the window then
// uses options of its own; otherwise it is used through the pointer and must outlive the window.
TfrmStats::TfrmStats(const stats::RunStats& stats, const stats::FailureLog& failures,
                     std::function<StatsRunInfo()> info, Settings::Statistics* chosen,
                     QWidget* parent)
    : QWidget(parent, Qt::Window),
      runStats(stats),
      failureLog(failures),
      runInfo(std::move(info)),
      options(chosen != nullptr ? chosen : &ownOptions) {
    // A local static is initialised once per process, so further Statistics windows do not install
    // the factory again.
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
    // The returned page is the inside of the scroll area. The tab gets the area around it, while
    // the page itself is needed below to walk its controls for the tab order.
    QWidget* overview = BuildFiguresTab();
    tabs->addTab(figuresArea, QStringLiteral("&Figures"));
    tabs->addTab(BuildFailuresTab(), QStringLiteral("F&ailures"));
    pathTab = new statsview::PathTab(tabs);
    tabs->addTab(pathTab, QStringLiteral("&Path"));
    root->addLayout(BuildButtons());
    SetTabOrder(overview);

    tmrRefresh = new QTimer(this);
    tmrRefresh->setObjectName(QStringLiteral("tmrRefresh"));
    tmrRefresh->setInterval(kRefreshMs);
    ConnectControls();

    // The minimum comes first, because FirstSize calculates from the minimum width and height set
    // here.
    UpdateMinimumSize();
    resize(FirstSize());
    Refresh(true);
}

TfrmStats::~TfrmStats() = default;

QWidget* TfrmStats::BuildFiguresTab() {
    // The page scrolls when the font is too large for the window to hold every figure whole.
    figuresArea = new QScrollArea(tabs);
    figuresArea->setObjectName(QStringLiteral("scrFigures"));
    figuresArea->setWidgetResizable(true);
    figuresArea->setFrameShape(QFrame::NoFrame);
    figuresArea->setFocusPolicy(Qt::NoFocus);
    // The window's least width holds the widest group: the groups flow, they never scroll sideways.
    figuresArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* overview = new QWidget(figuresArea);
    overview->setObjectName(QStringLiteral("tsFigures"));
    auto* page = new QVBoxLayout(overview);

    lblHeadline = new statsview::FigureLabel(false, overview);
    lblHeadline->setObjectName(QStringLiteral("lblHeadline"));
    QFont big = lblHeadline->font();
    big.setPointSizeF(big.pointSizeF() * 1.3);
    lblHeadline->setFont(big);
    // Turning text interaction off also takes the focus away, so the Tab policy is set again after
    // it; keyboard users can then still reach the headline.
    lblHeadline->setTextInteractionFlags(Qt::NoTextInteraction);
    lblHeadline->setFocusPolicy(Qt::TabFocus);
    // Listed among the figures under a name of its own, but not in `valueRooms`: the headline asks
    // for no width and wraps in what the page has.
    figures.insert(QStringLiteral("Summary"), lblHeadline);
    page->addWidget(lblHeadline);
    page->addWidget(BuildFigureColumns(overview));

    chtTimeline = new statsview::TimelineChart(overview);
    chtTimeline->SetXAxis(options->timelineByTry ? statsview::XAxis::Try : statsview::XAxis::Time);
    page->addWidget(chtTimeline, 1);
    page->addLayout(BuildLegend(overview));
    // Done last, when the page has its layout and contents, as the scroll area takes its size from
    // them. The area owns the page from here on.
    figuresArea->setWidget(overview);
    return overview;
}

namespace {

// The figures as the groups show them. A group starts a column of its own unless it stands
// `under` the one before. Each value's room is the widest value it commonly takes, wider ones
// wrap; the name is what screen readers and the tests call it, the caption where none.
struct FigureRow {
    // A group begins wherever this text differs from the row before, so the rows of one group must
    // stand together; a stray row further down would open a second box with the same title.
    const char* group;
    // Read only in the first row of a group. The table's very first group must have false here, as
    // there is no column yet to stand under.
    bool under;
    const char* caption;
    const char* name;
    const char* room;  // null: the bit positions' bars
};
// Rooms are sample texts, measured in the label's own font, so they grow with it. Ten zeros hold
// counts up to 9,999,999,999 on one line.
constexpr const char* kCount = "0000000000";
constexpr const char* kShare = "0000 (00.00 %)";
constexpr const char* kMs = "000.000 ms";
constexpr const char* kOffsets = "000 x00, 00 x0";
// The order here is the order on screen and in the tab sequence. The name, or the caption where it
// is null, is the key in `figures`, so it must be unique, and AddFigure also picks the label's
// kind by it.
const FigureRow kFigureRows[] = {
    {"Run", false, "State", nullptr, "Ended by count"},
    {"Run", false, "Target", nullptr, kShare},
    {"Run", false, "Tries", nullptr, kCount},
    {"Run", false, "Ok", nullptr, kCount},
    {"Run", false, "Errors", nullptr, kShare},
    {"Run", false, "Loss", nullptr, "000.00 %"},
    {"Run", false, "Socket drops", nullptr, kCount},
    {"Run", false, "Late replies", nullptr, kCount},
    {"Run", false, "Duplicates", nullptr, kCount},
    {"Run", false, "Outages", nullptr, kCount},
    {"Run", false, "Longest outage", nullptr, kShare},
    {"Failures", false, "Timeout", nullptr, kCount},
    {"Failures", false, "Mismatch", nullptr, kCount},
    {"Failures", false, "ICMP error", nullptr, kCount},
    {"Failures", false, "Local", nullptr, kCount},
    {"Failures", false, "Status codes", nullptr, "00000 x000"},
    // Seconds as G.826 and Y.1540 count them, from the engine's account.
    {"Seconds", true, "observed", "Seconds observed", "100.00 %"},
    {"Seconds", true, "error-free", "Error-free seconds", "100.00 %"},
    {"Seconds", true, "errored (ES)", "Errored seconds", "100.00 %"},
    {"Seconds", true, "severely errored (SES)", "Severely errored seconds", "100.00 %"},
    {"Seconds", true, "unavailable", "Unavailable seconds", "100.00 %"},
    {"Seconds", true, "availability", "Availability", "100.00 %"},
    {"Seconds", true, "ESR", "Errored second ratio", "100.00 %"},
    {"Seconds", true, "SESR", "Severely errored second ratio", "100.00 %"},
    {"Round trip", false, "min", "Round trip min", kMs},
    {"Round trip", false, "avg", "Round trip avg", kMs},
    {"Round trip", false, "max", "Round trip max", kMs},
    {"Round trip", false, "mdev", "Round trip mdev", kMs},
    {"Round trip", false, "p50", "Round trip p50", kMs},
    {"Round trip", false, "p90", "Round trip p90", kMs},
    {"Round trip", false, "p99", "Round trip p99", kMs},
    {"Round trip", false, "jitter", "Jitter", kMs},
    {"Corruption", false, "Corrupt replies", nullptr, kCount},
    {"Corruption", false, "Checksum failed", nullptr, kCount},
    {"Corruption", false, "Size mismatch", nullptr, kCount},
    {"Corruption", false, "Differing bytes", nullptr, kCount},
    {"Corruption", false, "Differing bits", nullptr, kCount},
    {"Corruption", false, "Bits 0 to 1", nullptr, kCount},
    {"Corruption", false, "Bits 1 to 0", nullptr, kCount},
    {"Corruption", false, "Damaged duplicates", nullptr, kCount},
    {"Corruption", false, "Bit error rate", nullptr, kOffsets},
    {"Corruption", false, "Bit positions", nullptr, nullptr},
    {"Corruption", false, "Offsets", nullptr, kOffsets},
    {"Corruption", false, "Offsets from end", nullptr, kOffsets},
    // What a datagram socket cannot see: damaged echoes its kernel dropped.
    {"Corruption", false, "Host bad checksums", nullptr, kCount},
};

// Returns the form rather than the box; the box is its parentWidget(), which is how the caller
// places it in a column.
QFormLayout* NewGroup(const QString& title, QWidget* parent) {
    auto* form = new QFormLayout(new QGroupBox(title, parent));
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignTop);
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(2);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    // The value labels have an Ignored width policy, which does not count as expanding. A style
    // whose default lets only expanding fields grow, or none, would not give them the rest of the
    // column.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return form;
}

}  // namespace

// Walks the table once, opening a box at each new group and a column at each group that is not
// `under`. The five groups make four columns: Run, then Failures with Seconds below it, then Round
// trip, then Corruption.
QWidget* TfrmStats::BuildFigureColumns(QWidget* page) {
    figureColumns = new QWidget(page);
    figureColumns->setObjectName(QStringLiteral("figureColumns"));
    auto* flow = new statsview::FlowLayout(figureColumns);
    flow->setContentsMargins(0, 0, 0, 0);
    QVBoxLayout* column = nullptr;
    QFormLayout* form = nullptr;
    const char* group = nullptr;
    for (const FigureRow& row : kFigureRows) {
        // Compares the characters, since equal string literals need not share one address.
        if (group == nullptr || std::strcmp(group, row.group) != 0) {
            group = row.group;
            if (!row.under) {
                auto* holder = new QWidget(figureColumns);
                column = new QVBoxLayout(holder);
                column->setContentsMargins(0, 0, 0, 0);
                flow->addWidget(holder);
            }
            form = NewGroup(QString::fromLatin1(group), figureColumns);
            // Adding the box to the column's layout makes the holder its parent. That leaves the
            // holders as the only widgets directly inside `figureColumns`, which GroupsWidth
            // relies on when it adds up the columns.
            column->addWidget(form->parentWidget());
        }
        const QString caption = QString::fromLatin1(row.caption);
        // The bars are not a text label, so they skip AddFigure and get no measured room; their
        // own size hint counts in the group's width.
        if (row.room == nullptr) {
            barsBitPositions = new statsview::BitPositionBars(figureColumns);
            barsBitPositions->setObjectName(QStringLiteral("barsBitPositions"));
            figures.insert(caption, barsBitPositions);
            form->addRow(new statsview::SilentLabel(caption, figureColumns), barsBitPositions);
            continue;
        }
        AddFigure(form, caption, row.name != nullptr ? QString::fromLatin1(row.name) : caption,
                  QString::fromLatin1(row.room));
    }
    return figureColumns;
}

QLabel* TfrmStats::AddFigure(QFormLayout* form, const QString& label, const QString& name,
                             const QString& room) {
    // The two offset lists stay on one line and are cut, with the whole list in the tip. "Bit
    // error rate" has the same room but wraps, because the name decides and not the room.
    const bool shorten = name.startsWith(QStringLiteral("Offsets"));
    auto* value = new statsview::FigureLabel(shorten, form->parentWidget());
    // The sample text is kept, not its width in pixels, so that UpdateMinimumSize can measure it
    // again in another font.
    valueRooms.append({value, room});
    figures.insert(name, value);
    auto* caption = new statsview::SilentLabel(label, form->parentWidget());
    // Beside the first line of a value that wraps.
    caption->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    form->addRow(caption, value);
    SetFigure(name, QStringLiteral("-"));
    return value;
}

// Works from the inside out: the labels' widths decide the page's least width, that decides the
// scroll area's, and that the window's. Each step reads what the one before has set, so the order
// must stay. Call it again after a font change, as the widths are measured in the font of the
// moment.
void TfrmStats::UpdateMinimumSize() {
    for (const auto& [label, room] : valueRooms) {
        label->setMinimumWidth(label->fontMetrics().horizontalAdvance(room) + 2);
    }
    // The figures page as wide as its widest group (which the layouts around it then hold); it
    // scrolls for the rest of the groups, which flow onto more rows.
    figuresArea->setMinimumWidth(figuresArea->widget()->minimumSizeHint().width() +
                                 figuresArea->verticalScrollBar()->sizeHint().width());
    // Layouts keep their last calculated sizes; without this the total could still be the one from
    // before the new widths.
    layout()->invalidate();
    // A scroll area's least height does not count what it holds, so the chart's is added by hand:
    // a least height of 300 with a chart of 160 gives 460.
    const QSize least = layout()->totalMinimumSize();
    // Height for the chart whole, beside the tabs and the buttons.
    setMinimumSize(least.width(), least.height() + chtTimeline->minimumSizeHint().height());
}

// With `inOneRow`, the sum of the columns' preferred widths and the gaps between them; without,
// the least width of the widest column. Four columns of 150, 200, 180 and 250 with gaps of 6 come
// to 780 + 18 = 798.
int TfrmStats::GroupsWidth(bool inOneRow) const {
    int width = 0, groups = 0;
    for (QObject* child : figureColumns->children()) {
        // The flow layout is a child object of `figureColumns` too; the cast passes over it.
        if (auto* w = qobject_cast<QWidget*>(child)) {
            const int own = inOneRow ? w->sizeHint().width() : w->minimumSizeHint().width();
            width = inOneRow ? width + own : std::max(width, own);
            ++groups;
        }
    }
    // A style may answer -1 here when it has no single spacing, hence the floor of 6 below.
    const int gap = style()->pixelMetric(QStyle::PM_LayoutHorizontalSpacing);
    return width + (inOneRow ? (groups - 1) * std::max(gap, 6) : 0);
}

// The least width already holds the widest column once, so that share is swapped for all columns
// in a row: a minimum of 500, a row of 1100 and a widest column of 300 give 500 + 1100 - 300 =
// 1300. `page` is then what remains for the figures after the window's surroundings and the scroll
// bar.
QSize TfrmStats::FirstSize() const {
    // The groups side by side where the screen has the room, else as many as fit.
    const int width = std::max(1040, minimumWidth() + GroupsWidth(true) - GroupsWidth(false));
    // Tall enough for the figures and the chart at its own height, where the screen has room.
    const int page = width - (minimumWidth() - figuresArea->minimumWidth()) -
                     figuresArea->verticalScrollBar()->sizeHint().width();
    // The least height has the chart in it, and so has the page's height, so one of the two is
    // taken off: 460 - 160 + 700 = 1000.
    QSize size(width, std::max(700, minimumHeight() - chtTimeline->minimumSizeHint().height() +
                                        figuresArea->widget()->heightForWidth(page)));
    if (const QScreen* screen = this->screen()) {
        size = size.boundedTo(screen->availableGeometry().size());
    }
    // Comes after the cut to the screen, so the minimum wins: 1300 wide on a screen of 1280
    // becomes 1280, but never less than the minimum, even if that is wider than the screen.
    return size.expandedTo(minimumSize());
}

// Each entry is a small widget of icon and text, so the flow moves both to the next row together.
// The layout is returned without a parent and belongs to the page once the caller adds it.
QLayout* TfrmStats::BuildLegend(QWidget* overview) {
    auto* legend = new statsview::FlowLayout();
    legend->SetStretchItems(false);
    auto legendEntry = [&](std::function<QPixmap()> icon, const QString& text,
                           const QString& looks) {
        auto* entry = new QWidget(overview);
        auto* row = new QHBoxLayout(entry);
        row->setContentsMargins(0, 0, 6, 0);
        auto* iconLabel = new QLabel(entry);
        // The icon says what the text says, in the chart's own drawing.
        iconLabel->setAccessibleName(QStringLiteral("legend: ") + text);
        iconLabel->setAccessibleDescription(looks);
        row->addWidget(iconLabel);
        // The function is stored, not a finished picture, so an icon can be drawn again in other
        // colours when the palette changes.
        legendIcons.append({iconLabel, std::move(icon)});
        row->addWidget(new statsview::SilentLabel(text, entry));
        legend->addWidget(entry);
    };
    // The window's palette: the chart takes it over only after the window heard of a change.
    const auto colors = [this] { return statsview::ChartColors::For(palette()); };
    // These functions live on in `legendIcons` after this method returns, so they copy `colors`
    // instead of referring to it. The palette is read each time one runs.
    legendEntry([=] { return LineIcon(colors().band, 6); }, QStringLiteral("round trip min..max"),
                QStringLiteral("a light band"));
    legendEntry([=] { return LineIcon(colors().mean, 2); }, QStringLiteral("mean"),
                QStringLiteral("a line"));
    // Indexed by the value of MarkKind, so the order must follow that enum. With a larger
    // kMarkKinds the missing entries would be null and the descriptions empty, without a compile
    // error. The words reach screen readers only.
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
    // Up to here the icon labels are blank, since the entries only stored how to draw them.
    PaintLegend();

    auto* axisControls = new QWidget(overview);
    auto* controls = new QHBoxLayout(axisControls);
    controls->setContentsMargins(0, 0, 0, 0);
    auto* axisLabel = new QLabel(QStringLiteral("&X axis:"), axisControls);
    cmbXAxis = new QComboBox(axisControls);
    cmbXAxis->setObjectName(QStringLiteral("cmbXAxis"));
    cmbXAxis->addItems({QStringLiteral("Time"), QStringLiteral("Try number")});
    // Set before ConnectControls runs, so showing the stored choice does not count as the user
    // changing it. The chart got the same choice in BuildFiguresTab; the two must agree.
    cmbXAxis->setCurrentIndex(options->timelineByTry ? 1 : 0);
    axisLabel->setBuddy(cmbXAxis);
    controls->addWidget(axisLabel);
    controls->addWidget(cmbXAxis);
    chbLogScale = new QCheckBox(QStringLiteral("Log scale"), axisControls);
    chbLogScale->setObjectName(QStringLiteral("chbLogScale"));
    controls->addWidget(chbLogScale);
    legend->addWidget(axisControls);
    return legend;
}

QWidget* TfrmStats::BuildFailuresTab() {
    auto* failuresPage = new QWidget(tabs);
    failuresPage->setObjectName(QStringLiteral("tsFailures"));
    auto* failuresLayout = new QVBoxLayout(failuresPage);
    lblFailures = new QLabel(failuresPage);
    lblFailures->setObjectName(QStringLiteral("lblFailures"));
    lblFailures->setFocusPolicy(Qt::TabFocus);
    failuresLayout->addWidget(lblFailures);
    failuresModel = new statsview::FailuresModel(this);
    grdFailures = new QTableView(failuresPage);
    grdFailures->setObjectName(QStringLiteral("grdFailures"));
    grdFailures->setAccessibleName(QStringLiteral("Failures"));
    grdFailures->setModel(failuresModel);
    // Turning sorting on sorts at once by whatever column the header has current, so the explicit
    // sort by try comes after it, and both after the model is set.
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
        // One sample of the usual widest text for each of the first six columns, in column order;
        // a sample 150 pixels wide makes a column of 166. No rows are read for this, so the width
        // costs the same for a list of any length.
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

    return failuresPage;
}

QLayout* TfrmStats::BuildButtons() {
    auto* buttons = new QHBoxLayout();

    btnCopyReport = new QPushButton(QStringLiteral("Copy report"), this);
    btnCopyReport->setObjectName(QStringLiteral("btnCopyReport"));
    btnSaveReport = new QPushButton(QStringLiteral("Save report..."), this);
    btnSaveReport->setObjectName(QStringLiteral("btnSaveReport"));
    btnClose = new QPushButton(QStringLiteral("Close"), this);
    btnClose->setObjectName(QStringLiteral("btnClose"));
    // The last two were made by BuildFailuresTab, which must therefore have run before.
    for (QPushButton* b :
         {btnCopyReport, btnSaveReport, btnClose, btnCopyFailures, btnSaveFailures}) {
        gui::PressOnEnter(b);
    }
    buttons->addWidget(btnCopyReport);
    buttons->addWidget(btnSaveReport);
    buttons->addStretch(1);
    buttons->addWidget(btnClose);
    return buttons;
}

void TfrmStats::SetTabOrder(QWidget* overview) {
    // Tab walks the figures line by line, then the chart and its controls.
    QWidget* previous = tabs->tabBar();
    for (QWidget* w : overview->findChildren<QWidget*>()) {
        // Tests the Tab bit alone, so widgets that take focus by both Tab and click are in the
        // chain, and those that take it by click only are not.
        if (w->focusPolicy() & Qt::TabFocus) {
            // Each call puts the second widget right behind the first, so the chain has to be
            // built from front to back.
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
}

void TfrmStats::ConnectControls() {
    const auto ask = [this](const QString& title, const QString& name, const QString& filter) {
        // The folder of the last save, or the user's documents folder while there is none. A
        // cancelled dialog gives an empty name, which the callers of these functions must expect.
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
        // Turns "run.json" into "run-failures.jsonl", so the two files of one run sort together. A
        // name without ".json" would pass unchanged.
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
}
