// The path mode against the least time the hops' answers allow, in the chain lab
// (tests/lab/chain/chain_fixture.sh: namespaces of the benchmark's own, as root).
//  - Damage on 1 in 1,000 requests at router 2 with the routers' limits off: the time until the
//    verdict names the link at 99 % (korvander-cli --path --until-sure), against the least time
//    the answer rate the hops gave allows for the same confidence (Fisher's exact test on the
//    counts that rate and the damage share would give the two clean hops and the damaged one).
//  - A clean 8-hop path at the kernel's default limits (a burst of 6, then one answer a second
//    from each router): every hop answered 20 times, against the limits' bound of 14 s.
//  - Damage on 1 in 100 at the default limits takes about eight minutes to be sure: measured
//    only with KORVANDER_BENCH_LONG=1, five runs at once in chains of their own.
// Whole processes, the fixture's own set-up not counted (the tool times itself through
// `date` around it).
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "BenchSupport.h"
#include "stats/PathVerdict.h"

namespace {

struct Timed {
    bool ok = false;
    double seconds = 0;
    Json::Value report;
    std::string output;
};

// Runs the tool inside a chain made with `fixture` options; its JSON and its own wall time.
Timed InChain(const std::vector<std::string>& fixture, const std::string& toolArgs, int limitS) {
    std::string inner =
        "s=$(date +%s.%N); " KORVANDER_CLI_EXE " " + toolArgs +
        " \"$CHAIN_TARGET4\" > \"$OUT\"; e=$(date +%s.%N); echo \"$s $e\" > \"$OUT.t\"";
    char dir[] = "/tmp/bench-path-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return {};
    }
    const std::string out = std::string(dir) + "/out.json";
    std::vector<std::string> argv{"env",         "OUT=" + out,  "bash",
                                  CHAIN_FIXTURE, "--timeout-s", std::to_string(limitS)};
    argv.insert(argv.end(), fixture.begin(), fixture.end());
    argv.insert(argv.end(), {"--", "bash", "-c", inner});
    const bench::ProcessRun run = bench::RunProcess(argv, limitS + 30);
    Timed t;
    t.output = run.output;
    FILE* times = std::fopen((out + ".t").c_str(), "r");
    double start = 0, end = 0;
    if (times != nullptr && std::fscanf(times, "%lf %lf", &start, &end) == 2) {
        t.seconds = end - start;
    }
    if (times != nullptr) {
        std::fclose(times);
    }
    std::FILE* f = std::fopen(out.c_str(), "r");
    std::string text;
    if (f != nullptr) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
            text.append(buffer, n);
        }
        std::fclose(f);
    }
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    t.ok = t.seconds > 0 && Json::parseFromStream(builder, in, &t.report, &errors);
    std::system(("rm -rf " + std::string(dir)).c_str());
    return t;
}

// The answers a hop needs, at damage share p on `damagedHops` hops after the link and none on
// the `cleanHops` before it, for the verdict's test to be sure: its expected counts.
double AnswersNeeded(double p, unsigned cleanHops, unsigned damagedHops) {
    for (double n = 10;; n *= 1.02) {
        const auto clean = static_cast<uint64_t>(n);
        const auto events = static_cast<uint64_t>(std::floor(p * n * damagedHops));
        if (1 - stats::FisherOneSidedP(0, clean * cleanHops, events, clean * damagedHops) >=
            stats::kPathConfidence) {
            return n;
        }
        if (n > 1e8) {
            return n;
        }
    }
}

std::string Rate(double perSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", perSecond);
    return text;
}

