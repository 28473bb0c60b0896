// The program's forms as CreateForms makes them: what start-up leaves for later is there when the
// user asks for it, and shows what it would have shown.
#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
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
#include "statsview/FormStats.h"
#include "support/FakeIcmpApi.h"
#include "support/MainWindowRun.h"

class TestForms : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<FakeIcmpApi> fake;
    std::unique_ptr<ScopedFakeIcmp> installedFake;

    // Records the order in which `form` goes.
    static void Watch(QObject* form, QStringList* gone) {
        const QString name = form->objectName();
        QObject::connect(form, &QObject::destroyed, [gone, name] { gone->append(name); });
    }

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
        installedFake.reset();
        fake.reset();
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

    // The way out of the program, with each window built or not (they are built on first use),
    // after the main window closed, or closed during a run whose every probe fails and is logged
    // as the forms go. Each form goes once, before what it uses: the Statistics window before the
    // main window whose figures it reads, the main window (its run thread and its logger, which it
    // disposes of) before the log window they write to. Under the sanitizer build a form used
    // after it went fails here too.
    void closingAtExit_data() {
        QTest::addColumn<bool>("log");
        QTest::addColumn<bool>("dialogs");
        QTest::addColumn<bool>("stats");
        QTest::addColumn<bool>("running");
        QTest::newRow("the main window alone") << false << false << false << false;
        QTest::newRow("with the log window") << true << false << false << false;
        QTest::newRow("with the dialogs") << false << true << false << false;
        QTest::newRow("with the Statistics window") << false << false << true << false;
        QTest::newRow("every window") << true << true << true << false;
        QTest::newRow("every window, during a run") << true << true << true << true;
        QTest::newRow("the Statistics window, during a run") << false << false << true << true;
    }
    void closingAtExit() {
        QFETCH(bool, log);
        QFETCH(bool, dialogs);
        QFETCH(bool, stats);
        QFETCH(bool, running);
        fake = std::make_unique<FakeIcmpApi>();
        fake->defaultAnswer = FakeIcmpApi::Answer::NoReply;
        installedFake = std::make_unique<ScopedFakeIcmp>(*fake);
        CreateForms();
        QStringList gone;
        Watch(frmMain, &gone);
        QStringList built{QStringLiteral("frmMain")};
        if (log) {
            Watch(LogWindow(), &gone);
            built << QStringLiteral("frmLog");
        }
        if (dialogs) {
            Watch(SettingsWindow(), &gone);
            Watch(AboutWindow(), &gone);
            built << QStringLiteral("frmSettings") << QStringLiteral("frmAbout");
        }
        if (stats) {
            frmMain->actShowStats->trigger();
            QVERIFY(frmMain->StatsWindow() != nullptr);
            Watch(frmMain->StatsWindow(), &gone);
            built << QStringLiteral("frmStats");
        }
        frmMain->show();
        if (running) {
            // Closed once some probes went; Start returns when the run has ended, which the
            // close asks for.
            std::atomic<int> probes{0};
            fake->onEcho = [&probes] { ++probes; };
            QTimer closer;
            closer.setInterval(5);
            QObject::connect(&closer, &QTimer::timeout, frmMain, [&] {
                if (probes >= 20) {
                    closer.stop();
                    frmMain->close();
                }
            });
            closer.start();
            StartRun(*frmMain, QStringLiteral("127.0.0.1"), QStringLiteral("1000000"),
                     QStringLiteral("1000000"));
            fake->onEcho = {};
            QVERIFY(frmMain->runStats.Snapshot().tries >= 20);
        }
        frmMain->close();
        if (!log && frmLog != nullptr) {
            // The first paint built it.
            Watch(frmLog, &gone);
            built << QStringLiteral("frmLog");
        }
        DestroyForms();

        QCOMPARE(frmMain, nullptr);
        QCOMPARE(frmLog, nullptr);
        QCOMPARE(frmSettings, nullptr);
        QCOMPARE(frmAbout, nullptr);
        QVERIFY(!CLog::Exists());
        QCOMPARE(LogWindow(), nullptr);
        QStringList each = gone;
        std::sort(each.begin(), each.end());
        std::sort(built.begin(), built.end());
        QCOMPARE(each, built);
        const qsizetype main = gone.indexOf(QStringLiteral("frmMain"));
        for (const QString& name : gone) {
            const bool before = name == QStringLiteral("frmStats");
            if (name != QStringLiteral("frmMain")) {
                QVERIFY2(before ? gone.indexOf(name) < main : gone.indexOf(name) > main,
                         qPrintable(gone.join(QLatin1Char(' '))));
            }
        }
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
