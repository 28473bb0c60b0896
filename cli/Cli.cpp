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
#include <thread>

#include "cli/Format.h"
#include "cli/Hangup.h"
#include "cli/Metrics.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "cli/PathMode.h"
#include "cli/Preflight.h"
#include "cli/Reporter.h"
#include "cli/Signals.h"
#include "cli/TargetList.h"
#include "log/Log.h"
#include "ping/InFlight.h"
#include "ping/Payload.h"
#include "ping/Probe.h"
#include "ping/Run.h"
#include "platform/HostCounters.h"
#include "platform/IcmpApi.h"
#include "platform/Privilege.h"
#include "stats/JsonText.h"
#include "stats/Report.h"
#include "stats/RunStats.h"
#include "stats/Totals.h"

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
    p.count = o.count == 0 ? engine::kUnbounded : o.count;
    p.errorLimit = o.errorLimit == 0 ? engine::kUnbounded : o.errorLimit;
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
    for (const std::string& note : parsed.notes) {
        err.Printf("%s: %s\n", kProgram, note.c_str());
    }
    return std::nullopt;
}

// The run's socket: a lane set of its own for the in-flight run, else the echo service.
struct Channel {
    std::unique_ptr<engine::ProbeLanes> lanes;
    engine::EchoService service;
    platform::EchoSocketKind opened = platform::EchoSocketKind::Automatic;
};

