// The raw receive path: how fast verified echoes go on raw sockets against datagram ones, in a
// network namespace of this program's own, all in the same run, interleaved:
//  - bare programs of each raw design (bare_raw: a raw socket per lane that sends and receives;
//    send-only raw sockets with one or two shared receivers; AF_PACKET with a fanout by
//    identifier; datagram sockets with one raw socket beside them that the kernel's filter
//    hands only their damaged replies) against bare_echo's datagram ceiling, at two shapes: the
//    tool's lanes at -w 64 (8 sockets x 8 here) and one socket per processor with 64 in flight each
//    (-w 1024's ceiling), with their CPU per verified echo;
//  - the tool itself: -i 0 -w 64 -s 56 on raw against the same on datagram sockets, its CPU per
//    probe likewise, and -w 1024 on raw against the datagram ceiling;
//  - -c 1 against ping -c 1, both on raw sockets (as root), whole processes started directly
//    (no timeout(1) between: it would take a share of both figures) and timed alternately; with
//    --one-probe, only this.
// Every run is bounded in count and in time (timeout(1)).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ping/InFlight.h"

#if defined(BARE_RAW_EXE) && defined(BARE_ECHO_EXE)
namespace {

constexpr int kRepetitions = 5;
constexpr uint64_t kShapeProbes = 500000;
constexpr uint64_t kWideProbes = 1000000;
constexpr int kRunLimitS = 120;

struct Run {
    bool ok = false;
    double rate = 0;   // verified echoes a second, whole process
    double cpuUs = 0;  // user + system per verified echo
};

Run Timed(const std::vector<std::string>& argv, uint64_t count, const std::string& expect) {
    const bench::ProcessRun t = bench::RunProcess(argv, kRunLimitS);
    Run r;
    r.ok = t.ok && bench::Contains(t.output, expect);
    if (r.ok) {
        r.rate = static_cast<double>(count) / t.seconds;
        r.cpuUs = t.cpuSeconds / static_cast<double>(count) * 1e6;
    } else {
        std::printf("failed: %s: %s\n", argv[0].c_str(), t.output.c_str());
    }
    return r;
}

Run Bare(const std::string& mode, unsigned lanes, unsigned inflight, uint64_t count,
         unsigned receivers = 1) {
    const std::string n = std::to_string(count);
    if (mode == "dgram") {
        return Timed(
            {BARE_ECHO_EXE, "127.0.0.1", std::to_string(lanes), std::to_string(inflight), "56", n},
            count, "verified " + n);
    }
    return Timed({BARE_RAW_EXE, mode, "127.0.0.1", std::to_string(lanes), std::to_string(inflight),
                  "56", n, std::to_string(receivers)},
                 count, "verified " + n);
}

Run Tool(const std::string& socket, const std::string& window, uint64_t count) {
    const std::string n = std::to_string(count);
    return Timed({KORVANDER_CLI_EXE, "-q", "--socket", socket, "-i", "0", "-w", window, "-s", "56",
                  "-c", n, "127.0.0.1"},
                 count, n + " tries, " + n + " ok, 0 errors");
}

unsigned Processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
}

// Datagram sockets need the group in the range, root's too: closed here (in this namespace
// only), raw sockets are the only way, as on a host that has not opened it.
bool PingGroupRange(const char* range) {
    FILE* f = std::fopen("/proc/sys/net/ipv4/ping_group_range", "w");
    const bool ok = f != nullptr && std::fputs(range, f) >= 0;
    return f != nullptr && std::fclose(f) == 0 && ok;
}

// The tool on raw sockets where datagram ones are refused: a raw socket per lane.
Run ToolOnRawLanes(const std::string& window, uint64_t count) {
    if (!PingGroupRange("1 0\n")) {
        return {};
    }
    const Run r = Tool("raw", window, count);
    return PingGroupRange("0 2147483647\n") ? r : Run{};
}

struct Series {
    std::string name;
    std::vector<double> rate, cpu;
    void Add(const Run& r) {
        rate.push_back(r.rate);
        cpu.push_back(r.cpuUs);
    }
    double Rate() const { return bench::Median(rate); }
    double Cpu() const { return bench::Median(cpu); }
};

