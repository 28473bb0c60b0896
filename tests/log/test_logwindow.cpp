/*
 * Drives the log window through Qt Test: text printed with CLog::Instance() reaches the form
 * through the OnLog callback, waits in logQueue under queueMutex, and becomes lines of redMain
 * when tmrUpdateTimer runs. MakeForm stops the form's timer, so most cases call the tick by hand
 * and can check the queued and the shown state separately. The logger, appSettings, the message
 * hook and the program name are shared by the whole process, and init and cleanup reset them
 * around each case. A case has to call MakeForm before it prints what the window should show,
 * because that call installs the form as the logger's sink.
 */
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "log/Log.h"
#include "log/LogUnit.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "settings/Settings.h"

namespace {

QStringList Lines(const TfrmLog& form) {
    return form.Lines();
}

// The range is half open, as in Log below, so the same bounds describe what was printed and what
// is expected: from 50 to 150 gives the 100 lines "msg 50" to "msg 149".
QStringList Numbered(const char* prefix, int from, int to) {
    QStringList lines;
    for (int i = from; i < to; ++i) {
        lines << QStringLiteral("%1 %2").arg(QLatin1String(prefix)).arg(i);
    }
    return lines;
}

// Prints one message per number with to left out, so Log(2, 3) prints just "msg 2". An empty
// ending sends messages without a line break, which the window must still put on lines of their
// own.
void Log(int from, int to, const char* ending = "\n") {
    for (int i = from; i < to; ++i) {
        CLog::Instance()->Print("msg %d%s", i, ending);
    }
}

// Asks the view which line lies 5 pixels inside its top left corner. The answer depends on the
// scroll position and not just on the document, so it shows whether the text a user sees has
// moved.
QString TopVisibleText(const TfrmLog& form) {
    return form.redMain->cursorForPosition(QPoint(5, 5)).block().text();
}

QString BottomVisibleText(const TfrmLog& form) {
    const int bottom = form.redMain->viewport()->height() - 5;
    return form.redMain->cursorForPosition(QPoint(5, bottom)).block().text();
}

// Returns a marker instead of empty data when the file cannot be opened, so a missing file cannot
// pass for an empty one. saveWritesShownLines relies on this when it expects a file of no bytes.
QByteArray ReadFile(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly)) {
        return "<unreadable>";
    }
    return file.readAll();
}

}  // namespace

// Qt Test runs each private slot as a case. A slot whose name ends in _data supplies the rows for
// the slot of the same name, and init and cleanup run around every single row.
class TestLogWindow : public QObject {
    Q_OBJECT

  private:
    // Held by the class and not by the case, because a failed QVERIFY returns from the case at
    // once and cleanup still has to destroy the form.
    std::unique_ptr<TfrmLog> form;
    QStringList messages;

    // A window as the main window leaves it after its first show: installed as the sink.
    void MakeForm(unsigned int capacity, bool shown) {
        form = std::make_unique<TfrmLog>(nullptr);
        // Ticks are driven by the tests unless a test wants the timer itself.
        form->tmrUpdate->stop();
        // Set before the form becomes the sink, so that every message a case prints is already
        // held to this capacity.
        form->maxUiLogLines = capacity;
        CLog::Instance()->SetCallback(TfrmLog::OnLog, form.get());
        // Cases that look at scroll positions, visible text or closing need a window with real
        // geometry, so they wait here until it is exposed. Cases about content alone can pass
        // false and work on the document.
        if (shown) {
            form->show();
            QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        }
    }

  private Q_SLOTS:
    void init() {
        appSettings = Settings();
        messages.clear();
        // Collects the text of messages meant for the user, so a case can check both that one was
        // shown and that none was. The hook captures this, and cleanup replaces it with an empty
        // one.
        platform::SetShowMessageHook(
            [this](const std::string& text) { messages << QString::fromStdString(text); });
    }

    // Runs after a failed case too, so an open log file, a form or a test program name does not
    // carry over into the next case.
    void cleanup() {
        form.reset();
        CLog::Instance()->SetFile(std::string());
        CLog::Destroy();
        platform::SetShowMessageHook({});
        platform::SetExeNameForTesting(std::string());
    }

