// The settings dialog, shown modally through the Configuration, Settings steps and driven from a
// timer the way a user would drive it: on its own beside a real log window, with hooks of the
// test's own for what it re-applies; and from a real main window for what that window does with
// it (its stay-on-top, its menu, its close writing the record).
#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>
#include <QtTest>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/FormMain.h"
#include "log/Log.h"
#include "log/LogUnit.h"
#include "ping/Ping.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "settings/FormSettings.h"
#include "settings/Settings.h"
#include "support/FakeIcmpApi.h"

namespace {

// Gives what is on disk at this moment, so text a logger still buffers is not in it. A missing
// file reads as an empty string, just like an empty one; Exists tells them apart.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Tries to open the file for reading, so a file that is there but unreadable counts as missing.
bool Exists(const std::string& path) {
    return std::ifstream(path).good();
}

// Counts how often a window is hidden and shown.
class ShowCounter : public QObject {
  public:
    int shows = 0;
    int hides = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) {
            ++shows;
        } else if (event->type() == QEvent::Hide) {
            ++hides;
        }
        // False lets the event go on to the window. True would swallow it, and the counting would
        // change what is being counted.
        return false;
    }
};

// Keeps every logged message and passes it on to the log window, as its own sink would.
struct Sink {
    std::vector<std::string> lines;
    // While this is null, messages are kept but not passed on.
    TfrmLog* log = nullptr;
    // Compares whole messages, so the text has to include the line break it was logged with.
    int Count(const std::string& text) const {
        int n = 0;
        for (const std::string& line : lines) {
            n += line == text ? 1 : 0;
        }
        return n;
    }
};

// The context has to be the Sink that was registered with this callback, and it must outlive the
// registration. The text is copied into the list before the log window gets the same buffer.
void Capture(void* context, char* text) {
    auto* sink = static_cast<Sink*>(context);
    sink->lines.emplace_back(text);
    if (sink->log != nullptr) {
        TfrmLog::OnLog(sink->log, text);
    }
}

// The page with the box has to be in front, so callers switch to it first or rely on
// ChooseCapacity having done so.
void ClickBox(QCheckBox* box) {
    // On the indicator: a check box takes clicks on its indicator and text only.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

// Picks an entry of the capacity list with the keyboard, as a user would.
void ChooseCapacity(TfrmSettings& d, const QString& entry) {
    // The Logging page stays in front afterwards, and several callers count on that for their next
    // click on the log file box.
    d.pages->setCurrentWidget(d.tsLogging);
    d.cmbMaxUiLogLines->setFocus();
    QTest::keyClick(d.cmbMaxUiLogLines, Qt::Key_Home);
    // Home goes to the first entry and each Down one further: "500" takes two steps, from 100 over
    // 200. The count bounds the loop, so a missing entry ends in the failed comparison below and
    // not in an endless loop.
    for (int i = 0; i < d.cmbMaxUiLogLines->count() && d.cmbMaxUiLogLines->currentText() != entry;
         ++i) {
        QTest::keyClick(d.cmbMaxUiLogLines, Qt::Key_Down);
    }
    QCOMPARE(d.cmbMaxUiLogLines->currentText(), entry);
}

// A screen reader's action on a control.
void DoAction(QObject* control, const QString& action) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(control);
    // A failed check in a helper leaves only the helper. The test is marked as failed, but its
    // next lines still run.
    QVERIFY(iface != nullptr && iface->actionInterface() != nullptr);
    QVERIFY(iface->actionInterface()->actionNames().contains(action));
    iface->actionInterface()->doAction(action);
}

// Toggle on the capacity list's entry `entry`, as a screen reader selects it: the list stays
// closed.
void ToggleListEntry(QComboBox* list, const QString& entry) {
    QAccessibleInterface* combo = QAccessible::queryAccessibleInterface(list);
    // The list is taken by its position as child 0, so the shape of the tree is checked before it
    // is relied on.
    QVERIFY(combo != nullptr && combo->childCount() == 1);
    QAccessibleInterface* items = combo->child(0);
    QCOMPARE(items->role(), QAccessible::List);
    for (int i = 0; i < items->childCount(); ++i) {
        QAccessibleInterface* item = items->child(i);
        if (item->text(QAccessible::Name) == entry) {
            QCOMPARE(item->role(), QAccessible::ListItem);
            QVERIFY(item->actionInterface() != nullptr);
            // The selection may arrive only after further events have run, so the caller waits for
            // the list to show the entry.
            item->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
            return;
        }
    }
    // Reached when no entry has exactly this accessible name, so a misspelt entry fails here and
    // does not pass unnoticed.
    QFAIL(qPrintable("no list entry " + entry));
}

}  // namespace

