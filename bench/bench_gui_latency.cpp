// GUI-thread latency during a run against a host that never answers: how late a 10 ms timer
// fires while every probe waits out its full deadline, against the same timer with no run.
// Runs in a network namespace of its own whose kernel ignores echo requests.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "BenchForms.h"
#include "BenchSupport.h"
#include "app/FormMain.h"
#include "app/Forms.h"
#include "ping/Ping.h"
#include "platform/Messages.h"

namespace {

constexpr int kProbes = 4;  // each waits its whole 1000 ms deadline

struct Delays {
    std::vector<double> lateMs;  // per tick: how much later than 10 ms after the previous
    double P99() const {
        std::vector<double> v = lateMs;
        if (v.empty()) {
            return 0;
        }
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(v.size())))];
    }
    double Longest() const {
        return lateMs.empty() ? 0 : *std::max_element(lateMs.begin(), lateMs.end());
    }
};

// Samples a 10 ms timer while `during` runs (it returns when done).
template <class F>
Delays Sample(F during) {
    Delays d;
    QElapsedTimer clock;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    qint64 last = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        d.lateMs.push_back(std::max(0.0, (now - last) / 1e6 - 10.0));
        last = now;
    });
    clock.start();
    tick.start();
    during();
    tick.stop();
    return d;
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << "== GUI-thread latency during a run against a silent host ==\n";
    bench::PrintMachine();
    const std::string name = "GUI-thread 10 ms timer lateness during a run to a silent host";
    std::string why;
    if (!bench::EnterPrivateLoopback(&why)) {
        bench::PrintUnmeasured(name, why);
        return 0;
    }
    {
        std::ofstream ignore("/proc/sys/net/ipv4/icmp_echo_ignore_all");
        ignore << "1\n";
    }
    std::string message;
    platform::SetShowMessageHook([&](const std::string& text) { message = text; });
    QApplication app(argc, argv);
    bench::ShowMainWindow();
    if (!PingRunning()) {
        bench::PrintUnmeasured(name, "the echo service did not start: " + message);
        DestroyForms();
        return 1;
    }
    frmMain->edIp->setText(QStringLiteral("127.0.0.1"));
    frmMain->edPackets->setText(QString::number(kProbes));
    frmMain->edErrorLimit->setText(QStringLiteral("1000"));

    const Delays idle = Sample([] {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < kProbes * 1000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
    });
    const Delays running = Sample([] { frmMain->btnStartClick(); });
    const QString status = frmMain->lblStatus->text();
    frmMain->close();
    DestroyForms();

    const bool silent = status == QStringLiteral("%1 error(s) in %1 tries").arg(kProbes);
    std::string note = std::to_string(running.lateMs.size()) + " ticks during the run, status \"" +
                       status.toStdString() + "\"";
    if (!silent) {
        note += "; NOT every probe timed out";
    }
    const bool p99Met = running.P99() < 20;
    const bool longestMet = running.Longest() < 50;
    bench::PrintFigure(
        {"GUI-thread timer lateness p99 during a run", running.P99(), "the same timer with no run",
         idle.P99(), "ms", 0,
         note + std::string("; target p99 under 20 ms: ") + (p99Met ? "met" : "MISSED")});
    bench::PrintFigure({"GUI-thread timer lateness, longest, during a run", running.Longest(),
                        "the same timer with no run", idle.Longest(), "ms", 0,
                        std::string("target under 50 ms: ") + (longestMet ? "met" : "MISSED")});
    return silent && p99Met && longestMet ? 0 : 1;
}
