// Run statistics: the cost of adding one outcome to the accumulator, against copying the
// outcome alone (what the run's hook does with it anyway) and against the accumulator without
// its per-second accounting (at most 1.1 times that); and the resident memory after 10,000,000
// outcomes against after the first 10,000, which must grow by less than 1 MiB.
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "stats/RunStats.h"

namespace {

using ping::OutcomeKind;
using ping::ProbeOutcome;

// Size of the pool the timing runs cycle through: Stamp takes the index modulo this, so MakePool
// must have filled exactly this many entries.
constexpr size_t kPool = 4096;
constexpr int kIterations = 2000000;
// The base reading is taken when the loop in Memory reaches this count, so it must lie between 1
// and kTotal; otherwise the base stays -1 and the figure is reported as unmeasured.
constexpr uint64_t kFirst = 10000;
constexpr uint64_t kTotal = 10000000;
// The window's pace: a try every 2 ms, so 10,000,000 tries are about 5.6 hours.
constexpr int64_t kPaceUs = 2000;

// A stream like a flaky link's: mostly ok around 30-80 us, 1 % timeouts, 0.5 % ICMP errors,
// 0.2 % local failures and `mismatchPerMille` corrupt echoes of one to three bytes anywhere in
// a payload of up to `maxSize` bytes.
class Stream {
  public:
    // `maxSize` is inclusive and must stay below the largest uint32_t, because Next divides by
    // `maxSize + 1`. `mismatchPerMille` takes its share from the rolls after the 17 used for
    // failures.
    Stream(uint32_t maxSize, int mismatchPerMille)
        : maxSize(maxSize), mismatchPerMille(mismatchPerMille) {}

    // Rewrites `o` in place, so the stream allocates nothing once its vector has grown.
    void Next(ProbeOutcome& o) {
        // Counted up before use, so the first outcome has seq 1 and is sent at 2000 us.
        ++seq;
        o.seq = seq;
        o.sentAtUs = static_cast<int64_t>(seq) * kPaceUs;
        o.requestSize = static_cast<uint32_t>(random() % (maxSize + 1));
        o.late = 0;
        o.duplicates = 0;
        // The caller passes the same object again and again, so an earlier corrupt echo's bytes
        // must go before any branch; the failure and ok branches don't touch the list.
        o.differing.clear();
        // One draw picks the kind by ranges: 0-9 timeout, 10-14 ICMP error, 15-16 local failure,
        // then `mismatchPerMille` values for corrupt echoes, the rest ok. With 3 per mille, rolls
        // 17, 18 and 19 are corrupt.
        const int roll = static_cast<int>(random() % 1000);
        if (roll < 10) {
            SetFailure(o, OutcomeKind::Timeout, platform::IP_REQ_TIMED_OUT, 1000000);
        } else if (roll < 15) {
            SetFailure(o, OutcomeKind::IcmpError, platform::IP_DEST_HOST_UNREACHABLE, 120);
        } else if (roll < 17) {
            SetFailure(o, OutcomeKind::Local, platform::IP_GENERAL_FAILURE, 3);
        } else {
            o.kind = OutcomeKind::Ok;
            o.status = platform::IP_SUCCESS;
            o.roundTripUs = 30 + static_cast<int64_t>(random() % 50);
            o.durationUs = o.roundTripUs;
            o.replySize = o.requestSize;
            // An empty payload has no byte to corrupt and stays ok; the check also keeps the
            // modulo by requestSize below from dividing by zero.
            if (roll < 17 + mismatchPerMille && o.requestSize != 0) {
                o.kind = OutcomeKind::Mismatch;
                const int bytes = 1 + static_cast<int>(random() % 3);
                for (int b = 0; b < bytes; ++b) {
                    const auto offset = static_cast<uint32_t>(random() % o.requestSize);
                    // Keeps the offsets strictly ascending and free of duplicates by dropping a
                    // draw that isn't beyond the last one kept: 40, 12, 90 leaves 40 and 90. The
                    // first draw is always kept, so a mismatch lists at least one byte.
                    if (o.differing.empty() || o.differing.back().offset < offset) {
                        // Flipping exactly one bit guarantees that the two values differ, for
                        // example 0x55 ^ 0x02 = 0x57.
                        o.differing.push_back(
                            {offset, 0x55, static_cast<uint8_t>(0x55 ^ (1u << (random() % 8)))});
                    }
                }
            }
        }
    }

