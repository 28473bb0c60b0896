#include "log/LogUnit.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QClipboard>
#include <QCloseEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QSaveFile>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/GuiPlatform.h"
#include "platform/Messages.h"
#include "settings/Settings.h"

TfrmLog* frmLog = nullptr;

namespace {

QFont LogFont() {
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::Monospace);
    font.setFamilies({QStringLiteral("Courier New"),
                      QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
    return font;
}

// One message, one line: a trailing line break ends the line rather than adding an empty one.
QStringView WithoutLineEnd(const QString& text) {
    QStringView view(text);
    if (view.endsWith(u"\r\n")) {
        view.chop(2);
    } else if (view.endsWith(u'\n') || view.endsWith(u'\r')) {
        view.chop(1);
    }
    return view;
}

// A plain widget that is a window is exposed as a mere panel; screen readers should see a window.
QAccessibleInterface* LogWindowAccessible(const QString& /*className*/, QObject* object) {
    if (auto* form = qobject_cast<TfrmLog*>(object)) {
        return new QAccessibleWidget(form, QAccessible::Window);
    }
    return nullptr;
}

}  // namespace

TfrmLog::TfrmLog(QWidget* parent)
    : QWidget(parent, Qt::Window), clWindowText(palette().color(QPalette::Text)) {
    static const bool accessibleAsWindow = (QAccessible::installFactory(LogWindowAccessible), true);
    Q_UNUSED(accessibleAsWindow);
    setObjectName(QStringLiteral("frmLog"));
    setWindowTitle(QStringLiteral("Log"));
    QFont formFont(QStringLiteral("Tahoma"));
    formFont.setPixelSize(11);
    setFont(formFont);
    setMinimumSize(200, 80);
    resize(635, 294);

    redMain = new QPlainTextEdit(this);
    redMain->setObjectName(QStringLiteral("redMain"));
    redMain->setAccessibleName(QStringLiteral("Log messages"));
    redMain->setReadOnly(true);
    redMain->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    redMain->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Nobody undoes a log, and the history would keep every trimmed line alive.
    redMain->document()->setUndoRedoEnabled(false);
    redMain->setFont(LogFont());
    redMain->setContextMenuPolicy(Qt::CustomContextMenu);

    pnlBottom = new QFrame(this);
    pnlBottom->setObjectName(QStringLiteral("pnlBottom"));
    pnlBottom->setFrameShape(QFrame::NoFrame);
    pnlBottom->setFixedHeight(30);

    btnClear = new QPushButton(QStringLiteral("Clear"), pnlBottom);
    btnClear->setObjectName(QStringLiteral("btnClear"));
    btnClear->setGeometry(8, 6, 73, 20);
    gui::PressOnEnter(btnClear);

    chbAutoScroll = new QCheckBox(QStringLiteral("Auto Scroll"), pnlBottom);
    chbAutoScroll->setObjectName(QStringLiteral("chbAutoScroll"));
    chbAutoScroll->setGeometry(103, 6, 97, 17);
    chbAutoScroll->setChecked(true);

    chbLogToFile = new QCheckBox(QStringLiteral("Log to file"), pnlBottom);
    chbLogToFile->setObjectName(QStringLiteral("chbLogToFile"));
    chbLogToFile->setGeometry(206, 6, 251, 17);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(redMain);
    layout->addWidget(pnlBottom);

    pmenuRichEdit = new QMenu(this);
    pmenuRichEdit->setObjectName(QStringLiteral("pmenuRichEdit"));
    miCopy = pmenuRichEdit->addAction(QStringLiteral("&Copy"));
    miCopy->setObjectName(QStringLiteral("miCopy"));
    miSaveToFile = pmenuRichEdit->addAction(QStringLiteral("Save to file"));
    miSaveToFile->setObjectName(QStringLiteral("miSaveToFile"));

    // Built on first use: a file dialog costs more to make than the rest of the window.
    saveDialog = nullptr;
    execSaveDialog = [](QFileDialog& dialog) {
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return QString();
        }
        return dialog.selectedFiles().constFirst();
    };