    void capacity_data() {
        QTest::addColumn<unsigned int>("capacity");
        QTest::addColumn<QList<int>>("batches");
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QStringList>("expected");

        // Of messages 0 to 149 the newest 100 stay, which makes "msg 50" the first line.
        QTest::newRow("150 into 100") << 100u << QList<int>{150} << "\n"
                                      << Numbered("msg", 50, 150);
        QTest::newRow("no line break") << 100u << QList<int>{150} << "" << Numbered("msg", 50, 150);
        QTest::newRow("CR LF") << 100u << QList<int>{150} << "\r\n" << Numbered("msg", 50, 150);
        // The first tick shows 80 lines and the second brings 80 more. 160 less the capacity of
        // 100 means that 60 lines already in the view must go, so this row tests trimming the view
        // and not just the queue.
        QTest::newRow("trimmed across ticks") << 100u << QList<int>{80, 80} << "\n"
                                              << Numbered("msg", 60, 160);
        QTest::newRow("under capacity") << 1000u << QList<int>{3, 2} << "\n"
                                        << Numbered("msg", 0, 5);
        // 4 and 6 fill the capacity to the line, so a bound that is off by one would drop "msg 0"
        // here.
        QTest::newRow("exactly full") << 10u << QList<int>{4, 6} << "\n" << Numbered("msg", 0, 10);
        // A QTextDocument has at least one block even when it is empty, so a plain block count
        // would give 1 where LineCount has to give 0.
        QTest::newRow("capacity 0") << 0u << QList<int>{5, 150, 1} << "\n" << QStringList();
        QTest::newRow("capacity 1") << 1u << QList<int>{5, 3} << "\n" << Numbered("msg", 7, 8);
    }

    // Each message one line, only the newest lines within the capacity, in order.
    void capacity() {
        QFETCH(unsigned int, capacity);
        QFETCH(QList<int>, batches);
        QFETCH(QString, ending);
        QFETCH(QStringList, expected);
        MakeForm(capacity, false);

        const QByteArray end = ending.toLatin1();
        int next = 0;
        for (int count : batches) {
            Log(next, next + count, end.constData());
            next += count;
            {
                // The bound must hold before the tick as well: with 150 messages and a capacity of
                // 100 the queue has already dropped 50. The braces give the mutex up again before
                // tmrUpdateTimer empties the same queue.
                ScopedLock<Mutex> lock(form->queueMutex);
                QVERIFY(form->logQueue.size() <= capacity);
            }
            form->tmrUpdateTimer();
            QVERIFY(form->logQueue.empty());
            QVERIFY(static_cast<unsigned int>(form->LineCount()) <= capacity);
        }
        QCOMPARE(Lines(*form), expected);
        QCOMPARE(form->LineCount(), expected.size());
    }

    // A message's own line breaks make lines of their own, and count against the capacity.
    void multiLineMessage() {
        MakeForm(3, false);
        CLog::Instance()->Print("one\n");
        CLog::Instance()->Print("two\nthree\n");
        CLog::Instance()->Print("\n");
        form->tmrUpdateTimer();
        // Three Print calls make four lines: "one", "two", "three" and an empty one. At a capacity
        // of 3 the oldest goes, and the lone line break counts as exactly one empty line.
        QCOMPARE(Lines(*form), (QStringList{"two", "three", ""}));
    }

