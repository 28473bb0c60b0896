// Many echoes in flight, measured on korvander-cli as whole processes against ping -f, the
// fastest a one-in-flight tool goes, in the same namespaces in the same run:
//  - verified probes per second with -i 0 -w 64 on a namespace's loopback;
//  - the same against a test host (the lab's responder, two namespaces joined by a veth pair)
//    that answers every echo 1 ms late;
//  - CPU time (user + system, all threads) per verified probe at W = 64 against W = 1;
//  - peak resident memory of a run of 10,000,000 probes against one of 100,000;
//  - over IPv6: -6 -i 0 -w 64 to ::1 against ping -6 -f ::1, in the same namespace.
// ping -f sends 56-byte payloads; the tool's default is random 0..1023 bytes, so each pace is
// given at ping's size and at the tool's default. Every run is bounded in count and in time.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"

namespace {

constexpr int kRepetitions = 3;
constexpr int kLoopbackProbes = 300000;
constexpr int kDelayedPingProbes = 2000;  // about 2 s at 1 ms each
constexpr int kDelayedToolProbes = 60000;
constexpr uint64_t kShortRun = 100000;
constexpr uint64_t kLongRun = 10000000;
// Bounds a run that hangs; the longest (10,000,000 probes) takes well under a minute here.
constexpr int kRunLimitS = 240;

using Timed = bench::ProcessRun;

Timed RunTimed(const std::vector<std::string>& argv) {
    return bench::RunProcess(argv, kRunLimitS);
}

std::string AllOk(uint64_t count) {
    const std::string n = std::to_string(count);
    return n + " tries, " + n + " ok, 0 errors";
}

std::vector<std::string> Tool(uint64_t count, const std::string& window, bool pingSize,
                              const std::string& host) {
    std::vector<std::string> argv{KORVANDER_CLI_EXE, "-q", "-i", "0", "-w", window};
    if (host.find(':') != std::string::npos) {
        argv.push_back("-6");
    }
    if (pingSize) {
        argv.insert(argv.end(), {"-s", "56"});
    }
    argv.insert(argv.end(), {"-c", std::to_string(count), host});
    return argv;
}

std::vector<std::string> Ping(int count, const std::string& host) {
    if (host.find(':') != std::string::npos) {
        return {"ping", "-6", "-f", "-q", "-c", std::to_string(count), host};
    }
    return {"ping", "-f", "-q", "-c", std::to_string(count), host};
}

// A figure whose value is the higher the better, given as time per probe so that the
// target reads as the highest ratio allowed: 2 times ping's pace is a ratio of 0.5 at most.
bool PrintPace(const std::string& name, double rate, const std::string& baseline, double baseRate,
               double timesPing, const std::string& note) {
    char pace[160];
    std::snprintf(pace, sizeof pace, "; %.0f verified probes/s against %.0f: %.2f times ping", rate,
                  baseRate, rate / baseRate);
    return bench::PrintFigure({name, 1e6 / rate, baseline, 1e6 / baseRate, "us per probe",
                               timesPing > 0 ? 1 / timesPing : 0, note + pace});
}

// ICMPv6 on the namespace's loopback: the tool with 64 in flight against ping -6 -f.
void MeasureLoopback6() {
    const std::string lo6 = "::1";
    std::vector<double> pingRates, toolRates, toolDefaultRates, ping4Rates, tool4Rates;
    for (int r = 0; r < kRepetitions; ++r) {
        const Timed p = RunTimed(Ping(kLoopbackProbes, lo6));
        const Timed t = RunTimed(Tool(kLoopbackProbes, "64", true, lo6));
        const Timed d = RunTimed(Tool(kLoopbackProbes, "64", false, lo6));
        // IPv4 in the same runs, so that the machine's share of the figure shows.
        const Timed p4 = RunTimed(Ping(kLoopbackProbes, "127.0.0.1"));
        const Timed d4 = RunTimed(Tool(kLoopbackProbes, "64", false, "127.0.0.1"));
        if (!p.ok || !bench::Contains(p.output, std::to_string(kLoopbackProbes) + " received")) {
            bench::PrintUnmeasured("korvander-cli -6 -w 64 probes per second",
                                   "ping -6 -f failed: " + p.output);
            return;
        }
        for (const Timed* run : {&t, &d, &d4}) {
            if (!run->ok || !bench::Contains(run->output, AllOk(kLoopbackProbes))) {
                bench::PrintUnmeasured("korvander-cli -6 -w 64 probes per second",
                                       "the tool failed: " + run->output);
                return;
            }
        }
        pingRates.push_back(kLoopbackProbes / p.seconds);
        toolRates.push_back(kLoopbackProbes / t.seconds);
        toolDefaultRates.push_back(kLoopbackProbes / d.seconds);
        ping4Rates.push_back(p4.ok ? kLoopbackProbes / p4.seconds : 0);
        tool4Rates.push_back(kLoopbackProbes / d4.seconds);
        std::printf(
            "IPv6 loopback, repetition %d: ping -6 -f %.0f/s, -w 64 -s 56 %.0f/s, -w 64 "
            "%.0f/s; IPv4: ping -f %.0f/s, -w 64 %.0f/s\n",
            r + 1, pingRates.back(), toolRates.back(), toolDefaultRates.back(), ping4Rates.back(),
            tool4Rates.back());
    }
    const double base = bench::Median(pingRates);
    const std::string baseline =
        "ping -6 -f -c " + std::to_string(kLoopbackProbes) + " ::1, same namespace";
    const std::string reps = "median of 3 interleaved runs, whole processes";
    PrintPace("korvander-cli -6 -i 0 -w 64 ::1 (random 0..1023 bytes)",
              bench::Median(toolDefaultRates), baseline, base, 2,
              "the tool's default payload; " + reps);
    PrintPace("korvander-cli -6 -i 0 -w 64 -s 56 ::1", bench::Median(toolRates), baseline, base, 2,
              "ping's payload size");
    PrintPace("korvander-cli -i 0 -w 64 127.0.0.1 in the same runs (random 0..1023 bytes)",
              bench::Median(tool4Rates), "ping -f 127.0.0.1 in the same runs",
              bench::Median(ping4Rates), 0, "for orientation: IPv4 on the same machine, same time");
}

// Inside the lab's prober namespace: the host at LAB_TARGET answers 1 ms late.
int DelayedHost() {
    const char* target = std::getenv("LAB_TARGET");
    if (target == nullptr) {
        bench::PrintUnmeasured("probes per second against a host 1 ms late", "no lab target");
        return 1;
    }
    std::vector<double> pingRates, toolRates, toolDefaultRates;
    for (int r = 0; r < kRepetitions; ++r) {
        const Timed p = RunTimed(Ping(kDelayedPingProbes, target));
        const Timed t = RunTimed(Tool(kDelayedToolProbes, "64", true, target));
        const Timed d = RunTimed(Tool(kDelayedToolProbes, "64", false, target));
        if (!p.ok || !bench::Contains(p.output, std::to_string(kDelayedPingProbes) + " received")) {
            bench::PrintUnmeasured("probes per second against a host 1 ms late",
                                   "ping -f failed: " + p.output);
            return 1;
        }
        if (!t.ok || !bench::Contains(t.output, AllOk(kDelayedToolProbes)) || !d.ok ||
            !bench::Contains(d.output, AllOk(kDelayedToolProbes))) {
            bench::PrintUnmeasured("probes per second against a host 1 ms late",
                                   "the tool failed: " + t.output + d.output);
            return 1;
        }
        pingRates.push_back(kDelayedPingProbes / p.seconds);
        toolRates.push_back(kDelayedToolProbes / t.seconds);
        toolDefaultRates.push_back(kDelayedToolProbes / d.seconds);
        std::printf("1 ms host, repetition %d: ping -f %.0f/s, -w 64 -s 56 %.0f/s, -w 64 %.0f/s\n",
                    r + 1, pingRates.back(), toolRates.back(), toolDefaultRates.back());
    }
    const double base = bench::Median(pingRates);
    const std::string baseline =
        "ping -f -c " + std::to_string(kDelayedPingProbes) + " to the same host";
    bool met = PrintPace("korvander-cli -i 0 -w 64 -s 56 to a host answering 1 ms late",
                         bench::Median(toolRates), baseline, base, 15,
                         std::to_string(kDelayedToolProbes) + " probes; median of 3 interleaved");
    met &= PrintPace("korvander-cli -i 0 -w 64 (random 0..1023 bytes) to the same host",
                     bench::Median(toolDefaultRates), baseline, base, 15,
                     "the tool's default payload");
    // A missed target is reported, not a failure of the program.
    (void)met;
    return 0;
}

// Runs this program again inside the lab (two namespaces of its own, the responder in one),
// as its --delayed-host part.
void MeasureDelayedHost(const char* self) {
#ifdef ECHO_RESPONDER_EXE
    const uint64_t requests =
        uint64_t{kRepetitions} * (kDelayedPingProbes + 2 * kDelayedToolProbes) + 1000;
    const std::string command =
        std::string("bash ") + LAB_FIXTURE +
        " --responder " ECHO_RESPONDER_EXE " --path datagram --max-requests " +
        std::to_string(requests) + " --timeout-s 200 --mode echo --delay-ms 1-1 -- " + self +
        " --delayed-host 2>&1 | grep -v '^[0-9]* [0-9]* [0-9]* echo '";
    if (std::system(command.c_str()) != 0) {
        bench::PrintUnmeasured("probes per second against a host 1 ms late", "the lab run failed");
    }
#else
    (void)self;
    bench::PrintUnmeasured("probes per second against a host 1 ms late",
                           "the lab's echo responder is built with the tests only");
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--delayed-host") == 0) {
        return DelayedHost();
    }
    // The IPv6 figures alone: --ipv6.
    const bool onlyIpv6 = argc > 1 && std::strcmp(argv[1], "--ipv6") == 0;
    bench::PrintMachine();
    if (std::system("command -v ping >/dev/null 2>&1") != 0) {
        bench::PrintUnmeasured("korvander-cli -w 64 probes per second",
                               "the ping program is not here (Debian: iputils-ping)");
        return 0;
    }
    if (geteuid() != 0) {
        bench::PrintUnmeasured("korvander-cli -w 64 probes per second",
                               "needs root for the network namespaces");
        return 0;
    }
    // First, while this process still has the host's namespace to make the lab's from.
    if (!onlyIpv6) {
        MeasureDelayedHost(argv[0]);
    }

