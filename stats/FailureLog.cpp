/*
 * Keeps a run's latest failures in fixed-size chunks behind one mutex. Add fills the newest chunk
 * and drops the oldest; Snapshot copies the chunk pointers, not the failures, so a reader's chunks
 * outlive eviction and Reset. Failures are numbered from 0 since Reset, and that index gives both
 * chunk and slot.
 */
#include "stats/FailureLog.h"

#include <algorithm>

namespace stats {

void FailureLog::Reset(std::chrono::system_clock::time_point wallStart) {
    std::deque<std::shared_ptr<Chunk>> old;
    {
        std::lock_guard<std::mutex> lock(mutex);
        old.swap(chunks);
        firstChunk = 0;
        total = 0;
        differing = 0;
        ++resets;
        start = wallStart;
    }
    // Freed outside the lock: a reader may still hold some of them.
}

void FailureLog::Add(const ping::ProbeOutcome& o) {
    if (o.kind == ping::OutcomeKind::Ok) {
        return;
    }
    // Declared before the lock, so it is destroyed after the unlock and a chunk is not freed under
    // the mutex.
    std::shared_ptr<Chunk> evicted;
    std::lock_guard<std::mutex> lock(mutex);
    if (total % kChunk == 0) {
        chunks.push_back(std::make_shared<Chunk>());
    }
    // The oldest chunk goes once every failure in it is older than the last kCapacity.
    const uint64_t first = total + 1 > kCapacity ? total + 1 - kCapacity : 0;
    // Adding index 101023 makes first 1024, so chunk 0 (0 to 1023) goes.
    if (first >= (firstChunk + 1) * kChunk) {
        evicted = std::move(chunks.front());
        chunks.pop_front();
        ++firstChunk;
        differing -= evicted->differing;
    }
    Chunk& chunk = *chunks.back();
    KeptFailure& kept = chunk.items[total % kChunk];
    // The min keeps the unsigned subtraction from wrapping.
    const uint64_t room = kDifferingBudget - std::min(differing, kDifferingBudget);
    const uint64_t keep = std::min<uint64_t>(o.differing.size(), room);
    kept.outcome = o;
    if (keep < o.differing.size()) {
        kept.outcome.differing.resize(keep);
        kept.outcome.differing.shrink_to_fit();
    }
    kept.differingOmitted = static_cast<uint32_t>(o.differing.size() - keep);
    chunk.differing += keep;
    differing += keep;
    ++total;
}

FailureLog::View FailureLog::Snapshot() const {
    View v;
    std::lock_guard<std::mutex> lock(mutex);
    // Add does not rewrite slots below total, so readers need no lock for them.
    v.chunks.assign(chunks.begin(), chunks.end());
    v.firstChunk = firstChunk;
    v.total = total;
    v.first = total > kCapacity ? total - kCapacity : 0;
    v.resets = resets;
    v.start = start;
    return v;
}

uint64_t FailureLog::Total() const {
    std::lock_guard<std::mutex> lock(mutex);
    return total;
}

}  // namespace stats