    tmrUpdate = new QTimer(this);
    tmrUpdate->setObjectName(QStringLiteral("tmrUpdate"));
    tmrUpdate->setInterval(kLogFlushPeriodMs);

    connect(btnClear, &QPushButton::clicked, this, &TfrmLog::btnClearClick);
    // The state change however it came (a click, Space, a screen reader's Toggle); showing the
    // form sets the box without reopening the file.
    connect(chbLogToFile, &QCheckBox::toggled, this, [this] {
        if (!showing) {
            chbLogToFileClick();
        }
    });
    connect(miCopy, &QAction::triggered, this, &TfrmLog::miCopyClick);
    connect(miSaveToFile, &QAction::triggered, this, &TfrmLog::miSaveToFileClick);
    connect(redMain, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        pmenuRichEdit->popup(redMain->viewport()->mapToGlobal(pos));
    });
    connect(tmrUpdate, &QTimer::timeout, this, &TfrmLog::tmrUpdateTimer);
    tmrUpdate->start();

    // No key preview: Esc closes the window only when it reaches the form itself, not when a
    // control it was typed into passes it on.
    for (QWidget* child : findChildren<QWidget*>()) {
        if (!child->isWindow()) {
            child->installEventFilter(this);
        }
    }

    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

TfrmLog::~TfrmLog() {
    // The logger must not call into a window that is gone; at exit it is gone already.
    if (CLog::Exists()) {
        CLog::Instance()->SetCallback(nullptr, nullptr);
    }
}

void TfrmLog::OnLog(void* context, char* text) {
    auto* form = static_cast<TfrmLog*>(context);
    // Converted before locking so the GUI thread waits on the lock as briefly as possible.
    const QString message = QString::fromLocal8Bit(text);
    ScopedLock<Mutex> lock(form->queueMutex);
    form->AddTextToLog(form->clWindowText, message);
}

void LogWindowInbox::OnLog(void* context, char* text) {
    auto* inbox = static_cast<LogWindowInbox*>(context);
    ScopedLock<Mutex> lock(inbox->mutex);
    if (inbox->target != nullptr) {
        TfrmLog::OnLog(inbox->target, text);
        return;
    }
    inbox->waiting.push_back(QString::fromLocal8Bit(text));
    while (inbox->waiting.size() > inbox->capacity) {
        inbox->waiting.pop_front();
    }
}

void LogWindowInbox::SetCapacity(unsigned int lines) {
    ScopedLock<Mutex> lock(mutex);
    capacity = lines;
    while (waiting.size() > capacity) {
        waiting.pop_front();
    }
}

unsigned int LogWindowInbox::Capacity() {
    ScopedLock<Mutex> lock(mutex);
    return capacity;
}

void LogWindowInbox::HandTo(TfrmLog* form) {
    ScopedLock<Mutex> lock(mutex);
    {
        ScopedLock<Mutex> queueLock(form->queueMutex);
        for (const QString& text : waiting) {
            form->AddTextToLog(form->clWindowText, text);
        }
    }
    waiting.clear();
    target = form;
}

void LogWindowInbox::Reset() {
    ScopedLock<Mutex> lock(mutex);
    waiting.clear();
    target = nullptr;
}

void TfrmLog::SetCapacity(unsigned int lines) {
    ScopedLock<Mutex> lock(queueMutex);
    maxUiLogLines = lines;
}

void TfrmLog::AddTextToLog(const QColor& color, const QString& text) {
    logQueue.push_back(LogEntry{color, text});
    // A loop, not one removal: after the capacity is lowered the queue shrinks to it at once.
    while (logQueue.size() > maxUiLogLines) {
        logQueue.pop_front();
    }
}

QTextCharFormat TfrmLog::EntryFormat(const QColor& color) const {
    QTextCharFormat format;
    format.setForeground(color);
    const QFont font = LogFont();
    format.setFontFamilies(font.families());
    format.setFontStyleHint(QFont::Monospace);
    return format;
}

