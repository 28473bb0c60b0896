#pragma once

// The in-flight run on one channel in turns, for a caller that waits for many runs at once (the
// fleet): ExecuteInFlightRun's run on one channel, its waits left to the caller.
#include <cstdint>
#include <memory>

#include "ping/InFlight.h"

namespace ping {

class InFlightSteps {
  public:
    // As ExecuteInFlightRun(config, channel, ...) with payloads drawn after `payload`, made
    // ahead of its start. config.slots is not used.
    InFlightSteps(const InFlightConfig& config, ProbeChannel& channel, const PayloadSpec& payload,
                  const RunHooks& hooks);
    ~InFlightSteps();
    InFlightSteps(const InFlightSteps&) = delete;
    InFlightSteps& operator=(const InFlightSteps&) = delete;

    // The run's clock starts now, before the first Step.
    void Start();
    // The run's turns until it must wait: true once it is over (Result then); else
    // *waitUntilUs (steady µs) says when it wants its next turn, unless the channel's WaitFd
    // polls readable first (then Woken before it).
    bool Step(int64_t* waitUntilUs);
    // What came while the caller waited.
    void Woken();
    // As ExecuteInFlightRun's stop flag: nothing more is sent, the probes out are waited for.
    void Stop();
    RunResult Result() const;

  private:
    struct State;
    std::unique_ptr<State> state;
};

}  // namespace ping
