// Run pace: a whole run of 500 probes to 127.0.0.1 through the main window, against the floor
// the run's own waiting sets (one event pump and one Delay(1) per try) without probing.
#include <QApplication>
#include <QTimer>
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "BenchForms.h"
#include "BenchSupport.h"
#include "app/FormMain.h"
#include "app/Forms.h"
#include "app/Testutils.h"
#include "ping/Ping.h"
#include "ping/Run.h"
#include "platform/IcmpApi.h"
#include "platform/Messages.h"
#include "stats/RunStats.h"

namespace {

constexpr unsigned kTries = 500;
constexpr int kRounds = 5;

double Ms(ClockReading start, ClockReading end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// The run's loop with the probe taken out.
double FloorPeriodMs() {
    bool flag = false;
    const ClockReading start = ClockNow();
    for (unsigned i = 0; i < kTries; ++i) {
        QCoreApplication::processEvents();
        Delay(1, &flag);
    }
    return Ms(start, ClockNow()) / kTries;
}

// The run as it was before it moved to a thread of its own: each probe on the GUI thread.
double GuiThreadRunPeriodMs() {
    bool flag = false;
    const ClockReading start = ClockNow();
    for (unsigned i = 0; i < kTries; ++i) {
        frmMain->pbar->setValue(ProgressPosition(i, kTries));
        const unsigned int size = static_cast<unsigned int>(rand() % 1024);
        Ping("127.0.0.1", size);
        QCoreApplication::processEvents();
        Delay(1, &flag);
    }
    return Ms(start, ClockNow()) / kTries;
}

// The window's run on the engine's loop, off the GUI thread as the window runs it: Ping of
// rand() % 1024 bytes, the tallies, and the window's wait (2 ms steps until 1 ms has passed);
// the statistics fed or not, so the pair shows what feeding them costs the run's pace.
double EngineRunPeriodMs(bool feedStatistics) {
    stats::RunStats runStats;
    std::atomic<uint64_t> tries{0}, errors{0};
    std::atomic<bool> stop{false};
    ping::RunConfig config;
    config.count = kTries;
    config.errorLimit = ping::kUnbounded;
    config.pause = [] {
        const ClockReading start = ClockNow();
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (1 > ClockDiffMs(start, ClockNow()));
    };
    ping::RunHooks hooks;
    hooks.outcome = [&](const ping::ProbeOutcome& outcome) {
        if (feedStatistics) {
            runStats.Add(outcome);
        }
        tries.fetch_add(1);
        if (outcome.kind != ping::OutcomeKind::Ok) {
            errors.fetch_add(1);
        }
    };
    const ping::ProbeStep probe = [](uint64_t) {
        ping::ProbeOutcome outcome;
        Ping("127.0.0.1", static_cast<unsigned int>(rand() % 1024), &outcome);
        return outcome;
    };
    double periodMs = 0;
    std::thread run([&] {
        const ClockReading start = ClockNow();
        ping::ExecuteRun(config, probe, hooks, stop);
        periodMs = Ms(start, ClockNow()) / kTries;
    });
    run.join();
    if (errors.load() != 0 || (feedStatistics && runStats.Snapshot().tries != kTries)) {
        std::cout << "engine run: " << errors.load() << " errors in " << tries.load() << " tries\n";
    }
    return periodMs;
}

const char* KindName(platform::EchoSocketKind kind) {
    return kind == platform::EchoSocketKind::Datagram ? "datagram" : "raw";
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << "== run pace: " << kTries << " probes to 127.0.0.1 through the main window ==\n";
    bench::PrintMachine();
    std::string message;
    platform::SetShowMessageHook([&](const std::string& text) { message = text; });
    QApplication app(argc, argv);

    bench::ShowMainWindow();
    const std::string name = "run pace, mean period per try of a 500-probe run";
    if (!PingRunning()) {
        bench::PrintUnmeasured(name, "the echo service did not start: " + message);
        frmMain->close();
        DestroyForms();
        return 1;
    }
    std::cout << "echo socket: " << KindName(platform::LastOpenedEchoSocketKind()) << '\n';
    frmMain->edIp->setText(QStringLiteral("127.0.0.1"));
    frmMain->edPackets->setText(QString::number(kTries));
    frmMain->edErrorLimit->setText(QStringLiteral("1000000"));

    // Bounds a run that would hang on timeouts: Stop is pressed after a minute.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, frmMain, &TfrmMain::btnStopClick);

    std::vector<double> runs;
    std::vector<double> floors;
    std::vector<double> before;
    bool allAnswered = true;
    for (int round = 0; round < kRounds; ++round) {
        // Alternate which goes first, so a drift of the machine does not favour either.
        const bool floorFirst = round % 2 == 0;
        if (floorFirst) {
            floors.push_back(FloorPeriodMs());
            before.push_back(GuiThreadRunPeriodMs());
        }
        watchdog.start(60000);
        const ClockReading start = ClockNow();
        frmMain->btnStartClick();
        runs.push_back(Ms(start, ClockNow()) / kTries);
        watchdog.stop();
        if (!floorFirst) {
            floors.push_back(FloorPeriodMs());
            before.push_back(GuiThreadRunPeriodMs());
        }
        const QString status = frmMain->lblStatus->text();
        allAnswered &= status == QStringLiteral("0 error(s) in 500 tries");
        std::cout << "round " << round + 1 << ": run " << runs.back() << " ms per try, floor "
                  << floors.back() << " ms per try, on the GUI thread " << before.back()
                  << " ms per try, status \"" << status.toStdString() << "\"\n";
    }
    // Statistics fed or not, alternating which goes first.
    std::vector<double> fed;
    std::vector<double> unfed;
    for (int round = 0; round < kRounds; ++round) {
        const bool fedFirst = round % 2 == 0;
        if (fedFirst) {
            fed.push_back(EngineRunPeriodMs(true));
        }
        unfed.push_back(EngineRunPeriodMs(false));
        if (!fedFirst) {
            fed.push_back(EngineRunPeriodMs(true));
        }
        std::cout << "round " << round + 1 << ": engine run with statistics " << fed.back()
                  << " ms per try, without " << unfed.back() << " ms per try\n";
    }
    frmMain->close();
    DestroyForms();

    std::string note = "median of " + std::to_string(kRounds) + " alternating rounds";
    if (!allAnswered) {
        note += "; NOT every probe was answered, see the rounds above";
    }
    bench::PrintFigure({name, bench::Median(runs),
                        "the same loop without probing (event pump + Delay(1) per try)",
                        bench::Median(floors), "ms per try", 1.1, note});
    bench::PrintFigure({"run pace, the run on its own thread", bench::Median(runs),
                        "the same run with each probe on the GUI thread (as before)",
                        bench::Median(before), "ms per try", 1.03, note});
    bench::PrintFigure({"run pace, the window's run with its statistics fed", bench::Median(fed),
                        "the same run on the engine's loop without statistics",
                        bench::Median(unfed), "ms per try", 1.03,
                        "median of " + std::to_string(kRounds) + " alternating rounds of " +
                            std::to_string(kTries) + " probes"});
    return allAnswered ? 0 : 1;
}