// A pace as time per echo, so that "at least X of the baseline's pace" reads as a ratio of
// at most 1/X.
void Pace(const std::string& name, const Series& s, const std::string& baseline, const Series& base,
          double atLeast, const std::string& note) {
    char text[200];
    std::snprintf(text, sizeof text, "%s; %.0f verified/s against %.0f: %.2f of it", note.c_str(),
                  s.Rate(), base.Rate(), s.Rate() / base.Rate());
    bench::PrintFigure({name, 1e6 / s.Rate(), baseline, 1e6 / base.Rate(), "us per echo",
                        atLeast > 0 ? 1 / atLeast : 0, text});
}

void Cpu(const std::string& name, const Series& s, const std::string& baseline, const Series& base,
         double target, const std::string& note) {
    bench::PrintFigure({name, s.Cpu(), baseline, base.Cpu(), "us CPU per echo", target, note});
}

void Measure() {
    const unsigned lanes = ping::LanesFor(64), per = 64 / lanes, cores = Processors();
    const std::string shape = std::to_string(lanes) + " x " + std::to_string(per);
    const std::string wide = std::to_string(cores) + " x 64";
    // One design: its bare program at both shapes.
    struct Design {
        std::string mode;
        unsigned receivers;
        std::string what;
        Series atShape, atWide;
    };
    std::vector<Design> designs = {
        {"dgram", 1, "bare_echo, datagram sockets", {}, {}},
        {"lanes", 1, "bare_raw lanes: a raw socket per lane, today's design", {}, {}},
        {"shared", 1, "bare_raw shared: send-only raw sockets, one receiving raw socket", {}, {}},
        {"shared", 2, "bare_raw shared, two receiving raw sockets", {}, {}},
        {"packet",
         1,
         "bare_raw packet: send-only raw sockets, AF_PACKET fanout by identifier",
         {},
         {}},
        {"watch",
         1,
         "bare_raw watch: datagram sockets per lane, one raw socket for their damaged replies",
         {},
         {}},
    };
    // raw: datagram lanes beside the raw watch (the group range open); lanes: raw ones.
    Series raw64, dgram64, raw1024, lanes64, lanes1024;
    for (int r = 0; r < kRepetitions; ++r) {
        std::printf("repetition %d:", r + 1);
        for (Design& d : designs) {
            const Run a = Bare(d.mode, lanes, per, kShapeProbes, d.receivers);
            const Run b = Bare(d.mode, cores, 64, kWideProbes, d.receivers);
            if (!a.ok || !b.ok) {
                bench::PrintUnmeasured("raw receive designs", d.what + " failed");
                return;
            }
            d.atShape.Add(a);
            d.atWide.Add(b);
            std::printf(" %s/%u %.0f/s %.0f/s;", d.mode.c_str(), d.receivers, a.rate, b.rate);
        }
        const Run t = Tool("raw", "64", kShapeProbes), g = Tool("dgram", "64", kShapeProbes),
                  w = Tool("raw", "1024", kWideProbes), l = ToolOnRawLanes("64", kShapeProbes),
                  lw = ToolOnRawLanes("1024", kWideProbes);
        if (!t.ok || !g.ok || !w.ok || !l.ok || !lw.ok) {
            bench::PrintUnmeasured("korvander-cli on raw sockets", "a run of the tool failed");
            return;
        }
        raw64.Add(t);
        dgram64.Add(g);
        raw1024.Add(w);
        lanes64.Add(l);
        lanes1024.Add(lw);
        std::printf(
            " tool raw -w 64 %.0f/s, dgram -w 64 %.0f/s, raw -w 1024 %.0f/s; on raw lanes -w 64 "
            "%.0f/s, -w 1024 %.0f/s\n",
            t.rate, g.rate, w.rate, l.rate, lw.rate);
    }
    const std::string reps = "56 bytes, median of 5 interleaved runs, whole processes";
    const Design& base = designs[0];
    for (size_t i = 1; i < designs.size(); ++i) {
        const Design& d = designs[i];
        Pace(d.what + ", " + shape, d.atShape, "bare_echo " + shape, base.atShape, 0, reps);
        Pace(d.what + ", " + wide, d.atWide, "bare_echo " + wide + " (the datagram ceiling)",
             base.atWide, 0, reps);
        Cpu("CPU per echo, " + d.what + ", " + shape, d.atShape, "bare_echo " + shape, base.atShape,
            0, "user + system of all threads");
    }
    Pace("korvander-cli --socket raw -i 0 -w 64 -s 56", raw64,
         "korvander-cli --socket dgram, the same run", dgram64, 0.9, reps);
    Cpu("CPU per verified probe, korvander-cli --socket raw -i 0 -w 64 -s 56", raw64,
        "the same on datagram sockets", dgram64, 1.1, "user + system of all threads");
    Pace("korvander-cli --socket raw -i 0 -w 1024 -s 56", raw1024,
         "bare_echo " + wide + " (the datagram ceiling)", base.atWide, 0.8, reps);
    const Design& watch = designs.back();
    Pace("korvander-cli --socket raw -i 0 -w 64 -s 56, datagram lanes beside the raw watch", raw64,
         "bare_raw watch " + shape + " (its bare program)", watch.atShape, 0, reps);
    Pace("korvander-cli --socket raw -i 0 -w 1024 -s 56, datagram lanes beside the raw watch",
         raw1024, "bare_raw watch " + wide + " (its bare program)", watch.atWide, 0, reps);
    // Where datagram sockets are refused: a raw socket per lane, as before the watch.
    Pace("korvander-cli --socket raw -i 0 -w 64 -s 56, ping sockets refused (raw lanes)", lanes64,
         "korvander-cli --socket dgram, the same run", dgram64, 0, reps);
    Pace("korvander-cli --socket raw -i 0 -w 1024 -s 56, ping sockets refused (raw lanes)",
         lanes1024, "bare_echo " + wide + " (the datagram ceiling)", base.atWide, 0, reps);
    Pace("korvander-cli --socket raw -i 0 -w 64 -s 56, the watch", raw64,
         "the same on raw lanes (ping sockets refused), the same run", lanes64, 0, reps);
}