bool OpenChannel(const Options& o, const platform::IpAddress& address, const RunNeeds& needs,
                 Output& err, Channel* channel) {
    platform::SetEchoSocketKind(o.socket);
    std::string error;
    const engine::ProbeOptions probe{o.ttl, o.dontFragment, o.timeoutMs};
    if (needs.inFlight) {
        channel->lanes = engine::OpenProbeLanes(o.socket, address, probe, needs.lanes, o.window,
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
engine::RunResult Execute(const Options& o, const platform::IpAddress& address, Channel& channel,
                          std::vector<uint8_t>& slots, Reporter& reporter) {
    const std::atomic<bool>& stop = SignalScope::StopFlag();
    engine::PayloadGenerator payload(o.payload);
    engine::RunConfig config;
    config.count = o.count == 0 ? engine::kUnbounded : o.count;
    config.errorLimit = o.errorLimit == 0 ? engine::kUnbounded : o.errorLimit;
    config.interval = o.interval;
    uint64_t probed = 0;
    if (o.interval.count() > 0) {
        // The engine's own wait, keeping the status and summaries going; none after the last
        // probe, the run being over.
        config.pause = [&] {
            if (config.count == engine::kUnbounded || probed < config.count) {
                engine::Wait(o.interval, stop, [&] { reporter.Tick(); });
            }
        };
    }
    engine::RunHooks hooks;
    hooks.outcome = [&](const engine::ProbeOutcome& outcome) {
        ++probed;
        reporter.Outcome(outcome);
    };
    if (channel.lanes) {
        engine::InFlightConfig flight;
        flight.run = config;
        flight.window = o.window;
        flight.rate = o.rate;
        flight.timeoutMs = o.timeoutMs;
        flight.maxPayload = o.payload.maxSize;
        flight.slots = &slots;
        flight.destination = address;
        return engine::ExecuteInFlightRun(flight, *channel.lanes, payload, hooks, stop);
    }
    std::vector<uint8_t> buffer(std::max<uint32_t>(o.payload.maxSize, 1));
    const platform::IcmpHandle handle = channel.service.Handle();
    const engine::ProbeOptions probeOptions{o.ttl, o.dontFragment, o.timeoutMs};
    const engine::ProbeStep probe = [&](uint64_t) {
        const uint32_t size = payload.NextSize();
        payload.Fill(buffer.data(), size);
        return engine::ProbeEcho(handle, address, buffer.data(), size, probeOptions);
    };
    return engine::ExecuteRun(config, probe, hooks, stop);
}

// One target of the run: its address, statistics, reporter and socket, its result.
struct Target {
    std::string host;
    Options options;  // this target's
    ConfigPairs labels;
    platform::IpAddress address;
    std::unique_ptr<stats::RunStats> stats;
    std::unique_ptr<Reporter> reporter;
    std::unique_ptr<platform::ChecksumErrorWatch> hostChecksums;
    Channel channel;
    std::vector<uint8_t> slots;
    engine::RunResult result;
    stats::ReportHeader header;
    stats::Summary summary;
};

// Every target resolved; false when one is not, told on err.
bool ResolveAll(std::vector<TargetSpec>& specs, Output& err,
                std::vector<std::unique_ptr<Target>>* targets) {
    for (TargetSpec& spec : specs) {
        auto t = std::make_unique<Target>();
        t->host = spec.host;
        t->options = std::move(spec.options);
        t->labels = std::move(spec.labels);
        std::string error, note;
        if (!Resolve(t->host, t->options.family, &t->address, &error, &note)) {
            err.Printf("%s: %s\n", kProgram, error.c_str());
            return false;
        }
        if (!note.empty()) {
            err.Printf("%s: %s\n", kProgram, note.c_str());
        }
        targets->push_back(std::move(t));
    }
    return true;
}

// Each target's statistics and reporter; the first opens the files, the others write to them.
// With several targets no live status: one line cannot tell them all.
bool MakeReporters(const Io& io, Output& out, Output& err,
                   std::vector<std::unique_ptr<Target>>& targets) {
    Io each = io;
    each.liveStatus = io.liveStatus && targets.size() == 1;
    for (auto& t : targets) {
        t->stats =
            std::make_unique<stats::RunStats>(stats::StatsConfig{t->options.sesThresholdPercent});
        t->reporter = std::make_unique<Reporter>(
            t->options, each, out, err, *t->stats,
            stats::ReportHeader{t->host, t->address.Text(), engine::EndReason::Count});
        if (&t == &targets.front()) {
            std::string error;
            if (!t->reporter->OpenFiles(&error)) {
                err.Printf("%s: %s\n", kProgram, error.c_str());
                return false;
            }
        } else {
            t->reporter->ShareFiles(*targets.front()->reporter);
        }
    }
    return true;
}

// What the machine must give every target, checked before the first socket opens; then each
// target's socket.
bool OpenChannels(Output& err, std::vector<std::unique_ptr<Target>>& targets) {
    RunNeeds all = NeedsOf(targets.front()->options);
    all.descriptors = 0;
    for (const auto& t : targets) {
        all.descriptors += NeedsOf(t->options).descriptors;
    }
    if (!CheckNeeds(all, err, &targets.front()->slots)) {
        return false;
    }
    for (auto& t : targets) {
        const RunNeeds needs = NeedsOf(t->options);
        if (needs.inFlight && &t != &targets.front() &&
            !engine::ReservePayloadSlots(needs.window, needs.maxPayload, &t->slots)) {
            err.Printf("%s: %s for %zu targets: not enough memory for the payload slots\n",
                       kProgram, needs.options.c_str(), targets.size());
            return false;
        }
        if (!OpenChannel(t->options, t->address, needs, err, &t->channel)) {
            return false;
        }
        t->reporter->SetParameters(Parameters(t->options, SocketKindName(t->channel.opened)));
    }
    return true;
}

std::unique_ptr<Metrics> StartMetrics(const Options& o, const Io& io, Output& err,
                                      std::vector<std::unique_ptr<Target>>& targets) {
    std::vector<MetricsTarget> list;
    for (const auto& t : targets) {
        list.push_back(
            {RunInfo{t->host, t->address.Text(), t->address.Family() == AF_INET6 ? "ipv6" : "ipv4",
                     SocketKindName(t->channel.opened), KORVANDER_VERSION, t->labels},
             t->stats.get()});
    }
    std::string error;
    auto metrics = Metrics::Start(o, list, io.err, &error);
    if (!metrics) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        return nullptr;
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        targets[i]->reporter->SetMetrics(metrics.get(), i);
    }
    return metrics;
}

// Damaged echoes that a datagram socket's kernel drops show only in the host's count.
void WatchHosts(std::vector<std::unique_ptr<Target>>& targets, Metrics* metrics) {
    const bool datagram =
        platform::LastOpenedEchoSocketKind() == platform::EchoSocketKind::Datagram;
    for (auto& t : targets) {
        t->hostChecksums = std::make_unique<platform::ChecksumErrorWatch>(t->address.IsV6());
        t->reporter->WatchHost(t->hostChecksums.get(), datagram);
    }
    if (metrics) {
        metrics->WatchHost(targets.front()->hostChecksums.get());
    }
}

// The targets' sends spread over the pause between two: target i starts i/N of it later.
std::chrono::microseconds StartOffset(const Options& o, size_t index, size_t n) {
    const int64_t spacing = o.interval.count() > 0 ? o.interval.count()
                            : o.rate > 0           ? 1000000 / static_cast<int64_t>(o.rate)
                                                   : 0;
    return std::chrono::microseconds(spacing * static_cast<int64_t>(index) /
                                     static_cast<int64_t>(n));
}

// One target on the calling thread; several each on a thread of its own.
void ExecuteAll(std::vector<std::unique_ptr<Target>>& targets) {
    if (targets.size() == 1) {
        Target& t = *targets.front();
        t.reporter->Started();
        t.result = Execute(t.options, t.address, t.channel, t.slots, *t.reporter);
        return;
    }
    const std::atomic<bool>& stop = SignalScope::StopFlag();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < targets.size(); ++i) {
        threads.emplace_back([&targets, &stop, i] {
            Target& t = *targets[i];
            engine::Wait(StartOffset(t.options, i, targets.size()), stop);
            t.reporter->Started();
            t.result = Execute(t.options, t.address, t.channel, t.slots, *t.reporter);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

// Worst first: an output lost or usage, corruption, failures, clean.
int Worse(int a, int b) {
    const auto rank = [](int status) {
        switch (status) {
            case kExitUsage:
                return 4;
            case kExitCorrupt:
                return 3;
            case kExitFailures:
                return 2;
            default:
                return status == kExitClean ? 0 : 1;
        }
    };
    return rank(b) > rank(a) ? b : a;
}

// One target's summary as today; several: each one's, then what they add up to.
void WriteSummaries(const Options& o, const Io& io, Output& out,
                    std::vector<std::unique_ptr<Target>>& targets) {
    if (targets.size() == 1) {
        targets.front()->reporter->WriteSummary(targets.front()->header, targets.front()->summary);
        return;
    }
    std::vector<stats::Summary> summaries;
    for (const auto& t : targets) {
        summaries.push_back(t->summary);
    }
    const stats::Totals totals = stats::SumOf(summaries);
    if (o.json) {
        Json::Value v(Json::objectValue);
        Json::Value& list = v["targets"] = Json::Value(Json::arrayValue);
        for (const auto& t : targets) {
            list.append(stats::SummaryJson(t->header, t->summary));
        }
        v["all"] = stats::TotalsJson(totals);
        out.Write(stats::OneLine(v) + "\n");
        return;
    }
    bool wrote = std::any_of(targets.begin(), targets.end(),
                             [](const auto& t) { return t->reporter->WroteOut(); });
    for (const auto& t : targets) {
        out.Write((wrote ? "\n" : "") + PaintVerdict(stats::FormatSummary(t->header, t->summary),
                                                     t->summary, io.colourOut));
        wrote = true;
    }
    out.Write("\n" + stats::FormatTotals(totals));
}

int RunWith(const std::vector<std::string>& args, const Io& io, Output& out, Output& err) {
    Options options;
    if (const auto status = Parse(args, out, err, &options)) {
        return *status;
    }
    std::vector<TargetSpec> specs;
    ServiceConfig config;
    std::string error;
    if (!TargetSpecs(options, &specs, &config, &error)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        return kExitUsage;
    }
    if (options.metricsListen.empty()) {
        options.metricsListen = config.listen;
    }
    std::vector<std::unique_ptr<Target>> targets;
    if (!ResolveAll(specs, err, &targets)) {
        return kExitUsage;
    }
    if (options.path) {
        const EngineScope scope;
        const SignalScope signals(io.liveStatus);
        return RunPathMode(options, targets.front()->address, out, err, isatty(fileno(io.out)) == 1,
                           SignalScope::StopFlag());
    }
    if (!MakeReporters(io, out, err, targets)) {
        return kExitUsage;
    }
    const EngineScope scope;
    if (!OpenChannels(err, targets)) {
        return kExitUsage;
    }
    std::unique_ptr<Metrics> metrics;
    if (Metrics::Wanted(options) && !(metrics = StartMetrics(options, io, err, targets))) {
        return kExitUsage;
    }
    WatchHosts(targets, metrics.get());

    // Until the summary and every file are written: the second of the two SIGINTs a process
    // group gets for one stop may come after the run, and must not end the tool before them.
    const SignalScope signals(io.liveStatus);
    {
        const HangupScope hangups(!options.eventsFile.empty() || !options.logFile.empty() ||
                                  !options.intervalsFile.empty() || !options.configFile.empty());
        // Failure lines wait in the logger's memory between its writes; a crash loses at most
        // what came in the last period.
        std::optional<LogFlushThread> flusher;
        if (!options.logFile.empty()) {
            flusher.emplace();
        }
        ExecuteAll(targets);
    }
    targets.front()->reporter->ClearStatus();

    int status = kExitClean;
    bool lost = false;
    for (size_t i = 0; i < targets.size(); ++i) {
        Target& t = *targets[i];
        t.header = t.reporter->Finish(t.result.endedBy);
        t.summary = t.stats->Snapshot();
        if (metrics) {
            metrics->Ended(i, t.header);
        }
        status = Worse(status, ExitStatus(t.summary));
    }
    WriteSummaries(options, io, out, targets);
    for (auto& t : targets) {
        lost = t->reporter->OutputLost() || lost;
    }
    if (metrics && !metrics->Finish(&error)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        lost = true;
    }
    return lost ? kExitOutputLost : status;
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
    engine::SeedRandomGenerator();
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
