// The command-line tool's pace: korvander-cli -i 0 -c 200000 127.0.0.1, back to back with no
// pause, in probes per second, against ping -f -c 200000 127.0.0.1 in the same network
// namespace in the same run. Both keep one echo in flight; both are timed as whole processes,
// start-up included. The tool's default payload is random bytes of 0..1023, ping's 56 bytes:
// a second figure gives the tool ping's size.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace {

constexpr int kProbes = 200000;
constexpr int kRepetitions = 3;
// A run is a few seconds; this only bounds one that hangs.
constexpr int kRunLimitS = 120;

using Timed = bench::ProcessRun;

Timed RunTimed(const std::vector<std::string>& argv) {
    return bench::RunProcess(argv, kRunLimitS);
}

}  // namespace

int main() {
    bench::PrintMachine();
    std::string why;
    if (!bench::EnterPrivateLoopback(&why)) {
        bench::PrintUnmeasured("korvander-cli probes per second", why);
        return 0;
    }
    if (std::system("command -v ping >/dev/null 2>&1") != 0) {
        bench::PrintUnmeasured("korvander-cli probes per second", "the ping program is not here");
        return 0;
    }
    const std::string count = std::to_string(kProbes);
    const std::string done = count + " tries, " + count + " ok, 0 errors";
    const std::vector<std::string> tool{KORVANDER_CLI_EXE, "-q", "-i", "0", "-c", count,
                                        "127.0.0.1"};
    std::vector<std::string> tool56 = tool;
    tool56.insert(tool56.begin() + 1, {"-s", "56"});
    const std::vector<std::string> pingArgs{"ping", "-f", "-q", "-c", count, "127.0.0.1"};

    std::vector<double> toolRates, tool56Rates, pingRates;
    for (int r = 0; r < kRepetitions; ++r) {
        // Interleaved, so that a noisy moment weighs on all three alike.
        const Timed p = RunTimed(pingArgs);
        const Timed t = RunTimed(tool);
        const Timed t56 = RunTimed(tool56);
        if (!p.ok || !bench::Contains(p.output, count + " received")) {
            bench::PrintUnmeasured("korvander-cli probes per second",
                                   "ping -f failed: " + p.output);
            return 1;
        }
        if (!t.ok || !bench::Contains(t.output, done) || !t56.ok ||
            !bench::Contains(t56.output, done)) {
            bench::PrintUnmeasured("korvander-cli probes per second",
                                   "the tool failed: " + t.output + t56.output);
            return 1;
        }
        pingRates.push_back(kProbes / p.seconds);
        toolRates.push_back(kProbes / t.seconds);
        tool56Rates.push_back(kProbes / t56.seconds);
        std::printf("repetition %d: ping -f %.0f/s, tool %.0f/s, tool -s 56 %.0f/s\n", r + 1,
                    kProbes / p.seconds, kProbes / t.seconds, kProbes / t56.seconds);
    }
    const double base = bench::Median(pingRates);
    bench::PrintFigure({"korvander-cli -i 0 -c 200000 127.0.0.1", bench::Median(toolRates),
                        "ping -f -c 200000 127.0.0.1, same namespace", base, "probes/s", 0,
                        "higher is better; payload random 0..1023 bytes against ping's 56; "
                        "median of " +
                            std::to_string(kRepetitions) + " interleaved runs, whole processes"});
    bench::PrintFigure({"korvander-cli -s 56 -i 0 -c 200000 127.0.0.1", bench::Median(tool56Rates),
                        "ping -f -c 200000 127.0.0.1, same namespace", base, "probes/s", 0,
                        "higher is better; the same 56-byte payload as ping"});
    return 0;
}