    std::string why;
    if (!bench::EnterPrivateLoopback(&why)) {
        bench::PrintUnmeasured("korvander-cli -w 64 probes per second", why);
        return 0;
    }
    if (onlyIpv6) {
        MeasureLoopback6();
        return 0;
    }
    const std::string lo = "127.0.0.1";
    std::vector<double> pingRates, toolRates, toolDefaultRates, oneRates, oneSocketRates;
    std::vector<double> cpu64, cpu1;
    for (int r = 0; r < kRepetitions; ++r) {
        // Interleaved, so that a noisy moment weighs on all alike.
        const Timed p = RunTimed(Ping(kLoopbackProbes, lo));
        const Timed t = RunTimed(Tool(kLoopbackProbes, "64", true, lo));
        const Timed d = RunTimed(Tool(kLoopbackProbes, "64", false, lo));
        const Timed one = RunTimed(Tool(kLoopbackProbes, "1", false, lo));
        // Below 32 in flight the tool keeps to one socket on its own thread.
        const Timed single = RunTimed(Tool(kLoopbackProbes, "16", true, lo));
        if (!p.ok || !bench::Contains(p.output, std::to_string(kLoopbackProbes) + " received")) {
            bench::PrintUnmeasured("korvander-cli -w 64 probes per second",
                                   "ping -f failed: " + p.output);
            return 1;
        }
        for (const Timed* run : {&t, &d, &one, &single}) {
            if (!run->ok || !bench::Contains(run->output, AllOk(kLoopbackProbes))) {
                bench::PrintUnmeasured("korvander-cli -w 64 probes per second",
                                       "the tool failed: " + run->output);
                return 1;
            }
        }
        pingRates.push_back(kLoopbackProbes / p.seconds);
        toolRates.push_back(kLoopbackProbes / t.seconds);
        toolDefaultRates.push_back(kLoopbackProbes / d.seconds);
        oneRates.push_back(kLoopbackProbes / one.seconds);
        oneSocketRates.push_back(kLoopbackProbes / single.seconds);
        cpu64.push_back(d.cpuSeconds / kLoopbackProbes * 1e6);
        cpu1.push_back(one.cpuSeconds / kLoopbackProbes * 1e6);
        std::printf(
            "loopback, repetition %d: ping -f %.0f/s, -w 64 -s 56 %.0f/s, -w 64 %.0f/s, -w 1 "
            "%.0f/s; CPU per probe -w 64 %.2f us, -w 1 %.2f us\n",
            r + 1, pingRates.back(), toolRates.back(), toolDefaultRates.back(), oneRates.back(),
            cpu64.back(), cpu1.back());
    }
    const double base = bench::Median(pingRates);
    const std::string baseline =
        "ping -f -c " + std::to_string(kLoopbackProbes) + " 127.0.0.1, same namespace";
    const std::string reps = "median of 3 interleaved runs, whole processes";
    PrintPace("korvander-cli -i 0 -w 64 -s 56 127.0.0.1", bench::Median(toolRates), baseline, base,
              2, "ping's payload size; " + reps);
    PrintPace("korvander-cli -i 0 -w 64 127.0.0.1 (random 0..1023 bytes)",
              bench::Median(toolDefaultRates), baseline, base, 2, "the tool's default payload");
    PrintPace("korvander-cli -i 0 -w 1 127.0.0.1 (random 0..1023 bytes)", bench::Median(oneRates),
              baseline, base, 0, "one in flight, for orientation");
    PrintPace("korvander-cli -i 0 -w 16 -s 56 127.0.0.1 (one socket, one thread)",
              bench::Median(oneSocketRates), baseline, base, 0, "for orientation");
    bench::PrintFigure({"CPU time per verified probe, -i 0 -w 64 127.0.0.1", bench::Median(cpu64),
                        "the same with -w 1", bench::Median(cpu1), "us", 0,
                        "user + system of all threads; random 0..1023 bytes; " + reps});

