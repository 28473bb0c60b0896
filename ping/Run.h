#pragma once

// The run loop every face shares: count, error limit, pause between probes, stop flag.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

#include "ping/Probe.h"

namespace ping {

enum class EndReason { Count, ErrorLimit, Interrupt };
const char* EndReasonName(EndReason reason);  // "count", "error_limit", "interrupt"

constexpr uint64_t kUnbounded = std::numeric_limits<uint64_t>::max();

struct RunConfig {
    uint64_t count = 100;  // tries; kUnbounded runs until stopped or the error limit
    // The run ends once errors >= errorLimit, so 0 ends it at the first error, as the window's
    // limit does; kUnbounded is no limit.
    uint64_t errorLimit = 100;
    // Between probes: call pause() when set (the window pumps its events there), else wait
    // interval, returning early on stop. The stop flag is looked at after each pause.
    std::chrono::microseconds interval{2000};
    std::function<void()> pause;
};

// Waits `interval`, looking at the stop flag at least every few milliseconds, and calling
// eachSlice (when set) after each look.
void Wait(std::chrono::microseconds interval, const std::atomic<bool>& stop,
          const std::function<void()>& eachSlice = nullptr);

struct RunResult {
    uint64_t tries = 0;
    uint64_t errors = 0;
    EndReason endedBy = EndReason::Count;
};

// One try: send, wait, verify. Supplied by the face (the window's Ping, the tool's pattern).
using ProbeStep = std::function<ProbeOutcome(uint64_t index)>;

// Called on the thread that runs the loop; both may be empty.
struct RunHooks {
    std::function<void(uint64_t index)> beforeTry;             // index from 0
    std::function<void(const ProbeOutcome& outcome)> outcome;  // seq and sentAtUs filled in
};

// Runs the loop on the calling thread. `stop` may be set from any thread; the try in progress
// is finished first.
RunResult ExecuteRun(const RunConfig& config, const ProbeStep& probe, const RunHooks& hooks,
                     const std::atomic<bool>& stop);

}  // namespace ping
