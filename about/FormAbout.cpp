/*
 * Builds and runs a modal About window that shows the version, build time, build settings and path
 * of the running executable, the licence notices and an address. The constructor lays everything
 * out at fixed positions, then fills in the values, and the executable's name must be known before
 * most of them. The notices are framed by rules measured against the memo, once during
 * construction and again on show, when the real sizes are known. Link labels turn mouse, keyboard
 * and accessibility presses into one clicked signal, which the dialog connects to its handlers. A
 * filter on the child widgets previews typed keys, so Escape closes the window from whichever
 * control has the focus.
 */
#include "about/FormAbout.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QScrollBar>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QSvgRenderer>
#include <QUrl>
#include <algorithm>

#include "about/Utilities.h"
#include "platform/Paths.h"
#include "gui/Shell.h"

#ifndef KORVANDER_URL
#error "KORVANDER_URL is set by about/CMakeLists.txt"
#endif

namespace {

// The build's own flags, taken where this file is compiled.
#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test is nested because a compiler without __has_feature could not parse the call, even
// behind a defined() check on the same line.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

const char* YesNo(bool on) {
    return on ? "YES" : "NO";
}

const QString kIconResource = QStringLiteral(":/korvander/korvander.svg");
const QString kJsonLicenceResource = QStringLiteral(":/korvander/jsoncpp-LICENSE.txt");
const QString kQtLicenceResource = QStringLiteral(":/korvander/qt-LICENSE.txt");

// The size is taken from the text given here, so a label made with empty text needs adjustSize()
// again once its value is set.
QLabel* NewLabel(QWidget* parent, int x, int y, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->move(x, y);
    label->adjustSize();
    return label;
}

// Keeps a value label clear of its caption when the caption is wider than its slot.
void PlaceAfter(QLabel* label, const QLabel* caption, int x, int y) {
    label->adjustSize();
    // The caption must already have its final size. right() is the last pixel inside, so 6 leaves
    // a gap of 5: a caption at 252 that is 100 wide ends at 351, and its value goes to 357 instead
    // of 312.
    label->move(std::max(x, caption->geometry().right() + 6), y);
}

QPixmap RenderIcon(int size, qreal ratio) {
    QSvgRenderer renderer(kIconResource);
    // Sized in device pixels: 48 at a ratio of 1.5 gives 72 x 72, and the ratio set at the end
    // makes it count as 48 again. If the picture cannot be read, the pixmap stays transparent.
    QPixmap pixmap(static_cast<int>(size * ratio), static_cast<int>(size * ratio));
    pixmap.fill(Qt::transparent);
    if (renderer.isValid()) {
        QPainter painter(&pixmap);
        renderer.render(&painter);
    }
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QString Resource(const QString& name) {
    QFile file(name);
    // Text mode turns CRLF into LF, and SizeRules relies on that: a trailing CR would keep a line
    // from counting as "=" only. An unreadable resource gives empty text, so its heading still
    // appears with nothing below it.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

// A line of "=" only, within a notice too, is a rule: it takes the memo's width.
QString SizeRules(const QString& text, const QString& rule) {
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        // The length test also keeps out empty lines, where both counts are 0 and would match.
        // "====" is replaced, "===" stays as it is.
        if (line.size() > 3 && line.count(QLatin1Char('=')) == line.size()) {
            line = rule;
        }
    }
    return lines.join(QLatin1Char('\n'));
}

QString LicenceNotices(int ruleLength) {
    const QString rule(ruleLength, QLatin1Char('='));
    // Guarantees a final line break, so whatever is appended next starts on a line of its own,
    // even after an empty resource.
    const auto ended = [](QString text) {
        if (!text.endsWith(QLatin1Char('\n'))) {
            text += QLatin1Char('\n');
        }
        return text;
    };
    // arg() is applied to the literal before the joining, so a percent sign in the licence text is
    // never taken for a placeholder. qVersion() reports the library loaded at run time, not the
    // one compiled against.
    const QString qtNotice =
        ended(Resource(kQtLicenceResource)) +
        QStringLiteral("\nThis copy runs with Qt %1.\n").arg(QLatin1String(qVersion()));
    const QString json = ended(Resource(kJsonLicenceResource));
    return rule + QStringLiteral("\njson-cpp license:\n") + rule + QLatin1Char('\n') +
           SizeRules(json, rule) + QLatin1Char('\n') + rule + QStringLiteral("\nQt license:\n") +
           rule + QLatin1Char('\n') + SizeRules(qtNotice, rule);
}

// A link is a link to a screen reader too, and its Press activates it.
class LinkLabelAccessible : public QAccessibleWidget {
  public:
    explicit LinkLabelAccessible(LinkLabel* label) : QAccessibleWidget(label, QAccessible::Link) {}

    QString text(QAccessible::Text t) const override {
        // An accessible name set explicitly wins; otherwise the link is announced by the text it
        // shows, such as the executable's path.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty()) {
            return static_cast<const LinkLabel*>(widget())->text();
        }
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == pressAction()) {
            static_cast<LinkLabel*>(widget())->activate();
            return;
        }
        QAccessibleWidget::doAction(action);
    }
};

