#include "cli/Cli.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <json/writer.h>
#include <netdb.h>
#include <sys/resource.h>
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
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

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
#include "platform/HostCounters.h"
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

// Once, before the first probe: an address as typed, else the first the resolver gives of the
// families this host has addresses of (or of the one asked for).
bool Resolve(const std::string& host, int family, platform::IpAddress* address,
             std::string* error) {
    const char* familyName = family == AF_INET6 ? "IPv6" : "IPv4";
    // A literal needs no configured address of its family: ::1 works on a host with loopback
    // only, as ping has it.
    if (const auto literal = platform::IpAddress::Parse(host)) {
        if (family != AF_UNSPEC && literal->Family() != family) {
            *error = "'" + host + "' is not an " + familyName + " address";
            return false;
        }
        *address = *literal;
        return true;
    }
    if (!ResolveHost(host, family, address, error)) {
        *error = "cannot resolve '" + host + "': " + *error;
        return false;
    }
    return true;
}

std::string ProgramPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(kProgram);
}

// What a run of these options needs of the machine beyond the fixed minimum: the memory for
// its payloads in flight, and a socket (with a wake-up descriptor and a thread once there are
// several) for each lane.
struct RunNeeds {
    uint32_t window = 1;
    uint32_t maxPayload = 0;
    bool inFlight = false;
    unsigned lanes = 1;
    uint64_t slotBytes = 0;
    unsigned descriptors = 1;
    std::string options;  // "-w 1024 -s 65507", for the messages
};

RunNeeds NeedsOf(const Options& o) {
    RunNeeds n;
    n.window = o.window;
    n.maxPayload = o.payload.maxSize;
    // More than one in flight, or a rate to keep: the in-flight run on a channel of its own.
    n.inFlight = o.window > 1 || o.rate > 0;
    n.options = "-w " + std::to_string(o.window) + " -s " + std::to_string(o.payload.minSize) +
                (o.payload.minSize != o.payload.maxSize ? "-" + std::to_string(o.payload.maxSize)
                                                        : std::string());
    if (n.inFlight) {
        n.lanes = engine::LanesFor(o.window);
        n.slotBytes = engine::PayloadSlotBytes(o.window, o.payload.maxSize);
        n.descriptors = engine::SocketsFor(n.lanes);
    }
    return n;
}

std::string Mebibytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return bytes >= 1024 * 1024 ? text : std::to_string((bytes + 1023) / 1024) + " KiB";
}

std::string SocketsText(const RunNeeds& n) {
    return n.lanes > 1 ? std::to_string(n.lanes) + " lanes, each a thread with sockets of its own"
                       : std::string("sockets of its own");
}

// Descriptors open now; the limit of them when /proc cannot even be read.
unsigned OpenDescriptors(rlim_t limit) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return errno == EMFILE ? static_cast<unsigned>(limit) : STDERR_FILENO + 1;
    }
    unsigned open = 0;
    while (const dirent* entry = readdir(dir)) {
        open += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return open - 1;  // the listing's own
}

std::string DescriptorAdvice(const RunNeeds& n, rlim_t limit, unsigned open) {
    return n.options + " needs " + std::to_string(n.descriptors) + " more file descriptor" +
           (n.descriptors == 1 ? "" : "s") + " (" + SocketsText(n) + ") besides the " +
           std::to_string(open) + " open, and the limit is " + std::to_string(limit) +
           ": raise it (ulimit -n)" + (n.lanes > 1 ? " or use a smaller -w" : "");
}

// The checks before anything is opened for the run: what these options need and the machine
// will not give is told now, with what the options ask for, rather than met mid-run.
bool CheckNeeds(const RunNeeds& n, Output& err, std::vector<uint8_t>* slots) {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const unsigned open = OpenDescriptors(files.rlim_cur);
        if (open + n.descriptors > files.rlim_cur) {
            err.Printf("%s: %s\n", kProgram, DescriptorAdvice(n, files.rlim_cur, open).c_str());
            return false;
        }
    }
    if (n.inFlight && !engine::ReservePayloadSlots(n.window, n.maxPayload, slots)) {
        err.Printf("%s: %s needs about %s of payload slots: not enough memory\n", kProgram,
                   n.options.c_str(), Mebibytes(n.slotBytes).c_str());
        return false;
    }
    return true;
}

