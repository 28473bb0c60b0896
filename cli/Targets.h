#pragma once

// The run's targets: each one its own engine run with its own socket, statistics and reporter;
// once there are several, they share a few threads (ping::Fleet), but for those with many in
// flight that need lanes of several threads or send as fast as their window allows. With --config,
// SIGHUP reads the file again: targets that stay keep their counters, new ones start, dropped ones
// stop.
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/Cli.h"
#include "cli/Metrics.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/TargetList.h"
#include "cli/TargetRun.h"
#include "ping/Fleet.h"
#include "platform/IcmpApi.h"

namespace cli {

// Puts the process-wide socket choice back as it was found.
class EngineScope {
  public:
    ~EngineScope() { platform::SetEchoSocketKind(platform::EchoSocketKind::Automatic); }
};

class TargetSet {
  public:
    // `options`: the command line's, with the configuration's metrics address.
    TargetSet(const Options& options, const Io& io, Output& out, Output& err);
    ~TargetSet();
    TargetSet(const TargetSet&) = delete;
    TargetSet& operator=(const TargetSet&) = delete;

    // Resolves every target, makes its reporter (the first opens the files) and opens its
    // socket, after the machine was found to give them all; then the metrics, when asked for.
    // false when something cannot be had, told on err.
    bool Open(std::vector<TargetSpec> specs);
    // The /probe endpoint's bounds, and the options its bursts are read after (the file's
    // defaults and the command line's); before Open.
    void SetProbe(const ProbeBounds& bounds, std::vector<std::string> common);
    // Every target to its end or until SIGINT or SIGTERM.
    void Execute();
    // The summaries where they go; the exit status, the worst target's.
    int Finish();

  private:
    bool Prepare(Target& t, bool first);
    bool Resolve(Target& t);
    bool MakeReporter(Target& t, bool first);
    // together: with the targets opened beside it, which share its watch of the host.
    bool Connect(Target& t, bool together);
    void Start(Target& t, size_t index);
    void StartFleets();
    // The fleets' members ended (all at once when `stopped`) and their threads joined.
    void EndFleets(bool stopped);
    // true: a signal stopped the run.
    bool Supervise();
    void Reload();
    void StopAndJoin(Target& t);
    ProbeBurst Burst(const std::map<std::string, std::string>& query);

    const Options& options;
    const Io io;
    Output& out;
    Output& err;
    std::vector<std::unique_ptr<Target>> targets;
    std::vector<std::unique_ptr<Target>> retired;  // dropped by a reload; their files shared
    std::unique_ptr<Metrics> metrics;
    std::shared_ptr<platform::ChecksumErrorWatch> watches[2];  // IPv4, IPv6
    struct FleetThread {
        ping::Fleet fleet;
        std::thread thread;
        double pace = 0;  // probes a second its targets send at most
    };
    std::vector<std::unique_ptr<FleetThread>> fleets;
    bool threaded = false;
    ProbeBounds probe;
    std::vector<std::string> probeWords;
};

}  // namespace cli
