// The in-flight run's two entries: one lane on the calling thread, or lanes on threads of
// their own with the run's thread putting their outcomes in order.
#include "ping/InFlight.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "ping/EchoSocketsChannel.h"
#include "ping/InFlightSteps.h"
#include "ping/Lane.h"
#include "ping/LaneShared.h"
#include "ping/Reorder.h"
#include "platform/EchoSocket.h"

namespace ping {
namespace {

using inflight::ClampWindow;
using inflight::DirectSink;
using inflight::Lane;
using inflight::Reorder;
using inflight::RingSink;
using inflight::Shared;
using inflight::SlotSize;

double SpacingUs(const InFlightConfig& config) {
    const double rateSpacing = config.rate > 0 ? 1e6 / config.rate : 0;
    return std::max(static_cast<double>(config.run.interval.count()), rateSpacing);
}

// The most outcomes the run holds in order: the pace times the deadline, with room to spare.
uint64_t ReorderLimit(const InFlightConfig& config) {
    const double spacing = SpacingUs(config);
    const double pace = spacing > 0 ? 1e6 / spacing : 4e6;
    const double held = pace * (config.timeoutMs / 1000.0 + 0.5) * 1.25;
    return inflight::PowerOfTwoAtLeast(
        std::clamp<uint64_t>(static_cast<uint64_t>(held), 8192, 1u << 21));
}

// The outcomes a run in turns holds in order at first: those its pace sends within the deadline
// and a half, with room to spare; it grows from there as a run of its own does. Thousands of
// such runs side by side would otherwise each take a run's room for a million a second.
size_t FirstReorderRoom(const InFlightConfig& config) {
    const double spacing = SpacingUs(config);
    const double pace = spacing > 0 ? 1e6 / spacing : 4e6;
    const double held = pace * (config.timeoutMs / 1000.0 + 0.5) * 1.25 + 2.0 * config.window;
    return inflight::PowerOfTwoAtLeast(
        std::clamp<uint64_t>(static_cast<uint64_t>(held), 64, 16384));
}

// The memory the tool set aside for the payloads goes back as the lanes take theirs.
void GiveBackSlots(const InFlightConfig& config) {
    if (config.slots != nullptr) {
        config.slots->clear();
        config.slots->shrink_to_fit();
    }
}

RunResult Finish(const Shared& shared, uint64_t tries) {
    RunResult result;
    result.tries = tries;
    result.errors = shared.failures.load();
    const int reason = shared.stopReason.load();
    result.endedBy = reason >= 0 ? static_cast<EndReason>(reason) : EndReason::Count;
    return result;
}

unsigned UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

uint64_t PayloadSlotBytes(uint32_t window, uint32_t maxPayload) {
    return uint64_t{ClampWindow(window)} * SlotSize(maxPayload);
}

bool ReservePayloadSlots(uint32_t window, uint32_t maxPayload, std::vector<uint8_t>* slots) {
    try {
        slots->assign(PayloadSlotBytes(window, maxPayload), 0);
        return true;
    } catch (const std::bad_alloc&) {
        slots->clear();
        slots->shrink_to_fit();
        return false;
    }
}

unsigned SocketsFor(unsigned lanes) {
    // One position, each with the socket of its turn and those it replaced.
    return inflight::kTurns * std::max(1u, lanes);
}

unsigned LanesFor(uint32_t window) {
    constexpr uint32_t kPerLane = 8;
    const unsigned byWindow = std::max<uint32_t>(1, window / kPerLane);
    return std::max(1u, std::min(byWindow, UsableProcessors() - 1));
}

bool OpenProbeLanes(platform::EchoSocketKind kind, const platform::IpAddress& destination,
                    const ProbeOptions& options, unsigned lanes, uint32_t window,
                    uint32_t maxPayload, std::unique_ptr<ProbeLanes>* opened, std::string* reason) {
    try {
        *opened =
            inflight::OpenLanes(kind, destination, options, lanes, window, maxPayload, reason);
    } catch (const std::bad_alloc&) {
        opened->reset();
        *reason = kNoMemoryForSockets;
    }
    return *opened != nullptr;
}

RunResult ExecuteInFlightRun(const InFlightConfig& config, ProbeChannel& channel,
                             PayloadGenerator& payloads, const RunHooks& hooks,
                             const std::atomic<bool>& stop) {
    GiveBackSlots(config);
    const int64_t startUs = channel.NowUs();
    Shared shared(config, SpacingUs(config));
    Reorder reorder(shared, hooks, ReorderLimit(config));
    DirectSink sink(reorder, shared, channel, stop);
    Lane lane(config, channel, PayloadGenerator(payloads.Spec()), shared, sink, config.window,
              startUs);
    lane.Run();
    reorder.AddCounts(lane);
    reorder.Deliver(true);
    return Finish(shared, reorder.Delivered());
}

RunResult ExecuteInFlightRun(const InFlightConfig& config, ProbeLanes& lanes,
                             PayloadGenerator& payloads, const RunHooks& hooks,
                             const std::atomic<bool>& stop) {
    if (lanes.lanes.size() == 1) {
        return ExecuteInFlightRun(config, *lanes.lanes.front(), payloads, hooks, stop);
    }
    GiveBackSlots(config);
    const int64_t startUs = platform::EchoChannel::NowUs();
    Shared shared(config, SpacingUs(config));
    Reorder reorder(shared, hooks, ReorderLimit(config));
    const size_t n = lanes.lanes.size();
    shared.busyLanes.store(static_cast<unsigned>(n));
    const uint32_t perLane = static_cast<uint32_t>((config.window + n - 1) / n);
    std::vector<std::unique_ptr<RingSink>> sinks;
    std::vector<PayloadGenerator> generators;
    std::vector<std::unique_ptr<Lane>> workers(n);
    std::vector<std::atomic<bool>> done(n);
    for (size_t i = 0; i < n; ++i) {
        sinks.push_back(std::make_unique<RingSink>(perLane));
        // Each lane draws from a generator of its own, seeded here from the caller's.
        generators.emplace_back(payloads.Spec());
    }
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        try {
            threads.emplace_back([&, i] {
                // Each lane takes and clears its tables on its own thread, all at once.
                try {
                    workers[i] =
                        std::make_unique<Lane>(config, *lanes.lanes[i], std::move(generators[i]),
                                               shared, *sinks[i], perLane, startUs);
                } catch (const std::bad_alloc&) {
                    // As a lane whose thread did not start: it sends nothing.
                    shared.busyLanes.fetch_sub(1, std::memory_order_acq_rel);
                    done[i].store(true, std::memory_order_release);
                    return;
                }
                workers[i]->Run();
                done[i].store(true, std::memory_order_release);
            });
        } catch (const std::system_error&) {
            // The run goes on with the lanes it could start; those it could not send nothing.
            for (size_t j = i; j < n; ++j) {
                done[j].store(true);
            }
            shared.busyLanes.fetch_sub(static_cast<unsigned>(n - i));
            if (i == 0) {
                return ExecuteInFlightRun(config, *lanes.lanes.front(), payloads, hooks, stop);
            }
            break;
        }
    }
    // The run's thread puts the outcomes in order and hands them on, in batches: while they
    // flow it looks every kBusyLookNs (each look is a wake-up and takes the lanes' ring indices
    // to its processor and back), and a little less often each time it finds nothing, up to a
    // millisecond. The lanes' rings hold many times what comes in that time.
    constexpr int64_t kBusyLookNs = 200000;
    constexpr int64_t kIdleLookNs = 1000000;
    int64_t idleNs = 0;
    for (;;) {
        if (stop.load()) {
            shared.Stop(EndReason::Interrupt);
        }
        bool finished = true;
        for (size_t i = 0; i < n; ++i) {
            finished = done[i].load(std::memory_order_acquire) && finished;
        }
        bool moved = false;
        for (auto& sink : sinks) {
            moved = sink->Drain(reorder) || moved;
        }
        moved = reorder.Deliver() || moved;
        reorder.Check(platform::EchoChannel::NowUs());
        if (finished && !moved) {
            break;
        }
        if (finished) {
            continue;  // what the lanes left goes on at once
        }
        idleNs = moved ? kBusyLookNs : std::clamp<int64_t>(idleNs * 2, kBusyLookNs, kIdleLookNs);
        const timespec ts{0, static_cast<long>(idleNs)};
        nanosleep(&ts, nullptr);
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto& sink : sinks) {
        sink->Drain(reorder);
    }
    for (const auto& w : workers) {
        if (w) {
            reorder.AddCounts(*w);
        }
    }
    reorder.Deliver(true);
    return Finish(shared, reorder.Delivered());
}

struct InFlightSteps::State {
    State(const InFlightConfig& c, ProbeChannel& channel, const PayloadSpec& payload,
          const RunHooks& h)
        : config(c),
          hooks(h),
          shared(config, SpacingUs(config)),
          reorder(shared, hooks, ReorderLimit(config), FirstReorderRoom(config)),
          sink(reorder, shared, channel, stop),
          lane(config, channel, PayloadGenerator(payload), shared, sink, config.window,
               channel.NowUs()) {}
    const InFlightConfig config;
    const RunHooks hooks;
    std::atomic<bool> stop{false};
    Shared shared;
    Reorder reorder;
    DirectSink sink;
    Lane lane;
    bool over = false;
};

InFlightSteps::InFlightSteps(const InFlightConfig& config, ProbeChannel& channel,
                             const PayloadSpec& payload, const RunHooks& hooks)
    : state(std::make_unique<State>(config, channel, payload, hooks)) {
    // Its caller ends its waits for a stop; with nothing due, the lane has no need to look.
    constexpr int64_t kSliceUs = 100000;
    state->lane.SetWaitSlice(kSliceUs);
}

InFlightSteps::~InFlightSteps() = default;

void InFlightSteps::Start() {
    state->lane.SetStart(platform::EchoChannel::NowUs());
}

bool InFlightSteps::Step(int64_t* waitUntilUs) {
    // A few turns that need no wait, then the others' turn.
    constexpr int kTurns = 8;
    State& s = *state;
    for (int turn = 0; turn < kTurns; ++turn) {
        switch (s.lane.Step(waitUntilUs)) {
            case Lane::Turn::Again:
                continue;
            case Lane::Turn::Wait:
                return false;
            case Lane::Turn::Over:
                s.lane.Finish();
                s.reorder.AddCounts(s.lane);
                s.reorder.Deliver(true);
                s.over = true;
                return true;
        }
    }
    *waitUntilUs = platform::EchoChannel::NowUs();
    return false;
}

void InFlightSteps::Woken() {
    state->lane.WaitUntil(0);
}

void InFlightSteps::Stop() {
    state->stop = true;
}

RunResult InFlightSteps::Result() const {
    return Finish(state->shared, state->reorder.Delivered());
}

}  // namespace ping
