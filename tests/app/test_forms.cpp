// The program's forms as CreateForms makes them: what start-up leaves for later is there when the
// user asks for it, and shows what it would have shown.
#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

#include "about/FormAbout.h"
#include "app/Forms.h"
#include "log/Log.h"
#include "log/LogUnit.h"
#include "ping/Ping.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "settings/FormSettings.h"
#include "settings/Settings.h"

class TestForms : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir;

    void Start() {
        CreateForms();
        frmMain->show();
        QVERIFY(QTest::qWaitForWindowExposed(frmMain));
    }

  private Q_SLOTS:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        platform::SetExeNameForTesting(
            QFile::encodeName(dir->filePath(QStringLiteral("korvander"))).toStdString());
        platform::SetShowMessageHook([](const std::string&) {});
        appSettings = Settings();
    }

    void cleanup() {
        if (frmMain != nullptr) {
            frmMain->close();
        }
        DestroyForms();
        CLog::Destroy();
        PingCleanup();
        platform::SetShowMessageHook({});
        platform::SetExeNameForTesting(std::string());
        dir.reset();
    }

    // Help, About shows the About window, built then; a second time shows the same one.
    void aboutIsBuiltWhenFirstAskedFor() {
        Start();
        QCOMPARE(frmAbout, nullptr);
        QWidget* shown = nullptr;
        const auto closeIt = [&] {
            shown = QApplication::activeModalWidget();
            if (shown != nullptr) {
                shown->close();
            }
        };
        QTimer::singleShot(0, frmMain, closeIt);
        frmMain->actShowAbout->trigger();
        QVERIFY(frmAbout != nullptr);
        QCOMPARE(shown, static_cast<QWidget*>(frmAbout));
        TfrmAbout* first = frmAbout;
        QTimer::singleShot(0, frmMain, closeIt);
        frmMain->actShowAbout->trigger();
        QCOMPARE(frmAbout, first);
        QCOMPARE(shown, static_cast<QWidget*>(first));
    }

    // Configuration, Settings shows the settings dialog, built then.
    void settingsAreBuiltWhenFirstAskedFor() {
        Start();
        QCOMPARE(frmSettings, nullptr);
        QWidget* shown = nullptr;
        QTimer::singleShot(0, frmMain, [&] {
            shown = QApplication::activeModalWidget();
            if (shown != nullptr) {
                shown->close();
            }
        });
        frmMain->actShowSettings->trigger();
        QVERIFY(frmSettings != nullptr);
        QCOMPARE(shown, static_cast<QWidget*>(frmSettings));
    }

    // The log window comes after the main window's first paint, with what was logged since the
    // first show in its order and trimmed to the stored capacity, and becomes the sink itself.
    void logWindowIsBuiltAfterTheFirstPaintWithWhatWasLogged() {
        appSettings.logging.maxUiLogLines = 5;
        CreateForms();
        QCOMPARE(frmLog, nullptr);
        frmMain->show();
        // Before the event loop: nothing is painted yet, so the window is not there either.
        QCOMPARE(frmLog, nullptr);
        for (int i = 0; i < 7; ++i) {
            CLog::Instance()->Print("message %d\n", i);
        }
        QTRY_VERIFY(frmLog != nullptr);
        QCOMPARE(frmLog->maxUiLogLines, 5u);
        CLog::Instance()->Print("after\n");
        QTRY_COMPARE(frmLog->LineCount(), 5);
        QCOMPARE(frmLog->Lines(),
                 (QStringList{QStringLiteral("message 3"), QStringLiteral("message 4"),
                              QStringLiteral("message 5"), QStringLiteral("message 6"),
                              QStringLiteral("after")}));
        QVERIFY(!frmLog->isVisible());
    }

    // View, Log before the window was built builds and shows it, "Application started" in it.
    void viewLogBeforeTheWindowIsBuiltShowsIt() {
        CreateForms();
        frmMain->show();
        frmMain->actShowLog->trigger();
        QVERIFY(frmLog != nullptr);
        QVERIFY(frmLog->isVisible());
        TfrmLog* built = frmLog;
        QTRY_COMPARE(frmLog->Lines(), QStringList{QStringLiteral("Application started")});
        // The main window's paint and the fallback do not build another.
        QTest::qWait(700);
        QCOMPARE(frmLog, built);
    }

    // File, Exit carries the style's close icon once the menu is open.
    void exitShowsItsIconInTheOpenMenu() {
        Start();
        frmMain->miFile->popup(frmMain->mapToGlobal(QPoint(0, 0)));
        QTRY_VERIFY(frmMain->miFile->isVisible());
        QVERIFY(!frmMain->FileExit->icon().isNull());
        frmMain->miFile->close();
    }
};

QTEST_MAIN(TestForms)
#include "test_forms.moc"
