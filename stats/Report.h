#pragma once

// The run's summary as people and scripts read it: the same text in the tool and the window's
// "Copy report", the same JSON in the tool's --json and the window's "Save report...".
#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ping/Run.h"
#include "stats/RunStats.h"

namespace stats {

// How the run was set up, as the face that ran it knows it.
struct RunParameters {
    uint64_t count = 100;       // tries; ping::kUnbounded: until stopped
    uint64_t errorLimit = 100;  // the run ends once errors reach it; ping::kUnbounded: none
    uint32_t minSize = 0, maxSize = 1023;
    std::string pattern = "random";  // as ping::ParsePattern reads it
    double pauseMs = 2;              // between probes
    uint32_t timeoutMs = 1000;       // the reply deadline, also Y.1540's Tmax
    uint32_t window = 1;             // probes in flight at once
    uint32_t rate = 0;               // probes per second at most; 0: no cap
    std::string socket = "auto";     // auto, dgram or raw
    bool dontFragment = false;
    uint32_t ttl = 255;
    double sesThresholdPercent = kDefaultSesThresholdPercent;

    friend bool operator==(const RunParameters&, const RunParameters&) = default;
};

// When the run happened, with what: what makes a saved report evidence.
struct ReportMeta {
    using WallTime = std::chrono::system_clock::time_point;
    WallTime startedAt{};  // the epoch: not started, read as "-" and null
    WallTime endedAt{};    // startedAt + durationS: the run's end, or when the report was taken
    double durationS = 0;  // from the steady clock, so a wall clock step does not bend it
    std::string version = KORVANDER_VERSION;
    RunParameters parameters;

    friend bool operator==(const ReportMeta&, const ReportMeta&) = default;
};

// The run's start on both clocks. Stamp fills a report's times: up to now while the run goes
// on, up to Stop once it ended.
class RunClock {
  public:
    void Start();
    void Stop();
    void Stamp(ReportMeta* meta) const;
    ReportMeta::WallTime WallStart() const { return wallStart; }

  private:
    ReportMeta::WallTime wallStart{};
    std::chrono::steady_clock::time_point steadyStart{}, steadyStop{};
    bool started = false, stopped = false;
};

// ISO 8601 in UTC with microseconds: 2026-12-22T07:32:32.123456Z
std::string IsoTime(std::chrono::system_clock::time_point t);

struct ReportHeader {
    std::string target;   // as typed
    std::string address;  // canonical text (IpAddress::Text), empty when none
    ping::EndReason endedBy = ping::EndReason::Count;
    bool running = false;  // the run goes on: it has not ended by anything yet
    ReportMeta meta{};
    // The rise of the host's count of ICMP messages dropped for a bad checksum over the run
    // (platform::ChecksumErrorWatch); nothing when it cannot be read. Host-wide: other traffic
    // adds to it.
    std::optional<uint64_t> hostChecksumErrors = std::nullopt;
    // The rise of the host's count of failed fragment reassemblies over the run
    // (ChecksumErrorWatch::Both): replies lost in this host, not in the path.
    std::optional<uint64_t> reassemblyDrops = std::nullopt;
    bool datagramSocket = false;  // the run's echoes went through a datagram socket

    friend bool operator==(const ReportHeader&, const ReportHeader&) = default;
};

// The human summary, one line each, every line ending in '\n':
// clang-format off
//   --- HOST (ADDRESS) reliability statistics ---
//   started 2026-12-25T18:00:00.123456Z, 60.123 s
//   parameters: count 200; socket auto, version 1.0.0
//   200 tries, 190 ok, 10 errors (5.00 %), ended by count
//   failures: 4 timeout, 3 mismatch, 3 icmp error, 0 local
//   loss 3.50 %, 0 late replies, 0 duplicates
//   rtt min/avg/max/mdev = 0.031/0.045/0.210/0.012 ms, p50/p90/p99 = 0.040/0.060/0.200 ms, jitter 0.010 ms
//   corruption: 3 replies (2 failed their checksum), 1 size mismatch, 5 bytes, 7 bits (4 0->1, 3 1->0)
//   bit positions 0..7: 0 0 0 7 0 0 0 0
//   offsets: 17 x3, 18 x2
//   offsets from end: 0 x5
//   bit error rate 8.6e-06 over 811520 bits
//   outages: 2, longest 3 tries (3002.117 ms)
//   seconds: 120 observed, 117 error-free, 3 errored, 1 severely errored, 0 unavailable (availability 100.00 %)
//   Y.1540: IPLR 3.5e-02, IPER 1.6e-02, IPTD 0.045 ms, IPDV 0.180 ms (p99.9 - min), Tmax 1000 ms
//   host dropped 4 ICMP messages with bad checksums during the run (a datagram socket cannot see them; --socket raw shows their bytes)
// clang-format on
// The parameters that differ from RunParameters' defaults, each as "count 200", "error limit
// none", "size 100" or "size 64-1472", "pattern zeros", "pause 0.25 ms", "timeout 300 ms",
// "window 64", "rate 5000/s", "don't fragment on", "ttl 7", "ses threshold 12.5 %" (in that
// order; "defaults" when none does), then the socket and the version. The four corruption
// lines only when a reply came back damaged (the JSON keeps every key).
// "(N failed their checksum)" only when some did; the host's line only when its count rose
// during the run, its parenthesis only on a datagram socket.
// With no differing bit the rate line reads "bit error rate < 3.7e-06 (95 %) over 811520 bits",
// and "bit error rate -" before any bit was compared. Round-trip values
// (and the jitter, which needs two replies) read "-" without a reply; "offsets: -" when none
// differed; "ended by" is count, error limit or interrupt, and a run that goes on reads
// "200 tries, 190 ok, 10 errors (5.00 %), running". A run not started reads "started -"; an
// unbounded count "count until stopped", no error limit "error limit none"; without an observed
// second "availability - %"; the Y.1540 figures read "-" without their denominator.
std::string FormatSummary(const ReportHeader& header, const Summary& summary);
// A figure's words in the summary (stats/Figures.h): "-" where it has no value.
struct Figure;
struct FigureInput;
std::string SummaryText(const Figure& figure, const FigureInput& in);
// "N replies dropped by this host's receive buffer: the loss figure includes them", as every
// face words it.
std::string SocketDropsText(uint64_t drops);

// The JSON summary with exactly the keys of the tool's --json; host_checksum_errors is null
// when the host's counter could not be read. Round-trip values and jitter are
// null when absent; bit_error_rate is null when no bit differed, bit_error_rate_upper_95 when
// some did or none was compared; ended_by is null while the run goes on. Of the metadata,
// started_at is null before the run started and ended_at while it goes on; in parameters, count
// and error_limit are null when unbounded, rate without a cap; the seconds ratios and the
// Y.1540 figures are null without their denominator.
Json::Value SummaryJson(const ReportHeader& header, const Summary& summary);
// The summary's "corruption" object, for any set of mismatched echoes (or damaged quotes).
Json::Value CorruptionJson(const Summary::Corruption& corruption);

// One interval of a run, [startS, endS) seconds from its start, as a line of the tool's
// --intervals file: its times, tries, failures by kind, loss, round trips, corrupt bits and its
// seconds. `summary` holds the interval's outcomes only.
struct IntervalSpan {
    ReportMeta::WallTime runStart{};
    double startS = 0, endS = 0;
};
Json::Value IntervalJson(const IntervalSpan& span, const Summary& summary);

}  // namespace stats
