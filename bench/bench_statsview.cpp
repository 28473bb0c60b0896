// The Statistics window: the pace of a run through the main window with the window (its
// Failures tab) shown against hidden; one timeline repaint of a million outcomes against a
// thousand; resident memory after two million outcomes with the window shown against after ten
// thousand; resident memory for 100,000 kept failures; an update of the failures list by 1,000
// new failures against a frame.
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "BenchForms.h"
#include "BenchSupport.h"
#include "app/FormMain.h"
#include "app/Forms.h"
#include "ping/Ping.h"
#include "platform/IcmpApi.h"
#include "platform/Messages.h"
#include "stats/FailureLog.h"
#include "stats/RunStats.h"
#include "statsview/FailuresModel.h"
#include "statsview/FormStats.h"
#include "statsview/TimelineChart.h"

namespace {

constexpr unsigned kTries = 500;
constexpr int kRounds = 6;

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// A lossy, corrupting link in numbers: probes every 2 ms, round trips of 0.5 to 3 ms with
// spikes, 1 % timeouts, 0.2 % mismatches of a byte or two, 0.1 % ICMP errors.
class SyntheticRun {
  public:
    ping::ProbeOutcome Next() {
        ping::ProbeOutcome o;
        o.seq = ++seq;
        o.sentAtUs = static_cast<int64_t>(seq) * 2000;
        o.requestSize = static_cast<uint32_t>(rng() % 1024);
        const uint32_t roll = rng() % 1000;
        if (roll < 10) {
            o.kind = ping::OutcomeKind::Timeout;
            o.status = platform::IP_REQ_TIMED_OUT;
            o.durationUs = 1000000;
            return o;
        }
        if (roll < 11) {
            o.kind = ping::OutcomeKind::IcmpError;
            o.status = platform::IP_DEST_HOST_UNREACHABLE;
            o.durationUs = 300;
            return o;
        }
        o.status = platform::IP_SUCCESS;
        o.roundTripUs = 500 + static_cast<int64_t>(rng() % 2500) + (rng() % 5000 == 0 ? 40000 : 0);
        o.durationUs = o.roundTripUs;
        o.replySize = o.requestSize;
        o.kind = ping::OutcomeKind::Ok;
        if (roll < 13 && o.requestSize > 1) {
            o.kind = ping::OutcomeKind::Mismatch;
            const uint32_t at = static_cast<uint32_t>(rng() % o.requestSize);
            o.differing.push_back({at, 0x5a, static_cast<uint8_t>(0x5a ^ (1u << (rng() % 8)))});
        }
        return o;
    }

  private:
    std::mt19937 rng{12345};
    uint64_t seq = 0;
};

// Failures only, from the same link: what the window's list keeps.
void FeedFailures(stats::FailureLog& log, SyntheticRun& run, uint64_t n) {
    for (uint64_t added = 0; added < n;) {
        const ping::ProbeOutcome o = run.Next();
        if (o.kind != ping::OutcomeKind::Ok) {
            log.Add(o);
            ++added;
        }
    }
}

void Feed(stats::RunStats& rs, SyntheticRun& run, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        rs.Add(run.Next());
    }
}

// Median time of one repaint of the chart at 800 x 300 with the series of `rs`: the mapping of
// its buckets and the drawing.
double RepaintMs(const stats::RunStats& rs, int repeats) {
    statsview::TimelineChart chart;
    chart.resize(800, 300);
    QImage image(800, 300, QImage::Format_ARGB32_Premultiplied);
    const stats::TimeSeries series = rs.Series();
    std::vector<double> times;
    for (int i = 0; i < repeats + 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        chart.SetSeries(series);
        chart.render(&image);
        if (i >= 5) {  // warm-up
            times.push_back(MsSince(start));
        }
    }
    return bench::Median(times);
}

