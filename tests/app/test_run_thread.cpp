// The run goes on off the GUI thread: the window answers at once during slow probes, a modal
// dialog does not hold the run up, and Stop is seen while a probe still waits.
#include <QDialog>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>
#include <atomic>
#include <memory>
#include <thread>

#include "app/FormMain.h"
#include "ping/Ping.h"
#include "platform/Messages.h"
#include "support/FakeIcmpApi.h"
#include "support/LogCapture.h"
#include "support/MainWindowRun.h"

using namespace std::chrono_literals;

class TestRunThread : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<FakeIcmpApi> fake;
    std::unique_ptr<ScopedFakeIcmp> installed;
    std::unique_ptr<TfrmMain> form;
    std::vector<std::string> logLines;

    void Run(int packets) {
        StartRun(*form, QStringLiteral("127.0.0.1"), QString::number(packets),
                 QStringLiteral("10"));
    }

  private Q_SLOTS:
    void init() {
        fake = std::make_unique<FakeIcmpApi>();
        installed = std::make_unique<ScopedFakeIcmp>(*fake);
        platform::SetShowMessageHook([](const std::string&) {});
        form = std::make_unique<TfrmMain>();
        CaptureLog(&logLines);
    }

    void cleanup() {
        form.reset();
        PingCleanup();
        installed.reset();
        fake.reset();
        platform::SetShowMessageHook({});
    }

    void guiAnswersWhileEachProbeWaitsASecond() {
        fake->onEcho = [] { std::this_thread::sleep_for(1000ms); };
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 longest = 0;
        QTimer tick;
        tick.setInterval(10);
        connect(&tick, &QTimer::timeout, [&] {
            longest = std::max(longest, clock.elapsed() - last);
            last = clock.elapsed();
        });
        tick.start();
        Run(3);
        QCOMPARE(form->lblStatus->text(), QString("0 error(s) in 3 tries"));
        QVERIFY(clock.elapsed() >= 3000);
        // Frozen, the window would not answer for a whole second; the fine figure is measured
        // by the benchmark, this bound only keeps a loaded machine from failing it.
        QVERIFY2(longest < 250, qPrintable(QString::number(longest)));
    }

    void runGoesOnUnderAModalDialog() {
        fake->onEcho = [] { std::this_thread::sleep_for(20ms); };
        QString statusUnderDialog;
        QTimer::singleShot(0, [&] {
            QDialog dialog(form.get());
            QTimer::singleShot(1500, &dialog, [&] {
                statusUnderDialog = form->lblStatus->text();
                dialog.reject();
            });
            dialog.exec();
        });
        Run(10);
        // The whole run ended while the dialog was still open.
        QCOMPARE(statusUnderDialog, QString("0 error(s) in 10 tries"));
        QCOMPARE(fake->echoes, 10);
    }

    void stopDuringAProbesWaitEndsTheRunAfterThatProbe() {
        std::atomic<bool> seenDuringWait{false};
        std::atomic<bool> waiting{false};
        fake->onEcho = [&] {
            if (fake->echoes == 2) {
                waiting = true;
                std::this_thread::sleep_for(400ms);
                seenDuringWait = form->stopRequested.load();
            }
        };
        // The click comes from the GUI thread while the second probe waits.
        QTimer poll;
        poll.setInterval(5);
        connect(&poll, &QTimer::timeout, [&] {
            if (waiting.exchange(false)) {
                form->btnStop->click();
            }
        });
        poll.start();
        Run(200);
        QVERIFY(seenDuringWait);
        QCOMPARE(fake->echoes, 2);
        QCOMPARE(form->lblStatus->text(), QString("0 error(s) in 2 tries"));
        QVERIFY(form->btnStart->isEnabled());
    }

    void statusBarShowsTheTallyDuringARunOnly() {
        fake->answers = {FakeIcmpApi::Answer::Echo, FakeIcmpApi::Answer::NoReply,
                         FakeIcmpApi::Answer::Corrupt};
        fake->onEcho = [] { std::this_thread::sleep_for(100ms); };
        QStringList seen;
        QTimer sample;
        sample.setInterval(20);
        connect(&sample, &QTimer::timeout, [&] { seen << form->StatusBar->currentMessage(); });
        sample.start();
        Run(8);
        sample.stop();
        // The corrupt count, the last round trip ("-" before the first reply) and the address
        // probed, once the run's thread has worked it out.
        const QRegularExpression tally(
            QStringLiteral("^Try (\\d) of 8, (\\d) errors \\((\\d) corrupt\\), last "
                           "(\\d+\\.\\d{3} ms|-)(, to 127\\.0\\.0\\.1)?$"));
        // The run's end clears the bar; a sample may still fall after that in the same pass.
        while (!seen.isEmpty() && seen.last().isEmpty()) {
            seen.removeLast();
        }
        int last = -1;
        bool sawCorrupt = false;
        bool named = false;
        for (const QString& text : seen) {
            const auto m = tally.match(text);
            QVERIFY2(m.hasMatch(), qPrintable(text));
            QVERIFY(m.captured(1).toInt() >= last);
            last = m.captured(1).toInt();
            QVERIFY(m.captured(2).toInt() <= 2);
            QVERIFY(m.captured(3).toInt() <= 1);
            QVERIFY(m.captured(3).toInt() <= m.captured(2).toInt());
            QCOMPARE(m.captured(4) == QStringLiteral("-"), last == 0);
            sawCorrupt |= m.captured(3) == QStringLiteral("1");
            named = named || !m.captured(5).isEmpty();
        }
        QVERIFY(last >= 4);
        QVERIFY(sawCorrupt);
        QVERIFY(named);
        QCOMPARE(form->StatusBar->currentMessage(), QString());
        QCOMPARE(form->lblStatus->text(), QString("2 error(s) in 8 tries"));
    }

    void everyOutcomeReachesTheRunStatisticsAndStartClearsThem() {
        using A = FakeIcmpApi::Answer;
        fake->answers = {A::Echo, A::Corrupt, A::NoReply, A::Short, A::Echo};
        Run(5);
        stats::Summary s = form->runStats.Snapshot();
        QCOMPARE(s.tries, uint64_t{5});
        QCOMPARE(s.ok, uint64_t{2});
        QCOMPARE(s.mismatch, uint64_t{2});
        QCOMPARE(s.timeout, uint64_t{1});
        QCOMPARE(s.corruption.sizeMismatch, uint64_t{1});
        QCOMPARE(s.statusCodes[platform::IP_REQ_TIMED_OUT], uint64_t{1});
        const stats::ReportHeader header = form->RunHeader();
        QCOMPARE(header.target, std::string("127.0.0.1"));
        QCOMPARE(header.address, std::string("127.0.0.1"));
        QVERIFY(header.endedBy == ping::EndReason::Count);

        Run(1);
        s = form->runStats.Snapshot();
        QCOMPARE(s.tries, uint64_t{1});
        QCOMPARE(s.ok, uint64_t{1});
    }
};

QTEST_MAIN(TestRunThread)
#include "test_run_thread.moc"
