// Settings file: reading a file far over the size cap against reading the program's own file.
// The oversized file is refused from its size, so it costs what a small file costs; a file at
// the cap is read whole, for orientation. Memory: the peak after the oversized read against
// the peak before it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "BenchSupport.h"
#include "platform/Screen.h"
#include "settings/Settings.h"

namespace {

// The label of the baseline figure quotes the size of this text in bytes, so the two must be
// changed together.
const char* const kOwnFile =
    "{\n   \"frmMain\" : {\n      \"alwaysOnTop\" : false,\n      \"height\" : 400,\n"
    "      \"maximized\" : false,\n      \"positionX\" : 30,\n      \"positionY\" : 30,\n"
    "      \"width\" : 600\n   },\n   \"logging\" : {\n      \"flush\" : false,\n"
    "      \"logToFile\" : false,\n      \"maxFileSize\" : 10485760,\n"
    "      \"maxUiLogLines\" : 5000\n   }\n}\n";

// Globals because the benchmarks are registered with their addresses and read the names when they
// run. main must fill them before RunBenchmarks and keep them unchanged until it returns.
std::string own;
std::string oversized;
std::string atCap;

// expected is the result Read must give: 0 for the two files that are read, 1 for the refused one.
// Any other result ends the benchmark, so a median cannot come from the wrong path. Each pass uses
// a new Settings, whose construction is therefore part of the time.
void BM_Read(benchmark::State& state, const std::string* file, int expected) {
    for (auto _ : state) {
        Settings s;
        if (s.Read(*file) != expected) {
            state.SkipWithError("unexpected result");
            return;
        }
        benchmark::DoNotOptimize(s);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << "== settings: reading an oversized settings file against the program's own ==\n";
    bench::PrintMachine();
    platform::SetScreenSizeForTesting(1920, 1080);
    // The process id keeps two runs in the same directory from overwriting each other's files.
    const std::string stem = "bench_settings." + std::to_string(getpid());
    own = stem + ".json";
    oversized = stem + ".big.json";
    atCap = stem + ".cap.json";
    std::ofstream(own) << kOwnFile;
    {
        // 1 GiB, sparse: what a hostile or damaged file may be, at no cost to the disk.
        std::ofstream(oversized) << kOwnFile;
        // The temporary stream above is closed at the end of its statement, so the text is on file
        // before it is extended to 1073741824 bytes. The start is still the program's own
        // settings; the rest is a hole that reads as zeros.
        if (truncate(oversized.c_str(), off_t{1} << 30) != 0) {
            std::perror("truncate");
            return 1;
        }
        std::string text = kOwnFile;
        // Pads to 1048576 bytes with spaces, which JSON allows after the closing brace, so the
        // file still parses and Read returns 0.
        text.resize(1 << 20, ' ');
        std::ofstream(atCap) << text;
    }

    // VmHWM is a peak and does not fall again by itself. This pair must be taken before the
    // benchmarks run, since reading the file at the cap would raise it first.
    const long peakBefore = bench::StatusKb("VmHWM");
    {
        Settings s;
        s.Read(oversized);
    }
    const long peakAfter = bench::StatusKb("VmHWM");

    benchmark::RegisterBenchmark("settings/own", BM_Read, &own, 0)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("settings/oversized", BM_Read, &oversized, 1)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("settings/at-cap", BM_Read, &atCap, 0)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    int repetitions = 0;
    const auto medians = bench::RunBenchmarks(argc, argv, 9, &repetitions);
    // The files can go as soon as the benchmarks are done, for the figures need just the medians.
    for (const std::string* file : {&own, &oversized, &atCap}) {
        std::remove(file->c_str());
    }

    // Compares one benchmark with settings/own; if either median is missing, the figure is
    // reported as unmeasured.
    const auto figure = [&](const std::string& name, const char* ours, double target,
                            const std::string& note) {
        const auto a = medians.find(ours);
        const auto b = medians.find("settings/own");
        if (a == medians.end() || b == medians.end()) {
            bench::PrintUnmeasured(name, "a benchmark failed, see above");
            return;
        }
        bench::PrintFigure({name, a->second, "Settings::Read of the program's own file (306 bytes)",
                            b->second, "us per read", target, note});
    };
    const std::string runs = "median of " + std::to_string(repetitions) + " repetitions";
    figure("settings, Settings::Read of a 1 GiB file (refused, result 1)", "settings/oversized",
           1.5, runs);
    figure("settings, Settings::Read of a 1 MiB file (the largest read)", "settings/at-cap", 0,
           "for orientation: what the cap still lets a file cost; " + runs);
    // Without two usable readings the memory figure is left out. The values are in KiB, so 51200
    // is shown as 50 MiB.
    if (peakBefore > 0 && peakAfter > 0) {
        bench::PrintFigure({"settings, peak resident memory after reading the 1 GiB file",
                            peakAfter / 1024.0, "the peak before that read", peakBefore / 1024.0,
                            "MiB", 1.05, "VmHWM"});
    }
    return 0;
}