void Repaint() {
    const std::string name = "one timeline repaint, 800 x 300 offscreen, 1,000,000 outcomes";
    stats::RunStats small;
    stats::RunStats large;
    SyntheticRun a;
    SyntheticRun b;
    Feed(small, a, 1000);
    Feed(large, b, 1000000);
    // Interleaved rounds, so a drift of the machine does not favour either.
    std::vector<double> smallMs;
    std::vector<double> largeMs;
    for (int round = 0; round < 5; ++round) {
        smallMs.push_back(RepaintMs(small, 40));
        largeMs.push_back(RepaintMs(large, 40));
    }
    const double s = bench::Median(smallMs);
    const double l = bench::Median(largeMs);
    bench::PrintFigure({name, l, "the same repaint with 1,000 outcomes", s, "ms", 1.5,
                        std::string("median of 5 rounds of 40 repaints; ") +
                            std::to_string(large.Series().buckets.size()) + " against " +
                            std::to_string(small.Series().buckets.size()) + " buckets; " +
                            (l < 16 ? "under 16 ms" : "NOT under 16 ms")});
    bench::PrintFigure({"one timeline repaint against a frame of 60 Hz", l, "16 ms", 16, "ms", 1.0,
                        "the 1,000,000-outcome repaint above"});
}

void Memory() {
    const std::string name = "resident memory after 2,000,000 outcomes, Statistics window shown";
    frmMain->actShowStats->trigger();
    TfrmStats* window = frmMain->StatsWindow();
    if (!QTest::qWaitForWindowExposed(window)) {
        std::cout << "the Statistics window was not exposed\n";
    }
    frmMain->runStats.Reset();
    SyntheticRun run;
    long first = -1;
    uint64_t done = 0;
    // In batches the size of what a fast run adds between two readings of the window.
    constexpr uint64_t kBatch = 5000;
    while (done < 2000000) {
        Feed(frmMain->runStats, run, kBatch);
        done += kBatch;
        window->Refresh(true);
        window->chtTimeline->repaint();
        QCoreApplication::processEvents();
        if (done == 10000) {
            first = bench::StatusKb("VmRSS");
        }
    }
    const long last = bench::StatusKb("VmRSS");
    const double growthMiB = (last - first) / 1024.0;
    const double baseMiB = first / 1024.0;
    bench::PrintFigure({name, last / 1024.0, "after 10,000 outcomes", baseMiB, "MiB",
                        (baseMiB + 2) / baseMiB,
                        "growth " + std::to_string(growthMiB) +
                            " MiB, target under 2 MiB; the window read the engine and repainted "
                            "after every 5,000"});
    window->close();
}

// The window on its Failures tab, the list filled up to its 100,000 in batches the window reads
// one by one: resident memory before against after.
void FailuresMemory(TfrmStats* window) {
    const std::string name = "resident memory for 100,000 kept failures, Failures tab shown";
    window->ShowAndRaise();
    window->tabs->setCurrentWidget(window->grdFailures->parentWidget());
    if (!QTest::qWaitForWindowExposed(window)) {
        std::cout << "the Statistics window was not exposed\n";
    }
    frmMain->runFailures.Reset(std::chrono::system_clock::now());
    window->Refresh(true);
    QCoreApplication::processEvents();
    const long before = bench::StatusKb("VmRSS");
    SyntheticRun run;
    for (int batch = 0; batch < 20; ++batch) {
        FeedFailures(frmMain->runFailures, run, 5000);
        window->Refresh(true);
        window->grdFailures->scrollToBottom();
        QCoreApplication::processEvents();
    }
    const long after = bench::StatusKb("VmRSS");
    const double base = before / 1024.0;
    const double growth = (after - before) / 1024.0;
    bench::PrintFigure({name, after / 1024.0, "before the first failure", base, "MiB",
                        (base + 32) / base,
                        "growth " + std::to_string(growth) + " MiB, target under 32 MiB; " +
                            std::to_string(window->Failures()->rowCount()) + " rows"});
}

