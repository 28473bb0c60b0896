// Logger: CLog::Print of the probe's status line into an open log file, against writing the
// same bytes with fwrite (and, to show where the time goes, snprintf then fwrite). Without
// flush the logger collects whole messages and writes them 4 KiB at a time, as stdio does.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "log/Log.h"

namespace {

// Builds a fixed set of messages once, then times three ways of getting them into a file whose
// path holds for the whole process. The timed loops walk the same message sequence, so a
// difference in time comes from the writing method and not from the text. main registers the runs,
// collects one median per benchmark name and then pairs those names into ratios. The messages and
// the path must be set before the benchmarks run, and the logger may be destroyed only after they
// have finished.
constexpr const char* kFormat = "PING Error: icmpEcho.Status=%ld (requestSize = %u)\n";
constexpr int kMessages = 1024;
constexpr int kUnflushed = 200000;
constexpr int kFlushed = 20000;

struct Message {
    long status;
    unsigned size;
    std::string text;
};

std::vector<Message> messages;
std::string logPath;

void MakeMessages() {
    for (int i = 0; i < kMessages; ++i) {
        // Statuses cycle through 11001 to 11050. As 7 and 1024 share no factor, each size from 0
        // to 1023 occurs exactly once; message 147, for example, has size 1029 % 1024 = 5.
        Message m{11001 + i % 50, static_cast<unsigned>(i * 7 % 1024), {}};
        char text[128];
        const int n = std::snprintf(text, sizeof text, kFormat, m.status, m.size);
        // The longest text is 55 bytes, so n is the real length and stays below the 128 of the
        // buffer.
        m.text.assign(text, static_cast<size_t>(n));
        messages.push_back(std::move(m));
    }
}

// Each repetition starts on an empty file, so the files stay small.
FILE* FreshFile() {
    std::remove(logPath.c_str());
    return std::fopen(logPath.c_str(), "a+");
}

void BM_Print(benchmark::State& state, bool flush) {
    std::remove(logPath.c_str());
    CLog* log = CLog::Instance();
    if (log->SetFile(logPath) != 0) {
        state.SkipWithError("cannot open the log file");
        return;
    }
    // The logger is one shared instance and the flushing and unflushed runs are interleaved, so
    // each run has to set its own mode.
    log->SetFlush(flush);
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps at kMessages: 200,000 iterations pass over the set about 195 times, in
        // the same order as in the fwrite loops.
        const Message& m = messages[i++ % kMessages];
        log->Print(kFormat, m.status, m.size);
    }
    log->SetFile("");
}

void BM_Fwrite(benchmark::State& state, bool flush) {
    FILE* f = FreshFile();
    if (f == nullptr) {
        state.SkipWithError("cannot open the file");
        return;
    }
    size_t i = 0;
    for (auto _ : state) {
        const Message& m = messages[i++ % kMessages];
        std::fwrite(m.text.data(), 1, m.text.size(), f);
        // Flushing inside the timed loop makes every message pay for its own write; without it,
        // stdio spreads one write over many messages.
        if (flush) {
            std::fflush(f);
        }
    }
    // What is still buffered here gets written outside the timed loop, at most one buffer's worth
    // for the whole run.
    std::fclose(f);
}

void BM_SnprintfFwrite(benchmark::State& state) {
    FILE* f = FreshFile();
    if (f == nullptr) {
        state.SkipWithError("cannot open the file");
        return;
    }
    size_t i = 0;
    char buffer[2048];
    for (auto _ : state) {
        const Message& m = messages[i++ % kMessages];
        // snprintf returns the untruncated length. These messages stay far below 2046 bytes, so n
        // never exceeds what buffer holds; longer ones would make fwrite read past the text.
        const int n = std::snprintf(buffer, 2046, kFormat, m.status, m.size);
        std::fwrite(buffer, 1, static_cast<size_t>(n), f);
    }
    std::fclose(f);
}

void Register(const char* name, int iterations, void (*fn)(benchmark::State&, bool), bool flush) {
    // RegisterBenchmark binds flush and passes it to fn after the state. The fixed iteration count
    // bounds the file size, about 11 MB for 200,000 messages, and real time also counts waiting
    // for the kernel, which CPU time would miss.
    benchmark::RegisterBenchmark(name, fn, flush)
        ->Iterations(iterations)
        ->Unit(benchmark::kNanosecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << "== logger: CLog::Print into an open log file against fwrite ==\n";
    bench::PrintMachine();
    // The process id keeps two runs in the same directory from removing each other's file.
    logPath = std::string("bench_logger.") + std::to_string(getpid()) + ".log";
    MakeMessages();

    Register("log/Print", kUnflushed, BM_Print, false);
    Register("log/fwrite", kUnflushed, BM_Fwrite, false);
    benchmark::RegisterBenchmark("log/snprintf+fwrite", BM_SnprintfFwrite)
        ->Iterations(kUnflushed)
        ->Unit(benchmark::kNanosecond)
        ->UseRealTime();
    Register("log/Print,flush", kFlushed, BM_Print, true);
    Register("log/fwrite+fflush", kFlushed, BM_Fwrite, true);

    int repetitions = 0;
    const auto medians = bench::RunBenchmarks(argc, argv, 9, &repetitions);
    CLog::Destroy();
    std::remove(logPath.c_str());

    const auto figure = [&](const std::string& name, const char* ours, const std::string& what,
                            const char* base, double target, const std::string& note) {
        // A name is absent when its benchmark failed or did not run; the pair is then reported as
        // unmeasured instead of giving a ratio.
        const auto a = medians.find(ours);
        const auto b = medians.find(base);
        if (a == medians.end() || b == medians.end()) {
            bench::PrintUnmeasured(name, "a benchmark failed, see above");
            return;
        }
        bench::PrintFigure(
            {name, a->second * 1000, what, b->second * 1000, "ns per message", target, note});
    };
    // Built in steps: g++ 12 misreads "literal" + std::string&& as an overlapping copy.
    std::string message = "\"";
    // Drops the final newline and adds a visible \n instead, so the note stays on one line. The
    // size still counts the newline as one byte: 52 for message 0.
    message.append(messages[0].text, 0, messages[0].text.size() - 1);
    message += "\\n\", " + std::to_string(messages[0].text.size()) + " bytes";
    std::string note = "messages like " + message + "; median of " + std::to_string(repetitions) +
                       " interleaved repetitions";
    const auto formatted = medians.find("log/snprintf+fwrite");
    const auto written = medians.find("log/fwrite");
    if (formatted != medians.end() && written != medians.end()) {
        char cost[160];
        // The medians are in microseconds, hence the factor 1000: 0.25 and 0.05 would give 200 ns
        // for the formatting.
        std::snprintf(cost, sizeof cost,
                      "; formatting the message alone (snprintf+fwrite minus fwrite) takes "
                      "%.0f ns",
                      (formatted->second - written->second) * 1000);
        note += cost;
    }
    figure("logger, CLog::Print without flush", "log/Print", "fwrite of the same bytes",
           "log/fwrite", 1.5, note);
    figure("logger, CLog::Print without flush", "log/Print",
           "snprintf of the same message, then fwrite", "log/snprintf+fwrite", 1.1,
           "the same figure against writing the message by hand");
    figure("logger, CLog::Print with flush", "log/Print,flush", "fwrite + fflush of the same bytes",
           "log/fwrite+fflush", 0, "second figure, no target");
    return 0;
}
