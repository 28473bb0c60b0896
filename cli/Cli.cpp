#include "cli/Cli.h"

#include <arpa/inet.h>
#include <fcntl.h>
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

#include "cli/Hangup.h"
#include "cli/Metrics.h"
#include "cli/Options.h"
#include "cli/Output.h"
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
// When the first SIGINT came (CLOCK_MONOTONIC nanoseconds; 0: none yet), and whether the note
// about stopping goes to a terminal.
std::atomic<int64_t> firstInterruptNs{0};
static_assert(std::atomic<int64_t>::is_always_lock_free, "set from a signal handler");
std::atomic<bool> noteOnTerminal{false};

// A terminal's Ctrl+C and timeout(1) signal the whole process group, so one stop often arrives
// as two SIGINTs a moment apart: only a later one means "now". Someone who read the note on the
// terminal is quicker than a second but slower than a tenth of one.
constexpr int64_t kSecondInterruptNs = 1000000000;
constexpr int64_t kSecondInterruptAfterNoteNs = 100000000;
constexpr char kStoppingNote[] =
    "\r\033[Kkorvander-cli: stopping after the probes under way; Ctrl+C again to stop at once\n";

int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

extern "C" void OnStopSignal(int signal) {
    // The first signal lets the probes under way finish.
    if (signal == SIGINT) {
        const int64_t now = MonotonicNs();
        const int64_t first = firstInterruptNs.load();
        if (first == 0) {
            firstInterruptNs.store(now);
            if (noteOnTerminal.load()) {
                const int saved = errno;
                [[maybe_unused]] const ssize_t n =
                    write(STDERR_FILENO, kStoppingNote, sizeof kStoppingNote - 1);
                errno = saved;
            }
        } else if (now - first >=
                   (noteOnTerminal.load() ? kSecondInterruptAfterNoteNs : kSecondInterruptNs)) {
            _exit(kExitInterrupted);
        }
    }
    stopRequested.store(true);
}

class SignalScope {
  public:
    explicit SignalScope(bool terminal) {
        stopRequested.store(false);
        firstInterruptNs.store(0);
        noteOnTerminal.store(terminal);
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

// A closed pipe is an error of the write, not the end of the program: the run goes on, and its
// end tells what was lost.
class IgnoreSigpipe {
  public:
    IgnoreSigpipe() {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, &previous);
    }
    ~IgnoreSigpipe() { sigaction(SIGPIPE, &previous, nullptr); }
    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

  private:
    struct sigaction previous {};
};

int UsageError(Output& err, const std::string& error) {
    err.Printf("%s: %s\nTry '%s --help' for more information.\n", kProgram, error.c_str(),
               kProgram);
    return kExitUsage;
}

// IPv4 only, once, before the first probe.
bool Resolve(const std::string& host, platform::IpAddress* address, std::string* error) {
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
    *address = platform::IpAddress::FromSockaddr(found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    return true;
}

std::string ProgramPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(kProgram);
}

void ExplainNoSocket(Output& err, std::string reason) {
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
        err.Printf("%s: %s\n", kProgram, line.c_str());
    }
}

// Everything the run writes while it goes on: failure lines, events, the live status and the
// periodic summaries.
class Reporter {
  public:
    Reporter(const Options& options, const Io& io, Output& out, Output& err, stats::RunStats& stats,
             stats::ReportHeader header)
        : options(options),
          out(out),
          err(err),
          stats(stats),
          header(std::move(header)),
          lines(options.json ? err : out),
          live(io.liveStatus && !options.quiet) {
        const auto now = Clock::now();
        lastStatus = now - kStatusPeriod;
        nextSummary = now + std::chrono::seconds(options.summaryEverySeconds);
    }

    bool OpenEvents(std::string* error) {
        if (options.eventsFile.empty()) {
            return true;
        }
        events = Output::OpenFile("--events", options.eventsFile, err.Stream(), error);
        return events != nullptr;
    }

    void Started() {
        wallStart = std::chrono::system_clock::now();
        if (metrics != nullptr) {
            metrics->Started(wallStart);
        }
    }

    void SetMetrics(Metrics* m) { metrics = m; }

    void Outcome(const engine::ProbeOutcome& o) {
        stats.Add(o);
        if (metrics != nullptr) {
            metrics->Outcome(o);
        }
        lastRttUs = o.roundTripUs;
        if (o.kind != engine::OutcomeKind::Ok) {
            if (!options.quiet || !options.logFile.empty()) {
                engine::LogOutcome(o);  // the log file, and through OnLog the failure lines
            }
            if (events) {
                events->Write(stats::OneLine(stats::EventJson(o, wallStart)) + "\n");
            }
        }
        Tick();
    }

    // After SIGHUP (logrotate moved them away): the events and log files by their names again.
    void Reopen() {
        std::string error;
        if (events) {
            eventsLost = eventsLost || events->Failed();
            if (!events->Reopen(&error)) {
                err.Printf("%s: %s\n", kProgram, error.c_str());
            }
        }
        CLog* log = CLog::Instance();
        if (!options.logFile.empty() && log->SetFile(options.logFile) != 0) {
            err.Printf("%s: cannot open --log file '%s': %s\n", kProgram, options.logFile.c_str(),
                       log->GetLastError().c_str());
        }
    }

