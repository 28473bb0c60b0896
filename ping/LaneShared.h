#pragma once

// What the in-flight run's parts share: the send schedule (the pacer), the run's progress, where
// a lane's outcomes go, and the terms of the lanes' socket turns.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

#include "ping/InFlight.h"

namespace ping::inflight {

// Uses of one socket before it is replaced: half the sequence space, so that no sequence is
// used twice under one identifier.
constexpr uint32_t kUsesPerSocket = 32768;
// Socket slots each position turns through: a slot's socket is replaced only once its replies
// could no longer be taken (its last send, the deadline and a grace ago), so a fast lane needs
// this many turns of 32768 uses to cover that time.
constexpr unsigned kTurns = 8;

inline uint32_t ClampWindow(uint32_t window) {
    return std::clamp<uint32_t>(window, 1, kMaxWindow);
}

// A slot holds the largest payload, rounded up to whole words.
inline uint32_t SlotSize(uint32_t maxPayload) {
    return (std::min(maxPayload, kMaxPayload) + 8) & ~7u;
}

inline uint64_t PowerOfTwoAtLeast(uint64_t n) {
    uint64_t p = 1;
    while (p < n) {
        p <<= 1;
    }
    return p;
}

// The send schedule all lanes share: one time slot per request, `spacing` apart, taken in
// turn. A lane that fell behind catches up by at most `slack`, never by a burst past the rate.
class Pacer {
  public:
    explicit Pacer(double spacingUs)
        : spacingNs(static_cast<int64_t>(spacingUs * 1000 + 0.5)),
          slackNs(std::max<int64_t>(4 * spacingNs, 1000000)) {}
    // true: a send may leave now (its slot is taken); else *dueUs says when one may.
    bool Take(int64_t nowUs, int64_t* dueUs) {
        if (spacingNs == 0) {
            return true;
        }
        const int64_t nowNs = nowUs * 1000;
        int64_t due = nextNs.load(std::memory_order_relaxed);
        // The schedule starts with the first send, however long the lanes took to start.
        while (due == kUnstarted) {
            if (nextNs.compare_exchange_weak(due, nowNs + spacingNs, std::memory_order_relaxed)) {
                return true;
            }
        }
        for (;;) {
            if (due > nowNs) {
                *dueUs = (due + 999) / 1000;
                return false;
            }
            const int64_t from = std::max(due, nowNs - slackNs);
            if (nextNs.compare_exchange_weak(due, from + spacingNs, std::memory_order_relaxed)) {
                return true;
            }
        }
    }

  private:
    static constexpr int64_t kUnstarted = std::numeric_limits<int64_t>::min();
    const int64_t spacingNs;
    const int64_t slackNs;
    std::atomic<int64_t> nextNs{kUnstarted};
};

// What the lanes and the run share.
struct Shared {
    Shared(const InFlightConfig& config, double spacingUs)
        : count(config.run.count), errorLimit(config.run.errorLimit), pacer(spacingUs) {}
    const uint64_t count;
    const uint64_t errorLimit;
    Pacer pacer;
    std::atomic<uint64_t> claimed{0};    // try indices handed out
    std::atomic<uint64_t> delivered{0};  // tries handed on
    std::atomic<uint64_t> room{0};       // tries the run can hold between delivered and claimed
    std::atomic<uint64_t> failures{0};   // verdicts that were not Ok, handed on or not
    std::atomic<int> stopReason{-1};     // an EndReason once nothing more may be sent
    std::atomic<unsigned> busyLanes{1};  // lanes with tries still out or to send
    // ReassemblyCost of the replies out, on every lane: the host's reassembly is one for all.
    std::atomic<uint64_t> reassemblyOut{0};

    void Stop(EndReason reason) {
        int none = -1;
        stopReason.compare_exchange_strong(none, static_cast<int>(reason));
    }
    bool Stopped() const { return stopReason.load(std::memory_order_relaxed) >= 0; }
    // The limit counts failures as they are known, not as they are handed on: behind one probe
    // that waits for its deadline, thousands may be answered, failures among them.
    void Failed() {
        if (failures.fetch_add(1, std::memory_order_relaxed) + 1 >= errorLimit) {
            Stop(EndReason::ErrorLimit);
        }
    }
};

// Where a lane's finished outcomes go. late, duplicates, damagedDuplicates and socketDrops
// carry what the lane saw since its last outcome.
class Sink {
  public:
    virtual ~Sink() = default;
    // Whether n more outcomes fit.
    virtual bool Room(uint32_t n) = 0;
    virtual void Put(ProbeOutcome&& outcome) = 0;
    // The outcomes put so far go on; for the lane on the run's thread also the stop flag.
    virtual void Flush() = 0;
};

// Whole probes on one lane's sockets: draws the payloads, sends, receives and verifies, and

}  // namespace ping::inflight