    MeasureLoopback6();

    // Memory: peak resident set of a run a hundred times longer. ping's payload size keeps the
    // long run short.
    const Timed shortRun = RunTimed(Tool(kShortRun, "64", true, lo));
    const Timed longRun = RunTimed(Tool(kLongRun, "64", true, lo));
    if (!shortRun.ok || !bench::Contains(shortRun.output, AllOk(kShortRun)) || !longRun.ok ||
        !bench::Contains(longRun.output, AllOk(kLongRun))) {
        bench::PrintUnmeasured("peak resident memory after 10,000,000 probes",
                               "the tool failed: " + shortRun.output + longRun.output);
        return 1;
    }
    std::printf("memory: %ld kB after %llu probes (%.1f s), %ld kB after %llu (%.1f s)\n",
                shortRun.maxRssKb, static_cast<unsigned long long>(kShortRun), shortRun.seconds,
                longRun.maxRssKb, static_cast<unsigned long long>(kLongRun), longRun.seconds);
    const double growthKb = static_cast<double>(longRun.maxRssKb - shortRun.maxRssKb);
    char growth[96];
    std::snprintf(growth, sizeof growth, "growth %.3f MiB, target < 1 MiB: %s", growthKb / 1024,
                  growthKb < 1024 ? "met" : "MISSED");
    bench::PrintFigure(
        {"peak resident memory of korvander-cli -i 0 -w 64 -s 56 -c 10000000 127.0.0.1",
         static_cast<double>(longRun.maxRssKb) / 1024, "the same with -c 100000",
         static_cast<double>(shortRun.maxRssKb) / 1024, "MiB", 0, growth});
    return 0;
}
