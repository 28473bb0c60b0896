// Memory over a long run: resident memory after 100,000 probes and after 100,000 messages
// through the log window, against the resident memory after the first 1,000; and no file
// descriptor left behind by PingInit/PingCleanup cycles.
#include <QApplication>
#include <QTest>
#include <fstream>
#include <iostream>
#include <string>

#include "BenchForms.h"
#include "BenchSupport.h"
#include "app/FormMain.h"
#include "app/Forms.h"
#include "app/Testutils.h"
#include "log/Log.h"
#include "log/LogUnit.h"
#include "ping/Ping.h"
#include "platform/IcmpApi.h"
#include "platform/Messages.h"

using platform::EchoSocketKind;

namespace {

// Runs three long loops in one process and compares what the system reports before and after: open
// descriptors around start and stop cycles of the echo service, then resident memory over probes
// and over log messages. The memory loops take a baseline after a warm-up, restart the kernel's
// peak counter there and read the peak at the end, so a spike in between is seen too. A loop that
// passes the time limit is reported as unmeasured. The loops share the global forms, the logger
// and the last error text, and main sets these up and takes them down in a fixed order.
constexpr const char* kTarget = "127.0.0.1";
constexpr int kCycles = 1000;
constexpr int kFirst = 1000;
constexpr int kTotal = 100000;
constexpr unsigned kCapacity = 5000;
// Messages per timer tick: a run that fails every probe logs about 250 per 500 ms tick.
constexpr int kPerTick = 250;
constexpr auto kTimeLimit = std::chrono::seconds(120);

// Filled by the message hook that main installs; the loops append it to their reason when the echo
// service is not available.
std::string lastMessage;

const char* KindName(EchoSocketKind kind) {
    return kind == EchoSocketKind::Datagram ? "datagram" : "raw";
}

// The peak (VmHWM) starts again from the current resident size.
bool ResetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5\n";
    // The stream buffers the write, so a refusal by the kernel shows only once close has flushed
    // it. Testing the stream earlier would report success too soon.
    clear.close();
    return static_cast<bool>(clear);
}

void FdCycles(EchoSocketKind kind) {
    const std::string name = std::string("open fds after ") + std::to_string(kCycles) +
                             " PingInit/Ping/PingCleanup cycles, " + KindName(kind) + " socket";
    platform::SetEchoSocketKind(kind);
    const int before = bench::CountOpenFds();
    // Larger than any real descriptor count, so the first cycle replaces it.
    int duringMin = 1 << 30;
    int failed = 0;
    for (int i = 0; i < kCycles; ++i) {
        // A service that started with the other socket kind counts as a failure too, or the figure
        // would carry the wrong kind's name. This path also cleans up and restores the automatic
        // choice, so the next test does not inherit a forced kind.
        if (PingInit() != 0 || platform::LastOpenedEchoSocketKind() != kind) {
            bench::PrintUnmeasured(name, "PingInit failed: " + lastMessage);
            PingCleanup();
            platform::SetEchoSocketKind(EchoSocketKind::Automatic);
            return;
        }
        // The minimum shows what the service itself holds: 20 before and 21 during gives 1.
        // Descriptors leaked in later cycles would raise an average but not this value.
        duringMin = std::min(duringMin, bench::CountOpenFds());
        failed += Ping(kTarget, static_cast<unsigned>(i % 1024)) != 0 ? 1 : 0;
        PingCleanup();
    }
    const int after = bench::CountOpenFds();
    platform::SetEchoSocketKind(EchoSocketKind::Automatic);
    std::string note = "the service held " + std::to_string(duringMin - before) +
                       " fd while running; " + std::to_string(failed) + " probes failed";
    // The ratio allows no growth: one descriptor leaked per cycle would end 1,000 above the count
    // before.
    bench::PrintFigure({name, static_cast<double>(after), "open fds before the cycles",
                        static_cast<double>(before), "fds", 1.0, note});
}

bool TooLong(ClockReading start) {
    return ClockNow() - start > kTimeLimit;
}

void Probes() {
    const std::string name = "peak resident memory after 100,000 probes";
    if (!PingRunning()) {
        bench::PrintUnmeasured(name, "the echo service did not start: " + lastMessage);
        return;
    }
    const ClockReading start = ClockNow();
    int failed = 0;
    long first = -1;
    int done = 0;
    for (; done < kTotal && !TooLong(start); ++done) {
        // Here exactly 1,000 probes, 0 to 999, are done. Restarting the peak at this point keeps
        // start-up and warm-up out of it, so it covers the remaining 99,000.
        if (done == kFirst) {
            first = bench::StatusKb("VmRSS");
            ResetPeak();
        }
        // The run's loop without its 2 ms wait: probe, then serve the event queue.
        failed += Ping(kTarget, static_cast<unsigned>(rand() % 1024)) != 0 ? 1 : 0;
        QCoreApplication::processEvents();
    }
    const long peak = bench::StatusKb("VmHWM");
    // A shorter run would have had less time to grow and would look better than it is, so it gives
    // no figure.
    if (done < kTotal) {
        bench::PrintUnmeasured(
            name, "stopped after " + std::to_string(done) + " probes at the " + "time limit");
        return;
    }
    // The values arrive in kB and are shown in MiB. A limit of 1.05 means that 60 MiB after the
    // warm-up may peak at 63 MiB.
    bench::PrintFigure(
        {name, peak / 1024.0, "resident memory after the first 1,000", first / 1024.0, "MiB", 1.05,
         std::string(KindName(platform::LastOpenedEchoSocketKind())) +
             " socket, Ping + event pump per probe, " + std::to_string(failed) + " failed"});
}

