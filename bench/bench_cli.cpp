// The command-line tool's pace: korvander-cli -i 0 -c 200000 127.0.0.1, back to back with no
// pause, in probes per second, against ping -f -c 200000 127.0.0.1 in the same network
// namespace in the same run. Both keep one echo in flight; both are timed as whole processes,
// start-up included. The tool's default payload is random bytes of 0..1023, ping's 56 bytes:
// a second figure gives the tool ping's size.
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace {

constexpr int kProbes = 200000;
constexpr int kRepetitions = 3;
// A run is a few seconds; this only bounds one that hangs.
constexpr int kRunLimitS = 120;

struct Timed {
    bool ok = false;
    double seconds = 0;
    std::string output;
};

// Runs argv with stdout captured and stderr dropped, under timeout(1); whole-process wall time.
Timed RunTimed(const std::vector<std::string>& argv) {
    Timed t;
    char path[] = "/tmp/korvander-bench-cli.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return t;
    }
    std::vector<std::string> words{"timeout", std::to_string(kRunLimitS)};
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& w : words) {
        args.push_back(w.data());
    }
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0) {
        waitpid(pid, &status, 0);
    }
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    t.output = s.str();
    std::remove(path);
    t.ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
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
    const std::vector<std::string> ping{"ping", "-f", "-q", "-c", count, "127.0.0.1"};

    std::vector<double> toolRates, tool56Rates, pingRates;
    for (int r = 0; r < kRepetitions; ++r) {
        // Interleaved, so that a noisy moment weighs on all three alike.
        const Timed p = RunTimed(ping);
        const Timed t = RunTimed(tool);
        const Timed t56 = RunTimed(tool56);
        if (!p.ok || !Contains(p.output, count + " received")) {
            bench::PrintUnmeasured("korvander-cli probes per second",
                                   "ping -f failed: " + p.output);
            return 1;
        }
        if (!t.ok || !Contains(t.output, done) || !t56.ok || !Contains(t56.output, done)) {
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
