#pragma once

// korvander-cli's metrics for Prometheus: the run's statistics in the text exposition format,
// served on --metrics-listen and rewritten atomically in --metrics-file. The run thread
// publishes a copy of the statistics now and then; scrapes and file writes read only that copy,
// so they never hold up a probe.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "ping/Probe.h"
#include "platform/HostCounters.h"
#include "platform/IcmpApi.h"
#include "stats/Report.h"
#include "stats/RunStats.h"

namespace cli {

struct Options;

// --metrics-listen's ADDR:PORT: a dotted IPv4 address or a bracketed IPv6 one ([::1]:9474),
// and a port from 1.
struct ListenAddress {
    std::string address;  // without the brackets
    uint16_t port = 0;
    int family = 0;  // AF_INET, AF_INET6
    // As the user wrote it: "127.0.0.1:9474", "[::1]:9474".
    std::string Text() const;
};
bool ParseListenAddress(const std::string& text, ListenAddress* out);

// What the korvander_info metric tells about the run.
struct RunInfo {
    std::string target;   // as typed
    std::string address;  // as probed
    std::string family;   // "ipv4"
    std::string socket;   // the kind opened: "dgram" or "raw"
    std::string version;
};

// "dgram", "raw"; "auto" for a stand-in's.
std::string SocketKindName(platform::EchoSocketKind kind);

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
};

class Metrics {
  public:
    // Whether the options ask for any metrics.
    static bool Wanted(const Options& options);
    // The file descriptors they need at the least, besides the run's: the server's with room
    // for its connections, the file's rewrite; 0 when none are asked for.
    static unsigned DescriptorsNeeded(const Options& options);
    // Binds the listener and writes the file a first time. nullptr with *error (one line for
    // the user) when the address cannot be bound or the file cannot be written; nothing is
    // left half-written then.
    static std::unique_ptr<Metrics> Start(const Options& options, const RunInfo& info,
                                          const stats::RunStats& stats, FILE* err,
                                          std::string* error);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    // The host's checksum error count, as the report reads it; before Started.
    void WatchHost(const platform::ChecksumErrorWatch* watch);
    // On the run thread: the run starts now; its outcomes' times count from here.
    void Started(std::chrono::system_clock::time_point wallStart);
    // On the run thread, after each outcome and between probes: publishes the statistics at
    // most every 100 ms.
    void Outcome(const ping::ProbeOutcome& outcome);
    void Tick();
    // Once the run ended: publishes its final statistics with its report's header, writes the
    // file a last time and stops serving. false with *error when the last write failed.
    bool Finish(const stats::ReportHeader& report, std::string* error);

  private:
    struct State;
    explicit Metrics(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace cli