// Qt offers objects of other classes here too; returning null leaves them to the other factories.
// The class name is not needed, as the cast decides. Qt's accessibility layer takes ownership of
// the returned interface.
QAccessibleInterface* LinkLabelFactory(const QString& /*className*/, QObject* object) {
    if (auto* label = qobject_cast<LinkLabel*>(object)) {
        return new LinkLabelAccessible(label);
    }
    return nullptr;
}

}  // namespace

LinkLabel::LinkLabel(QWidget* parent) : QLabel(parent) {
    // A static initialiser runs once, so the factory is installed with the first link label,
    // however many are made later.
    static const bool accessibleAsLink = (QAccessible::installFactory(LinkLabelFactory), true);
    Q_UNUSED(accessibleAsLink);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Paths and addresses are shown literally; the default format would guess, and could render
    // text that looks like markup.
    setTextFormat(Qt::PlainText);
    // The palette's own link colour keeps its contrast on a dark palette too.
    setForegroundRole(QPalette::Link);
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
}

void LinkLabel::activate() {
    Q_EMIT clicked();
}

void LinkLabel::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // Holding the key down activates the link once. Repeats are still accepted below,
            // because an ignored Enter would travel up to the dialog and press its default button.
            if (!event->isAutoRepeat()) {
                activate();
            }
            event->accept();
            return;
        default:
            QLabel::keyPressEvent(event);
    }
}

void LinkLabel::paintEvent(QPaintEvent* event) {
    // The label is drawn first so that the focus frame lies on top of it.
    QLabel::paintEvent(event);
    if (hasFocus()) {
        QStylePainter painter(this);
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = contentsRect();
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, option);
    }
}

void LinkLabel::mousePressEvent(QMouseEvent* event) {
    // Any other button pressed while the left one is held resets this, so that gesture no longer
    // ends in a click.
    pressed = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    // A click needs press and release of the left button on the label; dragging off it before
    // releasing cancels.
    const bool click = pressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    pressed = false;
    QLabel::mouseReleaseEvent(event);
    // Emitted last, when the pressed state is already reset and the base class has finished with
    // the event, since a slot may do anything, including opening other windows.
    if (click) {
        Q_EMIT clicked();
    }
}

