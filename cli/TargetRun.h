#pragma once

// One target of the tool's run: its options, address, statistics, reporter and socket, and the
// run of its own (on the calling thread) or its place in a fleet's.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/Cli.h"
#include "cli/Metrics.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/Preflight.h"
#include "cli/Reporter.h"
#include "cli/TargetList.h"
#include "ping/Fleet.h"
#include "ping/InFlight.h"
#include "ping/Probe.h"
#include "ping/Run.h"
#include "platform/HostCounters.h"
#include "stats/Acceptance.h"
#include "stats/Report.h"
#include "stats/RunStats.h"

namespace cli {

// The run's socket: a lane set of its own for the in-flight run, else the echo service.
struct Channel {
    std::unique_ptr<ping::ProbeLanes> lanes;
    std::unique_ptr<ping::EchoService> service = std::make_unique<ping::EchoService>();
    platform::EchoSocketKind opened = platform::EchoSocketKind::Automatic;
};

struct Target {
    std::string host;
    Options options;  // this target's
    ConfigPairs labels;
    std::string key;  // TargetKey: which of a reloaded file's targets it is
    platform::IpAddress address;
    std::unique_ptr<stats::RunStats> stats;
    std::unique_ptr<Reporter> reporter;
    std::shared_ptr<platform::ChecksumErrorWatch> hostChecksums;
    Metrics::Target* metrics = nullptr;
    Channel channel;
    std::vector<uint8_t> slots;
    std::thread thread;    // its run, when it has one of its own
    uint64_t fleetId = 0;  // its place in a fleet's run; 0: none
    size_t fleet = 0;      // which of the run's fleets
    std::atomic<bool> stop{false}, done{false};
    ping::RunResult result;
    stats::ReportHeader header;
    stats::Summary summary;
    std::optional<stats::Acceptance> acceptance;  // --accept: its verdict, once it ended
};

// The run's parameters as the report gives them; the socket as it was opened.
stats::RunParameters Parameters(const Options& o, const std::string& socket);
int ExitStatus(const stats::Summary& s);
RunInfo InfoOf(const Target& t);
// Its socket as `needs` says; false, told on err.
bool OpenChannel(const Options& o, const platform::IpAddress& address, const RunNeeds& needs,
                 Output& err, Channel* channel);
// The target's run on the calling thread, each outcome to its reporter.
ping::RunResult RunOne(Target& t, const std::atomic<bool>& stop);
// The targets' sends spread over the pause between two: target i starts i/N of it later.
std::chrono::microseconds StartOffset(const Options& o, size_t index, size_t n);
// The target in a fleet's run, `offset` after it is added: its outcomes to its reporter, its
// end to t.result, t.header and t.done. false (nothing taken) where the fleet cannot run it.
bool JoinFleet(ping::Fleet& fleet, Target& t, std::chrono::microseconds offset);

}  // namespace cli
