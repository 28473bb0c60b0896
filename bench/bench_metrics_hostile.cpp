// Whether clients that hold connections open can shut the metrics endpoint: korvander-cli
// -i 10 with --metrics-listen, scraped 12 times a run on a new connection each, once while
// 2,000 idle and 2,000 slowloris connections are held from loopback and once without them (the
// baseline), runs interleaved, in a network namespace of the benchmark's own. Target: every
// scrape answered within 1 s, and the run's pace as without them.
//   bench_metrics_hostile                 the tool
//   bench_metrics_hostile SERVER ARGS...  any other server of /metrics on 127.0.0.1:9474 (to
//                                          measure a candidate the same way; no pace figure)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "HostileClients.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdle = 2000, kSlow = 2000;
constexpr int kScrapes = 12;
constexpr int kRepetitions = 3;
constexpr uint16_t kPort = 9474;
constexpr auto kScrapeBound = std::chrono::milliseconds(2000);
constexpr double kTargetMs = 1000;
const std::vector<std::string> kToolRun{"-q", "-i", "10", "-c", "2500"};

struct Child {
    pid_t pid = -1;
    Clock::time_point start;
};

Child Start(const std::vector<std::string>& argv) {
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& w : words) {
        args.push_back(w.data());
    }
    args.push_back(nullptr);
    Child c{fork(), Clock::now()};
    if (c.pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    return c;
}

