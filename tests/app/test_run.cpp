// The test run behind Start, driven through the real main window over a fake echo facility.
#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "app/FormMain.h"
#include "app/NumberText.h"
#include "app/Testutils.h"
#include "log/Log.h"
#include "ping/Ping.h"
#include "platform/Messages.h"
#include "support/FakeIcmpApi.h"
#include "support/LogCapture.h"
#include "support/MainWindowRun.h"

using Answer = FakeIcmpApi::Answer;

class TestRun : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<FakeIcmpApi> fake;
    std::unique_ptr<ScopedFakeIcmp> installed;
    std::unique_ptr<TfrmMain> form;
    // Filled through the pointer given to CaptureLog, with one element per logged line, its
    // newline included.
    std::vector<std::string> logLines;
    std::vector<std::string> messages;
    // Both flags are latched with |= in the fake's onEcho, so one probe that sees a button in the
    // wrong state is enough to fail the test, even if the state is right again at the end.
    bool startEnabledDuringRun = false;
    bool stopDisabledDuringRun = false;

    // The checks follow directly after each call, so they rely on the run being over when this
    // returns.
    void Run(const QString& address, const QString& packets, const QString& limit) {
        StartRun(*form, address, packets, limit);
    }

  private Q_SLOTS:
    void init() {
        fake = std::make_unique<FakeIcmpApi>();
        // The fake has to be in place before the window is made, because constructing the window
        // already opens the echo facility.
        installed = std::make_unique<ScopedFakeIcmp>(*fake);
        messages.clear();
        logLines.clear();
        platform::SetShowMessageHook([this](const std::string& text) { messages.push_back(text); });
        form = std::make_unique<TfrmMain>();
        CaptureLog(&logLines);
        startEnabledDuringRun = false;
        stopDisabledDuringRun = false;
        fake->onEcho = [this] {
            startEnabledDuringRun |= form->btnStart->isEnabled();
            stopDisabledDuringRun |= !form->btnStop->isEnabled();
        };
    }

    void cleanup() {
        // The window goes first, while the fake it used is still installed; the fake itself goes
        // only after the object that refers to it.
        form.reset();
        PingCleanup();
        installed.reset();
        fake.reset();
        // The hook captures this test object, so it is taken out rather than left for later
        // messages.
        platform::SetShowMessageHook({});
    }

    void runOutcome_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("packets");
        QTest::addColumn<QString>("limit");
        // E echo, C corrupted echo, F no reply; after the pattern, every probe gets `rest`.
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("rest");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("probes");
        QTest::addColumn<int>("progress");  // -1: not checked

        QTest::newRow("no packets") << "127.0.0.1"
                                    << "0"
                                    << "10"
                                    << ""
                                    << "E"
                                    << "0 error(s) in 0 tries" << 0 << 0;
        QTest::newRow("complete run") << "127.0.0.1"
                                      << "200"
                                      << "10"
                                      << ""
                                      << "E"
                                      << "0 error(s) in 200 tries" << 200 << 99;
        QTest::newRow("letters and empty limit mean 100 and 100")
            << "127.0.0.1"
            << "lots"
            << ""
            << ""
            << "F"
            << "Error limit reached (100 in 100 tries)!" << 100 << 99;
        // Hex as the number fields read it; a trailing blank makes the default.
        QTest::newRow("hex count, limit with a trailing blank")
            << "127.0.0.1"
            << "$0A"
            << "7 "
            << ""
            << "F"
            << "10 error(s) in 10 tries" << 10 << 90;
        QTest::newRow("limit 0 ends at the first failure")
            << "127.0.0.1"
            << "200"
            << "0"
            << "EEC"
            << "E"
            << "Error limit reached (1 in 3 tries)!" << 3 << 1;
        QTest::newRow("limit -1 is never reached") << "127.0.0.1"
                                                   << "30"
                                                   << "-1"
                                                   << ""
                                                   << "F"
                                                   << "30 error(s) in 30 tries" << 30 << 96;
        QTest::newRow("failures below the limit") << "127.0.0.1"
                                                  << "20"
                                                  << "10"
                                                  << "ECEF"
                                                  << "E"
                                                  << "2 error(s) in 20 tries" << 20 << 95;
        QTest::newRow("limit reached on the last try")
            << "127.0.0.1"
            << "5"
            << "2"
            << "EEEFC"
            << "E"
            << "Error limit reached (2 in 5 tries)!" << 5 << 80;
        QTest::newRow("rejected address text") << "not.an.address"
                                               << "200"
                                               << "10"
                                               << ""
                                               << "E"
                                               << "Error limit reached (10 in 10 tries)!" << 0 << 4;
    }

    // The number fields' texts as the run takes them, an unsigned 32-bit number.
    void numberFieldText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint>("value");
        const std::pair<const char*, uint> rows[] = {{"$0A", 10},
                                                     {"0x0A", 10},
                                                     {" 7", 7},
                                                     {"+7", 7},
                                                     {"7 ", 100},
                                                     {"2147483648", 100},
                                                     {"-1", 4294967295u},
                                                     {"abc", 100},
                                                     {"", 100},
                                                     {"$", 100},
                                                     {"-2147483648", 2147483648u},
                                                     {"$FFFFFFFF", 4294967295u},
                                                     {"$100000000", 100},
                                                     {"1e3", 100},
                                                     {"-", 100},
                                                     {"0x", 100}};
        for (const auto& [text, value] : rows) {
            QTest::newRow(text) << QString::fromLatin1(text) << value;
        }
    }
    void numberFieldText() {
        QFETCH(QString, text);
        QFETCH(uint, value);
        QCOMPARE(static_cast<uint32_t>(StrToIntDef(text, 100)), value);
    }

    void runOutcome() {
        QFETCH(QString, address);
        QFETCH(QString, packets);
        QFETCH(QString, limit);
        QFETCH(QString, pattern);
        QFETCH(QString, rest);
        QFETCH(QString, status);
        QFETCH(int, probes);
        QFETCH(int, progress);
        // A letter other than E or C gives no reply. The same mapping serves the pattern and the
        // answer used after it, so rest must hold at least one letter.
        const auto toAnswer = [](QChar c) {
            return c == 'E' ? Answer::Echo : c == 'C' ? Answer::Corrupt : Answer::NoReply;
        };
        for (QChar c : pattern) {
            fake->answers.push_back(toAnswer(c));
        }
        fake->defaultAnswer = toAnswer(rest.at(0));

        Run(address, packets, limit);

        QCOMPARE(form->lblStatus->text(), status);
        QCOMPARE(fake->echoes, probes);
        if (progress >= 0) {
            QCOMPARE(form->pbar->value(), progress);
        }
        QVERIFY(form->btnStart->isEnabled());
        QVERIFY(!startEnabledDuringRun);
        QVERIFY(!stopDisabledDuringRun);
        // Each failing probe logged its own line; a rejected address one line at the start.
        int failures = address == "not.an.address" ? 1 : 0;
        // Works out the expected log lines from the same letters that fed the fake: "EEC" with 3
        // probes gives one. The rejected address has 0 probes, so its single line stands alone.
        for (int k = 0; k < probes; ++k) {
            const QChar c = k < pattern.size() ? pattern.at(k) : rest.at(0);
            failures += c == 'E' ? 0 : 1;
        }
        QCOMPARE(static_cast<int>(logLines.size()), failures);
        for (uint16_t size : fake->sentSizes) {
            QVERIFY(size < 1024);
        }
    }

    // Only the two failing probes log, in probe order. The size in the second line is that of the
    // third request, hence index 2 of the sent sizes.
    void logLinesOfARun() {
        fake->answers = {Answer::Echo, Answer::Corrupt, Answer::NoReply, Answer::Echo};
        Run("127.0.0.1", "4", "10");
        QCOMPARE(form->lblStatus->text(), QString("2 error(s) in 4 tries"));
        QCOMPARE(logLines.size(), size_t{2});
        QCOMPARE(logLines[0], std::string("PING error: echoed data mismatch\n"));
        QCOMPARE(logLines[1], "PING Error: icmpEcho.Status=11010 (requestSize = " +
                                  std::to_string(fake->sentSizes[2]) + ")\n");
    }

    // The click is queued with the button as its context, so it runs in the button's thread once
    // events are processed and not inside the probe. The fifth try still completes and is counted.
    void stopDuringTheFifthWait() {
        fake->onEcho = [this] {
            if (fake->echoes == 5) {
                // Delivered by the pump that follows the fifth probe.
                QTimer::singleShot(0, form->btnStop, &QPushButton::click);
            }
        };
        Run("127.0.0.1", "200", "10");
        QCOMPARE(form->lblStatus->text(), QString("0 error(s) in 5 tries"));
        QCOMPARE(fake->echoes, 5);
        QVERIFY(form->btnStart->isEnabled());
        // A new run starts afresh.
        fake->onEcho = {};
        // A stop request left over from the first run would end this one before its 3 tries.
        Run("127.0.0.1", "3", "10");
        QCOMPARE(form->lblStatus->text(), QString("0 error(s) in 3 tries"));
    }

    // The large rows are there for the multiplication: 50000000 * 100 is 5000000000, more than 32
    // unsigned bits hold (4294967295), so a product kept in 32 bits would give a wrong position.
    void progressDoesNotWrap_data() {
        QTest::addColumn<uint>("i");
        QTest::addColumn<uint>("count");
        QTest::addColumn<int>("position");
        QTest::newRow("first") << 0u << 200u << 0;
        QTest::newRow("last of 200") << 199u << 200u << 99;
        QTest::newRow("half of 100 million") << 50000000u << 100000000u << 50;
        QTest::newRow("last of the largest") << 4294967294u << 4294967295u << 99;
    }

    void progressDoesNotWrap() {
        QFETCH(uint, i);
        QFETCH(uint, count);
        QFETCH(int, position);
        QCOMPARE(ProgressPosition(i, count), position);
    }

    void everyShowLogsApplicationStartedButTheStayOnTopReshowDoesNot() {
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QCOMPARE(logLines, std::vector<std::string>{"Application started\n"});
        const QPoint place = form->pos();
        // Changing the window flags of a visible Qt window hides it, so it has to be shown again.
        // That second show must keep the position and add no log line, whereas the hide and show
        // further down counts as a real one.
        form->SetStayOnTop(true);
        QVERIFY(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(form->isVisible());
        QCOMPARE(form->pos(), place);
        QCOMPARE(logLines.size(), size_t{1});
        form->hide();
        form->show();
        QCOMPARE(logLines.size(), size_t{2});
    }

    void clientAreaAndCaption() {
        QCOMPARE(form->windowTitle(), QString("Korvander"));
        QCOMPARE(form->width(), 219);
        // The menu bar's height depends on the style, so it is subtracted and the 191 pixels are
        // those left below it.
        QCOMPARE(form->height() - form->MainMenu->sizeHint().height(), 191);
        QCOMPARE(form->edPackets->text(), QString("200"));
        QCOMPARE(form->edErrorLimit->text(), QString("10"));
        QCOMPARE(form->lblIp->buddy(), form->edIp);
        QCOMPARE(form->Label1->buddy(), form->edPackets);
        QCOMPARE(form->lblErrorLimit->buddy(), form->edErrorLimit);
    }

    void delayWaitsAboutTheAskedWallTime() {
        bool flag = false;
        QElapsedTimer t;
        t.start();
        Delay(60, &flag);
        QVERIFY2(t.elapsed() >= 60, qPrintable(QString::number(t.elapsed())));
        // Processor time would make this wait many times longer.
        QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
    }

    void delayReturnsEarlyOnTheFlag() {
        bool flag = false;
        // The timer can fire only if Delay processes events while it waits, so this checks the
        // pumping as well as the early return.
        QTimer::singleShot(30, [&flag] { flag = true; });
        QElapsedTimer t;
        t.start();
        Delay(10000, &flag);
        QVERIFY(flag);
        QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    }

    // Delay gets the flag's address and has to look at it again during the wait; the bound of 5000
    // ms is well under the 10000 asked for.
    void delayOfZeroPumpsOnce() {
        bool flag = false;
        bool ran = false;
        QTimer::singleShot(0, [&ran] { ran = true; });
        Delay(0, &flag);
        QVERIFY(ran);
    }

    void clockDiffMs_data() {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<int>("ms");
        QTest::newRow("zero") << qint64{0} << 0;
        QTest::newRow("just under one") << qint64{999} << 0;
        QTest::newRow("one") << qint64{1000} << 1;
        QTest::newRow("fraction truncated") << qint64{1500999} << 1500;
        QTest::newRow("backwards truncates toward zero") << qint64{-1500} << -1;
    }

    // Differences are cut to whole milliseconds toward zero: 1500999 microseconds give 1500, and
    // -1500 give -1, where rounding down would give -2.
    void clockDiffMs() {
        QFETCH(qint64, micros);
        QFETCH(int, ms);
        const ClockReading start = ClockNow();
        QCOMPARE(ClockDiffMs(start, start + std::chrono::microseconds(micros)), ms);
    }

    // Last: closing asks the application to quit.
    void closeDuringARunStopsBeforeTheServiceGoesDown() {
        // The close is queued to the window, so it arrives after the third probe and the run has
        // to end by itself before the echo facility is closed.
        fake->onEcho = [this] {
            if (fake->echoes == 3) {
                QTimer::singleShot(0, form.get(), &QWidget::close);
            }
        };
        Run("127.0.0.1", "200", "10");
        QCOMPARE(fake->echoes, 3);
        QCOMPARE(form->lblStatus->text(), QString("0 error(s) in 3 tries"));
        QVERIFY(!PingRunning());
        QCOMPARE(fake->closes, 1);
        // Exit again: the close steps do not run twice.
        form->FileExit->trigger();
        QCOMPARE(fake->closes, 1);
        QCOMPARE(fake->cleanups, 1);
    }
};

// Qt Test runs the slots in the order they are declared, which is what keeps the closing test
// last.
QTEST_MAIN(TestRun)
#include "test_run.moc"