  private:
    // A failed try has no round trip, marked by -1, yet still has the time it took in durationUs:
    // a full second for the timeouts.
    static void SetFailure(ProbeOutcome& o, OutcomeKind kind, uint32_t status, int64_t us) {
        o.kind = kind;
        o.status = status;
        o.roundTripUs = -1;
        o.durationUs = us;
        o.replySize = 0;
    }

    uint32_t maxSize;
    int mismatchPerMille;
    uint64_t seq = 0;
    // The fixed seed gives every Stream built with the same arguments the same outcomes, so
    // figures from separate runs are comparable.
    std::mt19937_64 random{20261222};
};

void Memory(const std::string& name, uint32_t maxSize, int mismatchPerMille,
            const std::string& what) {
    stats::RunStats rs;
    Stream stream(maxSize, mismatchPerMille);
    ProbeOutcome o;
    // Next adds at most three differing bytes, so this vector never reallocates and the growth
    // measured is not the stream's own.
    o.differing.reserve(4);
    long first = -1;
    for (uint64_t i = 1; i <= kTotal; ++i) {
        stream.Next(o);
        rs.Add(o);
        if (i == kFirst) {
            first = bench::StatusKb("VmRSS");
        }
    }
    // The viewers' copies, as a statistics window takes them, are part of the cost.
    const stats::Summary summary = rs.Snapshot();
    const stats::TimeSeries series = rs.Series();
    // Read while `summary` and `series` are still alive, so that their memory is counted.
    const long last = bench::StatusKb("VmRSS");
    if (first < 0 || last < 0) {
        bench::PrintUnmeasured(name, "VmRSS unreadable");
        return;
    }
    // Turns the allowed growth of 1024 KiB into a ratio to the base: from 4096 KiB the limit is
    // 5120 / 4096 = 1.25.
    const double target = (static_cast<double>(first) + 1024) / static_cast<double>(first);
    const std::string note =
        what + "; grew by " + std::to_string(last - first) + " KiB (target: under 1024 KiB); " +
        std::to_string(summary.mismatch) + " corrupt echoes, " +
        std::to_string(summary.corruption.offsets.size()) + " offsets listed, " +
        std::to_string(series.buckets.size()) + " series buckets of " +
        std::to_string(static_cast<long>(series.widthMs)) + " ms, " +
        std::to_string(summary.seconds.observed) + " seconds judged (" +
        std::to_string(summary.seconds.errored) + " errored)";
    bench::PrintFigure({name, static_cast<double>(last), "after the first 10,000 outcomes",
                        static_cast<double>(first), "KiB resident", target, note});
}

std::vector<ProbeOutcome> pool;

void MakePool(int mismatchPerMille) {
    pool.clear();
    Stream stream(1023, mismatchPerMille);
    for (size_t i = 0; i < kPool; ++i) {
        ProbeOutcome o;
        stream.Next(o);
        pool.push_back(o);
    }
}

// Each try is copied out of the pool and stamped, as the run does before its hook sees it.
ProbeOutcome Stamp(size_t i) {
    // Index 4096 reuses entry 0, but with seq 4097 and a send time of 8,192,000 us. Without new
    // stamps the times would jump back at each pass through the pool, and the per-second
    // accounting would not see a steady run.
    ProbeOutcome o = pool[i % kPool];
    o.seq = i + 1;
    o.sentAtUs = static_cast<int64_t>(i) * kPaceUs;
    return o;
}

void BM_Copy(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        ProbeOutcome o = Stamp(i++);
        // Keeps the compiler from dropping a copy that nothing reads.
        benchmark::DoNotOptimize(o);
        benchmark::ClobberMemory();
    }
}

// The accumulator is built before the timed loop, while Stamp runs inside it, so the result holds
// the copy as well as Add.
void AddAll(benchmark::State& state, const stats::StatsConfig& config) {
    stats::RunStats rs(config);
    size_t i = 0;
    for (auto _ : state) {
        ProbeOutcome o = Stamp(i++);
        benchmark::DoNotOptimize(o);
        rs.Add(o);
    }
}

void BM_Add(benchmark::State& state) {
    AddAll(state, stats::StatsConfig{});
}

void BM_AddWithoutSeconds(benchmark::State& state) {
    // Keeps the default threshold and switches off only the per-second accounting, so the
    // difference from BM_Add is that accounting alone.
    AddAll(state, stats::StatsConfig{stats::kDefaultSesThresholdPercent, false});
}