// Its wall and CPU seconds once it ended by itself within `limit` (killed past it: ok false).
struct Ended {
    bool ok = false;
    double seconds = 0, cpuSeconds = 0;
};
Ended Wait(const Child& c, std::chrono::seconds limit) {
    Ended e;
    int status = 0;
    rusage usage{};
    const auto end = c.start + limit;
    pid_t got = 0;
    while ((got = wait4(c.pid, &status, WNOHANG, &usage)) == 0 && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (got == 0) {
        kill(c.pid, SIGKILL);
        wait4(c.pid, &status, 0, &usage);
    }
    e.seconds = std::chrono::duration<double>(Clock::now() - c.start).count();
    e.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    e.ok = got == c.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return e;
}

bool WaitServing(const sockaddr_storage& at) {
    for (int i = 0; i < 250; ++i) {
        if (hostile::Get(at, "/metrics", kScrapeBound).status == 200) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// One measured spell: the hostile clients (when asked) held, then the scrapes, one a second.
struct Spell {
    std::vector<double> ms;  // every scrape's time; an unanswered one counts as the bound
    int answered = 0, held = 0;
    uint64_t closedByServer = 0;
};
Spell Measure(const sockaddr_storage& at, bool hostileHeld) {
    Spell s;
    std::unique_ptr<hostile::Clients> clients;
    if (hostileHeld) {
        clients = std::make_unique<hostile::Clients>(at, kIdle, kSlow);
        clients->WaitHeld(kIdle + kSlow, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    auto next = Clock::now();
    for (int i = 0; i < kScrapes; ++i) {
        const hostile::Scrape got = hostile::Get(at, "/metrics", kScrapeBound);
        s.answered += got.status == 200 ? 1 : 0;
        s.ms.push_back(got.status == 200 ? got.ms : static_cast<double>(kScrapeBound.count()));
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
    }
    if (clients) {
        s.held = clients->Held();
        s.closedByServer = clients->Closed();
    }
    return s;
}

void RaiseDescriptorLimit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

struct Totals {
    std::vector<double> ms;
    int answered = 0, scrapes = 0;
    std::vector<int> held;
    uint64_t closed = 0;
    void Add(const Spell& s) {
        ms.insert(ms.end(), s.ms.begin(), s.ms.end());
        answered += s.answered;
        scrapes += static_cast<int>(s.ms.size());
        held.push_back(s.held);
        closed += s.closedByServer;
    }
    double Slowest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

bool PrintScrapes(const std::string& server, const Totals& under, const Totals& plain) {
    const bool met = under.answered == under.scrapes && under.Slowest() < kTargetMs;
    char note[320];
    std::snprintf(note, sizeof note,
                  "%d of %d answered under them, %d of %d without; held %d of %d at the last "
                  "scrape (fewest of the runs), %llu closed by the server and opened again; "
                  "target every scrape within 1 s: %s",
                  under.answered, under.scrapes, plain.answered, plain.scrapes,
                  under.held.empty() ? 0 : *std::min_element(under.held.begin(), under.held.end()),
                  kIdle + kSlow, static_cast<unsigned long long>(under.closed),
                  met ? "met" : "MISSED");
    bench::PrintFigure({"slowest scrape of " + server + " with 2,000 idle and 2,000 slowloris " +
                            "connections held",
                        under.Slowest(), "the slowest with none held", plain.Slowest(), "ms", 0,
                        note});
    bench::PrintFigure({"median scrape of " + server + " with them held", bench::Median(under.ms),
                        "the median with none held", bench::Median(plain.ms), "ms", 0,
                        "each on a new connection; an unanswered one counts as 2 s"});
    return met;
}

int Candidate(const std::vector<std::string>& server, const sockaddr_storage& at) {
    const Child child = Start(server);
    if (!WaitServing(at)) {
        bench::PrintUnmeasured(server[0], "it did not serve /metrics on 127.0.0.1:9474");
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        return 1;
    }
    Totals plain, under;
    plain.Add(Measure(at, false));
    under.Add(Measure(at, true));
    kill(child.pid, SIGTERM);
    Wait(child, std::chrono::seconds(5));
    return PrintScrapes(server[0], under, plain) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bench::PrintMachine();
    std::string why;
    if (!bench::EnterPrivateLoopback(&why)) {
        bench::PrintUnmeasured("scrapes with hostile connections held", why);
        return 0;
    }
    RaiseDescriptorLimit();
    const sockaddr_storage at = hostile::Loopback(AF_INET, kPort);
    if (argc > 1) {
        return Candidate(std::vector<std::string>(argv + 1, argv + argc), at);
    }
    std::vector<std::string> tool{KORVANDER_CLI_EXE};
    tool.insert(tool.end(), kToolRun.begin(), kToolRun.end());
    tool.insert(tool.end(), {"--metrics-listen", "127.0.0.1:9474", "127.0.0.1"});

    Totals plain, under;
    std::vector<double> plainS, underS, plainCpu, underCpu;
    for (int r = 0; r < kRepetitions * 2; ++r) {
        // In turn first and second, so that a drift of the machine's pace favours neither.
        const bool held = (r % 2 == 0) == (r / 2 % 2 == 0);
        const Child child = Start(tool);
        if (!WaitServing(at)) {
            bench::PrintUnmeasured("korvander-cli --metrics-listen", "it did not serve /metrics");
            Wait(child, std::chrono::seconds(1));
            return 1;
        }
        const Spell spell = Measure(at, held);
        const Ended ended = Wait(child, std::chrono::seconds(60));
        if (!ended.ok) {
            bench::PrintUnmeasured("korvander-cli --metrics-listen", "the run failed");
            return 1;
        }
        (held ? under : plain).Add(spell);
        (held ? underS : plainS).push_back(ended.seconds);
        (held ? underCpu : plainCpu).push_back(ended.cpuSeconds);
        std::printf(
            "run %d, %s: %d of %d scrapes answered, slowest %.1f ms, run %.2f s, CPU "
            "%.2f s\n",
            r + 1, held ? "4,000 held" : "none held", spell.answered, kScrapes,
            *std::max_element(spell.ms.begin(), spell.ms.end()), ended.seconds, ended.cpuSeconds);
    }
    const bool scrapesMet = PrintScrapes("korvander-cli --metrics-listen", under, plain);
    char note[200];
    std::snprintf(note, sizeof note,
                  "median of %d runs each, interleaved; CPU %.2f s vs %.2f s (medians); 12 "
                  "scrapes a run",
                  kRepetitions, bench::Median(underCpu), bench::Median(plainCpu));
    const bool paceMet = bench::PrintFigure(
        {"korvander-cli -q -i 10 -c 2500 --metrics-listen 127.0.0.1:9474 127.0.0.1, whole "
         "process, with 2,000 idle and 2,000 slowloris connections held",
         bench::Median(underS), "the same run with none held", bench::Median(plainS), "s", 1.02,
         note});
    return scrapesMet && paceMet ? 0 : 1;
}
