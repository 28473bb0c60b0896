/*
 * Carries one target from its options to its result. OpenChannel opens either a lane set or an
 * echo service, and which of them the target holds then selects the engine. After that the target
 * runs in one of two ways: RunOne blocks the calling thread until the end and returns the result,
 * while JoinFleet hands the socket to a shared fleet and gets everything back through hooks. Both
 * send each outcome to the target's reporter. The small functions around them translate options
 * into the engine's and the report's terms.
 */
#include "cli/TargetRun.h"

#include <sys/socket.h>

#include <algorithm>

#include "cli/Format.h"
#include "ping/Payload.h"
#include "platform/IcmpApi.h"

namespace cli {
namespace {

// An option of 0 means no limit, which the engine knows as kUnbounded. The pause hook is left
// unset; RunOne adds its own.
ping::RunConfig RunConfigOf(const Options& o) {
    ping::RunConfig config;
    config.count = o.count == 0 ? ping::kUnbounded : o.count;
    config.errorLimit = o.errorLimit == 0 ? ping::kUnbounded : o.errorLimit;
    config.interval = o.interval;
    return config;
}

// The result points into t.slots rather than copying it, so the target must stay in place, with
// its slots unchanged, while a run uses it.
ping::InFlightConfig InFlightConfigOf(Target& t) {
    const Options& o = t.options;
    ping::InFlightConfig flight;
    flight.run = RunConfigOf(o);
    flight.window = o.window;
    flight.rate = o.rate;
    flight.timeoutMs = o.timeoutMs;
    flight.maxPayload = o.payload.maxSize;
    flight.slots = &t.slots;
    flight.destination = t.address;
    return flight;
}

}  // namespace

stats::RunParameters Parameters(const Options& o, const std::string& socket) {
    stats::RunParameters p;
    p.count = o.count == 0 ? ping::kUnbounded : o.count;
    p.errorLimit = o.errorLimit == 0 ? ping::kUnbounded : o.errorLimit;
    p.minSize = o.payload.minSize;
    p.maxSize = o.payload.maxSize;
    p.pattern = o.pattern;
    // The interval is in microseconds: 1500 becomes 1.5 ms.
    p.pauseMs = static_cast<double>(o.interval.count()) / 1000.0;
    p.timeoutMs = o.timeoutMs;
    p.window = o.window;
    p.rate = o.rate;
    p.socket = socket;
    p.dontFragment = o.dontFragment;
    p.ttl = o.ttl;
    p.sesThresholdPercent = o.sesThresholdPercent;
    return p;
}

int ExitStatus(const stats::Summary& s) {
    if (s.errors == 0) {
        // Any error makes it corrupt or failed: 3 errors with no mismatch but one damaged quote
        // give kExitCorrupt, 3 plain losses kExitFailures.
        return kExitClean;
    }
    // Damage found anywhere counts as damage: in an echo, or in our request as a hop quoted it.
    return s.mismatch != 0 || s.corruption.quotedDamage != 0 ? kExitCorrupt : kExitFailures;
}

// Call it after OpenChannel: until then the socket kind is still Automatic, not the one in use.
RunInfo InfoOf(const Target& t) {
    return RunInfo{t.host,
                   t.address.Text(),
                   t.address.Family() == AF_INET6 ? "ipv6" : "ipv4",
                   SocketKindName(t.channel.opened),
                   KORVANDER_VERSION,
                   t.labels};
}

bool OpenChannel(const Options& o, const platform::IpAddress& address, const RunNeeds& needs,
                 Output& err, Channel* channel) {
    // The echo service's Open is not passed the socket kind, so it is set beforehand; the lanes
    // get it as an argument.
    platform::SetEchoSocketKind(o.socket);
    std::string error;
    const ping::ProbeOptions probe{o.ttl, o.dontFragment, o.timeoutMs};
    const bool opened = needs.inFlight
                            ? ping::OpenProbeLanes(o.socket, address, probe, needs.lanes, o.window,
                                                   o.payload.maxSize, &channel->lanes, &error)
                            : channel->service->Open(&error, address.Family());
    if (!opened) {
        ExplainNoSocket(err, error, needs);
        return false;
    }
    // The service's kind is asked for as the last one opened, so it has to be read before another
    // socket is opened.
    channel->opened =
        needs.inFlight ? channel->lanes->Kind() : platform::LastOpenedEchoSocketKind();
    return true;
}

ping::RunResult RunOne(Target& t, const std::atomic<bool>& stop) {
    const Options& o = t.options;
    Reporter& reporter = *t.reporter;
    ping::PayloadGenerator payload(o.payload);
    ping::RunConfig config = RunConfigOf(o);
    // Shared by the two hooks below: each outcome raises it and the pause compares it with the
    // count. With a count of 3 it waits at 1 and 2, not at 3.
    uint64_t probed = 0;
    if (o.interval.count() > 0) {
        // The engine's own wait, keeping the status and summaries going; none after the last
        // probe, the run being over.
        config.pause = [&] {
            if (config.count == ping::kUnbounded || probed < config.count) {
                ping::Wait(o.interval, stop, [&] { reporter.Tick(); });
            }
        };
    }
    ping::RunHooks hooks;
    hooks.outcome = [&](const ping::ProbeOutcome& outcome) {
        ++probed;
        reporter.Outcome(outcome);
    };
    if (t.channel.lanes) {
        // This path builds its own configuration, so the pause above does not apply to it.
        return ping::ExecuteInFlightRun(InFlightConfigOf(t), *t.channel.lanes, payload, hooks,
                                        stop);
    }
    // At least one byte, so that data() points to real storage even when every payload is empty.
    // It is sized for the largest payload and reused for each probe.
    std::vector<uint8_t> buffer(std::max<uint32_t>(o.payload.maxSize, 1));
    const platform::IcmpHandle handle = t.channel.service->Handle();
    const ping::ProbeOptions probeOptions{o.ttl, o.dontFragment, o.timeoutMs};
    const ping::ProbeStep probe = [&](uint64_t) {
        const uint32_t size = payload.NextSize();
        payload.Fill(buffer.data(), size);
        return ping::ProbeEcho(handle, t.address, buffer.data(), size, probeOptions);
    };
    return ping::ExecuteRun(config, probe, hooks, stop);
}

// With an interval of 1 s and 4 targets, target 1 starts after 1000000 * 1 / 4 = 250000 µs.
// Without an interval the rate gives the spacing: 100 a second is 10000 µs, so target 3 of 4
// starts after 7500. With neither, all start at once. `n` must not be 0.
std::chrono::microseconds StartOffset(const Options& o, size_t index, size_t n) {
    const int64_t spacing = o.interval.count() > 0 ? o.interval.count()
                            : o.rate > 0           ? 1000000 / static_cast<int64_t>(o.rate)
                                                   : 0;
    return std::chrono::microseconds(spacing * static_cast<int64_t>(index) /
                                     static_cast<int64_t>(n));
}

// The hooks keep references to the target and its reporter, so both must stay where they are until
// the fleet has let go of them.
bool JoinFleet(ping::Fleet& fleet, Target& t, std::chrono::microseconds offset) {
    const Options& o = t.options;
    ping::FleetHooks hooks;
    Reporter& reporter = *t.reporter;
    hooks.started = [&reporter] { reporter.Started(); };
    hooks.outcome = [&reporter](const ping::ProbeOutcome& outcome) { reporter.Outcome(outcome); };
    hooks.tick = [&reporter] { reporter.Tick(); };
    hooks.ended = [&t](const ping::RunResult& result) {
        t.result = result;
        // Its report's times are its own run's, not the last target's.
        t.header = t.reporter->Finish(result.endedBy);
        // Set last: a thread that sees `done` can then read the result and the header, which were
        // stored before it.
        t.done = true;
    };
    std::string reason;
    if (t.channel.lanes) {
        // Many in flight with a pace of its own: as fast as the window allows would hold the
        // fleet's other targets.
        if (o.interval.count() == 0 && o.rate <= 0) {
            return false;
        }
        ping::InFlightConfig flight = InFlightConfigOf(t);
        // Cleared because t.slots is emptied below; the fleet must not keep a pointer to it.
        flight.slots = nullptr;
        if (!fleet.AddInFlight(flight, o.payload, offset, &t.channel.lanes, std::move(hooks),
                               &t.fleetId, &reason)) {
            return false;
        }
        // The lane takes its payload slots as it starts.
        t.slots.clear();
        // clear() alone keeps the capacity; this asks for the memory itself to be given back.
        t.slots.shrink_to_fit();
        return true;
    }
    ping::FleetMember member;
    member.run = RunConfigOf(o);
    member.probe = {o.ttl, o.dontFragment, o.timeoutMs};
    member.destination = t.address;
    member.payload = o.payload;
    member.startAfter = offset;
    // The service goes by address so that the fleet can take it over; when it refuses, the target
    // still has its socket and can run by itself.
    return fleet.Add(member, &t.channel.service, std::move(hooks), &t.fleetId, &reason);
}

}  // namespace cli