    // Mixes logger messages with coloured entries in one tick, then walks the document block by
    // block. Order, colour and font must survive however the entries are joined when they are
    // inserted.
    void entriesKeepColourAndFont() {
        MakeForm(100, false);
        Log(0, 2);
        {
            // Held around the direct calls of AddTextToLog and given up before the next logger
            // message, whose callback fills the same queue. "red 1" comes without a line break and
            // "red 2" with one, and each must still make one line.
            ScopedLock<Mutex> lock(form->queueMutex);
            form->AddTextToLog(Qt::red, QStringLiteral("red 1"));
            form->AddTextToLog(Qt::red, QStringLiteral("red 2\n"));
            form->AddTextToLog(Qt::blue, QStringLiteral("blue"));
        }
        Log(2, 3);
        form->tmrUpdateTimer();

        const QList<QColor> colours{form->clWindowText, form->clWindowText, Qt::red, Qt::red,
                                    Qt::blue,           form->clWindowText};
        QCOMPARE(Lines(*form), (QStringList{"msg 0", "msg 1", "red 1", "red 2", "blue", "msg 2"}));
        QTextBlock block = form->redMain->document()->begin();
        for (const QColor& colour : colours) {
            QTextCursor c(block);
            // charFormat() describes the character just before the cursor, so the cursor goes to
            // the end of the block to read the format of the line's own text.
            c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            const QTextCharFormat f = c.charFormat();
            QCOMPARE(f.foreground().color(), colour);
            QCOMPARE(f.fontFamilies().toStringList().value(0), QStringLiteral("Courier New"));
            // What a user sees of a fixed-pitch font: every character as wide as the next. Some
            // such fonts do not say so of themselves (QFontInfo::fixedPitch() false).
            const QFontMetricsF metrics(f.font());
            const qreal narrow = metrics.horizontalAdvance(QLatin1Char('i'));
            QVERIFY2(narrow > 0 && narrow == metrics.horizontalAdvance(QLatin1Char('W')) &&
                         narrow == metrics.horizontalAdvance(QLatin1Char('0')),
                     qPrintable(QFontInfo(f.font()).family()));
            block = block.next();
        }
    }

    void emptyTickChangesNothing_data() {
        QTest::addColumn<bool>("autoScroll");
        QTest::newRow("auto scroll") << true;
        QTest::newRow("no auto scroll") << false;
    }

    void emptyTickChangesNothing() {
        QFETCH(bool, autoScroll);
        MakeForm(1000, true);
        Log(0, 200);
        form->tmrUpdateTimer();
        form->chbAutoScroll->setChecked(autoScroll);
        QScrollBar* vbar = form->redMain->verticalScrollBar();
        vbar->setValue(40);
        QTextCursor c(form->redMain->document()->findBlockByNumber(45));
        c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        form->redMain->setTextCursor(c);
        // Setting the text cursor can scroll it into view, so the scroll position is put back
        // before the tick is tested.
        vbar->setValue(40);
        const QString before = form->redMain->toPlainText();
        // Also catches a tick that removes text and inserts the same again, which the comparison
        // of the plain text would miss. It is created after the setup, so it counts just what the
        // tick does.
        QSignalSpy changed(form->redMain->document(), &QTextDocument::contentsChange);

        form->tmrUpdateTimer();
        // Lets work that was posted during the tick, such as a delayed layout or scroll, take
        // effect before the position is checked.
        QCoreApplication::processEvents();

        QCOMPARE(vbar->value(), 40);
        QCOMPARE(changed.count(), 0);
        QCOMPARE(form->redMain->toPlainText(), before);
        QCOMPARE(form->redMain->textCursor().selectedText(), QStringLiteral("msg 45"));
    }

    void autoScrollOffKeepsView() {
        MakeForm(100, true);
        form->chbAutoScroll->setChecked(false);
        QScrollBar* vbar = form->redMain->verticalScrollBar();

        // Scrolled to the top: new lines below do not move it.
        Log(0, 60);
        form->tmrUpdateTimer();
        QCOMPARE(vbar->value(), 0);
        Log(60, 90);
        form->tmrUpdateTimer();
        QCoreApplication::processEvents();
        QCOMPARE(vbar->value(), 0);
        QCOMPARE(TopVisibleText(*form), QStringLiteral("msg 0"));

        // In the middle while the top is trimmed away: the same line stays at the top.
        Log(90, 100);
        form->tmrUpdateTimer();
        // The view now holds exactly 100 lines, "msg 0" to "msg 99". The bar counts in lines, so
        // value 50 puts "msg 50" at the top.
        vbar->setValue(50);
        QCOMPARE(TopVisibleText(*form), QStringLiteral("msg 50"));
        // Ten more lines push out "msg 0" to "msg 9", and "msg 50" moves from row 50 to row 40.
        // The bar's value therefore has to drop by ten for the user to see no movement.
        Log(100, 110);
        form->tmrUpdateTimer();
        QCoreApplication::processEvents();
        QCOMPARE(Lines(*form).constFirst(), QStringLiteral("msg 10"));
        QCOMPARE(TopVisibleText(*form), QStringLiteral("msg 50"));

        // The line at the top trimmed away: the view shows the oldest line left.
        vbar->setValue(5);
        // The view holds "msg 10" to "msg 109", so value 5 shows "msg 15" at the top. Twenty more
        // lines trim up to "msg 29". Moving the bar back by twenty would give -15, so it has to
        // stop at 0, where "msg 30" is.
        Log(110, 130);
        form->tmrUpdateTimer();
        QCoreApplication::processEvents();
        QCOMPARE(vbar->value(), 0);
        QCOMPARE(TopVisibleText(*form), QStringLiteral("msg 30"));
    }

