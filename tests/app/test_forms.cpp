// The program's forms as CreateForms makes them: what start-up leaves for first use is there
// when the user asks for it.
#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

#include "about/FormAbout.h"
#include "app/Forms.h"
#include "log/Log.h"
#include "ping/Ping.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "settings/FormSettings.h"
#include "settings/Settings.h"

class TestForms : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir;

  private Q_SLOTS:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        platform::SetExeNameForTesting(
            QFile::encodeName(dir->filePath(QStringLiteral("korvander"))).toStdString());
        platform::SetShowMessageHook([](const std::string&) {});
        appSettings = Settings();
        CreateForms();
        frmMain->show();
        QVERIFY(QTest::qWaitForWindowExposed(frmMain));
    }

    void cleanup() {
        frmMain->close();
        DestroyForms();
        CLog::Destroy();
        PingCleanup();
        platform::SetShowMessageHook({});
        platform::SetExeNameForTesting(std::string());
        dir.reset();
    }

    // Help, About shows the About window, built then; a second time shows the same one.
    void aboutIsBuiltWhenFirstAskedFor() {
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

    // File, Exit carries the style's close icon once the menu is open.
    void exitShowsItsIconInTheOpenMenu() {
        frmMain->miFile->popup(frmMain->mapToGlobal(QPoint(0, 0)));
        QTRY_VERIFY(frmMain->miFile->isVisible());
        QVERIFY(!frmMain->FileExit->icon().isNull());
        frmMain->miFile->close();
    }
};

QTEST_MAIN(TestForms)
#include "test_forms.moc"
