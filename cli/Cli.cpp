#include "cli/Cli.h"

#include <arpa/inet.h>
#include <json/writer.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "cli/Options.h"
#include "log/Log.h"
#include "ping/InFlight.h"
#include "ping/Payload.h"
#include "ping/Probe.h"
#include "ping/Run.h"
#include "ping/TargetAddress.h"
#include "platform/IcmpApi.h"
#include "stats/Events.h"
#include "stats/Report.h"
#include "stats/RunStats.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kProgram = "korvander-cli";
constexpr auto kStatusPeriod = std::chrono::milliseconds(100);  // at most 10 updates a second

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void OnStopSignal(int signal) {
    // The first signal lets the probe in progress finish; another SIGINT means "now".
    if (signal == SIGINT && stopRequested.load()) {
        _exit(kExitInterrupted);
    }
    stopRequested.store(true);
}

class SignalScope {
  public:
    SignalScope() {
        stopRequested.store(false);
        struct sigaction action {};
        action.sa_handler = OnStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previousInt);
        sigaction(SIGTERM, &action, &previousTerm);
    }
    ~SignalScope() {
        sigaction(SIGINT, &previousInt, nullptr);
        sigaction(SIGTERM, &previousTerm, nullptr);
    }
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;

  private:
    struct sigaction previousInt {};
    struct sigaction previousTerm {};
};

int UsageError(const Io& io, const std::string& error) {
    std::fprintf(io.err, "%s: %s\nTry '%s --help' for more information.\n", kProgram, error.c_str(),
                 kProgram);
    return kExitUsage;
}

// IPv4 only, once, before the first probe.
bool Resolve(const std::string& host, platform::IPAddr* address, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        *error = "cannot resolve '" + host +
                 "': " + (rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
        return false;
    }
    *address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

std::string ProgramPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(kProgram);
}

void ExplainNoSocket(const Io& io, std::string reason) {
    const std::string program = ProgramPath();
    // The facility's reason may carry its own short advice; the fuller one with this program's
    // path follows, so the cause alone is kept.
    const size_t advice = reason.find(". ");
    if (advice != std::string::npos &&
        reason.find("ping_group_range", advice) != std::string::npos) {
        reason.resize(advice);
    }
    const std::string lines[] = {
        "cannot open an ICMP socket: " + reason,
        "to allow ICMP echo, either open ping sockets to the users' groups:",
        "  sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"",
        "or give the program the capability cap_net_raw (not with --socket dgram):",
        "  setcap cap_net_raw+ep " + program,
    };
    for (const auto& line : lines) {
        std::fprintf(io.err, "%s: %s\n", kProgram, line.c_str());
    }
}

// Everything the run writes while it goes on: failure lines, events, the live status and the
// periodic summaries.
class Reporter {
  public:
    Reporter(const Options& options, const Io& io, stats::RunStats& stats,
             stats::ReportHeader header)
        : options(options),
          io(io),
          stats(stats),
          header(std::move(header)),
          lines(options.json ? io.err : io.out),
          live(io.liveStatus && !options.quiet) {
        const auto now = Clock::now();
        lastStatus = now - kStatusPeriod;
        nextSummary = now + std::chrono::seconds(options.summaryEverySeconds);
    }

    bool OpenEvents(std::string* error) {
        if (options.eventsFile.empty()) {
            return true;
        }
        events.reset(std::fopen(options.eventsFile.c_str(), "a"));
        if (!events) {
            *error =
                "cannot open --events file '" + options.eventsFile + "': " + std::strerror(errno);
            return false;
        }
        return true;
    }

    void Started() { wallStart = std::chrono::system_clock::now(); }

    void Outcome(const engine::ProbeOutcome& o) {
        stats.Add(o);
        lastRttUs = o.roundTripUs;
        if (o.kind != engine::OutcomeKind::Ok) {
            if (!options.quiet || !options.logFile.empty()) {
                engine::LogOutcome(o);  // the log file, and through OnLog the failure lines
            }
            if (events) {
                const std::string line = stats::OneLine(stats::EventJson(o, wallStart)) + "\n";
                std::fwrite(line.data(), 1, line.size(), events.get());
                std::fflush(events.get());
            }
        }
        Tick();
    }