    // Whether something meant for the events file did not reach it.
    bool EventsLost() const { return eventsLost || (events && events->Failed()); }

    // Called between probes and after each: the live status and the periodic summary.
    void Tick() {
        if (HangupScope::Take()) {
            Reopen();
        }
        if (metrics != nullptr) {
            metrics->Tick();
        }
        if (!live && options.summaryEverySeconds == 0) {
            return;
        }
        const auto now = Clock::now();
        if (options.summaryEverySeconds != 0 && now >= nextSummary) {
            nextSummary = now + std::chrono::seconds(options.summaryEverySeconds);
            ClearStatus();
            Output& to = options.json ? err : out;
            stats::ReportHeader interim = header;
            interim.running = true;
            const std::string text = stats::FormatSummary(interim, stats.Snapshot());
            to.Write((wroteTo(to) ? "\n" : "") + text);
            Wrote(to);
        }
        if (live && now - lastStatus >= kStatusPeriod) {
            lastStatus = now;
            const stats::Summary s = stats.Snapshot();
            char rtt[32] = "-";
            if (lastRttUs >= 0) {
                std::snprintf(rtt, sizeof rtt, "%.3f ms", static_cast<double>(lastRttUs) / 1000.0);
            }
            err.Printf("\r%llu tries, %llu errors, last rtt %s\033[K",
                       static_cast<unsigned long long>(s.tries),
                       static_cast<unsigned long long>(s.errors), rtt);
            statusShown = true;
        }
    }

    void ClearStatus() {
        if (statusShown) {
            err.Write("\r\033[K");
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
            self->lines.Printf("[%lld.%06ld] %s", static_cast<long long>(tv.tv_sec),
                               static_cast<long>(tv.tv_usec), text);
        } else {
            self->lines.Write(text);
        }
        self->Wrote(self->lines);
    }

    bool wroteTo(const Output& o) const { return &o == &out ? wroteOut : false; }

  private:
    void Wrote(const Output& o) {
        if (&o == &out) {
            wroteOut = true;
        }
    }

    const Options& options;
    Output& out;
    Output& err;
    stats::RunStats& stats;
    const stats::ReportHeader header;
    Output& lines;  // where failure lines go
    const bool live;
    std::unique_ptr<Output> events;
    bool eventsLost = false;  // by an events file reopened since
    Metrics* metrics = nullptr;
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

namespace {

int RunWith(const std::vector<std::string>& args, const Io& io, Output& out, Output& err) {
    Options options;
    const ParseResult parsed = ParseArguments(args, &options);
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

    platform::IpAddress address;
    std::string error;
    if (!Resolve(options.host, &address, &error)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        return kExitUsage;
    }

    stats::RunStats stats;
    stats::ReportHeader header{options.host, address.Text(), engine::EndReason::Count};
    Reporter reporter(options, io, out, err, stats, header);
    if (!reporter.OpenEvents(&error)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        return kExitUsage;
    }
    EngineScope scope;
    CLog* log = CLog::Instance();
    if (!options.logFile.empty()) {
        if (log->SetFile(options.logFile) != 0) {
            err.Printf("%s: cannot open --log file '%s': %s\n", kProgram, options.logFile.c_str(),
                       log->GetLastError().c_str());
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
        ExplainNoSocket(err, error);
        return kExitUsage;
    }

    std::unique_ptr<Metrics> metrics;
    if (Metrics::Wanted(options)) {
        const RunInfo info{
            options.host, address.Text(), address.Family() == AF_INET6 ? "ipv6" : "ipv4",
            SocketKindName(inFlight ? channel->Kind() : platform::LastOpenedEchoSocketKind()),
            KORVANDER_VERSION};
        metrics = Metrics::Start(options, info, stats, io.err, &error);
        if (!metrics) {
            err.Printf("%s: %s\n", kProgram, error.c_str());
            return kExitUsage;
        }
        reporter.SetMetrics(metrics.get());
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
        SignalScope signals(io.liveStatus);
        const HangupScope hangups(!options.eventsFile.empty() || !options.logFile.empty());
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
        out.Write(stats::OneLine(stats::SummaryJson(header, summary)) + "\n");
    } else {
        out.Write((reporter.wroteTo(out) ? "\n" : "") + stats::FormatSummary(header, summary));
    }
    bool lost = reporter.EventsLost();
    if (scope.openedLog && !log->IsFileOpen()) {
        // The logger told its own sink; this says it where errors go.
        err.Printf("%s: cannot write to --log file '%s': %s\n", kProgram, options.logFile.c_str(),
                   log->GetLastError().c_str());
        lost = true;
    }
    if (metrics && !metrics->Finish(&error)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        lost = true;
    }
    return lost ? kExitOutputLost : ExitStatus(summary);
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
    return Run(std::vector<std::string>(argv, argv + argc), io);
}

}  // namespace cli
