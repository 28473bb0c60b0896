#include "cli/Targets.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "cli/Format.h"
#include "cli/Hangup.h"
#include "cli/Metrics.h"
#include "cli/Preflight.h"
#include "cli/Reporter.h"
#include "cli/Signals.h"
#include "cli/Summaries.h"
#include "ping/InFlight.h"
#include "ping/Payload.h"
#include "ping/Probe.h"
#include "ping/Run.h"
#include "platform/HostCounters.h"
#include "platform/IcmpApi.h"
#include "stats/JsonText.h"
#include "stats/Report.h"
#include "stats/RunStats.h"
#include "stats/Totals.h"

namespace cli {
namespace {

constexpr const char* kProgram = "korvander-cli";
constexpr auto kSupervisePeriod = std::chrono::milliseconds(20);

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
ping::RunResult RunOne(const Options& o, const platform::IpAddress& address, Channel& channel,
                       std::vector<uint8_t>& slots, Reporter& reporter,
                       const std::atomic<bool>& stop) {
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

// The targets' sends spread over the pause between two: target i starts i/N of it later.
std::chrono::microseconds StartOffset(const Options& o, size_t index, size_t n) {
    const int64_t spacing = o.interval.count() > 0 ? o.interval.count()
                            : o.rate > 0           ? 1000000 / static_cast<int64_t>(o.rate)
                                                   : 0;
    return std::chrono::microseconds(spacing * static_cast<int64_t>(index) /
                                     static_cast<int64_t>(n));
}

}  // namespace

// One target of the run: its options, address, statistics, reporter and socket, its run.
struct Target {
    std::string host;
    Options options;  // this target's
    ConfigPairs labels;
    std::string key;  // TargetKey: which of a reloaded file's targets it is
    platform::IpAddress address;
    std::unique_ptr<stats::RunStats> stats;
    std::unique_ptr<Reporter> reporter;
    std::unique_ptr<platform::ChecksumErrorWatch> hostChecksums;
    Metrics::Target* metrics = nullptr;
    Channel channel;
    std::vector<uint8_t> slots;
    std::thread thread;
    std::atomic<bool> stop{false}, done{false};
    ping::RunResult result;
    stats::ReportHeader header;
    stats::Summary summary;
    std::optional<stats::Acceptance> acceptance;  // --accept: its verdict, once it ended
};

namespace {

RunInfo InfoOf(const Target& t) {
    return RunInfo{t.host,
                   t.address.Text(),
                   t.address.Family() == AF_INET6 ? "ipv6" : "ipv4",
                   SocketKindName(t.channel.opened),
                   KORVANDER_VERSION,
                   t.labels};
}

}  // namespace

TargetSet::TargetSet(const Options& options, const Io& io, Output& out, Output& err)
    : options(options), io(io), out(out), err(err) {}

TargetSet::~TargetSet() {
    for (auto* list : {&targets, &retired}) {
        for (auto& t : *list) {
            StopAndJoin(*t);
        }
    }
}

// A target resolved, its statistics and reporter made and its socket opened; false, told on err.
bool TargetSet::Prepare(Target& t, bool first) {
    return Resolve(t) && MakeReporter(t, first) && Connect(t);
}

bool TargetSet::Resolve(Target& t) {
    std::string error, note;
    if (!cli::Resolve(t.host, t.options.family, &t.address, &error, &note)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        return false;
    }
    if (!note.empty()) {
        err.Printf("%s: %s\n", kProgram, note.c_str());
    }
    return true;
}

// Its statistics and reporter; the first target's opens the files, the others write to them.
bool TargetSet::MakeReporter(Target& t, bool first) {
    t.stats = std::make_unique<stats::RunStats>(stats::StatsConfig{t.options.sesThresholdPercent});
    // With several targets no live status: one line cannot tell them all.
    Io each = io;
    each.liveStatus = io.liveStatus && !threaded;
    t.reporter = std::make_unique<Reporter>(
        t.options, each, out, err, *t.stats,
        stats::ReportHeader{t.host, t.address.Text(), ping::EndReason::Count});
    if (first) {
        std::string error;
        if (!t.reporter->OpenFiles(&error)) {
            err.Printf("%s: %s\n", kProgram, error.c_str());
            return false;
        }
    } else {
        t.reporter->ShareFiles(*(targets.empty() ? retired : targets).front()->reporter);
    }
    if (!options.configFile.empty()) {
        t.reporter->LeaveHangups();
    }
    return true;
}

// Its payload slots and socket.
bool TargetSet::Connect(Target& t) {
    const RunNeeds needs = NeedsOf(t.options);
    if (needs.inFlight && t.slots.empty() &&
        !ping::ReservePayloadSlots(needs.window, needs.maxPayload, &t.slots)) {
        err.Printf("%s: %s for target '%s': not enough memory for the payload slots\n", kProgram,
                   needs.options.c_str(), t.host.c_str());
        return false;
    }
    if (!OpenChannel(t.options, t.address, needs, err, &t.channel)) {
        return false;
    }
    t.reporter->SetParameters(Parameters(t.options, SocketKindName(t.channel.opened)));
    // Damaged echoes that a datagram socket's kernel drops show only in the host's count.
    t.hostChecksums = std::make_unique<platform::ChecksumErrorWatch>(t.address.IsV6());
    t.reporter->WatchHost(t.hostChecksums.get(),
                          t.channel.opened == platform::EchoSocketKind::Datagram);
    return true;
}

bool TargetSet::Open(std::vector<TargetSpec> specs) {
    threaded = specs.size() > 1 || !options.configFile.empty();
    for (TargetSpec& spec : specs) {
        auto t = std::make_unique<Target>();
        t->key = TargetKey(spec);
        t->host = std::move(spec.host);
        t->options = std::move(spec.options);
        t->labels = std::move(spec.labels);
        targets.push_back(std::move(t));
    }
    for (auto& t : targets) {
        if (!Resolve(*t)) {
            return false;
        }
    }
    for (auto& t : targets) {
        if (!MakeReporter(*t, &t == &targets.front())) {
            return false;
        }
    }
    // What the machine must give every target, checked before the first socket opens.
    RunNeeds all = NeedsOf(targets.front()->options);
    all.descriptors = 0;
    for (const auto& t : targets) {
        all.descriptors += NeedsOf(t->options).descriptors;
    }
    if (!CheckNeeds(all, err, &targets.front()->slots)) {
        return false;
    }
    for (auto& t : targets) {
        if (!Connect(*t)) {
            return false;
        }
    }
    if (!Metrics::Wanted(options)) {
        return true;
    }
    std::vector<MetricsTarget> list;
    for (const auto& t : targets) {
        list.push_back({InfoOf(*t), t->stats.get()});
    }
    std::string error;
    if (!Metrics::Start(
            options, list, io.err,
            [this](const std::map<std::string, std::string>& query) { return Burst(query); },
            &metrics, &error)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        return false;
    }
    metrics->WatchHost(targets.front()->hostChecksums.get());
    for (size_t i = 0; i < targets.size(); ++i) {
        targets[i]->metrics = metrics->TargetAt(i);
        targets[i]->reporter->SetMetrics(metrics.get(), targets[i]->metrics);
    }
    return true;
}

void TargetSet::Start(Target& t, size_t index) {
    const std::chrono::microseconds offset = StartOffset(t.options, index, targets.size());
    t.thread = std::thread([&t, offset] {
        ping::Wait(offset, t.stop);
        t.reporter->Started();
        t.result = RunOne(t.options, t.address, t.channel, t.slots, *t.reporter, t.stop);
        // Its report's times are its own run's, not the last target's.
        t.header = t.reporter->Finish(t.result.endedBy);
        t.done = true;
    });
}

void TargetSet::StopAndJoin(Target& t) {
    t.stop = true;
    if (t.thread.joinable()) {
        t.thread.join();
    }
}

void TargetSet::Execute() {
    if (!threaded) {
        // One target on the calling thread, as the run always went.
        Target& t = *targets.front();
        t.reporter->Started();
        t.result =
            RunOne(t.options, t.address, t.channel, t.slots, *t.reporter, SignalScope::StopFlag());
        return;
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        Start(*targets[i], i);
    }
    Supervise();
    for (auto& t : targets) {
        StopAndJoin(*t);
    }
}

// Until every target ended or a signal stops them all; with --config, SIGHUP reads it again.
void TargetSet::Supervise() {
    const std::atomic<bool>& stop = SignalScope::StopFlag();
    for (;;) {
        if (stop) {
            for (auto& t : targets) {
                t->stop = true;
            }
            return;
        }
        if (std::all_of(targets.begin(), targets.end(),
                        [](const auto& t) { return t->done.load(); })) {
            return;
        }
        if (!options.configFile.empty() && HangupScope::Take()) {
            targets.front()->reporter->ReopenFiles();
            Reload();
        }
        std::this_thread::sleep_for(kSupervisePeriod);
    }
}

// The file read again: targets that stay keep their runs and counters; the new ones are made
// whole before anything changes, so a file or a target that cannot be had leaves the run as it
// was, with the reason on standard error.
void TargetSet::Reload() {
    std::vector<TargetSpec> specs;
    ServiceConfig config;
    std::string error;
    if (!TargetSpecs(options, &specs, &config, &error)) {
        err.Printf("%s: SIGHUP: the configuration is kept as it was: %s\n", kProgram,
                   error.c_str());
        return;
    }
    std::map<std::string, size_t> running;  // by key, its place in `targets`
    for (size_t i = 0; i < targets.size(); ++i) {
        running[targets[i]->key] = i;
    }
    std::vector<bool> kept(targets.size(), false);
    std::vector<std::unique_ptr<Target>> made(specs.size());  // null: a running one stays
    std::vector<std::string> keys;
    for (size_t k = 0; k < specs.size(); ++k) {
        keys.push_back(TargetKey(specs[k]));
        const auto at = running.find(keys.back());
        if (at != running.end()) {
            kept[at->second] = true;
            continue;
        }
        auto t = std::make_unique<Target>();
        t->key = keys.back();
        t->host = std::move(specs[k].host);
        t->options = std::move(specs[k].options);
        t->labels = std::move(specs[k].labels);
        if (!Prepare(*t, false)) {
            err.Printf(
                "%s: SIGHUP: the configuration is kept as it was: target '%s' cannot be "
                "probed\n",
                kProgram, t->host.c_str());
            return;
        }
        made[k] = std::move(t);
    }
    size_t dropped = 0, fresh = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        if (!kept[i]) {
            StopAndJoin(*targets[i]);
            if (metrics) {
                metrics->Remove(std::exchange(targets[i]->metrics, nullptr));
            }
            ++dropped;
        }
    }
    std::vector<std::unique_ptr<Target>> order;
    for (size_t k = 0; k < specs.size(); ++k) {
        order.push_back(made[k] ? std::move(made[k]) : std::move(targets[running[keys[k]]]));
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        if (!kept[i]) {
            retired.push_back(std::move(targets[i]));
        }
    }
    targets = std::move(order);
    for (auto& t : targets) {
        if (t->thread.joinable() || t->done) {
            continue;
        }
        if (metrics) {
            t->metrics = metrics->Add({InfoOf(*t), t->stats.get()});
            t->reporter->SetMetrics(metrics.get(), t->metrics);
        }
        Start(*t, 0);
        ++fresh;
    }
    err.Printf("%s: SIGHUP: %zu targets, %zu new, %zu dropped\n", kProgram, targets.size(), fresh,
               dropped);
}

void TargetSet::SetProbe(const ProbeBounds& bounds, std::vector<std::string> common) {
    probe = bounds;
    probeWords = std::move(common);
}

namespace {

// Sets `stop` once `seconds` passed, unless the burst ended first.
class Deadline {
  public:
    Deadline(std::atomic<bool>& stop, uint32_t seconds)
        : thread([this, &stop, seconds] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!wake.wait_for(lock, std::chrono::seconds(seconds), [this] { return ended; })) {
                  stop = true;
              }
          }) {}
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        wake.notify_all();
        thread.join();
    }

  private:
    std::mutex mutex;
    std::condition_variable wake;
    bool ended = false;
    std::thread thread;
};

