/*
 * Shows the hops, the verdict and the MTU result of work that is done elsewhere and started
 * through the hooks. A path run and an MTU search share one `running` flag, so only one of them
 * goes on at a time. The flag takes the start hook's answer and falls when Show is called with
 * `over` set, or when ShowMtu is called. Each change of it is followed by UpdateButtons, which
 * derives the state of all three buttons from the flag and the hooks. Until SetHooks is called,
 * none of the buttons can be used.
 */
#include "statsview/PathTab.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "stats/PathReport.h"

namespace statsview {
namespace {

// The row built in Show lists its cells in this same order, and the model takes its column count
// from here, so a new column needs a change in both places.
const QStringList kColumns = {
    QStringLiteral("Hop"),           QStringLiteral("Address"),
    QStringLiteral("Sent"),          QStringLiteral("Answered"),
    QStringLiteral("Limited"),       QStringLiteral("Lost %"),
    QStringLiteral("Quote"),         QStringLiteral("Forward damage"),
    QStringLiteral("Return damage"), QStringLiteral("RTT min/avg/max ms")};

QStandardItem* Cell(const QString& text) {
    auto* item = new QStandardItem(text);
    item->setEditable(false);
    return item;
}

QString Count(uint64_t n) {
    return QString::number(static_cast<qulonglong>(n));
}

}  // namespace

PathTab::PathTab(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pathTab"));
    auto* layout = new QVBoxLayout(this);
    auto* buttons = new QHBoxLayout;
    btnPathStart = new QPushButton(QStringLiteral("&Start"), this);
    btnPathStart->setObjectName(QStringLiteral("btnPathStart"));
    btnPathStart->setAccessibleName(QStringLiteral("Start the path run"));
    btnPathStop = new QPushButton(QStringLiteral("S&top"), this);
    btnPathStop->setObjectName(QStringLiteral("btnPathStop"));
    btnPathStop->setAccessibleName(QStringLiteral("Stop the path run"));
    btnPathStop->setEnabled(false);
    btnFindMtu = new QPushButton(QStringLiteral("Find &MTU"), this);
    btnFindMtu->setObjectName(QStringLiteral("btnFindMtu"));
    btnFindMtu->setAccessibleName(QStringLiteral("Find the path MTU"));
    buttons->addWidget(btnPathStart);
    buttons->addWidget(btnPathStop);
    buttons->addWidget(btnFindMtu);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    lblPathVerdict = new QLabel(QStringLiteral("No path run yet."), this);
    lblPathVerdict->setObjectName(QStringLiteral("lblPathVerdict"));
    lblPathVerdict->setWordWrap(true);
    lblPathVerdict->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblPathVerdict->setAccessibleName(QStringLiteral("Path verdict"));
    layout->addWidget(lblPathVerdict);
    lblPathNote = new QLabel(this);
    lblPathNote->setObjectName(QStringLiteral("lblPathNote"));
    lblPathNote->setWordWrap(true);
    lblPathNote->hide();
    layout->addWidget(lblPathNote);
    lblMtu = new QLabel(this);
    lblMtu->setObjectName(QStringLiteral("lblMtu"));
    lblMtu->setAccessibleName(QStringLiteral("Path MTU"));
    lblMtu->setTextInteractionFlags(Qt::TextSelectableByMouse);
    FollowFont();
    lblMtu->hide();
    layout->addWidget(lblMtu);

    model = new QStandardItemModel(0, static_cast<int>(kColumns.size()), this);
    model->setHorizontalHeaderLabels(kColumns);
    grdHops = new QTableView(this);
    grdHops->setObjectName(QStringLiteral("grdHops"));
    grdHops->setAccessibleName(QStringLiteral("Hops"));
    grdHops->setModel(model);
    grdHops->verticalHeader()->hide();
    grdHops->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    grdHops->setSelectionBehavior(QAbstractItemView::SelectRows);
    layout->addWidget(grdHops, 1);

    connect(btnPathStart, &QPushButton::clicked, this, [this] { Start(); });
    connect(btnFindMtu, &QPushButton::clicked, this, [this] {
        // Checked although the button is then disabled, because calling an empty hook would throw.
        if (running || !hooks.findMtu) {
            return;
        }
        QString why;
        // A refusal leaves the flag down and puts the reason where the result would stand, so the
        // user can try again at once.
        running = hooks.findMtu(&why);
        lblMtu->setText(running ? QStringLiteral("Finding the path MTU...") : why);
        lblMtu->show();
        UpdateButtons();
    });
    connect(btnPathStop, &QPushButton::clicked, this, [this] {
        // Only asks for the end. `running` stays up, and Start stays disabled, until the closing
        // Show or ShowMtu arrives.
        if (hooks.stop) {
            hooks.stop();
        }
    });
    UpdateButtons();
}

void PathTab::SetHooks(PathTabHooks given) {
    hooks = std::move(given);
    UpdateButtons();
}

void PathTab::UpdateButtons() {
    // A missing hook counts as no test running. Nothing in this class notices when a test starts
    // or ends, so the owner has to call this method then.
    const bool testRun = hooks.testRunning && hooks.testRunning();
    btnPathStart->setEnabled(hooks.start != nullptr && !running && !testRun);
    btnFindMtu->setEnabled(hooks.findMtu != nullptr && !running && !testRun);
    btnPathStop->setEnabled(running);
}

void PathTab::Start() {
    if (running || !hooks.start) {
        return;
    }
    QString why;
    // The old hops go before the hook is asked, so a refused start also leaves an empty table,
    // with the reason in place of the verdict.
    model->setRowCount(0);
    lblPathNote->hide();
    running = hooks.start(&why);
    lblPathVerdict->setText(running ? QStringLiteral("Finding the path...") : why);
    UpdateButtons();
}

void PathTab::ShowMtu(const QString& text) {
    lblMtu->setText(text.trimmed());
    lblMtu->show();
    running = false;
    UpdateButtons();
}

void PathTab::Show(const std::vector<stats::HopFigures>& hops, const stats::PathVerdict& verdict,
                   bool over, const QString& note) {
    // Cuts rows left from a longer list; the cells of the remaining rows are replaced below, and
    // the model deletes the items it had there.
    model->setRowCount(static_cast<int>(hops.size()));
    for (size_t i = 0; i < hops.size(); ++i) {
        const stats::HopCounts& c = hops[i].counts;
        // Probes a hop left out through its rate limit say nothing about loss, so they do not
        // count as asked: 100 sent, 20 limited and 8 lost give 8 of 80, 10.0 %. The comparison
        // keeps the unsigned difference from wrapping round, and with none asked the loss shows as
        // 0.
        const uint64_t asked = c.sent > c.rateLimited ? c.sent - c.rateLimited : 0;
        const double lost = asked != 0 ? 100.0 * static_cast<double>(c.lost) / asked : 0;
        const QString rtt = hops[i].hasRtt ? QString::asprintf("%.3f/%.3f/%.3f", hops[i].rttMinMs,
                                                               hops[i].rttAvgMs, hops[i].rttMaxMs)
                                           : QStringLiteral("-");
        const QStringList row = {
            QString::number(c.hop),
            c.address.empty() ? QStringLiteral("???") : QString::fromStdString(c.address),
            Count(c.sent),
            Count(c.answered),
            Count(c.rateLimited),
            QString::number(lost, 'f', 1),
            c.answered != 0 ? QString::number(c.quoteBytes) : QStringLiteral("-"),
            Count(c.forwardDamage),
            Count(c.returnDamage),
            rtt};
        for (int k = 0; k < row.size(); ++k) {
            model->setItem(static_cast<int>(i), k, Cell(row[k]));
        }
    }
    const QString lines = QString::fromStdString(stats::FormatPathVerdict(verdict, hops)).trimmed();
    lblPathVerdict->setText(over ? lines : QStringLiteral("(so far) ") + lines);
    lblPathNote->setText(note);
    lblPathNote->setVisible(!note.isEmpty());
    // Interim figures leave the flag alone, so Stop stays usable while they come in.
    if (over) {
        running = false;
    }
    UpdateButtons();
}

// Setting the MTU label's font raises a font change on that label, not on this widget, so this
// does not call itself again.
void PathTab::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        FollowFont();
    }
}

// The MTU table's columns need a fixed pitch, at the size the user chose for the window.
void PathTab::FollowFont() {
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The system's fixed font comes with a size of its own, which would ignore the one set for the
    // window.
    fixed.setPointSizeF(font().pointSizeF());
    lblMtu->setFont(fixed);
}

}  // namespace statsview
