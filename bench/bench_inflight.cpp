// Many echoes in flight, measured on korvander-cli as whole processes against ping -f, the
// fastest a one-in-flight tool goes, in the same namespaces in the same run:
//  - verified probes per second with -i 0 -w 64 on a namespace's loopback;
//  - the same against a test host (the lab's responder, two namespaces joined by a veth pair)
//    that answers every echo 1 ms late;
//  - CPU time (user + system, all threads) per verified probe at W = 64 against W = 1;
//  - peak resident memory of a run of 10,000,000 probes against one of 100,000;
//  - over IPv6: -6 -i 0 -w 64 to ::1 against ping -6 -f ::1, in the same namespace;
//  - against the ceiling: bare_echo, a program of our own with nothing but what verified echoes
//    need (one datagram socket per thread, batched system calls, memcmp of every reply), in the
//    same namespace: -w 1024 against one socket per processor with 64 in flight each, -w 64 and
//    its CPU per probe against the same shape (the tool's lanes, as many in flight on each);
//  - -w 16 against -w 1; --rate N against N; -c 1 against ping -c 1 as whole processes;
//  - a path that drops one echo request in 10,000 (nftables in the benchmark's namespace):
//    -w 64 against its own pace on the clean path and against ping -f on the same lossy path.
// ping -f sends 56-byte payloads; the tool's default is random 0..1023 bytes, so each pace is
// given at ping's size and at the tool's default. Every run is bounded in count and in time.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ping/InFlight.h"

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

struct Bare;
double BareWindowOverRtt(const std::string& host, unsigned inflight, uint64_t count);
std::vector<std::string> Dgram(std::vector<std::string> argv);

