// The /probe endpoint's bursts: a short run to any host, bounded in count and time, on the
// metrics server's thread.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/Targets.h"

namespace cli {

// Burst reads both members without a lock, so they have to be set before the first request can
// come in.
void TargetSet::SetProbe(const ProbeBounds& bounds, std::vector<std::string> common) {
    probe = bounds;
    probeWords = std::move(common);
}

namespace {

// Sets `stop` once `seconds` passed, unless the burst ended first.
class Deadline {
  public:
    // The wait has a predicate, so a spurious wake-up does not end it, and an `ended` set before
    // the thread gets here is seen at once. It yields false only when the time ran out with the
    // burst still going, and only then is `stop` set.
    Deadline(std::atomic<bool>& stop, uint32_t seconds)
        : thread([this, &stop, seconds] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!wake.wait_for(lock, std::chrono::seconds(seconds), [this] { return ended; })) {
                  stop = true;
              }
          }) {}
    // The flag changes under the mutex so that the thread cannot miss it between its check and its
    // sleep. After the join nothing touches `stop` any more, which therefore only has to outlive
    // this object.
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        wake.notify_all();
        thread.join();
    }

  private:
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;
    // Declared last because members are built in this order: the thread starts running in the
    // constructor and uses the three above at once.
    std::thread thread;
};

ProbeBurst Refused(unsigned status, std::string why) {
    ProbeBurst b;
    b.status = status;
    b.error = std::move(why);
    return b;
}

}  // namespace

// A /probe request: a short burst to its target with the endpoint's defaults, its count and
// size as asked within the bounds, its time bounded; quiet, on no file.
ProbeBurst TargetSet::Burst(const std::map<std::string, std::string>& query) {
    // A missing key and an empty value both read as "", so `count=` falls back to the default just
    // as no count does.
    const auto arg = [&](const char* key) {
        const auto at = query.find(key);
        return at == query.end() ? std::string() : at->second;
    };
    const std::string host = arg("target");
    if (host.empty()) {
        return Refused(400, "no target: /probe?target=HOST[&count=N&size=S]");
    }
    std::string count = arg("count").empty() ? std::to_string(probe.count) : arg("count");
    // The order matters: std::stoul runs only on one to nine digits, so it can neither throw nor
    // overflow. "-1" and "1e3" fail on their characters, "1234567890" on its length, "0" on its
    // value; "007" passes as 7.
    if (count.find_first_not_of("0123456789") != std::string::npos || count.size() > 9 ||
        count.empty() || std::stoul(count) == 0 || std::stoul(count) > probe.maxCount) {
        return Refused(400, "count '" + count + "': 1 to " + std::to_string(probe.maxCount));
    }
    std::vector<std::string> words = probeWords;
    // These follow the common words, the later setting deciding. An error limit of 0 means none,
    // so failures do not cut the burst short of its count.
    words.insert(words.end(), {"--count", count, "--error-limit", "0", "--interval", probe.interval,
                               "--timeout", probe.timeout});
    if (!arg("size").empty()) {
        words.insert(words.end(), {"--size", arg("size")});
    }
    words.insert(words.end(), {"--", host});
    words.insert(words.begin(), "korvander-cli");
    Target t;
    t.host = host;
    const ParseResult parsed = ParseArguments(words, &t.options);
    if (parsed.status != ParseStatus::Run) {
        return Refused(400, parsed.error);
    }
    Options& o = t.options;
    // Set after the parsing, so that nothing among the common words can turn on output or open a
    // file for a burst.
    o.quiet = true;
    o.json = false;
    o.summaryEverySeconds = 0;
    o.eventsFile = o.logFile = o.intervalsFile = o.metricsFile = o.metricsListen = "";
    std::string error, note;
    if (!cli::Resolve(host, o.family, &t.address, &error, &note)) {
        return Refused(400, error);
    }
    t.stats = std::make_unique<stats::RunStats>(stats::StatsConfig{o.sesThresholdPercent});
    // A copy, so the live status goes off for this burst and stays as it was for the run's own
    // targets.
    Io quiet = io;
    quiet.liveStatus = false;
    t.reporter = std::make_unique<Reporter>(
        o, quiet, out, err, *t.stats,
        stats::ReportHeader{host, t.address.Text(), ping::EndReason::Count});
    t.reporter->LeaveHangups();
    const RunNeeds needs = NeedsOf(o);
    // A run with one probe at a time needs no slots and goes straight to the socket; if the slots
    // cannot be reserved, no socket is opened.
    if ((needs.inFlight && !ping::ReservePayloadSlots(needs.window, needs.maxPayload, &t.slots)) ||
        !OpenChannel(o, t.address, needs, err, &t.channel)) {
        return Refused(503, "cannot open an ICMP socket for the probe");
    }
    const auto started = std::chrono::steady_clock::now();
    {
        // The block ends the deadline with the run: its thread is joined before the results are
        // read. It stops this target's own flag, so the other targets run on.
        const Deadline deadline(t.stop, probe.maxSeconds);
        t.reporter->Started();
        t.result = RunOne(t, t.stop);
    }
    ProbeBurst b;
    b.info = InfoOf(t);
    b.sample.summary = t.stats->Snapshot();
    b.sample.seconds = b.sample.summary.seconds;
    b.sample.startSeconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    b.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // A burst stopped before any probe counted has no errors either, so it takes at least one try
    // to succeed; 1 error in 5 tries is a failure.
    b.success = b.sample.summary.tries > 0 && b.sample.summary.errors == 0;
    return b;
}

}  // namespace cli
