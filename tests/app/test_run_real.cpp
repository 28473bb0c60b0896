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

// Both tests keep one order: the message hook first, then the form, then the check that probing
// can work here, and only then the log capture and the run. StartRun comes back once the run has
// ended, so the status label, the report header and the captured lines can be compared straight
// after it.
class TestRunReal : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void fiftyProbesToLoopbackEndWithoutErrors() {
        std::vector<std::string> messages;
        // Installed before the form exists, so that a message shown while it is being built lands
        // in the list; the first one is quoted in the skip text below.
        platform::SetShowMessageHook([&](const std::string& text) { messages.push_back(text); });
        TfrmMain form;
        if (!PingRunning()) {
            QSKIP(qPrintable("no ICMP socket may be opened here (" +
                             QString::fromStdString(messages.empty() ? "" : messages[0]) +
                             "); CI runs it as root"));
        }
        std::vector<std::string> logLines;
        // Capture starts only once the form is up, so lines logged while it was built do not count
        // against the run.
        CaptureLog(&logLines);
        StartRun(form, "127.0.0.1", "50", "10");
        QCOMPARE(form.lblStatus->text(), QString("0 error(s) in 50 tries"));
        QVERIFY(logLines.empty());
        PingCleanup();
        platform::SetShowMessageHook({});
    }

    // "Target IP" takes IPv6 and host names too, worked out once on the run's thread; names
    // only inside the test's own namespace, whose hosts file has them (in-netns.sh).
    void targetsByAddressAndName_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("address");  // the report's: what was probed
        QTest::addColumn<QString>("logged");   // the one line logged, or empty
        QTest::addColumn<bool>("needsNames");
        QTest::newRow("IPv4") << "127.0.0.1"
                              << "0 error(s) in 20 tries"
                              << "127.0.0.1"
                              << "" << false;
        QTest::newRow("IPv6") << "::1"
                              << "0 error(s) in 20 tries"
                              << "::1"
                              << "" << false;
        QTest::newRow("IPv6 name") << "korvander-v6.test"
                                   << "0 error(s) in 20 tries"
                                   << "::1"
                                   << "" << true;
        QTest::newRow("IPv4 name") << "korvander-v4.test"
                                   << "0 error(s) in 20 tries"
                                   << "127.0.0.1"
                                   << "" << true;
        // Every try then fails unsent and unlogged, as for any text that is no address.
        QTest::newRow("no such name")
            << "no-such-host.test"
            << "Error limit reached (5 in 5 tries)!"
            << ""
            << "Target \"no-such-host.test\" could not be resolved: " << true;
    }
    void targetsByAddressAndName() {
        QFETCH(QString, target);
        QFETCH(QString, status);
        QFETCH(QString, address);
        QFETCH(QString, logged);
        QFETCH(bool, needsNames);
        // The address rows run anywhere; the name rows are skipped before a form is built unless
        // the variable marks the namespace.
        if (needsNames && qEnvironmentVariableIsEmpty("KORVANDER_TEST_NETNS_HOSTS")) {
            QSKIP("names resolve only inside the test's own namespace (test_run_real_netns)");
        }
        std::vector<std::string> messages;
        platform::SetShowMessageHook([&](const std::string& text) { messages.push_back(text); });
        TfrmMain form;
        if (!PingRunning()) {
            QSKIP("no ICMP socket may be opened here; CI runs it as root");
        }
        std::vector<std::string> logLines;
        CaptureLog(&logLines);
        // 20 tries with an error limit of 5: a name that does not resolve fails every try, so that
        // row stops at 5 in 5 and never reaches 20.
        StartRun(form, target, "20", "5");
        QCOMPARE(form.lblStatus->text(), status);
        QCOMPARE(QString::fromStdString(form.RunHeader().address), address);
        if (logged.isEmpty()) {
            QVERIFY2(logLines.empty(), logLines.empty() ? "" : logLines.front().c_str());
        } else {
            // One line for the whole run although five tries failed; logging at each try would
            // give five.
            QCOMPARE(logLines.size(), size_t{1});
            QVERIFY2(QString::fromStdString(logLines[0]).startsWith(logged), logLines[0].c_str());
            // The expected prefix already ends in a colon and a blank, so the line must hold at
            // least two more characters after it.
            QVERIFY(logLines[0].size() > static_cast<size_t>(logged.size()) + 1);  // a reason
        }
        PingCleanup();
        platform::SetShowMessageHook({});
        // Checked after the cleanup, during which the hook was still in place, so a message from
        // shutting down fails the test too.
        QVERIFY(messages.empty());
    }
};

QTEST_MAIN(TestRunReal)
#include "test_run_real.moc"