int TfrmLog::LineCount() const {
    return hasLines ? redMain->document()->blockCount() : 0;
}

void TfrmLog::tmrUpdateTimer() {
    // The window's flush of the log file while messages wait: what a crash may lose is at most
    // one period's. Outside the queue's lock, which nests inside the logger's.
    if (CLog::Exists()) {
        CLog::Instance()->Flush();
    }
    ScopedLock<Mutex> lock(queueMutex);
    if (logQueue.empty()) {
        return;
    }
    QTextDocument* doc = redMain->document();
    QScrollBar* vbar = redMain->verticalScrollBar();
    const QTextCursor shown = redMain->textCursor();
    const int anchor = shown.anchor();
    const int position = shown.position();
    const int firstVisibleLine = vbar->value();

    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    cursor.movePosition(QTextCursor::End);
    // Consecutive entries of one colour go in with one insert; the layout cost is per insert.
    QString run;
    QColor runColor;
    bool runOpen = false;
    bool separate = hasLines;
    for (const LogEntry& entry : logQueue) {
        if (runOpen && entry.color != runColor) {
            cursor.insertText(run, EntryFormat(runColor));
            run.clear();
        }
        runColor = entry.color;
        runOpen = true;
        if (separate) {
            run += QLatin1Char('\n');
        }
        separate = true;
        run += WithoutLineEnd(entry.text);
    }
    if (runOpen && !run.isEmpty()) {
        cursor.insertText(run, EntryFormat(runColor));
    }
    logQueue.clear();
    hasLines = true;

    // The surplus goes in one removal, from the start to the first line that stays.
    int removedChars = 0;
    int removedLines = 0;
    const int lines = doc->blockCount();
    if (static_cast<unsigned int>(lines) > maxUiLogLines) {
        const int surplus = lines - static_cast<int>(maxUiLogLines);
        cursor.movePosition(QTextCursor::Start);
        if (surplus >= lines) {
            cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            removedLines = firstVisibleLine;
            hasLines = false;
        } else {
            const QTextBlock firstKept = doc->findBlockByNumber(surplus);
            cursor.setPosition(firstKept.position(), QTextCursor::KeepAnchor);
            removedLines = firstKept.firstLineNumber();
        }
        removedChars = cursor.selectionEnd();
        cursor.removeSelectedText();
    }
    cursor.endEditBlock();

    // The selection stays on the text it covered; what was trimmed away leaves it.
    const int keptAnchor = std::max(0, anchor - removedChars);
    const int keptPosition = std::max(0, position - removedChars);
    const QTextCursor current = redMain->textCursor();
    if (current.anchor() != keptAnchor || current.position() != keptPosition) {
        QTextCursor restored(doc);
        restored.setPosition(keptAnchor);
        restored.setPosition(keptPosition, QTextCursor::KeepAnchor);
        redMain->setTextCursor(restored);
    }

    // Scrolling by the scroll bar keeps the selection; moving the caret would drop it.
    if (chbAutoScroll->isChecked()) {
        vbar->setValue(vbar->maximum());
    } else {
        vbar->setValue(std::max(0, firstVisibleLine - removedLines));
    }
}

void TfrmLog::btnClearClick() {
    redMain->clear();
    redMain->document()->setUndoRedoEnabled(false);
    hasLines = false;
}

void TfrmLog::miCopyClick() {
    const QTextCursor cursor = redMain->textCursor();
    if (!cursor.hasSelection()) {
        return;
    }
    QString text = cursor.selectedText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    QGuiApplication::clipboard()->setText(text);
}

QString TfrmLog::ProposedSaveName() const {
    const QString stamp = now().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    if (saveInitialDir.isEmpty()) {
        return stamp;
    }
    return saveInitialDir + QLatin1Char('/') + stamp;
}