bool ReasonIs(const std::string& reason, int error) {
    return reason.find(std::strerror(error)) != std::string::npos;
}

// The advice follows the cause: what the window needs, the descriptor limit, or permission.
void ExplainNoSocket(Output& err, std::string reason, const RunNeeds& needs) {
    if (reason == engine::kNoMemoryForSockets || reason.rfind(engine::kNoThreadForSocket, 0) == 0) {
        err.Printf("%s: %s needs %s: %s\n", kProgram, needs.options.c_str(),
                   SocketsText(needs).c_str(), reason.c_str());
        return;
    }
    // The facility's reason may carry its own short advice; the fuller one with this program's
    // path follows, so the cause alone is kept.
    const size_t advice = reason.find(". ");
    if (advice != std::string::npos &&
        reason.find("ping_group_range", advice) != std::string::npos) {
        reason.resize(advice);
    }
    std::vector<std::string> lines{"cannot open an ICMP socket: " + reason};
    rlimit files{};
    // ENFILE's words hold EMFILE's.
    if (ReasonIs(reason, ENFILE)) {
        lines.emplace_back("the system's table of open files is full (sysctl fs.file-max)");
    } else if (ReasonIs(reason, EMFILE) && getrlimit(RLIMIT_NOFILE, &files) == 0) {
        lines.push_back(DescriptorAdvice(needs, files.rlim_cur, OpenDescriptors(files.rlim_cur)));
    } else if (ReasonIs(reason, EACCES) || ReasonIs(reason, EPERM)) {
        lines.insert(lines.end(),
                     {"to allow ICMP echo, either open ping sockets to the users' groups:",
                      "  sysctl -w net.ipv4.ping_group_range=\"0 2147483647\"",
                      "or give the program the capability cap_net_raw (not with --socket dgram):",
                      "  setcap cap_net_raw+ep " + ProgramPath()});
    }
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

    bool OpenIntervals(std::string* error) {
        if (options.intervalsFile.empty()) {
            return true;
        }
        intervals = Output::OpenFile("--intervals", options.intervalsFile, err.Stream(), error);
        return intervals != nullptr;
    }

    void SetParameters(const stats::RunParameters& parameters) {
        header.meta.parameters = parameters;
    }

    void Started() {
        clock.Start();
        wallStart = clock.WallStart();
        if (metrics != nullptr) {
            metrics->Started(wallStart);
        }
    }

    // From the run's start on, the summaries say what the host dropped.
    void WatchHost(const platform::ChecksumErrorWatch* watch, bool datagramSocket) {
        host = watch;
        datagram = datagramSocket;
        header.datagramSocket = datagramSocket;
    }

    void SetMetrics(Metrics* m) { metrics = m; }

    void Outcome(const engine::ProbeOutcome& o) {
        stats.Add(o);
        if (intervals) {
            IntervalOutcome(o);
        }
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
        if (intervals) {
            intervalsLost = intervalsLost || intervals->Failed();
            if (!intervals->Reopen(&error)) {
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
    bool IntervalsLost() const { return intervalsLost || (intervals && intervals->Failed()); }

    // Once the run ended: the last interval, and the report's header with its times.
    stats::ReportHeader Finish(engine::EndReason endedBy) {
        clock.Stop();
        stats::ReportHeader report = header;
        report.endedBy = endedBy;
        clock.Stamp(&report.meta);
        if (host != nullptr) {
            const platform::ChecksumErrorWatch::Rises rises = host->Both();
            report.hostChecksumErrors = rises.checksumErrors;
            report.reassemblyDrops = rises.reassemblyFails;
        }
        if (intervals) {
            WriteInterval(std::max(report.meta.durationS, IntervalStartS()));
        }
        return report;
    }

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
        const std::lock_guard<std::mutex> lock(writing);
        if (options.summaryEverySeconds != 0 && now >= nextSummary) {
            nextSummary = now + std::chrono::seconds(options.summaryEverySeconds);
            ClearStatusLocked();
            Output& to = options.json ? err : out;
            stats::ReportHeader interim = header;
            interim.running = true;
            if (host != nullptr) {
                const platform::ChecksumErrorWatch::Rises rises = host->Both();
                interim.hostChecksumErrors = rises.checksumErrors;
                interim.reassemblyDrops = rises.reassemblyFails;
                interim.datagramSocket = datagram;
            }
            clock.Stamp(&interim.meta);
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
        const std::lock_guard<std::mutex> lock(writing);
        ClearStatusLocked();
    }

    // CLog's sink: one failure line as the window logs it. The logger's flushing thread may
    // call it too, with the line that file logging stopped.
    static void OnLog(void* context, char* text) {
        auto* self = static_cast<Reporter*>(context);
        if (self->options.quiet) {
            return;
        }
        const std::lock_guard<std::mutex> lock(self->writing);
        self->ClearStatusLocked();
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
    void ClearStatusLocked() {
        if (statusShown) {
            err.Write("\r\033[K");
            statusShown = false;
        }
    }

    void Wrote(const Output& o) {
        if (&o == &out) {
            wroteOut = true;
        }
    }

    uint32_t IntervalSeconds() const {
        return options.summaryEverySeconds != 0 ? options.summaryEverySeconds
                                                : kDefaultIntervalSeconds;
    }
    double IntervalStartS() const { return static_cast<double>(interval * IntervalSeconds()); }

    // Intervals are by the time a try left, so each is written once a try of a later one comes
    // (tries come in the order they left); an interval without a try is written empty.
    void IntervalOutcome(const engine::ProbeOutcome& o) {
        const auto index = static_cast<uint64_t>(std::max<int64_t>(o.sentAtUs, 0) /
                                                 (int64_t{IntervalSeconds()} * 1000000));
        while (interval < index) {
            WriteInterval(IntervalStartS() + IntervalSeconds());
            ++interval;
        }
        intervalStats.Add(o);
    }

    void WriteInterval(double endS) {
        const stats::IntervalSpan span{clock.WallStart(), IntervalStartS(), endS};
        intervals->Write(stats::OneLine(stats::IntervalJson(span, intervalStats.Snapshot())) +
                         "\n");
        if (intervalStats.Generation() != 0) {
            intervalStats.Reset();
        }
    }

    const Options& options;
    Output& out;
    Output& err;
    stats::RunStats& stats;
    stats::ReportHeader header;
    // The host's bad-checksum count, read at each periodic summary and at the end.
    const platform::ChecksumErrorWatch* host = nullptr;
    bool datagram = false;
    Output& lines;  // where failure lines go
    const bool live;
    std::unique_ptr<Output> events;
    bool eventsLost = false;  // by an events file reopened since
    std::unique_ptr<Output> intervals;
    bool intervalsLost = false;
    stats::RunStats intervalStats{stats::StatsConfig{options.sesThresholdPercent}};
    uint64_t interval = 0;  // the one intervalStats holds, from 0
    stats::RunClock clock;
    Metrics* metrics = nullptr;
    std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::now();
    Clock::time_point lastStatus;
    Clock::time_point nextSummary;
    int64_t lastRttUs = -1;
    bool statusShown = false;
    bool wroteOut = false;
    std::mutex writing;  // the sink may be called from the logger's flushing thread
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

// The run's parameters as the report gives them; the socket as it was opened.
stats::RunParameters Parameters(const Options& o, const std::string& socket) {
    stats::RunParameters p;
    p.count = o.count == 0 ? engine::kUnbounded : o.count;
    p.errorLimit = o.errorLimit == 0 ? engine::kUnbounded : o.errorLimit;
    p.minSize = o.payload.minSize;
    p.maxSize = o.payload.maxSize;
    p.pattern = o.pattern;
    p.pauseMs = o.intervalMs;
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
    if (!Resolve(options.host, options.family, &address, &error)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        return kExitUsage;
    }

    stats::RunStats stats(stats::StatsConfig{options.sesThresholdPercent});
    stats::ReportHeader header{options.host, address.Text(), engine::EndReason::Count};
    Reporter reporter(options, io, out, err, stats, header);
    if (!reporter.OpenEvents(&error) || !reporter.OpenIntervals(&error)) {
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
    }
    log->SetCallback(&Reporter::OnLog, &reporter);

    const RunNeeds needs = NeedsOf(options);
    std::vector<uint8_t> slots;
    if (!CheckNeeds(needs, err, &slots)) {
        return kExitUsage;
    }
    platform::SetEchoSocketKind(options.socket);
    const engine::ProbeOptions probeOptions{options.ttl, options.dontFragment, options.timeoutMs};
    const bool inFlight = needs.inFlight;
    std::unique_ptr<engine::ProbeLanes> channel;
    engine::EchoService service;
    if (inFlight) {
        channel = engine::OpenProbeLanes(options.socket, address, probeOptions, needs.lanes,
                                         options.window, options.payload.maxSize, &error);
    }
    if (inFlight ? channel == nullptr : !service.Open(&error, address.Family())) {
        ExplainNoSocket(err, error, needs);
        return kExitUsage;
    }

    const platform::EchoSocketKind opened =
        inFlight ? channel->Kind() : platform::LastOpenedEchoSocketKind();
    reporter.SetParameters(Parameters(options, SocketKindName(opened)));

    std::unique_ptr<Metrics> metrics;
    if (Metrics::Wanted(options)) {
        const RunInfo info{options.host, address.Text(),
                           address.Family() == AF_INET6 ? "ipv6" : "ipv4", SocketKindName(opened),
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
    uint64_t probed = 0;
    if (interval.count() > 0) {
        // The engine's own wait, keeping the status and summaries going; none after the last
        // probe, the run being over.
        config.pause = [&] {
            if (config.count == engine::kUnbounded || probed < config.count) {
                engine::Wait(interval, stopRequested, [&] { reporter.Tick(); });
            }
        };
    }
    const engine::ProbeStep probe = [&](uint64_t) {
        const uint32_t size = payload.NextSize();
        payload.Fill(buffer.data(), size);
        return engine::ProbeEcho(handle, address, buffer.data(), size, probeOptions);
    };
    engine::RunHooks hooks;
    hooks.outcome = [&](const engine::ProbeOutcome& o) {
        ++probed;
        reporter.Outcome(o);
    };

    // Damaged echoes that a datagram socket's kernel drops show only in the host's count.
    const platform::ChecksumErrorWatch hostChecksums(address.IsV6());
    reporter.WatchHost(&hostChecksums,
                       platform::LastOpenedEchoSocketKind() == platform::EchoSocketKind::Datagram);
    if (metrics) {
        metrics->WatchHost(&hostChecksums);
    }

    // Until the summary and every file are written: the second of the two SIGINTs a process
    // group gets for one stop may come after the run, and must not end the tool before them.
    const SignalScope signals(io.liveStatus);
    engine::RunResult result;
    {
        const HangupScope hangups(!options.eventsFile.empty() || !options.logFile.empty() ||
                                  !options.intervalsFile.empty());
        // Failure lines wait in the logger's memory between its writes; a crash loses at most
        // what came in the last period.
        std::optional<LogFlushThread> flusher;
        if (scope.openedLog) {
            flusher.emplace();
        }
        reporter.Started();
        if (inFlight) {
            engine::InFlightConfig flight;
            flight.run = config;
            flight.window = options.window;
            flight.rate = options.rate;
            flight.timeoutMs = options.timeoutMs;
            flight.maxPayload = options.payload.maxSize;
            flight.slots = &slots;
            flight.destination = address;
            result = engine::ExecuteInFlightRun(flight, *channel, payload, hooks, stopRequested);
        } else {
            result = engine::ExecuteRun(config, probe, hooks, stopRequested);
        }
    }
    reporter.ClearStatus();

    header = reporter.Finish(result.endedBy);
    const stats::Summary summary = stats.Snapshot();
    if (options.json) {
        out.Write(stats::OneLine(stats::SummaryJson(header, summary)) + "\n");
    } else {
        out.Write((reporter.wroteTo(out) ? "\n" : "") + stats::FormatSummary(header, summary));
    }
    bool lost = reporter.EventsLost() || reporter.IntervalsLost();
    log->Flush();
    if (scope.openedLog && !log->IsFileOpen()) {
        // The logger told its own sink; this says it where errors go.
        err.Printf("%s: cannot write to --log file '%s': %s\n", kProgram, options.logFile.c_str(),
                   log->GetLastError().c_str());
        lost = true;
    }
    if (metrics && !metrics->Finish(header, &error)) {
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
