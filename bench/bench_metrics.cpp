// What serving metrics costs the probes: korvander-cli -i 0 -w 64 -c N 127.0.0.1 with
// --metrics-listen scraped 10 times a second, against the same run without metrics, in a network
// namespace of the benchmark's own (the flood stays in it); both timed as whole processes,
// repetitions interleaved. And how long a scrape takes during that flood, against a scrape of a
// tool probing once every 100 ms. And what the server adds to a short run, start to exit.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace {

constexpr uint64_t kProbes = 1000000;
constexpr int kRepetitions = 9;
constexpr int kRunLimitS = 120;
constexpr const char* kListen = "127.0.0.1:9474";

size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// GETs /metrics every 100 ms while it lives; the latencies of those that were answered.
class Scraper {
  public:
    Scraper() : thread([this] { Loop(); }) {}
    ~Scraper() { Stop(); }
    Scraper(const Scraper&) = delete;
    Scraper& operator=(const Scraper&) = delete;

    std::vector<double> Stop() {
        stop = true;
        if (thread.joinable()) {
            thread.join();
        }
        return latenciesMs;
    }

  private:
    void Loop() {
        CURL* curl = curl_easy_init();
        const std::string url = std::string("http://") + kListen + "/metrics";
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
            const auto start = std::chrono::steady_clock::now();
            long status = 0;
            if (curl_easy_perform(curl) == CURLE_OK) {
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            }
            if (status == 200) {
                latenciesMs.push_back(std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
            }
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
        }
        curl_easy_cleanup(curl);
    }

    std::atomic<bool> stop{false};
    std::vector<double> latenciesMs;
    std::thread thread;
};

double P99(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(values.size())));
    return values[std::max<size_t>(rank, 1) - 1];
}

std::vector<std::string> Tool(const std::vector<std::string>& options) {
    std::vector<std::string> argv{KORVANDER_CLI_EXE, "-q"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("127.0.0.1");
    return argv;
}

}  // namespace

int main() {
    bench::PrintMachine();
    const char* name = "korvander-cli -i 0 -w 64 with --metrics-listen scraped 10 times a second";
    std::string why;
    if (!bench::EnterPrivateLoopback(&why)) {
        bench::PrintUnmeasured(name, why);
        return 0;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string count = std::to_string(kProbes);
    const std::string done = count + " tries, " + count + " ok, 0 errors";
    const auto flood = Tool({"-i", "0", "-w", "64", "-c", count});
    auto served = flood;
    served.insert(served.end() - 1, {"--metrics-listen", kListen});

    std::vector<double> plainUs, servedUs, floodScrapes;
    for (int r = 0; r < kRepetitions; ++r) {
        // In turn first and second, so that a drift of the machine's pace within a repetition
        // favours neither.
        const bool plainFirst = r % 2 == 0;
        bench::ProcessRun plain;
        if (plainFirst) {
            plain = bench::RunProcess(flood, kRunLimitS);
        }
        Scraper scraper;
        const bench::ProcessRun withMetrics = bench::RunProcess(served, kRunLimitS);
        const std::vector<double> scrapes = scraper.Stop();
        if (!plainFirst) {
            plain = bench::RunProcess(flood, kRunLimitS);
        }
        if (!plain.ok || !bench::Contains(plain.output, done) || !withMetrics.ok ||
            !bench::Contains(withMetrics.output, done)) {
            bench::PrintUnmeasured(name, "the tool failed: " + plain.output + withMetrics.output);
            return 1;
        }
        plainUs.push_back(plain.seconds * 1e6 / kProbes);
        servedUs.push_back(withMetrics.seconds * 1e6 / kProbes);
        floodScrapes.insert(floodScrapes.end(), scrapes.begin(), scrapes.end());
        std::printf(
            "repetition %d: without metrics %.0f probes/s, with metrics scraped %.0f "
            "probes/s (%zu scrapes, p99 %.2f ms)\n",
            r + 1, kProbes / plain.seconds, kProbes / withMetrics.seconds, scrapes.size(),
            P99(scrapes));
    }

    // The scrape's own cost, with the tool nearly idle: one probe every 100 ms for 5 s.
    Scraper idleScraper;
    const bench::ProcessRun idle =
        bench::RunProcess(Tool({"-i", "100", "-c", "50", "--metrics-listen", kListen}), kRunLimitS);
    const std::vector<double> idleScrapes = idleScraper.Stop();
    if (!idle.ok || idleScrapes.empty() || floodScrapes.empty()) {
        bench::PrintUnmeasured("scrape latency p99 during a flood", "no scrape was answered");
        return 1;
    }

    // As time per probe, so that the target reads as the highest ratio allowed: at least 0.97
    // times the probes per second is at most 1/0.97 times the time per probe.
    const double plainPace = bench::Median(plainUs), servedPace = bench::Median(servedUs);
    const bool paceMet = bench::PrintFigure(
        {std::string(name) + " 127.0.0.1, time per probe", servedPace,
         "the same run without metrics", plainPace, "us", 1 / 0.97,
         "probes per second " + std::to_string(static_cast<long>(1e6 / servedPace)) + " vs " +
             std::to_string(static_cast<long>(1e6 / plainPace)) + ", ratio " +
             std::to_string(plainPace / servedPace) + " (target >= 0.97); median of " +
             std::to_string(kRepetitions) + " interleaved runs of " + count +
             " probes, whole processes"});
    const double floodP99 = P99(floodScrapes), idleP99 = P99(idleScrapes);
    const bool latencyMet = floodP99 < 50;
    bench::PrintFigure(
        {"scrape latency p99 during korvander-cli -i 0 -w 64 127.0.0.1", floodP99,
         "scrape latency p99 of the tool probing every 100 ms", idleP99, "ms", 0,
         std::to_string(floodScrapes.size()) + " and " + std::to_string(idleScrapes.size()) +
             " scrapes; target p99 under 50 ms: " + (latencyMet ? "met" : "MISSED")});
    // A run of one probe, serving metrics nobody scrapes, against the same without: the
    // server's start and stop are all the difference.
    std::vector<double> shortPlain, shortServed;
    for (int r = 0; r < 15; ++r) {
        const bench::ProcessRun p = bench::RunProcess(Tool({"-c", "1"}), kRunLimitS);
        const bench::ProcessRun s =
            bench::RunProcess(Tool({"-c", "1", "--metrics-listen", kListen}), kRunLimitS);
        if (!p.ok || !s.ok) {
            bench::PrintUnmeasured("korvander-cli -c 1 with --metrics-listen", p.output + s.output);
            return 1;
        }
        shortPlain.push_back(p.seconds * 1e3);
        shortServed.push_back(s.seconds * 1e3);
    }
    // The server's stop wakes its one thread at once; only its start and the module's loading
    // remain.
    const double added = bench::Median(shortServed) - bench::Median(shortPlain);
    const bool shortMet = added < 50;
    char note[160];
    std::snprintf(note, sizeof note,
                  "median of 15 interleaved runs, never scraped; %.1f ms more (target under "
                  "50 ms: %s)",
                  added, shortMet ? "met" : "MISSED");
    bench::PrintFigure(
        {"korvander-cli -c 1 --metrics-listen 127.0.0.1:9474 127.0.0.1, whole "
         "process",
         bench::Median(shortServed), "the same without --metrics-listen", bench::Median(shortPlain),
         "ms", 0, note});
    curl_global_cleanup();
    return paceMet && latencyMet && shortMet ? 0 : 1;
}
