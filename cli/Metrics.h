#pragma once

// korvander-cli's metrics for Prometheus: the run's statistics in the text exposition format,
// served on --metrics-listen and rewritten atomically in --metrics-file. The run thread
// publishes a copy of the statistics now and then; scrapes and file writes read only that copy,
// so they never hold up a probe.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/ListenAddress.h"
#include "ping/Probe.h"
#include "platform/HostCounters.h"
#include "platform/IcmpApi.h"
#include "stats/Acceptance.h"
#include "stats/PathStats.h"
#include "stats/Report.h"
#include "stats/RunStats.h"

namespace cli {

struct Options;

// What the korvander_info metric tells about the run.
struct RunInfo {
    std::string target;   // as typed
    std::string address;  // as probed
    std::string family;   // "ipv4"
    std::string socket;   // the kind opened: "dgram" or "raw"
    std::string version;
    // The target's own labels on each of its series, after target, address and family.
    std::vector<std::pair<std::string, std::string>> labels;
};

// One target of the run: what it is and its statistics, which outlive the metrics.
struct MetricsTarget {
    RunInfo info;
    const stats::RunStats* stats = nullptr;  // an echo run's; null for a --path run's
};

// "dgram", "raw"; "auto" for a stand-in's.
std::string SocketKindName(platform::EchoSocketKind kind);

// A --path run's figures as its metrics give them: the hops, the flows summed, and the verdict.
struct PathSample {
    std::vector<stats::HopFigures> hops;
    stats::PathVerdictKind verdict = stats::PathVerdictKind::Clean;
};

// One published state of the run.
struct MetricsSample {
    stats::Summary summary;
    // The seconds the counters show: while the run goes on only the settled ones, which only
    // grow; once it ended the final ones, as its report gives them.
    stats::SecondsFigures seconds;
    double startSeconds = 0;       // Unix time of the run's start
    double lastReplySeconds = -1;  // Unix time of the last accepted reply; < 0: none yet
    // The host's checksum error count's rise over the run, as the report gives it.
    std::optional<uint64_t> hostChecksumErrors;
    // --accept: each criterion's name and its metric value, on the run so far (its settled
    // seconds) while it goes on, the run's verdict once it ended.
    std::vector<std::pair<std::string, double>> acceptance;
    // A --path run: its hops' series in place of the echo run's.
    std::shared_ptr<const PathSample> path;
};

// A /probe request's burst, as the run made it: its target, its statistics once it ended and
// how long it took; or the status and reason it was refused with.
struct ProbeBurst {
    unsigned status = 200;
    std::string error;  // not empty: refused
    RunInfo info;
    MetricsSample sample;
    double seconds = 0;
    bool success = false;  // every try echoed, and intact
};
using Prober = std::function<ProbeBurst(const std::map<std::string, std::string>& query)>;

class Metrics {
  public:
    // Whether the options ask for any metrics.
    static bool Wanted(const Options& options);
    // The file descriptors they need at the least, besides the run's: the server's with room
    // for its connections, the file's rewrite; 0 when none are asked for.
    static unsigned DescriptorsNeeded(const Options& options);
    // Binds the listener and writes the file a first time, with a series set for each target;
    // `prober` (may be null) answers /probe. false with *error (one line for the user) when the
    // address cannot be bound or the file cannot be written; nothing is left half-written then.
    static bool Start(const Options& options, const std::vector<MetricsTarget>& targets, FILE* err,
                      Prober prober, std::unique_ptr<Metrics>* metrics, std::string* error);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // One target's series; a handle the target's run thread passes back. Start's targets are
    // TargetAt(0...) in their order.
    struct Target;
    Target* Add(const MetricsTarget& target);
    // Its series gone from the next scrape; once its run thread is done with the handle.
    void Remove(Target* target);
    Target* TargetAt(size_t index) const;

    // The host's checksum error count, as the report reads it; before Started.
    void WatchHost(const platform::ChecksumErrorWatch* watch);
    // On the target's run thread: its run starts now; its outcomes' times count from here.
    void Started(Target* target, std::chrono::system_clock::time_point wallStart);
    // On the target's run thread, after each outcome and between probes: publishes its
    // statistics at most every 100 ms.
    void Outcome(Target* target, const ping::ProbeOutcome& outcome);
    void Tick(Target* target);
    // --accept, once the target's run ended and before Ended: the verdict its last sample
    // carries. While the run goes on each sample carries the verdict on what it measured so far.
    void Judged(Target* target, const stats::Acceptance& acceptance);
    // A --path target, on its run thread: publishes the path's figures as they stand, at most
    // every 100 ms unless `last`.
    void PathFigures(Target* target, const stats::PathStats& figures, bool last);
    // Once the target's run ended: publishes its final statistics with its report's header.
    void Ended(Target* target, const stats::ReportHeader& report);
    // Once every target's run ended: writes the file a last time and stops serving. false with
    // *error when the last write failed.
    bool Finish(std::string* error);

  private:
    struct State;
    explicit Metrics(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace cli
