#pragma once

// Run statistics: one accumulator per run, constant memory however long the run.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ping/Probe.h"
#include "stats/Seconds.h"

namespace stats {

// One time bucket of the series: the probes sent within [startMs, startMs + widthMs) of the
// run's start.
struct Bucket {
    uint64_t counts[ping::kOutcomeKinds] = {};  // by ping::OutcomeKind
    uint64_t replies = 0;                         // ok + mismatch: those with a round trip
    double rttMinMs = 0;                          // over replies; meaningless when replies == 0
    double rttMaxMs = 0;
    double rttSumMs = 0;
    // When the first and the last of its requests left, since the run's start; meaningless when
    // Total() == 0. A bucket of the try series spans these on the clock.
    double firstSentMs = 0, lastSentMs = 0;
    double RttMeanMs() const { return replies != 0 ? rttSumMs / static_cast<double>(replies) : 0; }
    uint64_t Total() const;
    // Adds `other`'s outcomes and round trips to this bucket's.
    void Add(const Bucket& other);
};

// The round trips' bounds that the metrics' histogram counts against, in microseconds: 10 us to
// 10 s in steps of 1, 2.5 and 5.
inline constexpr std::array<int64_t, 19> kRttBoundsUs = {
    10,    25,    50,     100,    250,    500,     1000,    2500,    5000,    10000,
    25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

// A fixed number of buckets of equal width; when time runs past the last one, neighbours are
// merged pairwise and the width doubles, so any run fits in kBuckets buckets.
struct TimeSeries {
    static constexpr size_t kBuckets = 1024;
    static constexpr double kInitialWidthMs = 100;
    double widthMs = kInitialWidthMs;
    std::vector<Bucket> buckets;  // buckets[i] covers [i * widthMs, (i + 1) * widthMs)
};

// The same by try number: buckets[i] holds tries i * width + 1 .. (i + 1) * width, so that the
// waits of timeouts take no room.
struct TrySeries {
    static constexpr uint64_t kInitialWidth = 1;
    uint64_t width = kInitialWidth;
    std::vector<Bucket> buckets;
};

struct Summary {
    uint64_t tries = 0, ok = 0, errors = 0;
    uint64_t timeout = 0, mismatch = 0, icmpError = 0, local = 0;
    // Of the failed tries (all but ok), by IP_STATUS code, so the counts add up to errors; a
    // mismatch counts under IP_SUCCESS, the status of its echo.
    std::map<uint32_t, uint64_t> statusCodes;
    double lossPercent = 0;  // tries without an echo reply, of all tries
    uint64_t lateReplies = 0, duplicates = 0;
    // Replies this host's own receive queues dropped: in the loss, but not the path's fault.
    uint64_t socketDrops = 0;

    // Over accepted replies (ok and mismatch). hasRtt false: no reply, the values are 0.
    bool hasRtt = false;
    double rttMinMs = 0, rttAvgMs = 0, rttMaxMs = 0, rttMdevMs = 0;
    double rttP50Ms = 0, rttP90Ms = 0, rttP99Ms = 0, rttP999Ms = 0;
    // Percentiles by nearest rank, within 0.5 % of the exact value (exact below 0.256 ms).
    // Jitter: the mean absolute difference of consecutive replies' round trips; needs two.
    bool hasJitter = false;
    double jitterMs = 0;
    // The round trip of the latest reply; hasRtt tells whether there is one.
    double lastRttMs = 0;
    // Also over accepted replies: their round trips' sum, and how many took at most each of
    // kRttBoundsUs (cumulative, as a Prometheus histogram counts them).
    uint64_t rttSumUs = 0;
    std::array<uint64_t, kRttBoundsUs.size()> rttAtMost{};

    struct Corruption {
        uint64_t replies = 0;       // mismatched echoes
        uint64_t sizeMismatch = 0;  // of those, with another size than sent
        uint64_t bytes = 0, bits = 0, zeroToOne = 0, oneToZero = 0;
        std::array<uint64_t, 8> bitPositions{};  // 0 = least significant
        // The most frequent offsets, most frequent first (ties: lower offset first), at most 16.
        std::vector<std::pair<uint32_t, uint64_t>> offsets;
        // The same counted from the payload's end (request size - 1 - offset), so damage at the
        // tail of payloads of many sizes (a buffer's end) shows as one value.
        std::vector<std::pair<uint32_t, uint64_t>> offsetsFromEnd;
        uint64_t checksumFailed = 0;  // of the mismatched echoes, those damaged in the path
        // Duplicates whose bytes were not what was sent; their probes' verdicts stand.
        uint64_t damagedDuplicates = 0;
        // Replies whose checksum failed that fitted no probe in flight: damage seen, no verdict.
        uint64_t unmatchedDamaged = 0;
        // ICMP errors quoting our request with other payload bytes than were sent: damage on
        // the way out, before the hop that answered. By that hop, in the order first seen.
        struct QuotedHop {
            platform::IpAddress address;
            uint64_t count = 0;           // errors from it that quoted a damaged request
            uint64_t differingBytes = 0;  // quoted bytes that differed
            uint64_t bits = 0;            // bits they differed in
        };
        uint64_t quotedDamage = 0;
        std::vector<QuotedHop> quotedHops;
    } corruption;

    uint64_t bitsCompared = 0;  // sum of the verified payload sizes (common length) times 8
    // bits / bitsCompared when some bit differed; else the 95 % upper bound 3 / bitsCompared
    // (0 when nothing was compared). berMeasured tells which.
    bool berMeasured = false;
    double bitErrorRate = 0;
    double bitErrorRateUpper95 = 0;

    // Outages: runs of consecutive tries without an echo reply, the one still open included.
    // The longest is the one of most tries (of equal tries, the longer in time); its ms span
    // from the send of its first try to the end of its last (sentAtUs + durationUs).
    uint64_t outages = 0, longestOutageTries = 0;
    double longestOutageMs = 0;
    // Failures of any kind in consecutive tries: how many runs of two or more, and the longest
    // run (most tries, then the longer in time; one try when none is longer, none without a
    // failure): its first try's number, when that left (ms since the start) and its span.
    struct FailureRun {
        uint64_t tries = 0, firstTry = 0;
        double startMs = 0, spanMs = 0;
    };
    uint64_t failureBursts = 0;
    FailureRun longestFailureRun;

    SecondsFigures seconds;  // as if the run ended at the snapshot (SecondsAccount::Ending)
    // Only what no later try can change: every count only grows while the run goes on (for
    // counters). The latest seconds are left out until judged, and up to 9 judged ones whose
    // side waits on those after them count in observed but not yet in available or unavailable.
    SecondsFigures settledSeconds;

    // ITU-T Y.1540's IP figures, applied to round trips (a round trip cannot be split by
    // direction). The timeout in use is their Tmax; the face that knows it reports it.
    struct Y1540 {
        uint64_t left = 0;      // tries whose request left: all but local failures
        uint64_t lost = 0;      // of those, without an echo: timeouts and ICMP errors
        uint64_t received = 0;  // echoes accepted: ok and mismatch
        uint64_t errored = 0;   // of those, corrupt
        bool hasIplr = false;   // IPLR = lost / left
        double iplr = 0;
        bool hasIper = false;  // IPER = errored / received
        double iper = 0;
        // IPTD: the mean round trip; 2-point IPDV: the 99.9th percentile round trip minus the
        // smallest. Both need a reply (hasRtt).
        double iptdMs = 0, ipdvMs = 0;
    } y1540;
};

struct StatsConfig {
    double sesThresholdPercent = kDefaultSesThresholdPercent;  // above 0, at most 100
    // false: no per-second accounting, its figures stay 0 (the benchmark's baseline for its cost)
    bool perSecond = true;
};

// Thread-safe: Add, Reset, Snapshot and Series may be called from different threads (the run's
// and the GUI's); each takes the accumulator's one mutex for its whole work, and none calls out
// while holding it.
class RunStats {
  public:
    explicit RunStats(const StatsConfig& config = {});
    ~RunStats();
    RunStats(const RunStats&) = delete;
    RunStats& operator=(const RunStats&) = delete;
    void Reset();  // keeps the configuration
    void Reset(const StatsConfig& config);
    StatsConfig Config() const;
    void Add(const ping::ProbeOutcome& outcome);
    Summary Snapshot() const;
    TimeSeries Series() const;
    TrySeries Tries() const;
    // Outcomes added since the last Reset: a cheap "anything new?" for viewers.
    uint64_t Generation() const;
    // Resets since construction: with Generation, tells a new run of as many outcomes as the
    // last reading from that reading.
    uint64_t Resets() const;

  private:
    struct State;
    mutable std::mutex mutex;
    std::unique_ptr<State> state;
    StatsConfig config;
    uint64_t resets = 0;
};

}  // namespace stats
