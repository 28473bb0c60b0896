// The log window as the program wires it: the main window's first show makes it the logger's
// sink with the stored capacity, a run's failures reach it, and View, Log shows it.
#include <net/if.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <memory>
#include <string>
#include <vector>

#include "app/Forms.h"
#include "log/Log.h"
#include "log/LogUnit.h"
#include "ping/Ping.h"
#include "platform/Messages.h"
#include "platform/Paths.h"
#include "settings/Settings.h"
#include "support/FakeIcmpApi.h"
#include "support/MainWindowRun.h"
#include "support/TestEnv.h"

namespace {

QStringList Lines(const TfrmLog& form) {
    return form.Lines();
}

bool AllFailures(const QStringList& lines) {
    static const QRegularExpression failure(
        QStringLiteral("^PING Error: icmpEcho\\.Status=11010 \\(requestSize = \\d+\\)$"));
    for (const QString& line : lines) {
        if (!failure.match(line).hasMatch()) {
            return false;
        }
    }
    return true;
}

// Set up by logwindow_silent_target.sh in the namespace's ctest entry: the echo requests to
// kSilentTarget go to a veth end that drops them, never leave the namespace and time out.
constexpr const char* kSilentInterface = "kvlw0";
constexpr const char* kSilentTarget = "198.51.100.2";

}  // namespace

class TestLogWindowApp : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir;
    std::vector<std::string> messages;
    // Installed until the forms are gone: closing the main window shuts the echo service down.
    std::unique_ptr<FakeIcmpApi> fake;
    std::unique_ptr<ScopedFakeIcmp> installedFake;

    void WriteSettings(const QByteArray& json) {
        QFile file(QString::fromStdString(platform::SettingsFileName()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(json);
    }

    void StartProgram() {
        CreateForms();
        frmMain->show();
        QVERIFY(QTest::qWaitForWindowExposed(frmMain));
        // Built once the main window is painted.
        QTRY_VERIFY(frmLog != nullptr);
    }

    void Run(const char* address, const char* packets, const char* limit) {
        StartRun(*frmMain, QString::fromLatin1(address), QString::fromLatin1(packets),
                 QString::fromLatin1(limit));
    }

  private Q_SLOTS:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        // Settings and log file go beside a program that lives in the temporary folder.
        platform::SetExeNameForTesting(
            QFile::encodeName(dir->filePath(QStringLiteral("korvander"))).toStdString());
        appSettings = Settings();
        messages.clear();
        platform::SetShowMessageHook([this](const std::string& text) { messages.push_back(text); });
    }

    void cleanup() {
        if (frmMain != nullptr) {
            frmMain->close();
        }
        DestroyForms();
        CLog::Instance()->SetFile(std::string());
        CLog::Destroy();
        PingCleanup();
        installedFake.reset();
        fake.reset();
        platform::SetShowMessageHook({});
        platform::SetExeNameForTesting(std::string());
        dir.reset();
    }

    void failuresOfARunReachTheWindow() {
        fake = std::make_unique<FakeIcmpApi>();
        fake->defaultAnswer = FakeIcmpApi::Answer::NoReply;
        installedFake = std::make_unique<ScopedFakeIcmp>(*fake);
        WriteSettings(R"({ "logging": { "maxUiLogLines": 4 } })");
        StartProgram();
        QCOMPARE(frmLog->maxUiLogLines, 4u);
        QVERIFY(!frmLog->isVisible());

        Run("127.0.0.1", "10", "3");
        QCOMPARE(fake->echoes, 3);
        QTRY_COMPARE_WITH_TIMEOUT(frmLog->LineCount(), 4, 2000);
        QStringList lines = Lines(*frmLog);
        QCOMPARE(lines.takeFirst(), QStringLiteral("Application started"));
        QVERIFY2(AllFailures(lines), qPrintable(lines.join('|')));

        frmMain->actShowLog->trigger();
        QVERIFY(frmLog->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(frmLog));

        // Closed, it keeps collecting; View, Log shows what came meanwhile, within the capacity.
        QVERIFY(frmLog->close());
        QVERIFY(!frmLog->isVisible());
        QVERIFY(frmMain->isVisible());
        Run("127.0.0.1", "10", "2");
        QTRY_VERIFY_WITH_TIMEOUT(!Lines(*frmLog).contains(QStringLiteral("Application started")),
                                 2000);
        QCOMPARE(frmLog->LineCount(), 4);
        QVERIFY(AllFailures(Lines(*frmLog)));
        frmMain->actShowLog->trigger();
        QVERIFY(frmLog->isVisible());
        QVERIFY(messages.empty());
    }

    // A real run whose probes time out, inside a namespace of the test's own: each failure is
    // on screen within about a tick of being logged.
    void timeoutsOfARealRunShowWhileItRuns() {
        if (!testenv::IsRoot()) {
            QSKIP(testenv::RootSkipReason().c_str());
        }
        if (qEnvironmentVariable("KORVANDER_LOGWIN_NETNS") != QLatin1String("1") ||
            if_nametoindex(kSilentInterface) == 0) {
            QSKIP(
                "runs only inside its own network namespace (ctest entry "
                "test_logwindow_app_netns)");
        }
        StartProgram();
        if (!PingRunning()) {
            QSKIP(
                qPrintable(QStringLiteral("no ICMP socket here: %1")
                               .arg(QString::fromStdString(messages.empty() ? "" : messages[0]))));
        }

        // The window's own sink behind one that notes when each message was logged.
        struct Noted {
            QElapsedTimer clock;
            std::vector<qint64> loggedAt;
        } noted;
        noted.clock.start();
        CLog::Instance()->SetCallback(
            [](void* context, char* text) {
                auto* n = static_cast<Noted*>(context);
                n->loggedAt.push_back(n->clock.elapsed());
                TfrmLog::OnLog(frmLog, text);
            },
            &noted);
        // When the view changes, and how many lines it then has.
        std::vector<std::pair<qint64, int>> shown;
        connect(frmLog->redMain->document(), &QTextDocument::contentsChanged, this,
                [&] { shown.emplace_back(noted.clock.elapsed(), frmLog->LineCount()); });
        Run(kSilentTarget, "3", "3");
        QTRY_COMPARE_WITH_TIMEOUT(frmLog->LineCount(), 4, 2000);
        disconnect(frmLog->redMain->document(), nullptr, this, nullptr);
        CLog::Instance()->SetCallback(TfrmLog::OnLog, frmLog);

        QStringList lines = Lines(*frmLog);
        QCOMPARE(lines.takeFirst(), QStringLiteral("Application started"));
        QVERIFY2(AllFailures(lines), qPrintable(lines.join('|')));
        QCOMPARE(noted.loggedAt.size(), size_t(3));
        qint64 worst = 0;
        for (size_t i = 0; i < noted.loggedAt.size(); ++i) {
            const int wanted = static_cast<int>(i) + 2;
            qint64 shownAt = -1;
            for (const auto& [at, count] : shown) {
                if (count >= wanted) {
                    shownAt = at;
                    break;
                }
            }
            QVERIFY(shownAt >= 0);
            worst = std::max(worst, shownAt - noted.loggedAt[i]);
        }
        qInfo("longest time from a failure to its line on screen: %lld ms", worst);
        // One timer period, and slack for a loaded machine.
        QVERIFY2(worst <= 1000, qPrintable(QString::number(worst)));
    }
};

QTEST_MAIN(TestLogWindowApp)
#include "test_logwindow_app.moc"
