#include "settings/FormSettings.h"

#include <QAbstractItemView>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QWindow>

#include "log/Log.h"
#include "gui/GuiPlatform.h"
#include "gui/WindowOwner.h"

namespace {

constexpr int kClientWidth = 341;
constexpr int kClientHeight = 251;
constexpr int kComboLeft = 216;

QFont FormFont() {
    QFont font(QStringLiteral("Tahoma"));
    font.setFamilies(
        {QStringLiteral("Tahoma"), QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    return font;
}

unsigned int ItemNumber(const QString& text) {
    return text.toUInt();
}

}  // namespace

TfrmSettings::TfrmSettings(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmSettings"));
    setWindowTitle(QStringLiteral("Settings"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFont(FormFont());
    setModal(true);
    setSizeGripEnabled(false);

    pages = new QTabWidget(this);
    pages->setObjectName(QStringLiteral("pages"));

    tsGeneral = new QWidget();
    tsGeneral->setObjectName(QStringLiteral("tsGeneral"));
    pages->addTab(tsGeneral, QStringLiteral("General"));
    chbAlwaysOnTop = new QCheckBox(QStringLiteral("Window always on top"), tsGeneral);
    chbAlwaysOnTop->setObjectName(QStringLiteral("chbAlwaysOnTop"));
    chbAlwaysOnTop->setGeometry(3, 3, 325, 17);

    tsLogging = new QWidget();
    tsLogging->setObjectName(QStringLiteral("tsLogging"));
    pages->addTab(tsLogging, QStringLiteral("Logging"));
    chbLogToFile = new QCheckBox(QStringLiteral("Log to file"), tsLogging);
    chbLogToFile->setObjectName(QStringLiteral("chbLogToFile"));
    chbLogToFile->setGeometry(5, 3, 325, 17);
    lblUiCapacity =
        new QLabel(QStringLiteral("Visible (buffered) log lines in log window:"), tsLogging);
    lblUiCapacity->setObjectName(QStringLiteral("lblUiCapacity"));
    lblUiCapacity->adjustSize();
    lblUiCapacity->move(5, 26);
    // A substitute for Tahoma may be wider; the label then wraps instead of running under the
    // list.
    const int labelRoom = kComboLeft - 4 - lblUiCapacity->x();
    if (lblUiCapacity->width() > labelRoom) {
        lblUiCapacity->setWordWrap(true);
        lblUiCapacity->resize(labelRoom, lblUiCapacity->heightForWidth(labelRoom));
    }
    cmbMaxUiLogLines = new QComboBox(tsLogging);
    cmbMaxUiLogLines->setObjectName(QStringLiteral("cmbMaxUiLogLines"));
    cmbMaxUiLogLines->setEditable(false);
    cmbMaxUiLogLines->addItems({QStringLiteral("100"), QStringLiteral("200"), QStringLiteral("500"),
                                QStringLiteral("1000"), QStringLiteral("2000"),
                                QStringLiteral("5000"), QStringLiteral("10000")});
    cmbMaxUiLogLines->setGeometry(kComboLeft, 23, 111, 21);
    lblUiCapacity->setBuddy(cmbMaxUiLogLines);
    gui::NameByCaption(cmbMaxUiLogLines, lblUiCapacity->text().remove(QLatin1Char(':')));
    pages->setCurrentWidget(tsGeneral);

    pnlBottom = new QFrame(this);
    pnlBottom->setObjectName(QStringLiteral("pnlBottom"));
    pnlBottom->setFrameShape(QFrame::NoFrame);
    pnlBottom->setFixedHeight(37);
    btnApply = new QPushButton(QStringLiteral("Apply"), pnlBottom);
    btnApply->setObjectName(QStringLiteral("btnApply"));
    btnApply->setGeometry(177, 6, 75, 25);
    btnCancel = new QPushButton(QStringLiteral("Cancel"), pnlBottom);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(258, 6, 75, 25);
    // Neither button is the default one: Enter in a control must not apply behind the user's
    // back.
    btnApply->setAutoDefault(false);
    btnCancel->setAutoDefault(false);
    gui::PressOnEnter(btnApply);
    gui::PressOnEnter(btnCancel);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pages);
    layout->addWidget(pnlBottom);

    // The state change itself, however it came (a click, Space, a screen reader's Toggle); the
    // log-to-file box shares the stay-on-top handler, its state is taken at Apply. When the
    // form sets the boxes at showing, the handler copies back what it was just shown.
    connect(chbAlwaysOnTop, &QCheckBox::toggled, this, &TfrmSettings::chbAlwaysOnTopClick);
    connect(chbLogToFile, &QCheckBox::toggled, this, &TfrmSettings::chbAlwaysOnTopClick);
    // activated, not currentIndexChanged: the selection made when showing is no choice of the
    // user's and must not overwrite a capacity that is not in the list.
    connect(cmbMaxUiLogLines, &QComboBox::activated, this, &TfrmSettings::cmbMaxUiLogLinesChange);
    // A screen reader selects an entry of the list without opening it. The view's own moves
    // (keys, the pointer in the open list) select the entry they make current; a selection
    // away from the current entry is such a choice, taken as a click on it. Looked at once the
    // view has settled, since a move selects before it makes the entry current.
    connect(cmbMaxUiLogLines->view()->selectionModel(), &QItemSelectionModel::selectionChanged,
            this, [this](const QItemSelection& selected) {
                if (selected.indexes().isEmpty()) {
                    return;
                }
                const QPersistentModelIndex chosen(selected.indexes().constFirst());
                QMetaObject::invokeMethod(
                    this, [this, chosen] { ListEntrySelected(chosen); }, Qt::QueuedConnection);
            });
    connect(btnApply, &QPushButton::clicked, this, &TfrmSettings::btnApplyClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmSettings::btnCancelClick);

    setFixedSize(kClientWidth, kClientHeight);
    CentreOnScreen();
}

void TfrmSettings::CentreOnScreen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    QRect frame = frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
}

void TfrmSettings::FormShow() {
    // Without a record to edit the dialog shows (and would apply) what it last held.
    if (appSettings != nullptr) {
        tmpSettings = *appSettings;
    }
    chbAlwaysOnTop->setChecked(tmpSettings.frmMain.alwaysOnTop);
    chbLogToFile->setChecked(tmpSettings.logging.logToFile);

    // The first entry that holds the capacity; a larger capacity shows as the largest entry.
    cmbMaxUiLogLines->setCurrentIndex(-1);
    int selected = cmbMaxUiLogLines->count() - 1;
    for (int i = 0; i < cmbMaxUiLogLines->count(); ++i) {
        if (ItemNumber(cmbMaxUiLogLines->itemText(i)) >= tmpSettings.logging.maxUiLogLines) {
            selected = i;
            break;
        }
    }
    cmbMaxUiLogLines->setCurrentIndex(selected);
}

void TfrmSettings::ListEntrySelected(const QPersistentModelIndex& entry) {
    QAbstractItemView* view = cmbMaxUiLogLines->view();
    if (!entry.isValid() || entry == view->currentIndex() ||
        !view->selectionModel()->isSelected(entry)) {
        return;
    }
    cmbMaxUiLogLines->hidePopup();
    cmbMaxUiLogLines->setCurrentIndex(entry.row());
    cmbMaxUiLogLinesChange();
}

void TfrmSettings::chbAlwaysOnTopClick() {
    tmpSettings.frmMain.alwaysOnTop = chbAlwaysOnTop->isChecked();
}

void TfrmSettings::cmbMaxUiLogLinesChange() {
    if (cmbMaxUiLogLines->currentIndex() < 0) {
        return;
    }
    tmpSettings.logging.maxUiLogLines = ItemNumber(cmbMaxUiLogLines->currentText());
}

void TfrmSettings::btnApplyClick() {
    tmpSettings.logging.logToFile = chbLogToFile->isChecked();
    if (appSettings != nullptr) {
        *appSettings = tmpSettings;
    }
    accept();
}

void TfrmSettings::btnCancelClick() {
    reject();
}

void TfrmSettings::FormKeyPress(QChar key) {
    if (key.unicode() == 27) {
        reject();
    }
}

void TfrmSettings::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) {
        CentreOnScreen();
    }
    QDialog::showEvent(event);
    // Restoring a minimised dialog is no new showing: what the user edited stays.
    if (!event->spontaneous()) {
        FormShow();
        // The focus starts on the page's first box, drawn as keyboard focus is.
        (pages->currentWidget() == tsLogging ? chbLogToFile : chbAlwaysOnTop)
            ->setFocus(Qt::TabFocusReason);
        setAttribute(Qt::WA_KeyboardFocusChange);
    }
}

