#include "cli/Cli.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include "cli/Hangup.h"
#include "cli/Metrics.h"
#include "cli/MtuMode.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/PathMode.h"
#include "cli/Preflight.h"
#include "cli/Reporter.h"
#include "cli/Signals.h"
#include "log/Log.h"
#include "ping/InFlight.h"
#include "ping/Payload.h"
#include "ping/Probe.h"
#include "ping/Run.h"
#include "platform/HostCounters.h"
#include "platform/IcmpApi.h"
#include "platform/Privilege.h"
#include "stats/Acceptance.h"
#include "stats/Report.h"
#include "stats/RunStats.h"

namespace cli {
namespace {

constexpr const char* kProgram = "korvander-cli";

int UsageError(Output& err, const std::string& error) {
    err.Printf("%s: %s\nTry '%s --help' for more information.\n", kProgram, error.c_str(),
               kProgram);
    return kExitUsage;
}

// Puts the process-wide socket choice back as it was found.
class EngineScope {
  public:
    ~EngineScope() { platform::SetEchoSocketKind(platform::EchoSocketKind::Automatic); }
};

// The run's parameters as the report gives them; the socket as it was opened.
stats::RunParameters Parameters(const Options& o, const std::string& socket) {
    stats::RunParameters p;
    p.count = o.count == 0 ? ping::kUnbounded : o.count;
    p.errorLimit = o.errorLimit == 0 ? ping::kUnbounded : o.errorLimit;
    p.minSize = o.payload.minSize;
    p.maxSize = o.payload.maxSize;
    p.pattern = o.pattern;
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
        return kExitClean;
    }
    // Damage found anywhere counts as damage: in an echo, or in our request as a hop quoted it.
    return s.mismatch != 0 || s.corruption.quotedDamage != 0 ? kExitCorrupt : kExitFailures;
}

// The options, or the status the invocation ends with (help, version, a usage error).
std::optional<int> Parse(const std::vector<std::string>& args, Output& out, Output& err,
                         Options* options) {
    const ParseResult parsed = ParseArguments(args, options);
    switch (parsed.status) {
        case ParseStatus::Help:
            out.Write(HelpText());
            return kExitClean;
        case ParseStatus::Version:
            out.Printf("%s %s\n", kProgram, KORVANDER_VERSION);
            return kExitClean;
        case ParseStatus::Usage:
            return UsageError(err, parsed.error);
        case ParseStatus::Run:
            break;
    }
    if (options->accept && options->path) {
        return UsageError(err, "--accept judges a run of echoes, not --path");
    }
    if (const std::string conflict = MtuUsageError(*options); !conflict.empty()) {
        return UsageError(err, conflict);
    }
    for (const std::string& note : parsed.notes) {
        err.Printf("%s: %s\n", kProgram, note.c_str());
    }
    return std::nullopt;
}

// The run's socket: a lane set of its own for the in-flight run, else the echo service.
struct Channel {
    std::unique_ptr<ping::ProbeLanes> lanes;
    ping::EchoService service;
    platform::EchoSocketKind opened = platform::EchoSocketKind::Automatic;
};

bool OpenChannel(const Options& o, const platform::IpAddress& address, const RunNeeds& needs,
                 Output& err, Channel* channel) {
    platform::SetEchoSocketKind(o.socket);
    std::string error;
    const ping::ProbeOptions probe{o.ttl, o.dontFragment, o.timeoutMs};
    if (needs.inFlight) {
        channel->lanes = ping::OpenProbeLanes(o.socket, address, probe, needs.lanes, o.window,
                                                o.payload.maxSize, &error);
    }
    if (needs.inFlight ? channel->lanes == nullptr
                       : !channel->service.Open(&error, address.Family())) {
        ExplainNoSocket(err, error, needs);
        return false;
    }
    channel->opened =
        needs.inFlight ? channel->lanes->Kind() : platform::LastOpenedEchoSocketKind();
    return true;
}

// What the run loop gets: its tries, limits and pause, and each outcome to the reporter.
ping::RunResult Execute(const Options& o, const platform::IpAddress& address, Channel& channel,
                          std::vector<uint8_t>& slots, Reporter& reporter) {
    const std::atomic<bool>& stop = SignalScope::StopFlag();
    ping::PayloadGenerator payload(o.payload);
    ping::RunConfig config;
    config.count = o.count == 0 ? ping::kUnbounded : o.count;
    config.errorLimit = o.errorLimit == 0 ? ping::kUnbounded : o.errorLimit;
    config.interval = o.interval;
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
    if (channel.lanes) {
        ping::InFlightConfig flight;
        flight.run = config;
        flight.window = o.window;
        flight.rate = o.rate;
        flight.timeoutMs = o.timeoutMs;
        flight.maxPayload = o.payload.maxSize;
        flight.slots = &slots;
        flight.destination = address;
        return ping::ExecuteInFlightRun(flight, *channel.lanes, payload, hooks, stop);
    }
    std::vector<uint8_t> buffer(std::max<uint32_t>(o.payload.maxSize, 1));
    const platform::IcmpHandle handle = channel.service.Handle();
    const ping::ProbeOptions probeOptions{o.ttl, o.dontFragment, o.timeoutMs};
    const ping::ProbeStep probe = [&](uint64_t) {
        const uint32_t size = payload.NextSize();
        payload.Fill(buffer.data(), size);
        return ping::ProbeEcho(handle, address, buffer.data(), size, probeOptions);
    };
    return ping::ExecuteRun(config, probe, hooks, stop);
}

int RunWith(const std::vector<std::string>& args, const Io& io, Output& out, Output& err) {
    Options options;
    if (const auto status = Parse(args, out, err, &options)) {
        return *status;
    }
    platform::IpAddress address;
    std::string error, note;
    if (!Resolve(options.host, options.family, &address, &error, &note)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        return kExitUsage;
    }
    if (!note.empty()) {
        err.Printf("%s: %s\n", kProgram, note.c_str());
    }

    if (options.mtu) {
        const EngineScope scope;
        return RunMtuMode(options, address, out, err);
    }
    if (options.path) {
        const EngineScope scope;
        const SignalScope signals(io.liveStatus);
        return RunPathMode(options, address, out, err, isatty(fileno(io.out)) == 1,
                           SignalScope::StopFlag());
    }

    stats::RunStats stats(stats::StatsConfig{options.sesThresholdPercent});
    Reporter reporter(options, io, out, err, stats,
                      stats::ReportHeader{options.host, address.Text(), ping::EndReason::Count});
    if (!reporter.OpenFiles(&error)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        return kExitUsage;
    }
    const EngineScope scope;
    const RunNeeds needs = NeedsOf(options);
    std::vector<uint8_t> slots;
    Channel channel;
    if (!CheckNeeds(needs, err, &slots) || !OpenChannel(options, address, needs, err, &channel)) {
        return kExitUsage;
    }
    reporter.SetParameters(Parameters(options, SocketKindName(channel.opened)));

    std::unique_ptr<Metrics> metrics;
    if (Metrics::Wanted(options)) {
        const RunInfo info{options.host, address.Text(),
                           address.Family() == AF_INET6 ? "ipv6" : "ipv4",
                           SocketKindName(channel.opened), KORVANDER_VERSION};
        metrics = Metrics::Start(options, info, stats, io.err, &error);
        if (!metrics) {
            err.Printf("%s: %s\n", kProgram, error.c_str());
            return kExitUsage;
        }
        reporter.SetMetrics(metrics.get());
    }

    // Damaged echoes that a datagram socket's kernel drops show only in the host's count.
    const platform::ChecksumErrorWatch hostChecksums(address.IsV6());
    reporter.WatchHost(&hostChecksums, channel.opened == platform::EchoSocketKind::Datagram);
    if (metrics) {
        metrics->WatchHost(&hostChecksums);
    }

    // Until the summary and every file are written: the second of the two SIGINTs a process
    // group gets for one stop may come after the run, and must not end the tool before them.
    const SignalScope signals(io.liveStatus);
    ping::RunResult result;
    {
        const HangupScope hangups(!options.eventsFile.empty() || !options.logFile.empty() ||
                                  !options.intervalsFile.empty());
        // Failure lines wait in the logger's memory between its writes; a crash loses at most
        // what came in the last period.
        std::optional<LogFlushThread> flusher;
        if (!options.logFile.empty()) {
            flusher.emplace();
        }
        reporter.Started();
        result = Execute(options, address, channel, slots, reporter);
    }
    reporter.ClearStatus();

    const stats::ReportHeader header = reporter.Finish(result.endedBy);
    const stats::Summary summary = stats.Snapshot();
    std::optional<stats::Acceptance> acceptance;
    if (options.accept) {
        acceptance = reporter.Judge(header, summary);
        if (metrics) {
            metrics->Judged(*acceptance);
        }
    }
    reporter.WriteSummary(header, summary, acceptance ? &*acceptance : nullptr);
    bool lost = reporter.OutputLost();
    if (metrics && !metrics->Finish(header, &error)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        lost = true;
    }
    if (lost) {
        return kExitOutputLost;
    }
    // Under --accept the verdict is the status a script reads; the run's own is in the summary.
    return acceptance ? stats::AcceptanceExitStatus(acceptance->verdict) : ExitStatus(summary);
}

}  // namespace