    void autoScrollOnFollowsEnd() {
        MakeForm(100, true);
        QVERIFY(form->chbAutoScroll->isChecked());
        QScrollBar* vbar = form->redMain->verticalScrollBar();
        // Four batches of 40 pass the capacity of 100 in the third, so following the end is tested
        // both with and without trimming in the same tick.
        for (int batch = 0; batch < 4; ++batch) {
            Log(batch * 40, batch * 40 + 40);
            form->tmrUpdateTimer();
            QCoreApplication::processEvents();
            // Without this the next check could pass on a view too short to scroll, where the
            // value and the maximum are both 0.
            QVERIFY(vbar->maximum() > 0);
            QCOMPARE(vbar->value(), vbar->maximum());
            QCOMPARE(BottomVisibleText(*form), QStringLiteral("msg %1").arg(batch * 40 + 39));
        }
        // Even from the top.
        vbar->setValue(0);
        Log(160, 161);
        form->tmrUpdateTimer();
        // No events are processed first here, so the view must be at its end by the time the tick
        // returns.
        QCOMPARE(vbar->value(), vbar->maximum());
        QCOMPARE(BottomVisibleText(*form), QStringLiteral("msg 160"));
    }

    void selectionKept_data() {
        QTest::addColumn<bool>("autoScroll");
        QTest::newRow("auto scroll") << true;
        QTest::newRow("no auto scroll") << false;
    }

    // The selection stays on its text while lines are added and the top is trimmed.
    void selectionKept() {
        QFETCH(bool, autoScroll);
        MakeForm(100, true);
        form->chbAutoScroll->setChecked(autoScroll);
        Log(0, 100);
        form->tmrUpdateTimer();

        // Selects all of "msg 60" and "msg 61": the cursor's anchor stays at the start of block 60
        // while its position goes to the next block and then to that block's end. selectedText()
        // joins the two with a paragraph separator, not a line feed.
        QTextCursor c(form->redMain->document()->findBlockByNumber(60));
        c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
        c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        form->redMain->setTextCursor(c);
        // Trims 20 lines, so "msg 60" becomes block 40. A selection restored by block number would
        // land on "msg 80".
        Log(100, 120);
        form->tmrUpdateTimer();
        QCOMPARE(form->redMain->textCursor().selectedText(),
                 QStringLiteral("msg 60") + QChar::ParagraphSeparator + QStringLiteral("msg 61"));

        // A selection reaching the end does not grow over the new lines.
        QTextCursor tail(form->redMain->document()->lastBlock());
        tail.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        form->redMain->setTextCursor(tail);
        // The selection ends exactly where new text is appended, and a QTextCursor at an insertion
        // point normally moves along with the inserted text. Without extra care it would come to
        // cover the new lines.
        Log(120, 125);
        form->tmrUpdateTimer();
        QCOMPARE(form->redMain->textCursor().selectedText(), QStringLiteral("msg 119"));

        // A selection trimmed away is gone.
        QTextCursor head(form->redMain->document()->firstBlock());
        head.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        form->redMain->setTextCursor(head);
        // The view holds "msg 25" to "msg 124", with "msg 25" selected. Ten more lines trim up to
        // "msg 34", and the selection must not slide onto a neighbouring line.
        Log(125, 135);
        form->tmrUpdateTimer();
        QVERIFY(!form->redMain->textCursor().hasSelection());
    }