void TfrmSettings::keyPressEvent(QKeyEvent* event) {
    // Esc typed into a control that has no use for it reaches the dialog too; either way it
    // only closes, like Cancel.
    const QString text = event->text();
    if (event->key() == Qt::Key_Escape || (text.size() == 1 && text.at(0).unicode() == 27)) {
        FormKeyPress(QChar(27));
        event->accept();
        return;
    }
    if (text.size() == 1) {
        FormKeyPress(text.at(0));
    }
    QDialog::keyPressEvent(event);
}

void ShowSettingsDialog(TfrmSettings* dialog, const SettingsDialogHooks& hooks) {
    if (dialog != nullptr) {
        if (dialog->isVisible()) {
            dialog->raise();
            dialog->activateWindow();
            return;
        }
        dialog->appSettings = &appSettings;
        // Kept above the main window even when that one stays on top.
        gui::KeepAboveOwner(dialog, hooks.owner);
        dialog->exec();
    }
    // Whichever way the dialog was closed.
    if (hooks.setStayOnTop) {
        hooks.setStayOnTop(appSettings.frmMain.alwaysOnTop);
    }
    ApplyLogSettings(appSettings);
    if (hooks.setCapacity) {
        hooks.setCapacity(appSettings.logging.maxUiLogLines);
    }
}