// A viewer's read while every offset of a largest payload has been hit: the longest the run's
// Add can wait on the accumulator's lock. Its floor is reading that many counts once.
ProbeOutcome Reply(uint32_t offset) {
    ProbeOutcome o;
    o.kind = OutcomeKind::Mismatch;
    o.status = platform::IP_SUCCESS;
    o.roundTripUs = 40 + offset % 7;
    o.requestSize = o.replySize = ping::kMaxPayload;
    o.differing = {{offset, 0, static_cast<uint8_t>(1u << (offset % 8))}};
    return o;
}

// Null until MakeEveryOffset runs; BM_Snapshot dereferences it unchecked.
std::unique_ptr<stats::RunStats> everyOffset;

void MakeEveryOffset() {
    everyOffset = std::make_unique<stats::RunStats>();
    for (uint32_t off = 0; off < ping::kMaxPayload; ++off) {
        everyOffset->Add(Reply(off));
    }
}

void BM_Snapshot(benchmark::State& state) {
    for (auto _ : state) {
        stats::Summary s = everyOffset->Snapshot();
        benchmark::DoNotOptimize(s);
    }
}

void BM_ReadCounts(benchmark::State& state) {
    const std::vector<uint64_t> counts(ping::kMaxPayload, 1);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t c : counts) {
            sum += c;
        }
        benchmark::DoNotOptimize(sum);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::cout << "== run statistics: RunStats::Add per outcome, and resident memory ==\n";
    bench::PrintMachine();

    // First, while the heap holds nothing of the timing runs.
    Memory("resident memory after 10,000,000 outcomes, payloads 0..1023", 1023, 3,
           "a flaky link at the window's pace (1.7 % failed, 0.3 % corrupt)");
    Memory("resident memory after 10,000,000 outcomes, corruption over 65507 bytes",
           ping::kMaxPayload, 50,
           "worst case for the offset counts: 5 % corrupt, anywhere in the largest payload, so "
           "their table (at most 512 KiB) is mostly resident by the first 10,000");

    MakePool(3);
    using Body = void (*)(benchmark::State&);
    const std::pair<const char*, Body> programs[] = {
        {"stats/copy", BM_Copy},
        {"stats/Add", BM_Add},
        {"stats/Add without seconds", BM_AddWithoutSeconds}};
    for (const auto& [name, fn] : programs) {
        benchmark::RegisterBenchmark(name, fn)
            ->Iterations(kIterations)
            ->Unit(benchmark::kNanosecond)
            ->UseRealTime();
    }
    MakeEveryOffset();
    const std::pair<const char*, Body> reads[] = {{"stats/Snapshot", BM_Snapshot},
                                                  {"stats/read counts", BM_ReadCounts}};
    for (const auto& [name, fn] : reads) {
        benchmark::RegisterBenchmark(name, fn)
            ->Iterations(2000)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    int repetitions = 0;
    const auto medians = bench::RunBenchmarks(argc, argv, 9, &repetitions);
    const auto add = medians.find("stats/Add");
    const auto copy = medians.find("stats/copy");
    const std::string name = "run statistics, RunStats::Add per outcome";
    if (add == medians.end() || copy == medians.end()) {
        bench::PrintUnmeasured(name, "a benchmark failed, see above");
        return 1;
    }
    const auto snapshot = medians.find("stats/Snapshot");
    const auto read = medians.find("stats/read counts");
    const std::string snapshotName =
        "run statistics, RunStats::Snapshot with all 65507 offsets corrupted";
    if (snapshot == medians.end() || read == medians.end()) {
        bench::PrintUnmeasured(snapshotName, "a benchmark failed, see above");
    } else {
        bench::PrintFigure({snapshotName, snapshot->second, "summing 65507 counts once",
                            read->second, "us per call", 0,
                            "the longest a viewer holds the lock the run's Add waits on"});
    }
    const std::string how = "payloads 0..1023, 0.3 % corrupt; median of " +
                            std::to_string(repetitions) + " interleaved repetitions of " +
                            std::to_string(kIterations) + " outcomes";
    bench::PrintFigure({name, add->second * 1000, "copying and stamping the outcome alone",
                        copy->second * 1000, "ns per outcome", 0,
                        "the copy is part of both; " + how});
    const auto without = medians.find("stats/Add without seconds");
    const std::string secondsName = "run statistics, the per-second accounting's share of Add";
    if (without == medians.end()) {
        bench::PrintUnmeasured(secondsName, "a benchmark failed, see above");
        return 1;
    }
    const bool met = bench::PrintFigure(
        {secondsName, add->second * 1000, "RunStats::Add without the per-second accounting",
         without->second * 1000, "ns per outcome", 1.1,
         "both with the copy (" + std::to_string(copy->second * 1000) + " ns); a try every 2 ms; " +
             how});
    return met ? 0 : 1;
}
