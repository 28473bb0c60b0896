/*
 * Runs probes one after another and counts tries and errors until the count, the error limit or
 * the stop flag ends the run. The loop looks at the flag only after a pause, so a stop set
 * beforehand still lets one try through when the count is above 0.
 */
#include "ping/Run.h"

#include <thread>

namespace ping {

void Wait(std::chrono::microseconds interval, const std::atomic<bool>& stop,
          const std::function<void()>& eachSlice) {
    if (interval.count() <= 0) {
        return;
    }
    constexpr auto kSlice = std::chrono::milliseconds(5);
    const auto until = Clock::now() + interval;
    for (auto now = Clock::now(); now < until && !stop.load(); now = Clock::now()) {
        // A 12 ms wait sleeps about 5, 5 and 2 ms, so the last slice does not overshoot.
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kSlice));
        if (eachSlice) {
            eachSlice();
        }
    }
}

const char* EndReasonName(EndReason reason) {
    switch (reason) {
        case EndReason::Count:
            return "count";
        case EndReason::ErrorLimit:
            return "error_limit";
        case EndReason::Interrupt:
            break;
    }
    return "interrupt";
}

RunResult ExecuteRun(const RunConfig& config, const ProbeStep& probe, const RunHooks& hooks,
                     const std::atomic<bool>& stop) {
    RunResult result;
    const auto start = Clock::now();
    for (uint64_t i = 0; config.count == kUnbounded || i < config.count; ++i) {
        if (hooks.beforeTry) {
            hooks.beforeTry(i);
        }
        ++result.tries;
        const auto sent = Clock::now();
        ProbeOutcome outcome = probe(i);
        outcome.seq = i + 1;
        outcome.sentAtUs =
            std::chrono::duration_cast<std::chrono::microseconds>(sent - start).count();
        if (hooks.outcome) {
            hooks.outcome(outcome);
        }
        if (outcome.kind != OutcomeKind::Ok) {
            ++result.errors;
            // With a limit of 3, the third failed try returns here at once, without the pause or
            // the look at the stop flag.
            if (result.errors >= config.errorLimit) {
                result.endedBy = EndReason::ErrorLimit;
                return result;
            }
        }
        // The last try is followed by a pause too, so a stop during it ends the run as Interrupt,
        // not Count.
        if (config.pause) {
            config.pause();
        } else {
            Wait(config.interval, stop);
        }
        if (stop.load()) {
            result.endedBy = EndReason::Interrupt;
            return result;
        }
    }
    result.endedBy = EndReason::Count;
    return result;
}

}  // namespace ping