// Inside the lab's prober namespace: the host at LAB_TARGET answers 1 ms late.
int DelayedHost() {
    const char* target = std::getenv("LAB_TARGET");
    if (target == nullptr) {
        bench::PrintUnmeasured("probes per second against a host 1 ms late", "no lab target");
        return 1;
    }
    std::vector<double> pingRates, toolRates, toolDefaultRates, toolDgramRates, windowOverRtt;
    for (int r = 0; r < kRepetitions; ++r) {
        windowOverRtt.push_back(BareWindowOverRtt(target, 64, kDelayedToolProbes / 4));
        const Timed p = RunTimed(Ping(kDelayedPingProbes, target));
        const Timed t = RunTimed(Tool(kDelayedToolProbes, "64", true, target));
        const Timed d = RunTimed(Tool(kDelayedToolProbes, "64", false, target));
        const Timed g = RunTimed(Dgram(Tool(kDelayedToolProbes, "64", true, target)));
        if (!p.ok || !bench::Contains(p.output, std::to_string(kDelayedPingProbes) + " received")) {
            bench::PrintUnmeasured("probes per second against a host 1 ms late",
                                   "ping -f failed: " + p.output);
            return 1;
        }
        for (const Timed* run : {&t, &d, &g}) {
            if (!run->ok || !bench::Contains(run->output, AllOk(kDelayedToolProbes))) {
                bench::PrintUnmeasured("probes per second against a host 1 ms late",
                                       "the tool failed: " + run->output);
                return 1;
            }
        }
        pingRates.push_back(kDelayedPingProbes / p.seconds);
        toolRates.push_back(kDelayedToolProbes / t.seconds);
        toolDefaultRates.push_back(kDelayedToolProbes / d.seconds);
        toolDgramRates.push_back(kDelayedToolProbes / g.seconds);
        std::printf(
            "1 ms host, repetition %d: ping -f %.0f/s, -w 64 -s 56 %.0f/s, -w 64 %.0f/s, "
            "--socket dgram -w 64 -s 56 %.0f/s; W/RTT %.0f/s\n",
            r + 1, pingRates.back(), toolRates.back(), toolDefaultRates.back(),
            toolDgramRates.back(), windowOverRtt.back());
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
    // The bare program's sockets are datagram sockets; the tool's own choice here is raw (see
    // the README), whose lanes each get a copy of every reply to filter.
    const double bound = bench::Median(windowOverRtt);
    const std::string bareRtt = "64 / the round trip bare_echo measured (one socket, 64 out)";
    char note[128];
    std::snprintf(note, sizeof note, "%.0f probes/s against W/RTT %.0f: %.2f of it",
                  bench::Median(toolDgramRates), bound, bench::Median(toolDgramRates) / bound);
    met &= bench::PrintFigure(
        {"korvander-cli --socket dgram -i 0 -w 64 -s 56 to the same host, against W/RTT",
         1e6 / bench::Median(toolDgramRates), bareRtt, 1e6 / bound, "us per probe", 1 / 0.9,
         std::string(note) + "; the same socket kind as bare_echo"});
    std::snprintf(note, sizeof note, "%.0f probes/s against W/RTT %.0f: %.2f of it",
                  bench::Median(toolRates), bound, bench::Median(toolRates) / bound);
    bench::PrintFigure(
        {"korvander-cli -i 0 -w 64 -s 56 (raw sockets, its choice as root), "
         "against the same W/RTT",
         1e6 / bench::Median(toolRates), bareRtt, 1e6 / bound, "us per probe", 0,
         std::string(note) + "; for orientation"});
    // A missed target is reported, not a failure of the program.
    (void)met;
    return 0;
}

// Runs this program again inside the lab (two namespaces of its own, the responder in one),
// as its --delayed-host part.
void MeasureDelayedHost(const char* self) {
#ifdef ECHO_RESPONDER_EXE
    const uint64_t requests =
        uint64_t{kRepetitions} *
            (kDelayedPingProbes + 3 * kDelayedToolProbes + kDelayedToolProbes / 4) +
        1000;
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

// The processors this process may run on.
unsigned Processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
}

struct Bare {
    bool ok = false;
    double rate = 0;   // verified echoes a second, over the whole process
    double cpuUs = 0;  // per verified echo
    double rttUs = 0;  // mean
};

Bare RunBare(const std::string& host, unsigned sockets, unsigned inflight, unsigned size,
             uint64_t count) {
    Bare b;
#ifdef BARE_ECHO_EXE
    const Timed t =
        RunTimed({BARE_ECHO_EXE, host, std::to_string(sockets), std::to_string(inflight),
                  std::to_string(size), std::to_string(count)});
    double seconds = 0, rtt = 0;
    unsigned long long n = 0;
    if (t.ok && std::sscanf(t.output.c_str(), "verified %llu in %lf s, mean rtt %lf us", &n,
                            &seconds, &rtt) == 3) {
        b.ok = n == count;
        b.rate = static_cast<double>(count) / t.seconds;
        b.cpuUs = t.cpuSeconds / static_cast<double>(count) * 1e6;
        b.rttUs = rtt;
    }
#else
    (void)host, (void)sockets, (void)inflight, (void)size, (void)count;
#endif
    return b;
}

double BareWindowOverRtt(const std::string& host, unsigned inflight, uint64_t count) {
    const Bare b = RunBare(host, 1, inflight, 56, count);
    return b.ok && b.rttUs > 0 ? inflight * 1e6 / b.rttUs : 0;
}

std::vector<std::string> Dgram(std::vector<std::string> argv) {
    argv.insert(argv.begin() + 1, {"--socket", "dgram"});
    return argv;
}

// Against the ceiling, on the namespace's loopback.
void MeasureCeiling() {
    constexpr uint64_t kProbes = 1000000;
    const std::string lo = "127.0.0.1";
    const unsigned cores = Processors();
    const unsigned lanes64 = ping::LanesFor(64);
    std::vector<double> bareWide, tool1024, bareShape, tool64, cpuBare, cpu64, one, sixteen;
    for (int r = 0; r < kRepetitions; ++r) {
        const Bare wide = RunBare(lo, cores, 64, 56, kProbes);
        const Timed w1024 = RunTimed(Dgram(Tool(kProbes, "1024", true, lo)));
        const Bare shape = RunBare(lo, lanes64, 64 / lanes64, 56, kProbes);
        const Timed w64 = RunTimed(Dgram(Tool(kProbes, "64", true, lo)));
        const Timed w1 = RunTimed(Tool(kLoopbackProbes, "1", true, lo));
        const Timed w16 = RunTimed(Tool(kLoopbackProbes, "16", true, lo));
        if (!wide.ok || !shape.ok) {
            bench::PrintUnmeasured("korvander-cli against the bare ceiling", "bare_echo failed");
            return;
        }
        for (const Timed* run : {&w1024, &w64}) {
            if (!run->ok || !bench::Contains(run->output, AllOk(kProbes))) {
                bench::PrintUnmeasured("korvander-cli against the bare ceiling",
                                       "the tool failed: " + run->output);
                return;
            }
        }
        for (const Timed* run : {&w1, &w16}) {
            if (!run->ok || !bench::Contains(run->output, AllOk(kLoopbackProbes))) {
                bench::PrintUnmeasured("korvander-cli -w 16 against -w 1",
                                       "the tool failed: " + run->output);
                return;
            }
        }
        bareWide.push_back(wide.rate);
        tool1024.push_back(kProbes / w1024.seconds);
        bareShape.push_back(shape.rate);
        tool64.push_back(kProbes / w64.seconds);
        cpuBare.push_back(shape.cpuUs);
        cpu64.push_back(w64.cpuSeconds / kProbes * 1e6);
        one.push_back(kLoopbackProbes / w1.seconds);
        sixteen.push_back(kLoopbackProbes / w16.seconds);
        std::printf(
            "ceiling, repetition %d: bare %u x 64 %.0f/s, -w 1024 %.0f/s; bare %u x %u %.0f/s, "
            "-w 64 %.0f/s; CPU per probe bare %.2f us, -w 64 %.2f us; -w 1 %.0f/s, -w 16 "
            "%.0f/s\n",
            r + 1, cores, bareWide.back(), tool1024.back(), lanes64, 64 / lanes64, bareShape.back(),
            tool64.back(), cpuBare.back(), cpu64.back(), one.back(), sixteen.back());
    }
    const std::string reps =
        "datagram sockets, 56 bytes, 1,000,000 echoes, median of 3 "
        "interleaved runs, whole processes";
    const auto pace = [](const std::string& name, double rate, const std::string& baseline,
                         double base, double atLeast, const std::string& note) {
        char text[160];
        std::snprintf(text, sizeof text, "; %.0f verified probes/s against %.0f: %.2f of it", rate,
                      base, rate / base);
        return bench::PrintFigure({name, 1e6 / rate, baseline, 1e6 / base, "us per probe",
                                   atLeast > 0 ? 1 / atLeast : 0, note + text});
    };
    pace("korvander-cli --socket dgram -i 0 -w 1024 -s 56 127.0.0.1", bench::Median(tool1024),
         "bare_echo, " + std::to_string(cores) + " sockets x 64 in flight", bench::Median(bareWide),
         0.5, reps);
    pace("korvander-cli --socket dgram -i 0 -w 64 -s 56 127.0.0.1", bench::Median(tool64),
         "bare_echo of the same shape, " + std::to_string(lanes64) + " sockets x " +
             std::to_string(64 / lanes64) + " in flight",
         bench::Median(bareShape), 0.9, reps);
    bench::PrintFigure(
        {"CPU time per verified probe, korvander-cli --socket dgram -i 0 -w 64 -s 56",
         bench::Median(cpu64), "bare_echo of the same shape", bench::Median(cpuBare), "us", 1.2,
         "user + system of all threads"});
    pace("korvander-cli -i 0 -w 16 -s 56 127.0.0.1", bench::Median(sixteen),
         "korvander-cli -i 0 -w 1 -s 56 in the same runs", bench::Median(one), 1.0,
         "the default socket kind; 300,000 probes");
}

// Whole processes that do one probe: the tool's start and end against ping's.
void MeasureOneProbe() {
    constexpr int kRuns = 15;
    std::vector<double> tool, ping;
    for (int r = 0; r < kRuns; ++r) {
        const Timed p = RunTimed({"ping", "-c", "1", "-q", "127.0.0.1"});
        const Timed t = RunTimed({KORVANDER_CLI_EXE, "-q", "-c", "1", "127.0.0.1"});
        if (!p.ok || !t.ok) {
            bench::PrintUnmeasured("korvander-cli -c 1 127.0.0.1", "a run failed: " + t.output);
            return;
        }
        ping.push_back(p.seconds * 1000);
        tool.push_back(t.seconds * 1000);
    }
    bench::PrintFigure({"korvander-cli -c 1 127.0.0.1, whole process", bench::Median(tool),
                        "ping -c 1 127.0.0.1", bench::Median(ping), "ms", 1.5,
                        "median of 15 interleaved runs"});
}

// --rate N: the pace kept, over about two seconds each.
void MeasureRates() {
    for (const double rate : {1000.0, 10000.0, 100000.0, 250000.0}) {
        const auto count = static_cast<uint64_t>(rate * 2);
        std::vector<double> spacing;
        for (int r = 0; r < kRepetitions; ++r) {
            const Timed t = RunTimed({KORVANDER_CLI_EXE, "-q", "--socket", "dgram", "-w", "64",
                                      "-s", "56", "--rate", std::to_string(static_cast<int>(rate)),
                                      "-c", std::to_string(count), "127.0.0.1"});
            if (!t.ok || !bench::Contains(t.output, AllOk(count))) {
                bench::PrintUnmeasured("--rate " + std::to_string(static_cast<int>(rate)),
                                       "the tool failed: " + t.output);
                return;
            }
            spacing.push_back(t.seconds / static_cast<double>(count) * 1e6);
        }
        const double s = bench::Median(spacing);
        char note[128];
        std::snprintf(note, sizeof note,
                      "%.0f probes/s achieved: %.4f of N (whole process, its start included)",
                      1e6 / s, (1e6 / s) / rate);
        bench::PrintFigure({"korvander-cli -w 64 --rate " + std::to_string(static_cast<int>(rate)),
                            s, "the rate asked for", 1e6 / rate, "us per probe", 1.02, note});
    }
}

bool Nft(const std::string& rules) {
    const std::string command = "nft -f - <<'EOF'\n" + rules + "\nEOF";
    return std::system(command.c_str()) == 0;
}

// One echo request in 10,000 dropped on its way out of the namespace.
void MeasureLossyPath() {
    if (std::system("command -v nft >/dev/null 2>&1") != 0) {
        bench::PrintUnmeasured("a path that loses 1 in 10,000", "nft is not here (nftables)");
        return;
    }
    constexpr uint64_t kProbes = 1000000;
    constexpr int kPingProbes = 200000;
    const std::string lo = "127.0.0.1";
    // A short deadline for both runs of the tool: only the last lost probe's wait, at the very
    // end, is paced by it.
    const auto tool = [&] {
        auto argv = Dgram(Tool(kProbes, "64", true, lo));
        argv.insert(argv.end() - 3, {"-W", "100"});
        return RunTimed(argv);
    };
    std::vector<double> clean, lossy, pingLossy;
    for (int r = 0; r < kRepetitions; ++r) {
        const Timed c = tool();
        if (!Nft(
                "table ip kvbenchloss {\n chain out {\n  type filter hook output priority 0; "
                "policy accept;\n  icmp type echo-request numgen random mod 10000 0 drop\n }\n}")) {
            bench::PrintUnmeasured("a path that loses 1 in 10,000", "nft could not load its rule");
            return;
        }
        const Timed l = tool();
        const Timed p = RunTimed(Ping(kPingProbes, lo));
        std::system("nft delete table ip kvbenchloss");
        if (!c.ok || !bench::Contains(c.output, AllOk(kProbes)) || !p.ok ||
            !bench::Contains(l.output, std::to_string(kProbes) + " tries")) {
            bench::PrintUnmeasured("a path that loses 1 in 10,000",
                                   "a run failed: " + c.output + l.output + p.output);
            return;
        }
        clean.push_back(kProbes / c.seconds);
        lossy.push_back(kProbes / l.seconds);
        pingLossy.push_back(kPingProbes / p.seconds);
        std::printf(
            "1 in 10,000 lost, repetition %d: -w 64 clean %.0f/s, lossy %.0f/s; ping -f "
            "lossy %.0f/s\n",
            r + 1, clean.back(), lossy.back(), pingLossy.back());
    }
    const std::string name =
        "korvander-cli --socket dgram -i 0 -w 64 -s 56 -W 100, 1 in 10,000 requests dropped";
    const double rate = bench::Median(lossy);
    char note[160];
    std::snprintf(note, sizeof note,
                  "1,000,000 probes, median of 3; %.0f/s against %.0f/s clean: %.2f of it", rate,
                  bench::Median(clean), rate / bench::Median(clean));
    bench::PrintFigure({name, 1e6 / rate, "the same on the clean path, same run",
                        1e6 / bench::Median(clean), "us per probe", 1 / 0.9, note});
    PrintPace(name + ", against ping -f", rate, "ping -f -c 200000 on the same lossy path",
              bench::Median(pingLossy), 2, "same namespace, same rule");
}

// ping -f against the tool on the namespace's loopback, and the CPU per probe at -w 64 and 1.
void MeasureLoopback() {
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
            return;
        }
        for (const Timed* run : {&t, &d, &one, &single}) {
            if (!run->ok || !bench::Contains(run->output, AllOk(kLoopbackProbes))) {
                bench::PrintUnmeasured("korvander-cli -w 64 probes per second",
                                       "the tool failed: " + run->output);
                return;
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
}

// Memory: peak resident set of a run a hundred times longer. ping's payload size keeps the
// long run short.
void MeasureMemory() {
    const Timed shortRun = RunTimed(Tool(kShortRun, "64", true, "127.0.0.1"));
    const Timed longRun = RunTimed(Tool(kLongRun, "64", true, "127.0.0.1"));
    if (!shortRun.ok || !bench::Contains(shortRun.output, AllOk(kShortRun)) || !longRun.ok ||
        !bench::Contains(longRun.output, AllOk(kLongRun))) {
        bench::PrintUnmeasured("peak resident memory after 10,000,000 probes",
                               "the tool failed: " + shortRun.output + longRun.output);
        return;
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
}

struct Part {
    const char* name;
    void (*measure)();
};

// In the order a whole run measures them.
const Part kParts[] = {
    {"loopback", MeasureLoopback}, {"ipv6", MeasureLoopback6}, {"ceiling", MeasureCeiling},
    {"one", MeasureOneProbe},      {"rate", MeasureRates},     {"lossy", MeasureLossyPath},
    {"memory", MeasureMemory},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--delayed-host") == 0) {
        return DelayedHost();
    }
    // Some parts alone: their names (delayed: the 1 ms host); --ipv6 is "ipv6".
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("usage: bench_inflight [PART...]\nparts: delayed");
            for (const Part& part : kParts) {
                std::printf(" %s", part.name);
            }
            std::printf("\nwithout parts: all of them; needs root\n");
            return 0;
        }
        only.push_back(a == "--ipv6" ? "ipv6" : a);
    }
    const auto wanted = [&](const std::string& name) {
        return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
    };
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
    if (wanted("delayed")) {
        MeasureDelayedHost(argv[0]);
    }
    std::string why;
    if (!bench::EnterPrivateLoopback(&why)) {
        bench::PrintUnmeasured("korvander-cli -w 64 probes per second", why);
        return 0;
    }
    for (const Part& part : kParts) {
        if (wanted(part.name)) {
            part.measure();
        }
    }
    return 0;
}
