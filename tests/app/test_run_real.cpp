// A whole run through the main window against the kernel's echo on loopback.
#include <QtTest>
#include <string>
#include <vector>

#include "app/FormMain.h"
#include "log/Log.h"
#include "ping/Ping.h"
#include "platform/IcmpApi.h"
#include "platform/Messages.h"
#include "support/LogCapture.h"
#include "support/MainWindowRun.h"

class TestRunReal : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void fiftyProbesToLoopbackEndWithoutErrors() {
        std::vector<std::string> messages;
        platform::SetShowMessageHook([&](const std::string& text) { messages.push_back(text); });
        TfrmMain form;
        if (!PingRunning()) {
            QSKIP(qPrintable("no ICMP socket may be opened here (" +
                             QString::fromStdString(messages.empty() ? "" : messages[0]) +
                             "); CI runs it as root"));
        }
        std::vector<std::string> logLines;
        CaptureLog(&logLines);
        StartRun(form, "127.0.0.1", "50", "10");
        QCOMPARE(form.lblStatus->text(), QString("0 error(s) in 50 tries"));
        QVERIFY(logLines.empty());
        PingCleanup();
        platform::SetShowMessageHook({});
    }
};

QTEST_MAIN(TestRunReal)
#include "test_run_real.moc"