extern "C" char** environ;

// Wall time of a whole process, started directly, its output dropped; negative when it failed
// or outlived its bound (then it is ended). Its end is waited for on a pidfd: polling would
// round both figures up alike and take a share of the processor meanwhile.
double SpawnSeconds(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    pid_t pid;
    const int err = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (err != 0) {
        return -1;
    }
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd ended{pidfd, POLLIN, 0};
    if (pidfd < 0 || poll(&ended, 1, 10000) != 1) {  // 10 s
        kill(pid, SIGKILL);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    if (pidfd >= 0) {
        close(pidfd);
    }
    const double s = double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

void MeasureOneProbe() {
    constexpr int kRuns = 200;
    std::vector<double> tool, ping;
    if (!PingGroupRange("1 0\n")) {
        bench::PrintUnmeasured("korvander-cli -c 1 against ping -c 1", "cannot close ping sockets");
        return;
    }
    for (int r = 0; r < kRuns; ++r) {
        const double p = SpawnSeconds({"ping", "-q", "-c", "1", "127.0.0.1"});
        const double t = SpawnSeconds({KORVANDER_CLI_EXE, "-q", "-c", "1", "127.0.0.1"});
        if (p < 0 || t < 0) {
            PingGroupRange("0 2147483647\n");
            bench::PrintUnmeasured("korvander-cli -c 1 against ping -c 1", "a run failed");
            return;
        }
        ping.push_back(p * 1000);
        tool.push_back(t * 1000);
    }
    PingGroupRange("0 2147483647\n");
    bench::PrintFigure({"korvander-cli -q -c 1 127.0.0.1 (raw, as root), whole process",
                        bench::Median(tool), "ping -q -c 1 127.0.0.1 (raw, as root)",
                        bench::Median(ping), "ms", 1.2,
                        "median of 200 alternating starts, no wrapper process"});
}

}  // namespace
#else
namespace {
void Measure() {
    bench::PrintUnmeasured("raw receive designs", "bare_raw or bare_echo is not built here");
}
void MeasureOneProbe() {}
}  // namespace
#endif

int main(int argc, char** argv) {
    bench::PrintMachine();
    const bool oneProbeOnly = argc > 1 && std::string(argv[1]) == "--one-probe";

    if (geteuid() != 0) {
        bench::PrintUnmeasured("raw receive designs", "needs root for raw sockets and a namespace");
        return 0;
    }
    std::string why;
    if (!bench::EnterPrivateLoopback(&why)) {
        bench::PrintUnmeasured("raw receive designs", why);
        return 0;
    }
    if (!oneProbeOnly) {
        Measure();
    }
    MeasureOneProbe();
    return 0;
}