int Run(const std::vector<std::string>& args, const Io& io) {
    const IgnoreSigpipe pipes;
    Output err(io.err, "standard error", nullptr);
    Output out(io.out, "standard output", io.err);
    const int status = RunWith(args, io, out, err);
    return out.Failed() || err.Failed() ? kExitOutputLost : status;
}

int Main(int argc, char** argv) {
    // A capability lent by the file or the service's unit stays permitted only, raised just while
    // a socket opens; before any thread starts, since each thread has its own sets.
    std::string narrowed;
    if (!platform::StartedByRoot() && platform::HoldsCapabilities() &&
        !platform::KeepRawSocketCapabilityPermitted(&narrowed)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, narrowed.c_str());
        return kExitUsage;
    }
    // A standard descriptor the tool was started without is taken by /dev/null opened for reading
    // only: no socket or file opened later lands there, and writes to it fail as they should.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int taken = open("/dev/null", O_RDONLY);
            if (taken >= 0 && taken != fd) {
                dup2(taken, fd);
                close(taken);
            }
        }
    }
    // Failure lines are seen as they happen, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Random payloads differ from run to run, as the window's do.
    ping::SeedRandomGenerator();
    Io io;
    io.liveStatus = isatty(STDERR_FILENO) == 1;
    const char* noColour = std::getenv("NO_COLOR");
    const bool colour = noColour == nullptr || *noColour == '\0';
    io.colourOut = colour && isatty(STDOUT_FILENO) == 1;
    io.colourErr = colour && io.liveStatus;
    try {
        return Run(std::vector<std::string>(argv, argv + argc), io);
    } catch (const std::bad_alloc&) {
        // What the options decide was checked before the run; this is the rest running short.
        std::fprintf(stderr, "%s: not enough memory\n", kProgram);
        return kExitUsage;
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "%s: cannot start a thread: %s\n", kProgram,
                     e.code().message().c_str());
        return kExitUsage;
    }
}

}  // namespace cli
