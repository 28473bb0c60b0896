// The log window's tick: a batch of queued messages into a view that already holds its full
// capacity of 10,000 lines, against two ways of appending the same lines to a plain text view
// that keeps 10,000 blocks: one call per line, and one call for all of them joined.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "log/LogUnit.h"

namespace {

// Measures how long a full log view takes to absorb new lines, hidden and shown. Each benchmark
// first builds a view at capacity, so that the timed part includes dropping old lines as well as
// adding new ones. The same message generator feeds the window and the plain views, which keeps
// their contents comparable. The reporter stores seconds per iteration under the benchmark's full
// name, and after the runs main has it turn those into ratios. The names built there must match
// the argument names given at registration.
constexpr int kCapacity = 10000;

// What a failing run logs, with its varying request size.
std::vector<QByteArray> Messages(int count, int seed) {
    std::vector<QByteArray> messages;
    messages.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // The sizes depend only on index and seed, so runs repeat exactly: with seed 1, message 28
        // gets (1036 + 1) % 1024 = 13. The closing newline is what Lines later removes.
        messages.push_back(QByteArrayLiteral("PING Error: icmpEcho.Status=11010 (requestSize = ") +
                           QByteArray::number((i * 37 + seed) % 1024) + ")\n");
    }
    return messages;
}

QStringList Lines(const std::vector<QByteArray>& messages) {
    QStringList lines;
    for (const QByteArray& m : messages) {
        // appendPlainText starts a new block by itself, so a newline left in place would add an
        // empty block per message.
        lines << QString::fromLocal8Bit(m).chopped(1);
    }
    return lines;
}

void Queue(TfrmLog& form, std::vector<QByteArray>& messages) {
    for (QByteArray& m : messages) {
        // This only queues; the lines reach the view at the next tmrUpdateTimer call.
        TfrmLog::OnLog(&form, m.data());
    }
}

bool Show(QWidget& widget) {
    widget.show();
    const bool exposed = QTest::qWaitForWindowExposed(&widget);
    // Handles the first paint here, so that it is not charged to the first timed iteration.
    QCoreApplication::processEvents();
    return exposed;
}

// A shown view is painted after each change; that cost counts, for the baselines too.
void Settle(bool shown) {
    if (shown) {
        QCoreApplication::processEvents();
    }
}

void BM_Tick(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const bool shown = state.range(1) != 0;
    TfrmLog form(nullptr);
    // With the timer running, the event processing in Show or Settle could fire a tick of its own
    // and empty the queue outside the measured call.
    form.tmrUpdate->stop();
    // Must be set before the first tick, which fills the view up to this limit.
    form.maxUiLogLines = kCapacity;
    std::vector<QByteArray> initial = Messages(kCapacity, 1);
    Queue(form, initial);
    form.tmrUpdateTimer();
    if (shown && !Show(form)) {
        state.SkipWithError("the window was not exposed");
        return;
    }
    std::vector<QByteArray> batch = Messages(count, 2);
    for (auto _ : state) {
        // Queueing is left out of the time, as the baselines also have their text ready before
        // their loops start. Only the tick and, for a shown window, its painting are counted.
        state.PauseTiming();
        Queue(form, batch);
        state.ResumeTiming();
        form.tmrUpdateTimer();
        Settle(shown);
    }
    // Every tick must trim as many lines as it adds: 100 new ones into 10,000 push out the oldest
    // 100. A different count would mean the timed work was not that of a full view, so the result
    // is discarded.
    if (form.LineCount() != kCapacity) {
        state.SkipWithError("the view does not hold its capacity");
    }
}

QPlainTextEdit* BaselineView(bool shown) {
    auto* view = new QPlainTextEdit;
    view->resize(635, 264);
    // The limit also switches off the undo history, so appended text does not pile up there.
    view->setMaximumBlockCount(kCapacity);
    // Joining puts newlines only between lines, so 10,000 lines make exactly 10,000 blocks. The
    // caller owns the returned view and deletes it.
    view->setPlainText(Lines(Messages(kCapacity, 1)).join(QLatin1Char('\n')));
    if (shown && !Show(*view)) {
        std::fprintf(stderr, "the baseline view was not exposed\n");
    }
    return view;
}

