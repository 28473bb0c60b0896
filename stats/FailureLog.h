#pragma once

// The last failures of a run, kept for the window's list: the run's thread hands each failed try
// in, the GUI thread reads them without copying. Bounded: the last kCapacity failures are kept,
// older ones are counted only.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ping/Probe.h"

namespace stats {

struct KeptFailure {
    ping::ProbeOutcome outcome;
    // Differing bytes left out of outcome.differing once the log's budget for them is spent.
    uint32_t differingOmitted = 0;
};

// Thread-safe: Reset, Add and Snapshot may be called from different threads.
class FailureLog {
  public:
    static constexpr uint64_t kCapacity = 100000;
    static constexpr uint64_t kChunk = 1024;
    // Byte listings kept over all kept failures (a mismatch of a large echo lists thousands).
    static constexpr uint64_t kDifferingBudget = uint64_t{1} << 20;

    struct Chunk {
        KeptFailure items[kChunk];
        uint64_t differing = 0;  // listed bytes kept in items
    };

    // What a reader sees: immutable below `total`, kept alive by the reader's own references.
    struct View {
        std::vector<std::shared_ptr<const Chunk>>
            chunks;  // chunks[0] holds index firstChunk * kChunk
        uint64_t firstChunk = 0;
        uint64_t first = 0;  // index (from 0, since Reset) of the oldest kept failure
        uint64_t total = 0;  // failures handed in since Reset; [first, total) are kept
        uint64_t resets = 0;
        std::chrono::system_clock::time_point start;
        uint64_t Kept() const { return total - first; }
        const KeptFailure& At(uint64_t index) const {
            return chunks[index / kChunk - firstChunk]->items[index % kChunk];
        }
    };

    FailureLog() = default;
    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;

    // A new run that started at `start` (wall clock).
    void Reset(std::chrono::system_clock::time_point start);
    // Keeps `o` when it is a failure (anything but ok); ok outcomes are ignored.
    void Add(const ping::ProbeOutcome& o);
    View Snapshot() const;
    // Failures handed in since Reset: a cheap "anything new?" for viewers.
    uint64_t Total() const;

  private:
    mutable std::mutex mutex;
    std::deque<std::shared_ptr<Chunk>> chunks;
    uint64_t firstChunk = 0;
    uint64_t total = 0;
    uint64_t differing = 0;
    uint64_t resets = 0;
    std::chrono::system_clock::time_point start;
};

}  // namespace stats
