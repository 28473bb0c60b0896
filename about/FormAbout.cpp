#include "about/FormAbout.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSvgRenderer>
#include <QUrl>
#include <algorithm>

#include "about/Utilities.h"
#include "platform/Paths.h"
#include "platform/Shell.h"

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

QLabel* NewLabel(QWidget* parent, int x, int y, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->move(x, y);
    label->adjustSize();
    return label;
}

// Keeps a value label clear of its caption when the caption is wider than its slot.
void PlaceAfter(QLabel* label, const QLabel* caption, int x, int y) {
    label->adjustSize();
    label->move(std::max(x, caption->geometry().right() + 6), y);
}

QPixmap RenderIcon(int size, qreal ratio) {
    QSvgRenderer renderer(kIconResource);
    QPixmap pixmap(static_cast<int>(size * ratio), static_cast<int>(size * ratio));
    pixmap.fill(Qt::transparent);
    if (renderer.isValid()) {
        QPainter painter(&pixmap);
        renderer.render(&painter);
    }
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QString JsonLicenceText() {
    QFile file(kJsonLicenceResource);
    QString notice;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        notice = QString::fromUtf8(file.readAll());
    }
    const QString rule(60, QLatin1Char('='));
    return rule + QStringLiteral("\njson-cpp license:\n") + rule + QLatin1Char('\n') + notice;
}

}  // namespace

LinkLabel::LinkLabel(QWidget* parent) : QLabel(parent) {
    setCursor(Qt::PointingHandCursor);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, Qt::blue);
    setPalette(pal);
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
}

void LinkLabel::mousePressEvent(QMouseEvent* event) {
    pressed = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = pressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    pressed = false;
    QLabel::mouseReleaseEvent(event);
    if (click) {
        Q_EMIT clicked();
    }
}

TfrmAbout::TfrmAbout(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About"));
    setModal(true);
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
    lblExeLocation->setGeometry(159, 65, 368, lblLocation->height());

    lblUsedSources = NewLabel(
        Panel1, 8, 84,
        QStringLiteral("This application is using source code from the following projects:"));

    Memo = new QPlainTextEdit(Panel1);
    Memo->setGeometry(8, 103, 519, 216);
    Memo->setReadOnly(true);
    Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QPalette memoPalette = Memo->palette();
    memoPalette.setColor(QPalette::Base, memoPalette.color(QPalette::Button));
    Memo->setPalette(memoPalette);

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
    lblVersion->setText(GetFileVer(exeName));
    lblVersion->adjustSize();
    lblBuildTimestamp->setText(FormatBuildTimestamp(__DATE__, __TIME__));
    lblBuildTimestamp->adjustSize();
    ProductName->setText(QGuiApplication::applicationDisplayName());
    ProductName->adjustSize();
    PlaceAfter(lblVersion, ProductName, 159, 8);
    lblMemCheckState->setText(QLatin1String(YesNo(kAddressSanitizer)));
    lblDebugState->setText(QLatin1String(YesNo(kDebugBuild)));
    PlaceAfter(lblDebugState, lblDebug, 197, 46);
    PlaceAfter(lblMemCheckState, lblMemCheck, 312, 46);
    lblExeLocation->setText(exeName);
    lblExeLocation->setToolTip(exeName);

    ProgramIcon->setPixmap(RenderIcon(48, devicePixelRatio()));
    Memo->setPlainText(JsonLicenceText());
    lblUrl->setText(ChooseAboutUrl(QStringLiteral(KORVANDER_URL), exeName,
                                   QStringLiteral(KORVANDER_DOCDIR),
                                   QStringLiteral(KORVANDER_SOURCE_README)));
    lblUrl->adjustSize();

    connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(lblUrl, &LinkLabel::clicked, this, [this] { lblUrlClick(lblUrl); });
    connect(lblExeLocation, &LinkLabel::clicked, this,
            [this] { lblExeLocationClick(lblExeLocation); });
    for (QWidget* child : findChildren<QWidget*>()) {
        child->installEventFilter(this);
    }
    OKButton->setFocus();
}

void TfrmAbout::lblUrlClick(QObject* Sender) {
    if (const auto* label = qobject_cast<QLabel*>(Sender)) {
        platform::ShellOpen(QUrl::fromUserInput(label->text()));
    }
}

void TfrmAbout::lblExeLocationClick(QObject* /*Sender*/) {
    platform::ShellExplore(QFileInfo(exeName).absolutePath());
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
        char key = keyEvent->key() == Qt::Key_Escape ? 27
                   : text.size() == 1 && text.at(0).unicode() < 0x80
                       ? static_cast<char>(text.at(0).unicode())
                       : 0;
        if (key != 0) {
            FormKeyPress(watched, key);
            if (key == 0) {
                return true;
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TfrmAbout::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (const QScreen* s = screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(s->availableGeometry().center());
        move(frame.topLeft());
    }
}