ProbeBurst Refused(unsigned status, std::string why) {
    ProbeBurst b;
    b.status = status;
    b.error = std::move(why);
    return b;
}

}  // namespace

// A /probe request: a short burst to its target with the endpoint's defaults, its count and
// size as asked within the bounds, its time bounded; quiet, on no file.
ProbeBurst TargetSet::Burst(const std::map<std::string, std::string>& query) {
    const auto arg = [&](const char* key) {
        const auto at = query.find(key);
        return at == query.end() ? std::string() : at->second;
    };
    const std::string host = arg("target");
    if (host.empty()) {
        return Refused(400, "no target: /probe?target=HOST[&count=N&size=S]");
    }
    std::string count = arg("count").empty() ? std::to_string(probe.count) : arg("count");
    if (count.find_first_not_of("0123456789") != std::string::npos || count.size() > 9 ||
        count.empty() || std::stoul(count) == 0 || std::stoul(count) > probe.maxCount) {
        return Refused(400, "count '" + count + "': 1 to " + std::to_string(probe.maxCount));
    }
    std::vector<std::string> words = probeWords;
    words.insert(words.end(), {"--count", count, "--error-limit", "0", "--interval", probe.interval,
                               "--timeout", probe.timeout});
    if (!arg("size").empty()) {
        words.insert(words.end(), {"--size", arg("size")});
    }
    words.insert(words.end(), {"--", host});
    words.insert(words.begin(), "korvander-cli");
    Target t;
    t.host = host;
    const ParseResult parsed = ParseArguments(words, &t.options);
    if (parsed.status != ParseStatus::Run) {
        return Refused(400, parsed.error);
    }
    Options& o = t.options;
    o.quiet = true;
    o.json = false;
    o.summaryEverySeconds = 0;
    o.eventsFile = o.logFile = o.intervalsFile = o.metricsFile = o.metricsListen = "";
    std::string error, note;
    if (!cli::Resolve(host, o.family, &t.address, &error, &note)) {
        return Refused(400, error);
    }
    t.stats = std::make_unique<stats::RunStats>(stats::StatsConfig{o.sesThresholdPercent});
    Io quiet = io;
    quiet.liveStatus = false;
    t.reporter = std::make_unique<Reporter>(
        o, quiet, out, err, *t.stats,
        stats::ReportHeader{host, t.address.Text(), ping::EndReason::Count});
    t.reporter->LeaveHangups();
    const RunNeeds needs = NeedsOf(o);
    if ((needs.inFlight && !ping::ReservePayloadSlots(needs.window, needs.maxPayload, &t.slots)) ||
        !OpenChannel(o, t.address, needs, err, &t.channel)) {
        return Refused(503, "cannot open an ICMP socket for the probe");
    }
    const auto started = std::chrono::steady_clock::now();
    {
        const Deadline deadline(t.stop, probe.maxSeconds);
        t.reporter->Started();
        t.result = RunOne(o, t.address, t.channel, t.slots, *t.reporter, t.stop);
    }
    ProbeBurst b;
    b.info = InfoOf(t);
    b.sample.summary = t.stats->Snapshot();
    b.sample.seconds = b.sample.summary.seconds;
    b.sample.startSeconds =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    b.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    b.success = b.sample.summary.tries > 0 && b.sample.summary.errors == 0;
    return b;
}