    // Called between probes and after each: the live status and the periodic summary.
    void Tick() {
        if (!live && options.summaryEverySeconds == 0) {
            return;
        }
        const auto now = Clock::now();
        if (options.summaryEverySeconds != 0 && now >= nextSummary) {
            nextSummary = now + std::chrono::seconds(options.summaryEverySeconds);
            ClearStatus();
            FILE* to = options.json ? io.err : io.out;
            stats::ReportHeader interim = header;
            interim.running = true;
            const std::string text = stats::FormatSummary(interim, stats.Snapshot());
            std::fprintf(to, "%s%s", wroteTo(to) ? "\n" : "", text.c_str());
            std::fflush(to);
            Wrote(to);
        }
        if (live && now - lastStatus >= kStatusPeriod) {
            lastStatus = now;
            const stats::Summary s = stats.Snapshot();
            char rtt[32] = "-";
            if (lastRttUs >= 0) {
                std::snprintf(rtt, sizeof rtt, "%.3f ms", static_cast<double>(lastRttUs) / 1000.0);
            }
            std::fprintf(io.err, "\r%llu tries, %llu errors, last rtt %s\033[K",
                         static_cast<unsigned long long>(s.tries),
                         static_cast<unsigned long long>(s.errors), rtt);
            std::fflush(io.err);
            statusShown = true;
        }
    }

    void ClearStatus() {
        if (statusShown) {
            std::fputs("\r\033[K", io.err);
            std::fflush(io.err);
            statusShown = false;
        }
    }

    // CLog's sink: one failure line as the window logs it.
    static void OnLog(void* context, char* text) {
        auto* self = static_cast<Reporter*>(context);
        if (self->options.quiet) {
            return;
        }
        self->ClearStatus();
        if (self->options.timestamps) {
            timeval tv{};
            gettimeofday(&tv, nullptr);
            std::fprintf(self->lines, "[%lld.%06ld] ", static_cast<long long>(tv.tv_sec),
                         static_cast<long>(tv.tv_usec));
        }
        std::fputs(text, self->lines);
        self->Wrote(self->lines);
    }

    bool wroteTo(FILE* f) const { return f == io.out ? wroteOut : false; }

  private:
    struct FileCloser {
        void operator()(FILE* f) const { std::fclose(f); }
    };

    void Wrote(FILE* f) {
        if (f == io.out) {
            wroteOut = true;
        }
    }

    const Options& options;
    const Io& io;
    stats::RunStats& stats;
    const stats::ReportHeader header;
    FILE* const lines;  // where failure lines go
    const bool live;
    std::unique_ptr<FILE, FileCloser> events;
    std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::now();
    Clock::time_point lastStatus;
    Clock::time_point nextSummary;
    int64_t lastRttUs = -1;
    bool statusShown = false;
    bool wroteOut = false;
};

// Puts the process-wide logger and the socket choice back as they were found.
class EngineScope {
  public:
    ~EngineScope() {
        CLog* log = CLog::Instance();
        log->SetCallback(nullptr, nullptr);
        if (openedLog) {
            log->SetFile(std::string());
        }
        platform::SetEchoSocketKind(platform::EchoSocketKind::Automatic);
    }
    bool openedLog = false;
};

int ExitStatus(const stats::Summary& s) {
    if (s.errors == 0) {
        return kExitClean;
    }
    return s.mismatch != 0 ? kExitCorrupt : kExitFailures;
}

}  // namespace