QFileDialog* TfrmLog::SaveDialog() {
    if (saveDialog == nullptr) {
        saveDialog = new QFileDialog(this);
        saveDialog->setObjectName(QStringLiteral("saveDialog"));
        saveDialog->setAcceptMode(QFileDialog::AcceptSave);
        saveDialog->setFileMode(QFileDialog::AnyFile);
        saveDialog->setDefaultSuffix(QStringLiteral("log"));
        saveDialog->setNameFilters({QStringLiteral("Log files (*.log)"),
                                    QStringLiteral("Text files (*.txt)"),
                                    QStringLiteral("Any files (*)")});
        saveDialog->setSizeGripEnabled(true);
    }
    return saveDialog;
}

void TfrmLog::miSaveToFileClick() {
    SaveDialog();
    // The dialog takes the folder and the name apart; a path as the name would be taken relative.
    if (!saveInitialDir.isEmpty()) {
        saveDialog->setDirectory(saveInitialDir);
    }
    saveDialog->selectFile(QFileInfo(ProposedSaveName()).fileName());
    const QString fileName = execSaveDialog(*saveDialog);
    if (fileName.isEmpty()) {
        return;
    }
    SaveLinesToFile(fileName);
}

QStringList TfrmLog::Lines() const {
    QStringList lines;
    if (hasLines) {
        for (QTextBlock block = redMain->document()->begin(); block.isValid();
             block = block.next()) {
            lines << block.text();
        }
    }
    return lines;
}

int TfrmLog::SaveLinesToFile(const QString& fileName) {
    QByteArray content;
    for (const QString& line : Lines()) {
        content += line.toLocal8Bit();
        content += '\n';
    }
    // Written aside and renamed, so a failed save leaves an existing file as it was; unbuffered,
    // so that a write cut short is seen before the rename.
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        platform::ShowMessage(QStringLiteral("Cannot create file \"%1\". %2")
                                  .arg(fileName, file.errorString())
                                  .toStdString());
        return -1;
    }
    if (file.write(content) != content.size() || !file.commit()) {
        platform::ShowMessage(QStringLiteral("Cannot write file \"%1\". %2")
                                  .arg(fileName, file.errorString())
                                  .toStdString());
        return -1;
    }
    return 0;
}

void TfrmLog::chbLogToFileClick() {
    appSettings.logging.logToFile = chbLogToFile->isChecked();
    // A file that cannot be opened has been reported; the box then shows that nothing is logged.
    if (ApplyLogSettings(appSettings) != 0) {
        chbLogToFile->setChecked(false);
    }
}

void TfrmLog::ShowAndRaise() {
    if (!isVisible()) {
        show();
    }
    raise();
    activateWindow();
}

void TfrmLog::FormShow() {
    showing = true;
    chbLogToFile->setChecked(appSettings.logging.logToFile);
    showing = false;
}

void TfrmLog::FormResize() {
    redMain->viewport()->update();
}

void TfrmLog::FormKeyPress(QChar key) {
    if (key.unicode() == 27) {
        close();
    }
}

void TfrmLog::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) {
        FormShow();
    }
}

void TfrmLog::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    FormResize();
}

bool TfrmLog::eventFilter(QObject* watched, QEvent* event) {
    // Forgotten once the press is over, so a later event at the same address is not mistaken.
    if (event->type() == QEvent::KeyPress) {
        keyFromControl = event;
    } else if (event->type() == QEvent::KeyRelease || event->type() == QEvent::FocusOut) {
        keyFromControl = nullptr;
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmLog::keyPressEvent(QKeyEvent* event) {
    if (event == keyFromControl) {
        keyFromControl = nullptr;
        QWidget::keyPressEvent(event);
        return;
    }
    const QString text = event->text();
    if (event->key() == Qt::Key_Escape || (text.size() == 1 && text.at(0).unicode() == 27)) {
        FormKeyPress(QChar(27));
        return;
    }
    QWidget::keyPressEvent(event);
}

void TfrmLog::closeEvent(QCloseEvent* event) {
    // Only hidden: messages keep collecting and the timer keeps moving them in.
    hide();
    event->accept();
}