    // Hidden, the window keeps collecting; View, Log shows it again with what came meanwhile.
    void closeAndShowAgain() {
        MakeForm(1000, true);
        // The real timer runs here, since the point is that it goes on while the window is hidden.
        // The waits below allow 2000 ms, which is four of its periods.
        form->tmrUpdate->start();
        QCOMPARE(form->tmrUpdate->interval(), 500);
        Log(0, 3);
        QTRY_COMPARE_WITH_TIMEOUT(form->LineCount(), 3, 2000);

        QVERIFY(form->close());
        QVERIFY(!form->isVisible());
        QVERIFY(form->tmrUpdate->isActive());
        Log(3, 10);
        QTRY_COMPARE_WITH_TIMEOUT(form->LineCount(), 10, 2000);
        QVERIFY(!form->isVisible());

        form->ShowAndRaise();
        QVERIFY(form->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QCOMPARE(Lines(*form), Numbered("msg", 0, 10));
        // Showing a visible window again leaves it as it is.
        form->ShowAndRaise();
        QVERIFY(form->isVisible());

        QTest::keyClick(form.get(), Qt::Key_Escape);
        QVERIFY(!form->isVisible());
    }

    void logToFile() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The log file's name follows from the program's name, so a name inside the temporary
        // folder keeps the case away from any other log.
        const std::string exe = QFile::encodeName(dir.filePath("korvander")).toStdString();
        platform::SetExeNameForTesting(exe);
        const std::string logName = platform::LogFileName();
        QCOMPARE(QString::fromStdString(logName), dir.filePath("korvander.log"));
        {
            // Existing content shows that switching file logging on appends: "old" must still come
            // before "new" at the end.
            FILE* f = std::fopen(logName.c_str(), "w");
            QVERIFY(f != nullptr);
            std::fputs("old\n", f);
            std::fclose(f);
        }

        // The box follows the setting when the window is shown.
        appSettings.logging.logToFile = true;
        MakeForm(100, true);
        QVERIFY(form->chbLogToFile->isChecked());
        // The setting changes while the window is hidden, so the box can only be right if it is
        // read again at each showing and not just when the form is built.
        form->hide();
        appSettings.logging.logToFile = false;
        form->show();
        QVERIFY(!form->chbLogToFile->isChecked());
        QVERIFY(!CLog::Instance()->IsFileOpen());

        form->chbLogToFile->click();
        QVERIFY(appSettings.logging.logToFile);
        QVERIFY(CLog::Instance()->IsFileOpen());
        QCOMPARE(CLog::Instance()->GetFileName(), logName);
        CLog::Instance()->Print("new\n");

        form->chbLogToFile->click();
        QVERIFY(!appSettings.logging.logToFile);
        QVERIFY(!CLog::Instance()->IsFileOpen());
        CLog::Instance()->Print("not in the file\n");
        QCOMPARE(ReadFile(dir.filePath("korvander.log")), QByteArray("old\nnew\n"));
    }

    // A screen reader's Toggle switches file logging as a click does; showing the window sets
    // the box from the setting without touching the file.
    void logToFileByToggleAndNotByShowing() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        platform::SetExeNameForTesting(QFile::encodeName(dir.filePath("korvander")).toStdString());
        appSettings.logging.logToFile = true;
        MakeForm(100, true);
        QVERIFY(form->chbLogToFile->isChecked());
        // The box is checked and yet no file is open or created: setting it from the setting must
        // not run what a click runs.
        QVERIFY(!CLog::Instance()->IsFileOpen());
        QVERIFY(!QFileInfo::exists(dir.filePath("korvander.log")));