int Run(const std::vector<std::string>& args, const Io& io) {
    Options options;
    const ParseResult parsed = ParseArguments(args, &options);
    switch (parsed.status) {
        case ParseStatus::Help:
            std::fputs(HelpText().c_str(), io.out);
            return kExitClean;
        case ParseStatus::Version:
            std::fprintf(io.out, "%s %s\n", kProgram, KORVANDER_VERSION);
            return kExitClean;
        case ParseStatus::Usage:
            return UsageError(io, parsed.error);
        case ParseStatus::Run:
            break;
    }

    platform::IPAddr address = 0;
    std::string error;
    if (!Resolve(options.host, &address, &error)) {
        std::fprintf(io.err, "%s: %s\n", kProgram, error.c_str());
        return kExitUsage;
    }

    stats::RunStats stats;
    stats::ReportHeader header{options.host, DottedAddress(address), engine::EndReason::Count};
    Reporter reporter(options, io, stats, header);
    if (!reporter.OpenEvents(&error)) {
        std::fprintf(io.err, "%s: %s\n", kProgram, error.c_str());
        return kExitUsage;
    }
    EngineScope scope;
    CLog* log = CLog::Instance();
    if (!options.logFile.empty()) {
        if (log->SetFile(options.logFile) != 0) {
            std::fprintf(io.err, "%s: cannot open --log file '%s': %s\n", kProgram,
                         options.logFile.c_str(), std::strerror(errno));
            return kExitUsage;
        }
        scope.openedLog = true;
        log->SetFlush(true);
    }
    log->SetCallback(&Reporter::OnLog, &reporter);

    platform::SetEchoSocketKind(options.socket);
    const engine::ProbeOptions probeOptions{255, options.dontFragment, options.timeoutMs};
    // More than one in flight, or a rate to keep: the in-flight run on a channel of its own.
    const bool inFlight = options.window > 1 || options.rate > 0;
    std::unique_ptr<engine::ProbeChannel> channel;
    engine::EchoService service;
    if (inFlight) {
        channel = engine::OpenProbeChannel(options.socket, address, probeOptions,
                                           engine::LanesFor(options.window), &error);
    }
    if (inFlight ? channel == nullptr : !service.Open(&error)) {
        ExplainNoSocket(io, error);
        return kExitUsage;
    }

    engine::PayloadGenerator payload(options.payload);
    std::vector<uint8_t> buffer(std::max<uint32_t>(options.payload.maxSize, 1));
    const platform::IcmpHandle handle = service.Handle();

    engine::RunConfig config;
    config.count = options.count == 0 ? engine::kUnbounded : options.count;
    config.errorLimit = options.errorLimit == 0 ? engine::kUnbounded : options.errorLimit;
    const auto interval = std::chrono::milliseconds(options.intervalMs);
    config.interval = interval;
    if (interval.count() > 0) {
        // The engine's own wait, keeping the status and summaries going.
        config.pause = [&] { engine::Wait(interval, stopRequested, [&] { reporter.Tick(); }); };
    }
    const engine::ProbeStep probe = [&](uint64_t) {
        const uint32_t size = payload.NextSize();
        payload.Fill(buffer.data(), size);
        return engine::ProbeEcho(handle, address, buffer.data(), size, probeOptions);
    };
    engine::RunHooks hooks;
    hooks.outcome = [&](const engine::ProbeOutcome& o) { reporter.Outcome(o); };

    engine::RunResult result;
    {
        SignalScope signals;
        reporter.Started();
        if (inFlight) {
            engine::InFlightConfig flight;
            flight.run = config;
            flight.window = options.window;
            flight.rate = options.rate;
            flight.timeoutMs = options.timeoutMs;
            flight.maxPayload = options.payload.maxSize;
            flight.destination = address;
            result = engine::ExecuteInFlightRun(flight, *channel, payload, hooks, stopRequested);
        } else {
            result = engine::ExecuteRun(config, probe, hooks, stopRequested);
        }
    }
    reporter.ClearStatus();

    header.endedBy = result.endedBy;
    const stats::Summary summary = stats.Snapshot();
    if (options.json) {
        std::fprintf(io.out, "%s\n", stats::OneLine(stats::SummaryJson(header, summary)).c_str());
    } else {
        std::fprintf(io.out, "%s%s", reporter.wroteTo(io.out) ? "\n" : "",
                     stats::FormatSummary(header, summary).c_str());
    }
    std::fflush(io.out);
    return ExitStatus(summary);
}

int Main(int argc, char** argv) {
    // Failure lines are seen as they happen, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Random payloads differ from run to run, as the window's do.
    engine::SeedRandomGenerator();
    Io io;
    io.liveStatus = isatty(STDERR_FILENO) == 1;
    return Run(std::vector<std::string>(argv, argv + argc), io);
}

}  // namespace cli
