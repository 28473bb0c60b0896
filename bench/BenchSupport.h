#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// Shared by the benchmark programs: every figure is printed beside the baseline measured in the
// same run, as a ratio, on one line starting with "FIGURE" that bench/run.sh gathers at the end.
namespace bench {

struct Figure {
    std::string name;      // what was measured
    double value = 0;      // in unit
    std::string baseline;  // what it is compared with
    double base = 0;       // in unit
    std::string unit;
    double target = 0;  // highest ratio allowed; 0: no target, for orientation only
    std::string note;   // how it was measured, or why a target was missed
};

// Prints the figure; returns whether its target (if any) is met.
bool PrintFigure(const Figure& f);
// A figure that could not be measured, with the reason.
void PrintUnmeasured(const std::string& name, const std::string& reason);

// nproc and the CPU model, once per program.
void PrintMachine();

// A field of /proc/<pid>/status in kB (VmRSS, VmHWM), -1 if unreadable. pid 0 is this process.
long StatusKb(const char* field, pid_t pid = 0);
int CountOpenFds();

// Moves this process into a network namespace of its own with the loopback up and ICMP
// datagram sockets allowed for every group, so both echo socket kinds can be measured without
// touching the host's settings. Needs root; otherwise returns false with the reason.
bool EnterPrivateLoopback(std::string* why);

double Median(std::vector<double> values);

// A whole program run, as timed from outside.
struct ProcessRun {
    bool ok = false;        // it exited with status 0
    double seconds = 0;     // wall time of the whole process
    double cpuSeconds = 0;  // user + system of it and its threads
    long maxRssKb = 0;
    std::string output;  // its standard output
};
bool Contains(const std::string& text, const std::string& part);

// Runs argv under timeout(1) with `limitSeconds`, stdout captured and stderr dropped.
ProcessRun RunProcess(const std::vector<std::string>& argv, int limitSeconds);

// Runs the registered Google benchmarks with repetitions interleaved at random (the machines are
// noisy) and returns the median real time per iteration of each, in microseconds, by name.
// Flags given on the command line override the defaults; *used receives the repetitions run.
std::map<std::string, double> RunBenchmarks(int argc, char** argv, int repetitions, int* used);

}  // namespace bench