void Messages() {
    const std::string name =
        "peak resident memory after 100,000 messages through the log window (capacity 5,000)";
    frmLog->maxUiLogLines = kCapacity;
    // From here on, what the logger prints reaches the window's queue, the same path as in the
    // application.
    CLog::Instance()->SetCallback(&TfrmLog::OnLog, frmLog);
    const ClockReading start = ClockNow();
    // The view fills up to its capacity first; from twice that on it only trims.
    constexpr int kFull = 2 * static_cast<int>(kCapacity);
    long first = -1;
    long full = -1;
    std::string trace;
    int done = 0;
    while (done < kTotal && !TooLong(start)) {
        // The inner loop advances done as well, so after each tick it is a multiple of 250. The
        // equality tests below rely on that: 1,000, 5,000 and 10,000 are hit exactly, whereas 300
        // per tick would step over 1,000 and leave first at -1.
        for (int i = 0; i < kPerTick; ++i, ++done) {
            CLog::Instance()->Print("PING Error: icmpEcho.Status=%ld (requestSize = %u)\n",
                                    11010L + done % 7, static_cast<unsigned>(done % 1024));
        }
        frmLog->tmrUpdateTimer();
        QCoreApplication::processEvents();
        const long rss = bench::StatusKb("VmRSS");
        if (done == kFirst || done == 5000 || done == kFull || done % 20000 == 0) {
            // Prints whole MiB and one truncated decimal: 50,000 kB is 48 with 848 left over, and
            // 8480 / 1024 = 8, so 48.8.
            trace += (trace.empty() ? "" : ", ") + std::to_string(done / 1000) + "k " +
                     std::to_string(rss / 1024) + "." + std::to_string(rss % 1024 * 10 / 1024);
        }
        if (done == kFirst) {
            first = rss;
            ResetPeak();
        }
        // The peak is not restarted here, so both figures below use the same peak, counted from
        // message 1,000 on.
        if (done == kFull) {
            full = rss;
        }
    }
    const long peak = bench::StatusKb("VmHWM");
    const int lines = frmLog->LineCount();
    // main may delete the window after this function, so the logger must let go of it first. It
    // stands before the time limit check so that the early return is covered too.
    CLog::Instance()->SetCallback(nullptr, nullptr);
    if (done < kTotal) {
        bench::PrintUnmeasured(
            name, "stopped after " + std::to_string(done) + " messages at the time limit");
        return;
    }
    const std::string how = "window shown, one tick per " + std::to_string(kPerTick) +
                            " messages, " + std::to_string(lines) + " lines kept";
    bench::PrintFigure({name, peak / 1024.0, "resident memory after the first 1,000",
                        first / 1024.0, "MiB", 1.05,
                        how + "; resident MiB after n messages: " + trace});
    bench::PrintFigure({name, peak / 1024.0, "resident memory after 10,000 (view full)",
                        full / 1024.0, "MiB", 1.05, "the same run, from the view at capacity"});
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << "== memory and file descriptors over long runs ==\n";
    bench::PrintMachine();
    // Installed before the first PingInit, so that its error text is caught for the report.
    platform::SetShowMessageHook([](const std::string& text) { lastMessage = text; });
    std::string why;
    // Comes before the first socket is opened, because a socket stays in the network namespace it
    // was created in.
    if (!bench::EnterPrivateLoopback(&why)) {
        std::cout << "staying in the host's network namespace: " << why << '\n';
    }
    QApplication app(argc, argv);

    // The descriptor cycles run before the forms exist, so files or sockets opened by a window
    // cannot shift the counts.
    FdCycles(EchoSocketKind::Datagram);
    FdCycles(EchoSocketKind::Raw);

    // Probes and Messages ignore the result of their own resets, so this is where support is
    // checked. Without a working reset, the peak would include everything since the process
    // started.
    if (!ResetPeak()) {
        bench::PrintUnmeasured("peak resident memory",
                               "cannot reset VmHWM (/proc/self/clear_refs)");
        return 1;
    }
    bench::ShowMainWindow();
    // The log window may already exist once the main window is shown; only one created here is
    // deleted here.
    const bool ownLogWindow = frmLog == nullptr;
    if (ownLogWindow) {
        frmLog = new TfrmLog();
    }
    frmLog->show();
    if (!QTest::qWaitForWindowExposed(frmLog)) {
        std::cout << "the log window was not exposed\n";
    }

    Probes();
    Messages();

    if (ownLogWindow) {
        delete frmLog;
        // Clears the global so that DestroyForms does not meet a pointer to the deleted window.
        frmLog = nullptr;
    }
    frmMain->close();
    DestroyForms();
    return 0;
}