class TestSettingsDialog : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<FakeIcmpApi> fake;
    std::unique_ptr<ScopedFakeIcmp> installed;
    std::vector<std::string> messages;
    std::unique_ptr<TfrmMain> mainForm;  // only where the test is of the main window's part
    std::unique_ptr<TfrmLog> logForm;
    std::unique_ptr<TfrmSettings> dialog;
    Sink sink;
    // What the dialog asked of its owner's stay-on-top as it closed, in order.
    std::vector<bool> stayOnTopAsked;

    TfrmMain& MainWindow() {
        if (mainForm == nullptr) {
            mainForm = std::make_unique<TfrmMain>();
        }
        return *mainForm;
    }

    // What a main window would hand the dialog, the log window's capacity included.
    SettingsDialogHooks StandInHooks() {
        SettingsDialogHooks hooks;
        hooks.setStayOnTop = [this](bool on) { stayOnTopAsked.push_back(on); };
        hooks.setCapacity = [this](unsigned int lines) { logForm->SetCapacity(lines); };
        return hooks;
    }

    // The name is put together independently of the platform code; init checks that both agree
    // before any test relies on it.
    std::string LogPath() const { return dir->path().toStdString() + "/korvander.log"; }

    // Runs Configuration, Settings; `act` works on the open dialog and is to close it. False
    // when the dialog was not open and modal while `act` ran, or `act` left it open.
    bool RunDialog(const std::function<void(TfrmSettings&)>& act) {
        return RunDialog(act, StandInHooks());
    }
    // The same with `hooks`, a main window's.
    bool RunDialog(const std::function<void(TfrmSettings&)>& act,
                   const SettingsDialogHooks& hooks) {
        bool wasOpen = false;
        bool leftOpen = false;
        QTimer driver;
        driver.setSingleShot(true);
        connect(&driver, &QTimer::timeout, dialog.get(), [&] {
            wasOpen = dialog->isVisible() && dialog->isModal() &&
                      QApplication::activeModalWidget() == dialog.get();
            act(*dialog);
            if (dialog->isVisible()) {
                leftOpen = true;
                dialog->reject();
            }
        });
        driver.start(0);
        ShowSettingsDialog(dialog.get(), hooks);
        return wasOpen && !leftOpen;
    }

    void ShowMainWindow() {
        MainWindow().show();
        QVERIFY(QTest::qWaitForWindowExposed(mainForm.get()));
    }

    // After the main window's first show, which may install a sink of its own.
    void CaptureLog() {
        // Drops what was caught so far. The list and the window pointer are set before the
        // callback, as a message may arrive as soon as it is installed.
        sink.lines.clear();
        sink.log = logForm.get();
        CLog::Instance()->SetCallback(Capture, &sink);
    }

  private Q_SLOTS:
    // Sends Qt's standard locations to test folders, so that a run does not touch the real
    // settings of the user who starts it.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }

    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        platform::SetExeNameForTesting(dir->path().toStdString() + "/korvander");
        QVERIFY(platform::FilesBesideProgram());
        QCOMPARE(platform::LogFileName(), LogPath());

        fake = std::make_unique<FakeIcmpApi>();
        installed = std::make_unique<ScopedFakeIcmp>(*fake);
        messages.clear();
        platform::SetShowMessageHook([this](const std::string& text) { messages.push_back(text); });

        appSettings = Settings{};
        stayOnTopAsked.clear();
        dialog = std::make_unique<TfrmSettings>(nullptr);
        logForm = std::make_unique<TfrmLog>();
        // Ticks happen when the test says so.
        logForm->tmrUpdate->stop();
        sink = Sink{};
    }

    void cleanup() {
        dialog.reset();
        logForm.reset();
        mainForm.reset();
        // The log file belongs to the logger's module and outlives the logger.
        CLog::Instance()->SetFile("");
        CLog::Destroy();
        PingCleanup();
        installed.reset();
        fake.reset();
        platform::SetShowMessageHook({});
        platform::SetExeNameForTesting("");
        appSettings = Settings{};
        dir.reset();
    }

    void formAsDesigned() {
        TfrmSettings& d = *dialog;
        // Without an owner's record the dialog holds plain defaults; the record is handed to it
        // before each showing.
        QVERIFY(d.appSettings == nullptr);
        QVERIFY(d.tmpSettings == Settings{});
        QCOMPARE(d.windowTitle(), QStringLiteral("Settings"));
        QVERIFY(d.isModal());
        // Equal minimum and maximum sizes make the dialog fixed in size.
        QCOMPARE(d.minimumSize(), QSize(341, 251));
        QCOMPARE(d.maximumSize(), QSize(341, 251));
        // This is the family asked for, not the one the system puts in its place. The value(0)
        // form gives an empty string for an empty list, where plain indexing would be out of
        // range.
        QCOMPARE(d.font().families().value(0), QStringLiteral("Tahoma"));
        QCOMPARE(d.font().pointSize(), 8);
        QCOMPARE(d.pages->currentWidget(), d.tsGeneral);
        QCOMPARE(d.pages->count(), 2);
        QCOMPARE(d.pages->tabText(0), QStringLiteral("General"));
        QCOMPARE(d.pages->tabText(1), QStringLiteral("Logging"));
        QCOMPARE(d.chbAlwaysOnTop->parentWidget(), d.tsGeneral);
        QCOMPARE(d.chbAlwaysOnTop->text(), QStringLiteral("Window always on top"));
        QCOMPARE(d.chbLogToFile->parentWidget(), d.tsLogging);
        QCOMPARE(d.chbLogToFile->text(), QStringLiteral("Log to file"));
        QCOMPARE(d.lblUiCapacity->text(),
                 QStringLiteral("Visible (buffered) log lines in log window:"));
        QVERIFY(!d.cmbMaxUiLogLines->isEditable());
        QStringList items;
        for (int i = 0; i < d.cmbMaxUiLogLines->count(); ++i) {
            items << d.cmbMaxUiLogLines->itemText(i);
        }
        // The ascending order matters: the choice of the entry shown for an unlisted capacity and
        // the keyboard steps in other tests build on it.
        QCOMPARE(items, QStringList({"100", "200", "500", "1000", "2000", "5000", "10000"}));
        QCOMPARE(d.btnApply->text(), QStringLiteral("Apply"));
        QCOMPARE(d.btnCancel->text(), QStringLiteral("Cancel"));
        QCOMPARE(d.btnApply->parentWidget(), d.pnlBottom);
        // Measured inside the bottom panel: 258 + 75 = 333 leaves 8 pixels to the right edge at
        // 341, and 6 + 25 = 31 leaves 6 below in a height of 37.
        QCOMPARE(d.btnCancel->geometry(), QRect(258, 6, 75, 25));

        // The dialog is shown directly here, not through ShowSettingsDialog, so the record has to
        // be set by hand first.
        d.appSettings = &appSettings;
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        QCOMPARE(d.size(), QSize(341, 251));
        QCOMPARE(d.pnlBottom->geometry(), QRect(0, 251 - 37, 341, 37));
        QCOMPARE(d.pages->geometry(), QRect(0, 0, 341, 251 - 37));
        // Whatever font stands in for Tahoma, the label stays clear of the list.
        QVERIFY(d.lblUiCapacity->geometry().right() < d.cmbMaxUiLogLines->x());
        const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
        // The distance is the horizontal plus the vertical offset, so one pixel of rounding each
        // way still passes.
        QVERIFY((d.frameGeometry().center() - centre).manhattanLength() <= 2);
        d.reject();
    }

    // The list shows the smallest entry that is not below the capacity, or the largest entry when
    // there is none: 101 gives 200, 3000 gives 5000, 20000 gives 10000. What it shows is a stand
    // for the value only; Apply must not write it back when the user has not chosen it.
    void listShowsCapacityApplyKeepsIt_data() {
        QTest::addColumn<uint>("capacity");
        QTest::addColumn<QString>("shown");
        QTest::newRow("3000 shows the next entry") << 3000u << "5000";
        QTest::newRow("20000 shows the largest") << 20000u << "10000";
        QTest::newRow("an entry shows itself") << 5000u << "5000";
        QTest::newRow("one above an entry") << 101u << "200";
        QTest::newRow("the largest entry") << 10000u << "10000";
        QTest::newRow("7 from the file") << 7u << "100";
        QTest::newRow("0") << 0u << "100";
        // Guards the unsigned comparison. Taken as a signed number this would be -1, and the list
        // would show 100.
        QTest::newRow("unsigned maximum") << 4294967295u << "10000";
    }
    void listShowsCapacityApplyKeepsIt() {
        QFETCH(uint, capacity);
        QFETCH(QString, shown);
        // Set before the dialog opens, because the working copy is made at the showing.
        appSettings.logging.maxUiLogLines = capacity;
        const bool ran = RunDialog([&](TfrmSettings& d) {
            QCOMPARE(d.cmbMaxUiLogLines->currentText(), shown);
            QCOMPARE(d.tmpSettings.logging.maxUiLogLines, capacity);
            // Apply with the list untouched: the capacity has to come through exactly, even if it
            // is no entry.
            QTest::mouseClick(d.btnApply, Qt::LeftButton);
        });
        QVERIFY(ran);
        QCOMPARE(dialog->result(), int(QDialog::Accepted));
        QCOMPARE(appSettings.logging.maxUiLogLines, capacity);
        QCOMPARE(logForm->maxUiLogLines, capacity);
    }

    void chosenCapacityAppliesAtOnceAndNextTickTrims() {
        CaptureLog();
        // 300 lines lie between the default capacity of 5000 and the 200 chosen later, so the
        // first tick shows them all.
        for (int i = 0; i < 300; ++i) {
            CLog::Instance()->Print("line %d\n", i);
        }
        // The timer is stopped in init, so the test calls its handler itself to move the lines
        // into the view.
        logForm->tmrUpdateTimer();
        QCOMPARE(logForm->LineCount(), 300);

        const bool ran = RunDialog([&](TfrmSettings& d) {
            ChooseCapacity(d, "200");
            // A choice in the list goes to the working copy at once, while the record keeps its
            // 5000 until Apply.
            QCOMPARE(d.tmpSettings.logging.maxUiLogLines, 200u);
            QCOMPARE(appSettings.logging.maxUiLogLines, 5000u);
            QTest::mouseClick(d.btnApply, Qt::LeftButton);
        });
        QVERIFY(ran);
        QCOMPARE(appSettings.logging.maxUiLogLines, 200u);
        QCOMPARE(logForm->maxUiLogLines, 200u);
        // The view is trimmed by the timer, not by the dialog.
        QCOMPARE(logForm->LineCount(), 300);

        CLog::Instance()->Print("after\n");
        logForm->tmrUpdateTimer();
        QCOMPARE(logForm->LineCount(), 200);
        QCOMPARE(logForm->redMain->document()->lastBlock().text(), QStringLiteral("after"));
        QCOMPARE(logForm->redMain->document()->firstBlock().text(), QStringLiteral("line 101"));
    }

    // Toggle on the boxes and on a list entry, then Enter or Press on a button: the dialog does
    // what the same clicks would do.
    void accessibilityAndKeyboardAsClicks_data() {
        QTest::addColumn<bool>("apply");
        QTest::addColumn<bool>("byEnter");
        QTest::newRow("Enter on Apply") << true << true;
        QTest::newRow("Press on Apply") << true << false;
        QTest::newRow("Enter on Cancel") << false << true;
        QTest::newRow("Press on Cancel") << false << false;
    }
    void accessibilityAndKeyboardAsClicks() {
        QFETCH(bool, apply);
        QFETCH(bool, byEnter);
        const bool ran = RunDialog([&](TfrmSettings& d) {
            DoAction(d.chbAlwaysOnTop, QAccessibleActionInterface::toggleAction());
            QVERIFY(d.chbAlwaysOnTop->isChecked());
            QVERIFY(d.tmpSettings.frmMain.alwaysOnTop);
            d.pages->setCurrentWidget(d.tsLogging);
            DoAction(d.chbLogToFile, QAccessibleActionInterface::toggleAction());
            QVERIFY(d.chbLogToFile->isChecked());
            ToggleListEntry(d.cmbMaxUiLogLines, QStringLiteral("200"));
            QTRY_COMPARE(d.cmbMaxUiLogLines->currentText(), QStringLiteral("200"));
            QCOMPARE(d.tmpSettings.logging.maxUiLogLines, 200u);
            QVERIFY(!d.cmbMaxUiLogLines->view()->isVisible());
            // Nothing reaches the record before the button.
            QVERIFY(appSettings == Settings{});

            QPushButton* button = apply ? d.btnApply : d.btnCancel;
            if (byEnter) {
                button->setFocus();
                QTest::keyClick(button, Qt::Key_Return);
            } else {
                DoAction(button, QAccessibleActionInterface::pressAction());
                QTRY_VERIFY(!d.isVisible());
            }
        });
        QVERIFY(ran);
        QCOMPARE(dialog->result(), int(apply ? QDialog::Accepted : QDialog::Rejected));
        QCOMPARE(appSettings.frmMain.alwaysOnTop, apply);
        QCOMPARE(appSettings.logging.logToFile, apply);
        QCOMPARE(CLog::Instance()->IsFileOpen(), apply);
        QCOMPARE(appSettings.logging.maxUiLogLines, apply ? 200u : 5000u);
        QCOMPARE(logForm->maxUiLogLines, apply ? 200u : 5000u);
        QCOMPARE(stayOnTopAsked, std::vector<bool>{apply});
    }

    // The dialog opens with the focus on a box and drawn as keyboard focus, so it is seen; the
    // capacity list is read out by its caption, not by the number it shows.
    void opensWithAVisibleFocusAndTheListNamedByItsCaption() {
        const bool ran = RunDialog([&](TfrmSettings& d) {
            QTRY_VERIFY(d.chbAlwaysOnTop->hasFocus());
            QVERIFY(d.testAttribute(Qt::WA_KeyboardFocusChange));
            QAccessibleInterface* list = QAccessible::queryAccessibleInterface(d.cmbMaxUiLogLines);
            QCOMPARE(list->text(QAccessible::Name),
                     QStringLiteral("Visible (buffered) log lines in log window"));
            d.reject();
        });
        QVERIFY(ran);
    }

    // Moving through the open list with the keys chooses nothing until the user confirms; a
    // capacity that is no entry survives it.
    void movingThroughTheOpenListChoosesNothing() {
        // No entry of the list, which therefore shows 5000. Any accidental selection would replace
        // the 3000 and be noticed.
        appSettings.logging.maxUiLogLines = 3000;
        const bool ran = RunDialog([&](TfrmSettings& d) {
            d.pages->setCurrentWidget(d.tsLogging);
            d.cmbMaxUiLogLines->setFocus();
            d.cmbMaxUiLogLines->showPopup();
            QAbstractItemView* view = d.cmbMaxUiLogLines->view();
            QTRY_VERIFY(view->isVisible());
            QTest::keyClick(view, Qt::Key_Up);
            QTest::keyClick(view, Qt::Key_Up);
            // 5000 is row 5, so two steps up lead to row 3, the entry 1000. This proves that the
            // keys did move the highlight.
            QCOMPARE(view->currentIndex().row(), 3);
            // Gives queued events time to run, so that a selection made late would show up in the
            // checks below.
            QTest::qWait(20);
            QCOMPARE(d.cmbMaxUiLogLines->currentText(), QStringLiteral("5000"));
            QCOMPARE(d.tmpSettings.logging.maxUiLogLines, 3000u);
            // Closes the list without confirming, so the highlighted entry must be dropped.
            d.cmbMaxUiLogLines->hidePopup();
            QTest::qWait(20);
            QCOMPARE(d.tmpSettings.logging.maxUiLogLines, 3000u);
            QTest::mouseClick(d.btnApply, Qt::LeftButton);
        });
        QVERIFY(ran);
        QCOMPARE(appSettings.logging.maxUiLogLines, 3000u);
    }

    void stayOnTopFollowsTheRecordAfterClosing_data() {
        QTest::addColumn<bool>("initially");
        QTest::addColumn<int>("clicks");
        QTest::addColumn<bool>("apply");
        QTest::addColumn<bool>("expected");
        QTest::newRow("tick, Apply") << false << 1 << true << true;
        QTest::newRow("tick, Cancel") << false << 1 << false << false;
        QTest::newRow("untick, Apply") << true << 1 << true << false;
        QTest::newRow("untick, Cancel") << true << 1 << false << true;
        QTest::newRow("tick twice, Apply") << false << 2 << true << false;
        QTest::newRow("untouched, Apply") << true << 0 << true << true;
    }
    // The main window's part: its own stay-on-top, re-applied in place once the dialog closes.
    void stayOnTopFollowsTheRecordAfterClosing() {
        QFETCH(bool, initially);
        QFETCH(int, clicks);
        QFETCH(bool, apply);
        QFETCH(bool, expected);
        appSettings.frmMain.alwaysOnTop = initially;
        MainWindow().SetStayOnTop(initially);
        ShowMainWindow();
        CaptureLog();
        const Settings before = appSettings;
        const QPoint place = mainForm->pos();
        ShowCounter counter;
        mainForm->installEventFilter(&counter);

        const auto act = [&](TfrmSettings& d) {
            QCOMPARE(d.chbAlwaysOnTop->isChecked(), initially);
            // Tied to the main window, so a main window on top cannot hide it.
            QCOMPARE(d.windowHandle()->transientParent(), mainForm->windowHandle());
            for (int i = 0; i < clicks; ++i) {
                ClickBox(d.chbAlwaysOnTop);
            }
            QCOMPARE(d.tmpSettings.frmMain.alwaysOnTop, initially != (clicks % 2 == 1));
            // Nothing reaches the window while the dialog is open.
            QCOMPARE(mainForm->windowFlags().testFlag(Qt::WindowStaysOnTopHint), initially);
            QTest::mouseClick(apply ? d.btnApply : d.btnCancel, Qt::LeftButton);
        };
        QVERIFY(RunDialog(act, mainForm->SettingsHooks(logForm.get())));
        mainForm->removeEventFilter(&counter);

        QCOMPARE(appSettings.frmMain.alwaysOnTop, expected);
        if (!apply) {
            QVERIFY(appSettings == before);
        }
        QCOMPARE(mainForm->windowFlags().testFlag(Qt::WindowStaysOnTopHint), expected);
        QVERIFY(mainForm->isVisible());
        QCOMPARE(mainForm->pos(), place);
        if (expected == initially) {
            // Left as it was: not even hidden and shown again.
            QCOMPARE(counter.hides, 0);
            QCOMPARE(counter.shows, 0);
        }
        // The re-show that tells the window manager is not a show of the form.
        QCOMPARE(sink.Count("Application started\n"), 0);
    }

    void logFileIsReopenedAfterEveryClosing_data() {
        QTest::addColumn<bool>("logToFile");
        QTest::addColumn<bool>("apply");
        QTest::newRow("logging on, Cancel") << true << false;
        QTest::newRow("logging on, Apply") << true << true;
        QTest::newRow("logging off, Cancel") << false << false;
    }
    void logFileIsReopenedAfterEveryClosing() {
        QFETCH(bool, logToFile);
        QFETCH(bool, apply);
        appSettings.logging.logToFile = logToFile;
        // Brings the logger in line with the record before the dialog opens, so a file is open
        // here exactly when logging is on.
        ApplyLogSettings(appSettings);
        QCOMPARE(CLog::Instance()->IsFileOpen(), logToFile);
        // The file is gone from its folder; only a reopening brings it back.
        std::remove(LogPath().c_str());

        const bool ran = RunDialog([&](TfrmSettings& d) {
            // Changes something that has nothing to do with logging. The log file must be opened
            // anew all the same, after Cancel too.
            ClickBox(d.chbAlwaysOnTop);
            QTest::mouseClick(apply ? d.btnApply : d.btnCancel, Qt::LeftButton);
        });
        QVERIFY(ran);
        QCOMPARE(appSettings.logging.logToFile, logToFile);
        QCOMPARE(CLog::Instance()->IsFileOpen(), logToFile);
        // An open file can outlive its name, so the logger's own answer proves nothing about a
        // reopening. The name being back in the folder does. With logging off no file may appear.
        QCOMPARE(Exists(LogPath()), logToFile);
        if (logToFile) {
            QCOMPARE(CLog::Instance()->GetFileName(), LogPath());
            CLog::Instance()->Print("after closing\n");
            // Flushing is off by default, so the line may still be buffered. Letting go of the
            // file brings it to disk before it is read.
            CLog::Instance()->SetFile("");
            QCOMPARE(ReadText(LogPath()), std::string("after closing\n"));
        }
    }

    void logToFileAppliedOpensTheFileForAppending() {
        // Text from an earlier run: an opening that truncated the file would lose it, and the last
        // check would show that.
        WriteText(LogPath(), "earlier\n");
        const bool ran = RunDialog([&](TfrmSettings& d) {
            d.pages->setCurrentWidget(d.tsLogging);
            QVERIFY(!d.chbLogToFile->isChecked());
            ClickBox(d.chbLogToFile);
            QVERIFY(d.chbLogToFile->isChecked());
            // The box is read at Apply; until then nothing changes anywhere.
            QVERIFY(!d.tmpSettings.logging.logToFile);
            QVERIFY(!appSettings.logging.logToFile);
            QVERIFY(!CLog::Instance()->IsFileOpen());
            QTest::mouseClick(d.btnApply, Qt::LeftButton);
        });
        QVERIFY(ran);
        QVERIFY(appSettings.logging.logToFile);
        QVERIFY(CLog::Instance()->IsFileOpen());
        QCOMPARE(CLog::Instance()->GetFileName(), LogPath());
        CLog::Instance()->Print("later\n");
        CLog::Instance()->SetFile("");
        QCOMPARE(ReadText(LogPath()), std::string("earlier\nlater\n"));
    }

    void logToFileCancelledOpensNothing() {
        const bool ran = RunDialog([&](TfrmSettings& d) {
            d.pages->setCurrentWidget(d.tsLogging);
            ClickBox(d.chbLogToFile);
            QTest::mouseClick(d.btnCancel, Qt::LeftButton);
        });
        QVERIFY(ran);
        QVERIFY(!appSettings.logging.logToFile);
        QVERIFY(!CLog::Instance()->IsFileOpen());
        // Not even an empty file may be left behind by a cancelled tick.
        QVERIFY(!Exists(LogPath()));
    }

    void flushAndSizeLimitGoToTheLoggerWithTheFile() {
        appSettings.logging.flush = true;
        // Both values are set in the record only; it is Apply on the log file box that has to
        // carry them to the logger together with the file.
        appSettings.logging.maxFileSize = 64;
        const bool ran = RunDialog([&](TfrmSettings& d) {
            d.pages->setCurrentWidget(d.tsLogging);
            ClickBox(d.chbLogToFile);
            QTest::mouseClick(d.btnApply, Qt::LeftButton);
        });
        QVERIFY(ran);
        CLog::Instance()->Print("0123456789\n");
        // Flushed: readable while the logger still holds the file.
        QCOMPARE(ReadText(LogPath()), std::string("0123456789\n"));
        // A line has 11 bytes: five make 55 and a sixth would make 66, so these six after the
        // first one must pass the limit of 64.
        for (int i = 0; i < 6; ++i) {
            CLog::Instance()->Print("0123456789\n");
        }
        // Past 64 bytes the file was set aside and a new one started.
        QVERIFY(Exists(LogPath() + ".1"));
        QVERIFY(ReadText(LogPath()).size() <= 64);
    }

    void escClosesWithoutApplying_data() {
        QTest::addColumn<QString>("target");
        QTest::newRow("Esc on the dialog") << "dialog";
        QTest::newRow("Esc in the check box") << "chbLogToFile";
        QTest::newRow("Esc in the list") << "cmbMaxUiLogLines";
        QTest::newRow("the title bar's close button") << "close";
    }
    void escClosesWithoutApplying() {
        QFETCH(QString, target);
        CaptureLog();
        const Settings before = appSettings;
        const bool ran = RunDialog([&](TfrmSettings& d) {
            ClickBox(d.chbAlwaysOnTop);
            ChooseCapacity(d, "200");
            ClickBox(d.chbLogToFile);
            // Other keys do not close it.
            QTest::keyClick(&d, Qt::Key_A);
            QTest::keyClick(&d, Qt::Key_Return);
            QVERIFY(d.isVisible());
            if (target == "close") {
                d.close();
            } else if (target == "dialog") {
                QTest::keyClick(&d, Qt::Key_Escape);
            } else {
                auto* control = d.findChild<QWidget*>(target);
                QVERIFY(control != nullptr);
                control->setFocus();
                QTest::keyClick(control, Qt::Key_Escape);
            }
        });
        QVERIFY(ran);
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QVERIFY(appSettings == before);
        QCOMPARE(stayOnTopAsked, std::vector<bool>{false});
        QVERIFY(!CLog::Instance()->IsFileOpen());
        QCOMPARE(logForm->maxUiLogLines, before.logging.maxUiLogLines);
    }

    void formKeyPressClosesOnEscOnly() {
        // Shown without ShowSettingsDialog, so the record is set by hand. There is no modal loop
        // here, and the handler can be called straight away.
        dialog->appSettings = &appSettings;
        dialog->show();
        dialog->FormKeyPress(QChar('q'));
        QVERIFY(dialog->isVisible());
        // 27 is the character code of Esc; the handler gets the character, not a key code.
        dialog->FormKeyPress(QChar(27));
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
    }

    void eachShowingStartsFromAFreshCopy() {
        bool ran = RunDialog([&](TfrmSettings& d) {
            ClickBox(d.chbAlwaysOnTop);
            ChooseCapacity(d, "200");
            ClickBox(d.chbLogToFile);
            // Cancel after three changes: none of them may turn up again in the next showing,
            // although it is the same dialog object.
            QTest::mouseClick(d.btnCancel, Qt::LeftButton);
        });
        QVERIFY(ran);
        // Meanwhile the log window switches file logging on, and the record changes elsewhere.
        appSettings.logging.logToFile = true;
        // 1000 is neither the default nor the cancelled 200, so the list can show it only if it
        // was filled from the record again.
        appSettings.logging.maxUiLogLines = 1000;
        // A field the dialog does not edit. Apply has to give it back unchanged, which a record
        // built afresh from the controls would fail to do.
        appSettings.frmMain.positionX = 77;
        const Settings expected = appSettings;

        ran = RunDialog([&](TfrmSettings& d) {
            QVERIFY(d.tmpSettings == expected);
            QVERIFY(!d.chbAlwaysOnTop->isChecked());
            QVERIFY(d.chbLogToFile->isChecked());
            QCOMPARE(d.cmbMaxUiLogLines->currentText(), QStringLiteral("1000"));
            QTest::mouseClick(d.btnApply, Qt::LeftButton);
        });
        QVERIFY(ran);
        // Apply with nothing touched leaves the record exactly as it was.
        QVERIFY(appSettings == expected);

        // And what was applied is what the next showing starts from.
        ran = RunDialog([&](TfrmSettings& d) {
            ChooseCapacity(d, "10000");
            QTest::mouseClick(d.btnApply, Qt::LeftButton);
        });
        QVERIFY(ran);
        ran = RunDialog([&](TfrmSettings& d) {
            QCOMPARE(d.cmbMaxUiLogLines->currentText(), QStringLiteral("10000"));
            QCOMPARE(d.tmpSettings.logging.maxUiLogLines, 10000u);
            QTest::mouseClick(d.btnCancel, Qt::LeftButton);
        });
        QVERIFY(ran);
        // The Cancel just before takes back nothing that an earlier Apply has put into the record.
        QCOMPARE(appSettings.logging.maxUiLogLines, 10000u);
    }

    // The main window's part: its close writes what was applied.
    void appliedChangesReachTheFileAtExit() {
        ShowMainWindow();
        const auto act = [&](TfrmSettings& d) {
            ClickBox(d.chbAlwaysOnTop);
            ChooseCapacity(d, "2000");
            ClickBox(d.chbLogToFile);
            QTest::mouseClick(d.btnApply, Qt::LeftButton);
        };
        QVERIFY(RunDialog(act, mainForm->SettingsHooks(logForm.get())));
        const std::string settingsFile = platform::SettingsFileName();
        QVERIFY(!Exists(settingsFile));
        mainForm->close();

        Settings stored;
        QCOMPARE(stored.Read(settingsFile), 0);
        QVERIFY(stored.frmMain.alwaysOnTop);
        QVERIFY(stored.logging.logToFile);
        QCOMPARE(stored.logging.maxUiLogLines, 2000u);
    }

    // The main window's part: its menu shows the dialog it is handed.
    void configurationMenuRunsTheDialog() {
        // The main window reaches its siblings only through what it is handed.
        MainWindow().SetSiblings(
            {[this] { return logForm.get(); }, [this] { return dialog.get(); }, nullptr, nullptr});
        ShowMainWindow();
        bool opened = false;
        QTimer driver;
        driver.setSingleShot(true);
        connect(&driver, &QTimer::timeout, dialog.get(), [&] {
            opened = dialog->isVisible();
            ClickBox(dialog->chbAlwaysOnTop);
            ChooseCapacity(*dialog, "500");
            QTest::mouseClick(dialog->btnApply, Qt::LeftButton);
            if (dialog->isVisible()) {
                dialog->reject();
            }
        });
        driver.start(0);
        mainForm->actShowSettings->trigger();
        QVERIFY(opened);
        QVERIFY(appSettings.frmMain.alwaysOnTop);
        QVERIFY(mainForm->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QCOMPARE(logForm->maxUiLogLines, 500u);
    }
};

// Creates the application object and runs the private slots as tests, with init and cleanup around
// every data row. The include after it brings in the meta-object code, which a Q_OBJECT class
// defined in a source file needs.
QTEST_MAIN(TestSettingsDialog)
#include "test_settings_dialog.moc"