TfrmAbout::TfrmAbout(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(QStringLiteral("About"));
    setModal(true);
    // Set before any child exists: the children inherit this font, and NewLabel measures their
    // text with it.
    QFont formFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    formFont.setStyleHint(QFont::SansSerif);
    formFont.setPointSize(8);
    setFont(formFont);
    setFixedSize(537, 408);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameStyle(QFrame::Box | QFrame::Sunken);
    Panel1->setGeometry(0, 0, 537, 369);

    ProgramIcon = new QLabel(Panel1);
    ProgramIcon->setGeometry(8, 10, 48, 48);
    ProgramIcon->setAttribute(Qt::WA_TranslucentBackground);
    ProgramIcon->setScaledContents(true);
    ProgramIcon->setAccessibleName(QStringLiteral("Program icon"));

    ProductName = NewLabel(Panel1, 88, 8, QString());
    QFont bold = formFont;
    bold.setBold(true);
    ProductName->setFont(bold);
    lblVersion = NewLabel(Panel1, 159, 8, QString());
    lblBuilt = NewLabel(Panel1, 88, 27, QStringLiteral("Built"));
    lblBuildTimestamp = NewLabel(Panel1, 159, 27, QString());
    lblBuildConfig = NewLabel(Panel1, 88, 46, QStringLiteral("Build config"));
    lblDebug = NewLabel(Panel1, 159, 46, QStringLiteral("Debug"));
    lblDebugState = NewLabel(Panel1, 197, 46, QStringLiteral("NO"));
    lblMemCheck = NewLabel(Panel1, 252, 46, QStringLiteral("AddressSanitizer"));
    lblMemCheckState = NewLabel(Panel1, 312, 46, QStringLiteral("NO"));
    lblLocation = NewLabel(Panel1, 88, 65, QStringLiteral("Location"));

    lblExeLocation = new LinkLabel(Panel1);
    // Ends at 159 + 368 = 527, level with the memo's right edge (8 + 519). The width is fixed, so
    // a long path is cut off here and the tooltip carries it in full.
    lblExeLocation->setGeometry(159, 65, 368, lblLocation->height());

    lblUsedSources = NewLabel(
        Panel1, 8, 84,
        QStringLiteral("This application is using source code from the following projects:"));

    Memo = new QPlainTextEdit(Panel1);
    Memo->setGeometry(8, 103, 519, 216);
    Memo->setReadOnly(true);
    // Always shown, so the width left for text, and with it the rule length, does not depend on
    // how long the notices are.
    Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QPalette memoPalette = Memo->palette();
    memoPalette.setColor(QPalette::Base, memoPalette.color(QPalette::Button));
    Memo->setPalette(memoPalette);
    Memo->setAccessibleName(QStringLiteral("Licence notices"));
    // Tab leaves the notices for the links and the button.
    Memo->setTabChangesFocus(true);

    lblLegal = NewLabel(
        Panel1, 8, 325,
        QStringLiteral(
            "Copyright (c) 2026 The Korvander developers. Released under the MIT License."));

    lblUrl = new LinkLabel(Panel1);
    lblUrl->move(8, 344);

    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setGeometry(227, 375, 75, 25);
    OKButton->setDefault(true);
    OKButton->setAutoDefault(true);

    // What the window shows of this build and this executable.
    exeName = QString::fromLocal8Bit(platform::ExeName());
    // exeName must be set by now; the location link, the address choice and lblExeLocationClick
    // use it as well. An executable without a readable version record gives empty text, and the
    // label stays blank.
    lblVersion->setText(GetFileVer(exeName));
    lblVersion->adjustSize();
    // The moment this source was compiled, which need not be when the program was linked.
    lblBuildTimestamp->setText(FormatBuildTimestamp(__DATE__, __TIME__));
    lblBuildTimestamp->adjustSize();
    ProductName->setText(QGuiApplication::applicationDisplayName());
    ProductName->adjustSize();
    // Must follow the resizing of ProductName, whose bold text may reach past 159 and push the
    // version to the right.
    PlaceAfter(lblVersion, ProductName, 159, 8);
    lblMemCheckState->setText(QLatin1String(YesNo(kAddressSanitizer)));
    lblDebugState->setText(QLatin1String(YesNo(kDebugBuild)));
    PlaceAfter(lblDebugState, lblDebug, 197, 46);
    PlaceAfter(lblMemCheckState, lblMemCheck, 312, 46);
    lblExeLocation->setText(exeName);
    lblExeLocation->setToolTip(exeName);

    ProgramIcon->setPixmap(RenderIcon(48, devicePixelRatio()));
    FillMemo();
    // The text shown is also the target: lblUrlClick reads the address back from the label.
    lblUrl->setText(ChooseAboutUrl(QStringLiteral(KORVANDER_URL), exeName,
                                   QStringLiteral(KORVANDER_DOCDIR),
                                   QStringLiteral(KORVANDER_SOURCE_README)));
    lblUrl->adjustSize();

    // Each value is labelled by its caption, for screen readers.
    ProductName->setBuddy(lblVersion);
    lblBuilt->setBuddy(lblBuildTimestamp);
    lblDebug->setBuddy(lblDebugState);
    lblMemCheck->setBuddy(lblMemCheckState);
    lblLocation->setBuddy(lblExeLocation);

    const std::pair<QWidget*, const char*> names[] = {
        {ProgramIcon, "ProgramIcon"},
        {ProductName, "ProductName"},
        {lblVersion, "lblVersion"},
        {lblBuilt, "lblBuilt"},
        {lblBuildTimestamp, "lblBuildTimestamp"},
        {lblBuildConfig, "lblBuildConfig"},
        {lblDebug, "lblDebug"},
        {lblDebugState, "lblDebugState"},
        {lblMemCheck, "lblMemCheck"},
        {lblMemCheckState, "lblMemCheckState"},
        {lblLocation, "lblLocation"},
        {lblExeLocation, "lblExeLocation"},
        {lblUsedSources, "lblUsedSources"},
        {Memo, "Memo"},
        {lblLegal, "lblLegal"},
        {lblUrl, "lblUrl"},
        {OKButton, "OKButton"},
    };
    for (const auto& [widget, name] : names) {
        widget->setObjectName(QLatin1String(name));
    }
    // Tab goes from the button through the links and the notices.
    setTabOrder(OKButton, lblExeLocation);
    // Each call puts its second widget directly after its first, so the chain has to be built in
    // this order.
    setTabOrder(lblExeLocation, Memo);
    setTabOrder(Memo, lblUrl);

    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(lblUrl, &LinkLabel::clicked, this, [this] { lblUrlClick(lblUrl); });
    connect(lblExeLocation, &LinkLabel::clicked, this,
            [this] { lblExeLocationClick(lblExeLocation); });
    // Reaches nested widgets too, such as the memo's viewport, but only those that exist now; a
    // control added after this loop would miss the key preview.
    for (QWidget* child : findChildren<QWidget*>()) {
        child->installEventFilter(this);
    }
    // The window is not shown yet, so this is only remembered; showEvent picks it up through
    // focusWidget().
    OKButton->setFocus();
}