// An update of the full list by 1,000 new failures (the oldest 1,000 leave): the list's reading
// of the log and the view's handling of it, shown; in the order the failures came and sorted by
// kind.
void FailuresUpdate(TfrmStats* window) {
    window->ShowAndRaise();
    window->tabs->setCurrentWidget(window->grdFailures->parentWidget());
    if (!QTest::qWaitForWindowExposed(window)) {
        std::cout << "the Statistics window was not exposed\n";
    }
    SyntheticRun run;
    frmMain->runFailures.Reset(std::chrono::system_clock::now());
    FeedFailures(frmMain->runFailures, run, stats::FailureLog::kCapacity);
    window->Refresh(true);
    QCoreApplication::processEvents();
    for (const bool byKind : {false, true}) {
        window->grdFailures->sortByColumn(
            byKind ? statsview::FailuresModel::Kind : statsview::FailuresModel::Try,
            Qt::AscendingOrder);
        std::vector<double> times;
        for (int i = 0; i < 25; ++i) {
            FeedFailures(frmMain->runFailures, run, 1000);
            const auto start = std::chrono::steady_clock::now();
            window->Failures()->Update(frmMain->runFailures.Snapshot());
            window->grdFailures->repaint();
            QCoreApplication::processEvents();
            times.push_back(MsSince(start));
        }
        const double ms = bench::Median(times);
        bench::PrintFigure({std::string("failures list update by 1,000 new failures of 100,000 "
                                        "kept, ") +
                                (byKind ? "sorted by kind" : "in the order they came"),
                            ms, "16 ms", 16, "ms", 1.0,
                            "median of 25 updates: the log's view taken, the list's rows "
                            "updated and the list repainted"});
    }
    window->grdFailures->sortByColumn(statsview::FailuresModel::Try, Qt::AscendingOrder);
    window->close();
}

// One 500-probe run through the main window, ms per try.
double RunPeriodMs() {
    const auto start = std::chrono::steady_clock::now();
    frmMain->btnStartClick();
    return MsSince(start) / kTries;
}

void RunPace(const std::string& why) {
    const std::string name = "run pace with the Statistics window shown, 500 probes to 127.0.0.1";
    if (!PingRunning()) {
        bench::PrintUnmeasured(name, "the echo service did not start: " + why);
        return;
    }
    frmMain->edIp->setText(QStringLiteral("127.0.0.1"));
    frmMain->edPackets->setText(QString::number(kTries));
    frmMain->edErrorLimit->setText(QStringLiteral("1000000"));
    frmMain->actShowStats->trigger();
    TfrmStats* window = frmMain->StatsWindow();
    // Bounds a run that would hang on timeouts: Stop is pressed after a minute.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, frmMain, &TfrmMain::btnStopClick);

    std::vector<double> shown;
    std::vector<double> hidden;
    bool allAnswered = true;
    int refreshedShown = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int half = 0; half < 2; ++half) {
            const bool show = (round + half) % 2 == 0;
            if (show) {
                window->ShowAndRaise();
                window->tabs->setCurrentWidget(window->grdFailures->parentWidget());
                if (!QTest::qWaitForWindowExposed(window)) {
                    std::cout << "the Statistics window was not exposed\n";
                }
            } else {
                window->close();
            }
            QCoreApplication::processEvents();
            watchdog.start(60000);
            const double period = RunPeriodMs();
            watchdog.stop();
            (show ? shown : hidden).push_back(period);
            allAnswered &= frmMain->lblStatus->text() == QStringLiteral("0 error(s) in 500 tries");
            if (show && window->FigureText(QStringLiteral("Tries")) != QStringLiteral("0")) {
                ++refreshedShown;
            }
        }
    }
    window->close();
    std::string note = "median of " + std::to_string(kRounds) +
                       " rounds each, alternating; the shown window read the run during " +
                       std::to_string(refreshedShown) + " of its runs";
    if (!allAnswered) {
        note += "; NOT every probe was answered";
    }
    bench::PrintFigure({name, bench::Median(shown), "the same run with the window hidden",
                        bench::Median(hidden), "ms per try", 1.03, note});
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << "== Statistics window: run pace, timeline repaint, memory, failures list ==\n";
    bench::PrintMachine();
    std::string message;
    platform::SetShowMessageHook([&](const std::string& text) { message = text; });
    std::string why;
    if (!bench::EnterPrivateLoopback(&why)) {
        std::cout << "staying in the host's network namespace: " << why << '\n';
    }
    QApplication app(argc, argv);
    bench::ShowMainWindow();
    RunPace(message);
    Repaint();
    Memory();
    frmMain->actShowStats->trigger();
    FailuresMemory(frmMain->StatsWindow());
    FailuresUpdate(frmMain->StatsWindow());
    frmMain->close();
    DestroyForms();
    return 0;
}
