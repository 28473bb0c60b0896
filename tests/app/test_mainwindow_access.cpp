// The main window by keyboard and through the accessibility interface, as a keyboard user and a
// screen reader reach it: menu mnemonics, Enter and Press on the buttons, names, the result
// line, and the message box of a start-up failure.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/FormMain.h"
#include "ping/Ping.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "support/FakeIcmpApi.h"

namespace {

QAccessibleInterface* Accessible(QObject* object) {
    return QAccessible::queryAccessibleInterface(object);
}

// Each time `widget` appears, what the accessibility interface then says of it.
class Appearances : public QObject {
  public:
    explicit Appearances(QWidget* widget) : widget(widget) { widget->installEventFilter(this); }
    QList<std::pair<QAccessible::Role, QString>> seen;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget && event->type() == QEvent::Show) {
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
            seen.append({iface->role(), iface->text(QAccessible::Name)});
        }
        return false;
    }

  private:
    QWidget* widget;
};

}  // namespace

class TestMainWindowAccess : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<FakeIcmpApi> fake;
    std::unique_ptr<ScopedFakeIcmp> installed;
    std::unique_ptr<TfrmMain> form;

    void ShowActive() {
        form->show();
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
    }

  private Q_SLOTS:
    void init() {
        // Whatever the window writes at its close goes to a folder of the test's own.
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        platform::SetExeNameForTesting(dir->filePath(QStringLiteral("korvander")).toStdString());
        fake = std::make_unique<FakeIcmpApi>();
        installed = std::make_unique<ScopedFakeIcmp>(*fake);
        platform::SetShowMessageHook([](const std::string&) {});
        form = std::make_unique<TfrmMain>();
    }

    void cleanup() {
        form.reset();
        PingCleanup();
        installed.reset();
        fake.reset();
        platform::SetShowMessageHook({});
        platform::SetExeNameForTesting(std::string());
        dir.reset();
    }

    // Alt+letter opens the menu, the item's letter then triggers it, and nothing is typed
    // into the field that has the focus.
    void menuMnemonics_data() {
        QTest::addColumn<int>("menuKey");
        QTest::addColumn<QString>("menu");
        QTest::addColumn<int>("itemKey");
        QTest::addColumn<QString>("action");
        QTest::newRow("File, Exit") << int(Qt::Key_F) << "miFile" << int(Qt::Key_X) << "FileExit";
        QTest::newRow("View, Log") << int(Qt::Key_V) << "miView" << int(Qt::Key_L) << "actShowLog";
        QTest::newRow("Configuration, Settings")
            << int(Qt::Key_C) << "miSettings" << int(Qt::Key_S) << "actShowSettings";
        QTest::newRow("Help, About")
            << int(Qt::Key_H) << "miHelp" << int(Qt::Key_A) << "actShowAbout";
    }
    void menuMnemonics() {
        QFETCH(int, menuKey);
        QFETCH(QString, menu);
        QFETCH(int, itemKey);
        QFETCH(QString, action);
        ShowActive();
        auto* popup = form->findChild<QMenu*>(menu);
        auto* item = form->findChild<QAction*>(action);
        QVERIFY(popup != nullptr && item != nullptr);
        QSignalSpy triggered(item, &QAction::triggered);
        form->edIp->setFocus();
        const QString before = form->edIp->text();

        QTest::keyClick(form->edIp, Qt::Key(menuKey), Qt::AltModifier);
        QTRY_VERIFY(popup->isVisible());
        QCOMPARE(form->edIp->text(), before);
        QTest::keyClick(popup, Qt::Key(itemKey));
        QTRY_COMPARE(triggered.count(), 1);
        QTRY_VERIFY(!popup->isVisible());
        QCOMPARE(form->edIp->text(), before);
    }

    // Enter on the focused button and a screen reader's Press both press it.
    void buttonsPressedByEnterAndPress_data() {
        QTest::addColumn<bool>("throughAccessibility");
        QTest::newRow("Enter") << false;
        QTest::newRow("Press action") << true;
    }
    void buttonsPressedByEnterAndPress() {
        QFETCH(bool, throughAccessibility);
        ShowActive();
        const auto press = [&](QPushButton* button) {
            if (throughAccessibility) {
                QAccessibleActionInterface* actions = Accessible(button)->actionInterface();
                QVERIFY(actions != nullptr);
                QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
                actions->doAction(QAccessibleActionInterface::pressAction());
            } else {
                button->setFocus();
                QTest::keyClick(button, Qt::Key_Return);
            }
        };
        form->edIp->setText(QStringLiteral("127.0.0.1"));
        form->edPackets->setText(QStringLiteral("3"));
        press(form->btnStart);
        QTRY_COMPARE(form->lblStatus->text(), QStringLiteral("0 error(s) in 3 tries"));
        QCOMPARE(fake->echoes, 3);

        // Stop pressed during a run ends it after the try in progress.
        form->edPackets->setText(QStringLiteral("1000"));
        // The probes run off the GUI thread: the press comes from the GUI thread while the
        // second probe waits.
        std::atomic<int> echoes{0};
        std::atomic<bool> secondWaits{false};
        fake->onEcho = [&] {
            if (++echoes == 2) {
                secondWaits = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        };
        QTimer poll;
        poll.setInterval(5);
        connect(&poll, &QTimer::timeout, [&] {
            if (secondWaits.exchange(false)) {
                press(form->btnStop);
            }
        });
        poll.start();
        form->lblStatus->setText(QString());
        press(form->btnStart);
        QTRY_VERIFY(!form->lblStatus->text().isEmpty());
        // Either way the press lands while the second probe waits, so the run ends after it.
        const QRegularExpression stopped(QStringLiteral("^0 error\\(s\\) in ([0-9]+) tries$"));
        const QRegularExpressionMatch match = stopped.match(form->lblStatus->text());
        QVERIFY2(match.hasMatch(), qPrintable(form->lblStatus->text()));
        const int tries = match.captured(1).toInt();
        QCOMPARE(tries, 2);
        QVERIFY(form->stopRequested);
    }

    // The keypad's Enter counts too; with a modifier, or on a disabled button, it presses nothing.
    void enterVariants() {
        ShowActive();
        form->btnStop->setFocus();
        QTest::keyClick(form->btnStop, Qt::Key_Enter, Qt::KeypadModifier);
        QVERIFY(form->stopRequested);
        form->stopRequested = false;
        QTest::keyClick(form->btnStop, Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(!form->stopRequested);
        form->btnStop->setEnabled(false);
        QTest::keyClick(form->btnStop, Qt::Key_Return);
        QVERIFY(!form->stopRequested);
    }

    void everyControlHasAName_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        QTest::newRow("address field") << "edIp"
                                       << "Target IP";
        QTest::newRow("packets field") << "edPackets"
                                       << "Number of packets";
        QTest::newRow("error limit field") << "edErrorLimit"
                                           << "Error limit";
        QTest::newRow("Start") << "btnStart"
                               << "Start";
        QTest::newRow("Stop") << "btnStop"
                              << "Stop";
        QTest::newRow("progress bar") << "pbar"
                                      << "Progress";
    }
    void everyControlHasAName() {
        QFETCH(QString, control);
        QFETCH(QString, name);
        auto* widget = form->findChild<QWidget*>(control);
        QVERIFY(widget != nullptr);
        QCOMPARE(Accessible(widget)->text(QAccessible::Name), name);
    }

    // The result shows on one line within the window: whole, or (past the smallest font) its
    // start and an ellipsis; the tooltip and the accessible name carry all of it either way.
    void resultLineShowsTheWholeText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("whole");  // the window's own font shows it whole on any machine
        QTest::newRow("short") << "0 error(s) in 200 tries" << true;
        QTest::newRow("hundred") << "Error limit reached (100 in 100 tries)!" << true;
        QTest::newRow("ten thousand") << "Error limit reached (10000 in 10000 tries)!" << true;
        // The widest the window prints: the error count through %d.
        QTest::newRow("widest counts")
            << "Error limit reached (-2147483648 in 4294967295 tries)!" << false;
    }
    void resultLineShowsTheWholeText() {
        QFETCH(QString, text);
        QFETCH(bool, whole);
        ShowActive();
        StatusLabel* label = form->lblStatus;
        label->setText(text);
        QCOMPARE(label->toolTip(), text);
        QCOMPARE(Accessible(label)->text(QAccessible::Name), text);
        const QRect room = label->contentsRect();
        QVERIFY(label->geometry().right() < form->centralWidget()->width());
        const QString shown = label->ShownText();
        QVERIFY2(label->fontMetrics().horizontalAdvance(shown) <= room.width(), qPrintable(shown));
        if (shown != text) {
            QVERIFY2(!whole, qPrintable(shown));
            QVERIFY2(shown.endsWith(QChar(0x2026)) && text.startsWith(shown.chopped(1)),
                     qPrintable(shown));
        }
        QVERIFY(label->font().pixelSize() >= 8);
        QVERIFY(label->font().pixelSize() <= form->font().pixelSize());
        // A short text after a long one is shown in the form's font again.
        label->setText(QStringLiteral("1 error(s) in 1 tries"));
        QCOMPARE(label->font().pixelSize(), form->font().pixelSize());
        QCOMPARE(Accessible(label)->text(QAccessible::Name),
                 QStringLiteral("1 error(s) in 1 tries"));
    }

    // Set past the label's own setText (a QLabel pointer), the text is taken up when painted.
    void resultSetAsAPlainLabel() {
        ShowActive();
        const QString text = QStringLiteral("Error limit reached (10000 in 10000 tries)!");
        static_cast<QLabel*>(form->lblStatus)->setText(text);
        form->lblStatus->repaint();
        QCOMPARE(form->lblStatus->toolTip(), text);
        QVERIFY(form->lblStatus->fontMetrics().horizontalAdvance(text) <=
                form->lblStatus->contentsRect().width());
    }

    // The result of a run is announced whatever has the focus: a notification carrying the
    // whole text appears (a screen reader speaks what appears so; the platform's bridge makes the
    // show of a control an event), also when a run ends as the last did. Clearing the line at
    // Start announces nothing.
    void resultIsAnnounced() {
        ShowActive();
        form->edIp->setText(QStringLiteral("127.0.0.1f"));
        form->edErrorLimit->setText(QStringLiteral("10"));
        form->edIp->setFocus();
        auto* notification = form->lblStatus->findChild<QWidget*>(QStringLiteral("announcement"));
        QVERIFY(notification != nullptr);
        Appearances appearances(notification);
        const QString result = QStringLiteral("Error limit reached (10 in 10 tries)!");
        for (int run = 1; run <= 2; ++run) {
            Accessible(form->btnStart)
                ->actionInterface()
                ->doAction(QAccessibleActionInterface::pressAction());
            // Press clicks a moment later, and the line holds the last result until then.
            QTRY_COMPARE(appearances.seen.size(), run);
            QCOMPARE(form->lblStatus->text(), result);
            QCOMPARE(appearances.seen.back().first, QAccessible::Notification);
            QCOMPARE(appearances.seen.back().second, result);
        }
        // Cleared, it is gone, so a new show of the window repeats nothing.
        form->lblStatus->setText(QString());
        QVERIFY(notification->isHidden());
        // Nothing of it shows to the eye or takes the focus.
        QVERIFY(notification->size().isEmpty());
        QCOMPARE(notification->focusPolicy(), Qt::NoFocus);
        QCOMPARE(QApplication::focusWidget(), form->edIp);
    }

    // No ICMP socket: the box that says so carries the warning icon, not the information one.
    void noSocketMessageIsAWarning() {
        form.reset();
        PingCleanup();
        platform::SetShowMessageHook({});
        fake->failCreate = true;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString shown;
        QTimer closer;
        connect(&closer, &QTimer::timeout, this, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
                    icon = box->icon();
                    shown = box->text();
                    box->accept();
                }
            }
        });
        closer.start(20);
        // Ends a box that never showed, so the test cannot hang.
        QTimer::singleShot(5000, this, [] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                modal->close();
            }
        });
        form = std::make_unique<TfrmMain>();
        closer.stop();
        QVERIFY(shown.startsWith(QStringLiteral("Failed to create pIcmpFile")));
        QCOMPARE(icon, QMessageBox::Warning);
    }
};

QTEST_MAIN(TestMainWindowAccess)
#include "test_mainwindow_access.moc"