        QAccessibleInterface* box = QAccessible::queryAccessibleInterface(form->chbLogToFile);
        QVERIFY(box->actionInterface() != nullptr);
        // The box starts checked, so the first toggle switches logging off and the second switches
        // it on and opens the file. Neither passes through a mouse or key event.
        box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        QVERIFY(!form->chbLogToFile->isChecked());
        QVERIFY(!appSettings.logging.logToFile);
        box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        QVERIFY(appSettings.logging.logToFile);
        QVERIFY(CLog::Instance()->IsFileOpen());
        QCOMPARE(CLog::Instance()->GetFileName(), platform::LogFileName());
    }

    // To a screen reader the window is a window named "Log", its text view and buttons named.
    void accessibleAsAWindow() {
        MakeForm(100, true);
        QAccessibleInterface* window = QAccessible::queryAccessibleInterface(form.get());
        QCOMPARE(window->role(), QAccessible::Window);
        QCOMPARE(window->text(QAccessible::Name), QStringLiteral("Log"));
        // The casts give the braced list a single element type, without which the loop could not
        // deduce one from the different widget classes.
        for (QWidget* control :
             {static_cast<QWidget*>(form->redMain), static_cast<QWidget*>(form->btnClear),
              static_cast<QWidget*>(form->chbAutoScroll),
              static_cast<QWidget*>(form->chbLogToFile)}) {
            QVERIFY2(
                !QAccessible::queryAccessibleInterface(control)->text(QAccessible::Name).isEmpty(),
                qPrintable(control->objectName()));
        }
    }

    // No key preview: Esc closes the window when it reaches the form itself, not when a control
    // it was typed into passes it on.
    void escapeOnlyAtTheFormItself_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("closes");
        QTest::newRow("the text") << "redMain" << false;
        QTest::newRow("Clear") << "btnClear" << false;
        QTest::newRow("Auto Scroll") << "chbAutoScroll" << false;
        QTest::newRow("Log to file") << "chbLogToFile" << false;
        QTest::newRow("the form") << "frmLog" << true;
    }
    void escapeOnlyAtTheFormItself() {
        QFETCH(QString, target);
        QFETCH(bool, closes);
        MakeForm(100, true);
        // findChild searches below the form and never returns the form itself, so that row is
        // chosen by name. A misspelt control name gives null and fails at the next check.
        QWidget* widget = target == "frmLog" ? form.get() : form->findChild<QWidget*>(target);
        QVERIFY(widget != nullptr);
        // Qt passes a key that a widget does not accept on to its parent, so the form does see the
        // Esc of a control. It must tell that one from an Esc sent to itself.
        QTest::keyClick(widget, Qt::Key_Escape);
        QCOMPARE(form->isVisible(), !closes);
        // A control's Esc does not make the form's next one count as passed on.
        QTest::keyClick(form.get(), Qt::Key_Escape);
        QVERIFY(!form->isVisible());
    }

    // Enter on the focused Clear button clears, as Space does.
    void enterOnClearClears() {
        MakeForm(100, true);
        Log(0, 3);
        form->tmrUpdateTimer();
        QCOMPARE(form->LineCount(), 3);
        form->btnClear->setFocus();
        QTest::keyClick(form->btnClear, Qt::Key_Return);
        QCOMPARE(form->LineCount(), 0);
    }

    // Clear empties the view but not the queue: "msg 5" to "msg 7" arrived after the last tick,
    // are not yet shown, and must appear with the next one.
    void clearLeavesQueue() {
        MakeForm(100, false);
        Log(0, 5);
        form->tmrUpdateTimer();
        Log(5, 8);
        form->btnClear->click();
        QCOMPARE(form->LineCount(), 0);
        QCOMPARE(form->redMain->toPlainText(), QString());
        {
            ScopedLock<Mutex> lock(form->queueMutex);
            QCOMPARE(form->logQueue.size(), size_t(3));
        }
        form->tmrUpdateTimer();
        QCOMPARE(Lines(*form), Numbered("msg", 5, 8));
    }

    void copySelection() {
        MakeForm(100, false);
        Log(0, 3);
        form->tmrUpdateTimer();
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->setText(QStringLiteral("before"));

        // Nothing selected leaves the clipboard alone.
        form->miCopy->trigger();
        QCOMPARE(clipboard->text(), QStringLiteral("before"));

        QTextCursor c(form->redMain->document());
        // Starts after the "m" of the first line and ends two characters into the third, so
        // partial lines at both ends are covered. The clipboard must hold plain line feeds, not
        // the paragraph separators of selectedText().
        c.setPosition(1);
        c.setPosition(form->redMain->document()->findBlockByNumber(2).position() + 2,
                      QTextCursor::KeepAnchor);
        form->redMain->setTextCursor(c);
        form->miCopy->trigger();
        QCOMPARE(clipboard->text(), QStringLiteral("sg 0\nmsg 1\nms"));

        // The view's context menu is the window's own.
        QCOMPARE(form->redMain->contextMenuPolicy(), Qt::CustomContextMenu);
        // The menu has to open without blocking, since the checks that follow run in this same
        // thread while it is visible.
        Q_EMIT form->redMain->customContextMenuRequested(QPoint(5, 5));
        QVERIFY(form->pmenuRichEdit->isVisible());
        QCOMPARE(form->pmenuRichEdit->actions(),
                 (QList<QAction*>{form->miCopy, form->miSaveToFile}));
        form->pmenuRichEdit->hide();
    }

    // A lowered capacity applies to what is already queued.
    void loweredCapacityBoundsQueue() {
        MakeForm(100, false);
        Log(0, 50);
        form->maxUiLogLines = 10;
        // The new bound takes hold as this message arrives: of 51 messages 41 have to go at once,
        // not just one for the one added, which leaves "msg 41" to "msg 50".
        Log(50, 51);
        {
            ScopedLock<Mutex> lock(form->queueMutex);
            QCOMPARE(form->logQueue.size(), size_t(10));
        }
        form->tmrUpdateTimer();
        QCOMPARE(Lines(*form), Numbered("msg", 41, 51));
    }

    void proposedSaveName_data() {
        QTest::addColumn<QString>("initialDir");
        QTest::addColumn<QDateTime>("clock");
        QTest::addColumn<QString>("expected");
        // One digit in every field but the year, so the expected name also proves the zero
        // padding. The afternoon row proves the 24 hour clock.
        const QDateTime morning(QDate(2024, 3, 5), QTime(7, 8, 9));
        QTest::newRow("no folder") << QString() << morning << "20240305_070809";
        QTest::newRow("folder") << "/var/tmp/logs" << morning << "/var/tmp/logs/20240305_070809";
        QTest::newRow("afternoon")
            << QString() << QDateTime(QDate(1999, 12, 31), QTime(23, 59, 58)) << "19991231_235958";
    }

    void proposedSaveName() {
        QFETCH(QString, initialDir);
        QFETCH(QDateTime, clock);
        QFETCH(QString, expected);
        MakeForm(100, false);
        form->saveInitialDir = initialDir;
        // The form asks now for the time, so a fixed clock makes the name predictable. The lambda
        // holds its own copy of the value and can outlive this function's locals.
        form->now = [clock] { return clock; };
        QCOMPARE(form->ProposedSaveName(), expected);
    }

    // What the dialog is opened with; the dialog itself adds the extension.
    void saveDialogProposal_data() {
        QTest::addColumn<bool>("withFolder");
        QTest::newRow("no folder") << false;
        QTest::newRow("folder") << true;
    }

    void saveDialogProposal() {
        QFETCH(bool, withFolder);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        MakeForm(100, false);
        if (withFolder) {
            form->saveInitialDir = dir.path();
        }
        form->now = [] { return QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)); };
        QString chosen;
        QStringList filters;
        QString suffix;
        bool confirmsOverwrite = false;
        bool saving = false;
        // Takes the place of running the dialog: it receives the dialog fully set up, records what
        // a user would meet, and returns an empty name, which counts as cancelling. Nothing is
        // written.
        form->execSaveDialog = [&](QFileDialog& dialog) {
            chosen = dialog.selectedFiles().value(0);
            filters = dialog.nameFilters();
            suffix = dialog.defaultSuffix();
            confirmsOverwrite = !dialog.testOption(QFileDialog::DontConfirmOverwrite);
            saving = dialog.acceptMode() == QFileDialog::AcceptSave;
            return QString();
        };
        form->miSaveToFile->trigger();

        if (withFolder) {
            QCOMPARE(chosen, dir.filePath("20240305_070809.log"));
        } else {
            // Without a folder of its own the dialog chooses where to start, so only the file's
            // name can be compared.
            QCOMPARE(QFileInfo(chosen).fileName(), QStringLiteral("20240305_070809.log"));
        }
        QCOMPARE(suffix, QStringLiteral("log"));
        QCOMPARE(filters,
                 (QStringList{"Log files (*.log)", "Text files (*.txt)", "Any files (*)"}));
        QVERIFY(confirmsOverwrite);
        QVERIFY(saving);
        QVERIFY(messages.isEmpty());
    }

    // Log lines wait in the logger's memory between its writes; each tick of the window's timer
    // writes them out, so a crash loses at most one period of them.
    void timerTickWritesTheWaitingLogLines() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString name = dir.filePath("korvander.log");
        QCOMPARE(CLog::Instance()->SetFile(name.toStdString()), 0);
        MakeForm(100, false);
        // Ties the timer to the constant for the flush period, so changing one without the other
        // fails here.
        QCOMPARE(form->tmrUpdate->interval(), kLogFlushPeriodMs);
        Log(0, 3);
        form->tmrUpdateTimer();
        // The log file is still open and nothing here flushed or closed it, so the lines can be on
        // disk only through the tick.
        QCOMPARE(ReadFile(name), QByteArray("msg 0\nmsg 1\nmsg 2\n"));
    }

    void saveWritesShownLines() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Eight messages at a capacity of 5 show that saving writes what the view holds, "msg 3"
        // to "msg 7", and not everything that was logged.
        MakeForm(5, false);
        Log(0, 8);
        form->tmrUpdateTimer();
        const QString name = dir.filePath("saved.log");
        form->execSaveDialog = [&](QFileDialog&) { return name; };
        form->miSaveToFile->trigger();
        QCOMPARE(ReadFile(name), QByteArray("msg 3\nmsg 4\nmsg 5\nmsg 6\nmsg 7\n"));

        // Saving again replaces the file; an empty view saves an empty file.
        form->btnClearClick();
        form->miSaveToFile->trigger();
        QCOMPARE(ReadFile(name), QByteArray());

        // Cancelled: nothing written.
        const QString other = dir.filePath("other.log");
        form->execSaveDialog = [](QFileDialog&) { return QString(); };
        form->miSaveToFile->trigger();
        QVERIFY(!QFile::exists(other));
        QVERIFY(messages.isEmpty());
    }

    void saveFailureShowsReason() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        MakeForm(100, false);
        Log(0, 3);
        form->tmrUpdateTimer();
        // The folder "missing" is never created, so opening the file fails. The user must get one
        // message with the name and the system's reason, and the view must keep its lines.
        const QString name = dir.filePath("missing/saved.log");
        form->execSaveDialog = [&](QFileDialog&) { return name; };
        form->miSaveToFile->trigger();

        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].contains(name), qPrintable(messages[0]));
        QVERIFY2(messages[0].contains(QStringLiteral("No such file or directory")),
                 qPrintable(messages[0]));
        QVERIFY(!QFile::exists(name));
        QCOMPARE(Lines(*form), Numbered("msg", 0, 3));
    }

    void threadLogging_data() {
        QTest::addColumn<unsigned int>("capacity");
        QTest::addColumn<int>("firstShown");
        QTest::newRow("room for all") << 20000u << 0;
        // Of messages 0 to 9999 the last 1000 begin at 9000.
        QTest::newRow("room for the last 1000") << 1000u << 9000;
    }

    // A logging thread against the GUI thread's ticks: nothing lost within the capacity, no
    // deadlock although the GUI thread takes the logger's lock too.
    void threadLogging() {
        QFETCH(unsigned int, capacity);
        QFETCH(int, firstShown);
        MakeForm(capacity, true);
        form->tmrUpdate->start();

        std::atomic<bool> finished{false};
        // A deadlock would hold up the GUI thread, and with it every check and timeout of the test
        // itself. This separate thread ends the process after 120 seconds, so the run fails
        // instead of hanging.
        std::thread watchdog([&finished] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!finished.load()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    std::fprintf(stderr, "threadLogging: deadlock\n");
                    std::abort();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });

        std::atomic<bool> done{false};
        std::thread producer([&done] {
            for (int i = 0; i < 10000; ++i) {
                CLog::Instance()->Print("thread %d\n", i);
            }
            done.store(true);
        });
        int ticks = 0;
        // Ticks without a pause while the other thread prints, to make the two meet as often as
        // possible. IsFileOpen goes through the logger from this thread too, and processEvents
        // lets the form's own timer tick in between.
        while (!done.load()) {
            form->tmrUpdateTimer();
            (void)CLog::Instance()->IsFileOpen();
            QCoreApplication::processEvents();
            ++ticks;
        }
        producer.join();
        // The producer has been joined, so all its messages are queued or shown, and this last
        // tick brings in what came after the loop's final one.
        form->tmrUpdateTimer();
        finished.store(true);
        watchdog.join();

        // The checks wait until both threads are joined: a failing one returns at once, and
        // destroying a std::thread that is still joinable would terminate the program.
        QVERIFY(ticks > 0);
        QCOMPARE(Lines(*form), Numbered("thread", firstShown, 10000));
    }
};

// Supplies main() with an application object and runs the slots of the class. The .moc file has to
// be included after it, because a class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TestLogWindow)
#include "test_logwindow.moc"