void BM_BaselineAppendEachLine(benchmark::State& state) {
    const bool shown = state.range(0) != 0;
    QPlainTextEdit* view = BaselineView(shown);
    const QStringList lines = Lines(Messages(kCapacity, 2));
    for (auto _ : state) {
        // Once the view is full, each call adds one block and drops one from the top, so an
        // iteration does 10,000 small trims. The joined variant replaces the whole content in one
        // call.
        for (const QString& line : lines) {
            view->appendPlainText(line);
        }
        Settle(shown);
    }
    delete view;
}

void BM_BaselineAppendJoined(benchmark::State& state) {
    const bool shown = state.range(0) != 0;
    QPlainTextEdit* view = BaselineView(shown);
    const QString joined = Lines(Messages(kCapacity, 2)).join(QLatin1Char('\n'));
    for (auto _ : state) {
        view->appendPlainText(joined);
        Settle(shown);
    }
    if (view->document()->blockCount() != kCapacity) {
        state.SkipWithError("the view does not hold its capacity");
    }
    delete view;
}

BENCHMARK(BM_BaselineAppendEachLine)
    ->ArgName("shown")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineAppendJoined)->ArgName("shown")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The argument names become part of the run's name, as in BM_Tick/messages:10000/shown:0.
// PrintRatios looks up exactly these strings, so a change here has to be made there too.
BENCHMARK(BM_Tick)
    ->ArgNames({"messages", "shown"})
    ->Args({kCapacity, 0})
    ->Args({kCapacity, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // A reporter of our own does not see --benchmark_color; colour only on a terminal.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregates such as mean or median are skipped, as are failed runs; a later run of
            // the same name replaces the earlier value.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                // Accumulated time covers the whole run: 0.5 s over 25 iterations is stored as
                // 0.02 s and later printed as 20 ms.
                seconds[run.benchmark_name()] =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintRatios() const {
        for (const char* shown : {"0", "1"}) {
            const std::string s = shown;
            const double a = Get("BM_BaselineAppendEachLine/shown:" + s);
            const double b = Get("BM_BaselineAppendJoined/shown:" + s);
            const double tick = Get("BM_Tick/messages:10000/shown:" + s);
            const double small = Get("BM_Tick/messages:100/shown:" + s);
            const std::string view = s == "1" ? "shown" : "hidden";
            // Zero is Get's mark for a missing name, for example when a filter left a benchmark
            // out. Checking all four first also avoids dividing by zero in the ratios.
            if (a == 0 || b == 0 || tick == 0 || small == 0) {
                bench::PrintUnmeasured("log window, one tick of 10,000 messages, " + view,
                                       "not all four measured in this run");
                continue;
            }
            const std::string joined =
                "one appendPlainText of the joined lines into a full QPlainTextEdit";
            bench::PrintFigure(
                {"log window, one tick of 10,000 messages into a view holding "
                 "10,000 lines, " +
                     view,
                 tick * 1e3, joined, b * 1e3, "ms", 1.0, ""});
            bench::PrintFigure({"log window, one tick of 100 messages into the full view, " + view,
                                small * 1e3, "the 10,000-message tick", tick * 1e3, "ms", 0,
                                "a small fraction of it"});
            bench::PrintFigure({"log window, 10,000 appendPlainText calls, " + view, a * 1e3,
                                joined, b * 1e3, "ms", 0, "for orientation"});
        }
    }

  private:
    double Get(const std::string& name) const {
        const auto it = seconds.find(name);
        return it == seconds.end() ? 0.0 : it->second;
    }

    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    // Has to happen before QApplication is constructed, as that is when the platform plugin is
    // chosen. A value set by the user is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // QApplication takes Qt's own options out of argv first and Initialize then takes the
    // benchmark ones, so whatever remains is truly unrecognized. It must also exist before a
    // benchmark creates a widget.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