void TfrmAbout::lblUrlClick(QObject* Sender) {
    if (const auto* label = qobject_cast<QLabel*>(Sender)) {
        // fromUserInput also copes with an address configured without a scheme.
        gui::ShellOpen(QUrl::fromUserInput(label->text()));
    }
}

void TfrmAbout::lblExeLocationClick(QObject* /*Sender*/) {
    // absolutePath() drops the file name, so /opt/app/bin/korvander opens /opt/app/bin.
    gui::ShellExplore(QFileInfo(exeName).absolutePath());
}

void TfrmAbout::FormKeyPress(QObject* /*Sender*/, char& Key) {
    if (Key == 27) {
        Key = 0;
        close();
    }
}

bool TfrmAbout::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* keyEvent = static_cast<QKeyEvent*>(event);
        const QString text = keyEvent->text();
        // Zero means there is no character to preview. "a" becomes 97 and goes on to its control
        // unchanged, while an arrow key (no text) or "é" (0xE9, not below 0x80) skips the preview.
        // Escape is taken by its key code, whatever text it carries.
        char key = keyEvent->key() == Qt::Key_Escape ? 27
                   : text.size() == 1 && text.at(0).unicode() < 0x80
                       ? static_cast<char>(text.at(0).unicode())
                       : 0;
        if (key != 0) {
            FormKeyPress(watched, key);
            // The key was consumed, so neither the control nor the dialog's own Escape handling
            // gets to see it.
            if (key == 0) {
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

int TfrmAbout::RuleLength() const {
    // Before the first show the viewport has no size yet; the memo's own frame and scroll bar
    // give it.
    const int viewport = Memo->isVisible() ? Memo->viewport()->width()
                                           : Memo->contentsRect().width() -
                                                 Memo->verticalScrollBar()->sizeHint().width();
    // Takes off the document margin on both sides, the cursor and one spare pixel, since a rule
    // one character too long would wrap. With a viewport of 500, a margin of 4 and a cursor of 1,
    // 490 remain; at 7 per "=" that gives 70.
    const qreal room = viewport - 2 * Memo->document()->documentMargin() - Memo->cursorWidth() - 1;
    const qreal rule = QFontMetricsF(Memo->font()).horizontalAdvance(QLatin1Char('='));
    // At least 1, so the result never equals the initial ruleLength of 0 and the first FillMemo
    // always fills the memo.
    return std::max(1, static_cast<int>(room / rule));
}

void TfrmAbout::FillMemo() {
    const int length = RuleLength();
    // Setting the text again would throw the reader back to the top, so an unchanged length leaves
    // the memo alone.
    if (length == ruleLength) {
        return;
    }
    ruleLength = length;
    Memo->setPlainText(LicenceNotices(ruleLength));
}

void TfrmAbout::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Where the focus is, drawn as keyboard focus is, so it is seen from the first moment.
    if (QWidget* focus = focusWidget()) {
        focus->setFocus(Qt::TabFocusReason);
    }
    // Styles may draw the focus frame only in windows with this attribute, which Qt otherwise sets
    // once Tab is used.
    setAttribute(Qt::WA_KeyboardFocusChange);
    // The real viewport and the font in use now.
    FillMemo();
    if (const QScreen* s = screen()) {
        // The frame includes the title bar, and move() positions the frame's corner, so the window
        // is centred as a whole.
        QRect frame = frameGeometry();
        frame.moveCenter(s->availableGeometry().center());
        move(frame.topLeft());
    }
}