// `runs` runs at once, each in a chain of its own (each router's limit is its own; the kernel's
// overall ICMP budget, a thousand a second, is far above what they ask together).
std::vector<Timed> InChains(const std::vector<std::string>& fixture, const std::string& toolArgs,
                            int limitS, int runs) {
    std::vector<Timed> results(static_cast<size_t>(runs));
    std::vector<std::thread> threads;
    for (Timed& t : results) {
        threads.emplace_back([&, out = &t] { *out = InChain(fixture, toolArgs, limitS); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    return results;
}

// The time until the verdict names the link is a random one (the damaged quotes come as a
// Poisson stream): the median of `runs`, against the bound at the median answer rate. With
// `together` the runs go at once (minutes each at one answer a second), else one after another.
void Localise(double share, const std::vector<std::string>& fixture, const std::string& name,
              int limitS, int runs, bool together = false) {
    std::vector<double> times, rates;
    std::string text;
    const char* args = "--path --until-sure --json -c 50 -s 200";
    const std::vector<Timed> all =
        together ? InChains(fixture, args, limitS, runs) : std::vector<Timed>{};
    for (int r = 0; r < runs; ++r) {
        const Timed t = together ? all[static_cast<size_t>(r)] : InChain(fixture, args, limitS);
        const Json::Value& verdict = t.report["path"]["verdict"];
        if (!t.ok || verdict["kind"].asString() != "forward_damage" ||
            verdict["after_hop"].asInt() != 2 || !verdict["sure"].asBool()) {
            bench::PrintUnmeasured(name, "the verdict did not name the link: " +
                                             verdict["text"].asString() + t.output);
            return;
        }
        // The rate the hops the verdict rests on (those before the link, and hop 3 after it)
        // answered at, over the whole run.
        double rate = 1e9;
        for (const Json::Value& h : t.report["path"]["hops"]) {
            const unsigned hop = h["hop"].asUInt();
            if (hop <= 3) {
                rate = std::min(rate, h["answered"].asDouble() / t.seconds);
            }
        }
        times.push_back(t.seconds);
        rates.push_back(rate);
        text = verdict["text"].asString();
        std::printf("run %d: %.1f s, hops answered %s a second\n", r + 1, t.seconds,
                    Rate(rate).c_str());
    }
    const double rate = bench::Median(rates);
    const double bound = AnswersNeeded(share, 2, 1) / rate;
    bench::PrintFigure(
        {name, bench::Median(times), "the least time the hops' answers allow", bound, "s", 1.5,
         "korvander-cli --path --until-sure, whole process, median of " + std::to_string(runs) +
             " runs; hops answered " + Rate(rate) + " a second; " + text});
}

}  // namespace

int main() {
    bench::PrintMachine();
    if (geteuid() != 0) {
        bench::PrintUnmeasured("path mode", "the chain lab needs root (network namespaces)");
        return 0;
    }
    Localise(0.001, {"--damage", "2,requests,1"},
             "path mode, damage on 1 in 1000 requests named, limits off", 120, 5);

    const Timed clean =
        InChain({"--routers", "7", "--ratelimit", "default"}, "--path --json -c 20 -s 200", 120);
    bool all = clean.ok;
    for (const Json::Value& h : clean.report["path"]["hops"]) {
        all = all && h["answered"].asUInt64() >= 20;
    }
    if (!all || clean.report["path"]["hops"].size() != 8) {
        bench::PrintUnmeasured("path mode, a clean 8-hop path characterised, default limits",
                               "not every hop answered 20 times: " + clean.output);
    } else {
        bench::PrintFigure({"path mode, a clean 8-hop path characterised, default limits",
                            clean.seconds, "the limits' bound (6 at once, then 1 a second)", 14,
                            "s", 1.2,
                            "korvander-cli --path -c 20, every hop answered at least 20 times"});
    }

    // The path MTU search on a clean 1500-byte path: its time against a round's deadline (3 of
    // them at most), its probes against a plain bisection's at the same probes per size.
    const Timed mtu = InChain({}, "--mtu --json", 60);
    const Json::Value& found = mtu.report["mtu"];
    if (!mtu.ok || found["mtu"].asUInt() != 1500) {
        bench::PrintUnmeasured("MTU search, a clean 1500-byte path", "no MTU found: " + mtu.output);
    } else {
        // Bisection over the IP sizes from the control's (84) to 1500, 3 probes a size.
        const double bisection = 3 * std::ceil(std::log2(1500.0 - 84.0 + 1));
        bench::PrintFigure({"MTU search, a clean 1500-byte path, time", mtu.seconds,
                            "one round's deadline (-W 1000ms)", 1.0, "s", 3.0,
                            "korvander-cli --mtu, whole process; " + found["verdict"].asString()});
        bench::PrintFigure({"MTU search, a clean 1500-byte path, probes",
                            found["probes"].asDouble(), "a plain bisection at 3 probes a size",
                            bisection, "probes", 2.0, "the controls counted"});
    }

    const char* longRun = std::getenv("KORVANDER_BENCH_LONG");
    if (longRun != nullptr && std::string(longRun) == "1") {
        Localise(0.01, {"--damage", "2,requests,10", "--ratelimit", "default"},
                 "path mode, damage on 1 in 100 requests named, default limits", 2400, 5, true);
    } else {
        bench::PrintUnmeasured("path mode, damage on 1 in 100 requests named, default limits",
                               "five to fifteen minutes a run at one answer a second: "
                               "KORVANDER_BENCH_LONG=1 measures one");
    }
    return 0;
}