int TargetSet::Finish() {
    targets.front()->reporter->ClearStatus();
    for (auto& t : targets) {
        if (!threaded) {
            t->header = t->reporter->Finish(t->result.endedBy);
        }
        t->summary = t->stats->Snapshot();
        if (t->options.accept) {
            t->acceptance = t->reporter->Judge(t->header, t->summary);
            if (metrics) {
                metrics->Judged(t->metrics, *t->acceptance);
            }
        }
        if (metrics) {
            metrics->Ended(t->metrics, t->header);
        }
    }
    int status = kExitClean;
    for (const auto& t : targets) {
        // Under --accept the verdict is the status a script reads; the run's own is in the
        // summary.
        status = Worse(status, t->acceptance ? stats::AcceptanceExitStatus(t->acceptance->verdict)
                                             : ExitStatus(t->summary));
    }
    std::vector<TargetReport> reports;
    for (const auto& t : targets) {
        reports.push_back({&t->header, &t->summary, t->reporter->WroteOut(),
                           t->acceptance ? &*t->acceptance : nullptr, t->reporter->WallStart()});
    }
    if (reports.size() == 1) {
        const Target& t = *targets.front();
        t.reporter->WriteSummary(t.header, t.summary, t.acceptance ? &*t.acceptance : nullptr);
    } else {
        WriteSummaries(options, io, out, reports);
    }
    bool lost = false;
    for (auto* list : {&targets, &retired}) {
        for (auto& t : *list) {
            lost = t->reporter->OutputLost() || lost;
        }
    }
    std::string error;
    if (metrics && !metrics->Finish(&error)) {
        err.Printf("%s: %s\n", kProgram, error.c_str());
        lost = true;
    }
    return lost ? kExitOutputLost : status;
}

}  // namespace cli
