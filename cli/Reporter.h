#pragma once

// Everything the run writes while it goes on, from the outcomes the engine returns: the
// failure lines (standard output, or standard error under --json) and the --log file, the
// events and intervals files, the live progress line and the periodic summaries.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "cli/Cli.h"
#include "cli/Metrics.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "ping/Probe.h"
#include "platform/HostCounters.h"
#include "stats/Acceptance.h"
#include "stats/Report.h"
#include "stats/RunStats.h"

namespace cli {

class Reporter {
  public:
    Reporter(const Options& options, const Io& io, Output& out, Output& err, stats::RunStats& stats,
             stats::ReportHeader header);
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    // The files the options name; false with the message in *error.
    bool OpenFiles(std::string* error);
    // Another target of the same run: the events, intervals and log files that `first` opened,
    // and its lock on every output; its failure lines then name their target.
    void ShareFiles(Reporter& first);
    void SetParameters(const stats::RunParameters& parameters);
    // Another takes the SIGHUPs (the --config service, which reads its file again and calls
    // ReopenFiles); Tick leaves them.
    void LeaveHangups() { takesHangups = false; }
    // The events, intervals and log files by their names again.
    void ReopenFiles() { Reopen(); }
    // From the run's start on, the summaries say what the host dropped.
    void WatchHost(const platform::ChecksumErrorWatch* watch, bool datagramSocket);
    // `target`: this target's handle in them.
    void SetMetrics(Metrics* m, Metrics::Target* target) {
        metrics = m;
        metricsTarget = target;
    }
    void Started();

    void Outcome(const ping::ProbeOutcome& o);
    // Called between probes and after each: the live status and the periodic summary.
    void Tick();
    void ClearStatus();

    // Once the run ended: the last interval, and the report's header with its times.
    stats::ReportHeader Finish(ping::EndReason endedBy);
    // --accept: the run judged, each criterion with its worst interval.
    stats::Acceptance Judge(const stats::ReportHeader& report, const stats::Summary& summary) const;
    // The final summary where it goes, the verdict in colour on a terminal; with the acceptance
    // when the run was judged.
    void WriteSummary(const stats::ReportHeader& report, const stats::Summary& summary,
                      const stats::Acceptance* acceptance = nullptr);
    // Whether something meant for the events, intervals or log file did not reach it (told on
    // standard error as it was found).
    bool OutputLost();
    // Whether failure lines or periodic summaries went to standard output.
    bool WroteOut() const { return wroteOut; }
    // The run's start on the wall clock, which its intervals count from.
    stats::ReportMeta::WallTime WallStart() const { return clock.WallStart(); }

  private:
    void WriteFailure(const ping::ProbeOutcome& o);
    void Reopen();
    void CheckLog();
    void ClearStatusLocked();
    void Wrote(const Output& o);
    void PeriodicSummary();
    void ShowProgress();
    uint32_t IntervalSeconds() const;
    double IntervalStartS() const;
    void IntervalOutcome(const ping::ProbeOutcome& o);
    void WriteInterval(double endS);

    using Clock = std::chrono::steady_clock;
    const Options& options;
    Output& out;
    Output& err;
    stats::RunStats& stats;
    stats::ReportHeader header;
    const platform::ChecksumErrorWatch* host = nullptr;
    bool datagram = false;
    Output& lines;  // where failure lines go
    const bool live;
    const bool colourLines, colourStatus, colourSummary;
    std::shared_ptr<Output> events;
    bool eventsLost = false;  // by an events file reopened since
    std::shared_ptr<Output> intervals;
    bool intervalsLost = false;
    bool logOpened = false, logLost = false;
    bool logOwned = false;  // opened here, not by the first target's reporter
    bool named = false;     // failure lines start with the target: one of several
    bool takesHangups = true;
    stats::RunStats intervalStats;
    // --accept: each interval's figures, kept as the worst of each criterion.
    std::unique_ptr<stats::WorstIntervals> worst;
    uint64_t interval = 0;  // the one intervalStats holds, from 0
    stats::RunClock clock;
    Metrics* metrics = nullptr;
    Metrics::Target* metricsTarget = nullptr;
    std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::now();
    Clock::time_point lastStatus;
    Clock::time_point nextSummary;
    int64_t lastRttUs = -1;
    bool statusShown = false;
    bool wroteOut = false;
    // Every target's reporter writes under the same one.
    std::shared_ptr<std::mutex> writing = std::make_shared<std::mutex>();
};

}  // namespace cli
